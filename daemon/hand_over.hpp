// Hot restart: handing the listening sockets to a fresh process image.
//
// Normally one process of a deployment exists, the master, and it alone
// accepts on every listening socket; during a hand-over the old process and
// its successor both hold the sockets (and rapid hang-ups can leave several
// old processes draining side by side, none of them accepting). A hand-over (the first start, or
// a hang-up to the master) spawns the executable on disk as a successor that
// inherits the very same sockets at descriptors 3 and up, described in
// VESKVAR, while the old process keeps accepting. The successor adopts the
// sockets, accepts on them at once and proves it is ready by writing the
// record file with its pid. Only then does the old process stop accepting,
// drain its own connections and end; the sockets are never closed, so no
// client is refused. If the successor dies or is not ready within 30 seconds
// it is killed, and the old process simply goes on serving.
#pragma once

#include <sys/types.h>
#include <chrono>

#include "base/error.hpp"

namespace qr {

// Hands this process's listeners to a successor and, once it is ready, runs
// shutdown(). Returns the first failure (the process then keeps serving: its
// listeners are not stopped), or no error after shutdown() has returned.
Error reload();

// Waits until the spawned successor `child` (or a successor of its own) is the
// master named by the record file, or `child` has exited (it is reaped), or
// `limit` has passed (it is killed and reaped). Returns no error when a
// successor became the master, including one that has already served and
// ended with status 0.
Error awaitSuccessor(pid_t child, std::chrono::milliseconds limit);

}  // namespace qr
