// The text of VESKVAR, the environment variable through which a process tells
// its successor which inherited descriptor holds which directive's listening
// socket. Both sides are this program (possibly two builds of it), so the
// format is fixed byte for byte: one compact JSON object, members in ascending
// byte order of the directive names, each record as
// {"Network":"...","Address":"...","Chmod":N,"Fd":N}.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "daemon/context.hpp"

namespace qr {

// Encodes every entry of confs in the fixed compact form. A record's live
// listener (l) is never written. Cannot fail: bytes that are not valid UTF-8
// are written as \ufffd, one escape per offending byte.
std::string encodeVeskvar(const DirectiveMap& confs);

// Decodes text into out, replacing its contents, and returns no error; on an
// error out is left untouched. Members other than the four record fields are
// ignored, missing ones leave their field zero or empty, and a JSON null reads
// as an empty table or a zero field. Errors: text that is not JSON (the
// parser's message), a top level, record or member of the wrong JSON type,
// and a number that is not an unsigned integer fitting its field (Chmod 32
// bits, Fd 64 bits). Member names are matched exactly, letter case included.
Error decodeVeskvar(std::string_view text, DirectiveMap& out);

}  // namespace qr
