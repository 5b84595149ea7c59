// The one-line status report a serving or draining process writes to its log
// on user signal 1.
#pragma once

#include <functional>
#include <string>

namespace qr {

// What the relay adds to the report (accepted connections, bytes each way);
// set once by the entry before Daemonize, called on the signal thread.
using StatusReport = std::function<std::string()>;
void setStatusReport(StatusReport report);

// Starts the clock of "master for": when this process became (or became
// again) the master, or began to drain.
void startStatusClock();

// Logs "status: <role> for <s>s, <n> open connections" and the relay's part.
void logStatus(const std::string& role);

}  // namespace qr
