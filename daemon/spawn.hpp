// Starting a process with an exact descriptor table: the way a successor
// receives the log file and the listening sockets, and nothing else.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.hpp"

namespace qr {

// Starts the executable at path with argv and envp (both null-terminated,
// borrowed) in working directory cwd (empty: the caller's), without waiting
// for it. The new process
// finds descriptor i open on what fds[i] refers to in the caller (a negative
// entry leaves descriptor i closed) and no other descriptor open, even while
// other threads of the caller open descriptors that are not close-on-exec,
// and whatever the overlap between the numbers in fds and the targets 0..n-1.
// It starts with no blocked signal and every signal at its default action, in
// the caller's session, as the caller's user. The caller's descriptors are
// left as they were. On success pid holds the new process's id; the caller
// reaps it or not. Errors: "fork/exec <path>: <reason>" when a descriptor of
// fds is not open, the working directory cannot be entered or the executable
// cannot be started.
Error spawnProcess(const std::string& path, char* const argv[], char* const envp[],
                   const std::string& cwd, const std::vector<int>& fds, pid_t& pid);

}  // namespace qr
