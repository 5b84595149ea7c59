// Lexical path helpers for slash-separated paths. None of them touches the
// file system: symbolic links and ".." are resolved on the text alone.
#pragma once

#include <string>
#include <string_view>

namespace qr {

// The shortest path equivalent to path by pure text processing: runs of
// slashes become one, "." elements are dropped, a ".." element removes the
// element before it (".." at the root of an absolute path is dropped, leading
// ".." elements of a relative path are kept), and a trailing slash is
// dropped. The empty path gives ".". Never fails.
std::string cleanPath(std::string_view path);

// The text after the last "/" of path; the whole path when it holds no "/".
// A path that ends in "/" gives the EMPTY text: unlike the usual base-name
// helpers this strips nothing, because a process title built from it must
// show exactly what follows the last separator.
std::string baseName(std::string_view path);

// Joins a and b with one "/" and cleans the result. An empty operand is left
// out; two empty operands give the empty text.
std::string joinPath(std::string_view a, std::string_view b);

// The system's temporary directory: TMPDIR, or "/tmp" when it is unset or
// empty. Reads the environment, so call it where nothing writes it.
std::string temporaryDirectory();

}  // namespace qr
