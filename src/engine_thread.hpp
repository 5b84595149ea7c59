// Threads of the relay engine (workers, name resolvers).
#pragma once

#include <functional>
#include <thread>

namespace qr {

// Starts fn on a new thread on which every asynchronous signal (hang-up,
// termination, ...) is blocked from its first instruction, so signals always
// reach the thread of the process that waits for them and never one of the
// engine's. Throws std::system_error when no thread can be started.
std::thread engineThread(std::function<void()> fn);

}  // namespace qr
