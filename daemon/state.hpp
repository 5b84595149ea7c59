// The daemon library's process-wide state. One set per process, created
// before main runs. Daemonize writes the scalar values before any library
// thread exists; afterwards confs_ and execpath_ are touched only by the
// signal-handling thread, so none of this needs a lock.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/chan.hpp"
#include "base/error.hpp"
#include "daemon/context.hpp"
#include "daemon/wait_group.hpp"

namespace qr {

class Listener;
using SignalChan = Chan<int>;

extern SignalChan cx_;         // forwarded hang-up, then termination; never closed
extern DirectiveMap confs_;    // every directive this process serves, with its listener
extern std::string execpath_;  // the executable a hot restart starts
extern std::string hash_;      // the identity; names the record file
extern std::string pidfile_;   // optional extra pid file
extern int logfile_;           // the open log file, or -1; never closed
extern std::chrono::nanoseconds exit_timeout_;  // grace period of shutdown
extern WaitGroup wg_;                           // accepted connections not yet closed
// Where listeners that become active are sent (the relay engine), or null;
// set by Daemonize, read when a draining process takes the service back.
extern Chan<std::shared_ptr<Listener>>* cl_;

// Returned by Accept on a stopped listener; recognise it with Error::is.
extern const Error ErrorAlreadyStopped;

}  // namespace qr
