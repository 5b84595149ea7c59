// Parent-child relations between processes, read from /proc. A hand-over
// recognises its own line of successors by them: a process that the record
// file names counts only when it is the spawned successor or descends from it.
#pragma once

#include <sys/types.h>

namespace qr {

// The parent of pid, or -1 when pid names no process (or /proc cannot say).
pid_t parentOf(pid_t pid);

// True when ancestor is pid itself or one of pid's ancestors. A process whose
// parent ended has been re-parented, so its old line is no longer visible.
bool descendsFrom(pid_t pid, pid_t ancestor);

// True when pid names a process that has ended but not been reaped yet. It
// still answers signal 0, but it serves nobody.
bool isZombie(pid_t pid);

// True when some live process has pid as its parent.
bool hasChildren(pid_t pid);

}  // namespace qr
