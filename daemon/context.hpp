// The daemon's configuration record and one listening directive.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/error.hpp"

namespace qr {

class stoppableListener;

// One listening directive; also the unit a hand-over passes to a successor.
struct Server {
  std::string Network;                   // "tcp", "tcp4", "tcp6" or "unix"
  std::string Address;                   // host:port, or the socket file's path for "unix"
  uint32_t Chmod = 0;                    // socket file mode for "unix"; 0 means 0666
  std::shared_ptr<stoppableListener> l;  // live listener in this process; never serialised
  uint64_t Fd = 0;                       // descriptor number in a successor
};

using DirectiveMap = std::map<std::string, Server>;

struct Rlimit {
  uint64_t Cur = 0;  // soft limit
  uint64_t Max = 0;  // hard limit
};

struct Context {
  std::string Hash;     // identity; names the record file
  std::string User;     // name or decimal uid; empty keeps the current user
  std::string Group;    // decimal gid, used when User is not in the user database
  Rlimit Maxfds;        // open-file limit; 0 in either member leaves it alone
  std::string Command;  // "start", "stop", "kill", "reload", "reopen"
  std::string Logfile;  // appended to; empty leaves the logger where it is
  std::string Pidfile;  // extra file that receives the master's pid; empty: none
  // Shared with the caller, not copied: a successor removes what it adopts.
  std::shared_ptr<DirectiveMap> Directives;
  int64_t ExitTimeout = 0;  // grace period in nanoseconds; 0 means 15 minutes
};

// The context check Daemonize applies first.
Error validCtx(const Context& ctx);

}  // namespace qr
