// Hot restart: handing the listening sockets to a fresh process image.
//
// Normally one process of a deployment exists, the master, and it alone
// accepts on every listening socket. A hand-over (the first start, or a
// hang-up to the master) spawns the executable on disk as a successor that
// inherits the very same sockets at descriptors 3 and up, described in
// VESKVAR, while the old process keeps accepting; so for a while two
// processes hold the sockets, and rapid hang-ups can leave several old ones
// draining side by side, none of them accepting. The successor adopts the
// sockets, records its pid in the record file and only then accepts. The old
// process waits for that proof, and believes it only from its own line: the
// record must name the spawned successor or a descendant of it (a successor
// that has already handed over again counts too). Only then does it stop
// accepting, drain its own connections and end; the sockets are never closed,
// so no client is refused. If the successor dies or is not ready within 30
// seconds it is killed, the old process records itself again and goes on
// serving. And if the successor dies abnormally later, while the old process
// still drains and nobody else is recorded as the master, the old process
// takes the service back.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace qr {

// How a waiting step passes the time between two looks: a master watches
// its signals meanwhile, a first start simply sleeps. May return early.
using Pause = std::function<void(std::chrono::milliseconds)>;

// How long a successor may take to prove itself before it is killed.
inline constexpr std::chrono::seconds kReadyLimit{30};
void sleepFor(std::chrono::milliseconds d);

// The first step of a hand-over: removes the record file and starts the
// executable as a successor with this process's listeners, arguments,
// working directory and environment (VESKVAR replaced), without waiting for
// it. Logs "child <pid> spawned, parent: <pid>". On error nothing was
// started; the record file may be gone (see restoreRecord).
Error spawnSuccessor(pid_t& child);

// Waits until the spawned successor `child` proves it is the master (the
// record file names it or a process descending from it, or it has served
// and ended with status 0), or `child` has exited otherwise (it is reaped),
// or `limit` has passed (it is killed and reaped). A record file naming any
// other process, however alive, proves nothing. A successor that has a child
// of its own when the limit passes may be a master already handing over
// again: it gets one more `limit`. Between looks it calls pause.
Error awaitSuccessor(pid_t child, std::chrono::milliseconds limit, const Pause& pause = sleepFor);

// The first start's hand-over: spawnSuccessor, awaitSuccessor, then
// shutdown(). Returns the first failure (the process then keeps serving: its
// listeners are not stopped), or no error after shutdown() has returned.
Error reload();

// Writes the record file again after a failed or undone hand-over, retrying
// a few times; a lasting failure is logged ("record file not restored:").
void restoreRecord();

// "successor <pid> was killed by signal <n>" / "... exited with status <n>".
std::string describeExit(pid_t child, int status);

// The successor's environment: env (null-terminated) without any VESKVAR,
// then VESKVAR=veskvar. Built as its own array, so the process environment is
// never written while other threads may read it.
std::vector<std::string> successorEnvironment(char* const* env, const std::string& veskvar);

}  // namespace qr
