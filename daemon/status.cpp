/*
 * Keeps the relay's report callback and the time the current role began. logStatus joins them with
 * wg_'s count of open connections.
 */
#include "daemon/status.hpp"

#include <chrono>

#include "base/logger.hpp"
#include "daemon/state.hpp"

namespace qr {

namespace {

// Written before the signal thread starts or on that thread only.
StatusReport g_report;
// Set at static initialisation, so a status logged before startStatusClock counts from process
// start.
std::chrono::steady_clock::time_point g_since = std::chrono::steady_clock::now();

}  // namespace

void setStatusReport(StatusReport report) {
  g_report = std::move(report);
}

void startStatusClock() {
  g_since = std::chrono::steady_clock::now();
}

void logStatus(const std::string& role) {
  // Truncated to whole seconds, so 2.9 s reads "2s".
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - g_since);
  std::string line = "status: " + role + " for " + std::to_string(secs.count()) + "s, " +
                     std::to_string(wg_.count()) + " open connections";
  // No report set adds nothing to the line.
  if (g_report) line += ", " + g_report();
  logLine(line);
}

}  // namespace qr
