// Resolving a program name to an executable file the way a shell does.
#pragma once

#include <string>

#include "base/error.hpp"

namespace qr {

// A name containing "/" is taken unchanged; otherwise each PATH entry is
// tried in order as entry + "/" + name, an empty entry standing for the
// current directory ("."). A candidate passes when it names an existing file
// (symbolic links followed) that is not a directory and has at least one
// execute bit; the first one that passes is stored in out. On failure out is
// left alone and the error reads `exec: "name": executable file not found in
// $PATH` (PATH empty or nothing passed), or for a name with a slash
// `exec: "./x": stat ./x: <reason>` / `exec: "./x": Is a directory` /
// `exec: "./x": Permission denied` (no execute bit).
Error lookPath(const std::string& name, std::string& out);

}  // namespace qr
