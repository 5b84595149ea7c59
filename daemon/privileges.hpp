// Best-effort start-up steps: the open-file limit and the switch to another
// user. Both log every failure and return it; neither ends the process, and
// the caller may ignore the result.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.hpp"
#include "daemon/context.hpp"

namespace qr {

// Sets RLIMIT_NOFILE to rl.Cur (soft) and rl.Max (hard). Either being 0 turns
// the step off: no system call, no message, no error. A failed read or set of
// the limit is logged ("failed to get NOFILE rlimit: " / "failed to set NOFILE
// rlimit: " with the error) and returned; the limit then stays as it was.
Error setrlimit(const Rlimit& rl);

// Switches the process (all its threads) to user u: a name, or a decimal uid.
// An empty u does nothing. When u is in the user database the entry's uid and
// gid are used and g is ignored; otherwise u and g must be decimal numbers,
// and a failed conversion is logged and returned with both ids unchanged.
// The group changes first: a privileged process first drops its supplementary
// groups to the new gid alone; a refused setgid is logged and the user change
// is still attempted. The result is the conversion error or the outcome of
// setuid (logged when refused).
Error setuid(const std::string& u, const std::string& g);

// The user's name and id for messages, e.g. "nobody (uid 65534)", or
// "uid 4242" when the user database has no such user.
std::string describeUser(uid_t uid);

}  // namespace qr
