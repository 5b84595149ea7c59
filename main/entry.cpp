#include "main/entry.hpp"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <thread>

#include "base/logger.hpp"
#include "base/path.hpp"
#include "daemon/daemonize.hpp"
#include "daemon/status.hpp"
#include "main/options.hpp"
#include "src/cpu_count.hpp"
#include "src/relay_stats.hpp"
#include "src/server.hpp"
#include "src/workers.hpp"

namespace qr {

namespace {

// How long the end of the process waits for the workers to write their
// gathered log lines: a turn of a worker's loop is short, so this is only
// reached when one is stuck.
constexpr std::chrono::milliseconds kLogFlushLimit{2000};

// A start-up failure must reach whoever started the daemon, even once the
// log file has taken over the logger: the line goes to both.
void logStartupError(const Error& err) {
  std::string line = formatLogLine("error: ", err);
  writeLogLine(line);
  if (logOutput() != STDERR_FILENO && !sameFile(logOutput(), STDERR_FILENO)) {
    writeAll(STDERR_FILENO, line);
  }
}

}  // namespace

Context contextTemplate() {
  Context ctx;
  ctx.User = "nobody";
  ctx.Group = "nobody";
  ctx.Maxfds = {.Cur = 32677, .Max = 32677};
  ctx.Command = "start";
  ctx.Logfile = "qrelayd.log";
  return ctx;
}

int runEntry(int argc, char** argv) {
  if (int status = parseOptions(argc, argv)) return status;
  if (optHelp || optServerID.empty() || optAccept.empty() || optConnect.empty()) {
    usage();
    return 0;
  }
  logLine(temporaryDirectory());

  Context ctx = contextTemplate();
  ctx.Hash = optServerID;
  if (!optLogfile.empty()) ctx.Logfile = optLogfile;
  ctx.Directives = std::make_shared<DirectiveMap>();
  (*ctx.Directives)["client"] =
      Server{.Network = "tcp", .Address = optAccept, .Chmod = 0, .l = {}, .Fd = 0};

  // One worker per CPU this process may run on. Set up here, before any
  // listener exists, so that a process short of descriptors says so and ends
  // instead of serving nothing.
  std::unique_ptr<Workers> started;
  if (Error err = Workers::start(usableCpus(), started)) {
    logStartupError(err);
    return 1;
  }
  // Both live as long as the process: the relay engine keeps receiving from
  // the channel, and its connections run on the workers.
  Workers* workers = started.release();
  setGatheredLogFlush([workers] { workers->flushLogs(kLogFlushLimit); });
  auto* listeners = new ListenerChan(1);
  try {
    std::thread(HandleListners, std::ref(*listeners), optConnect, std::ref(*workers)).detach();
  } catch (const std::system_error& e) {
    logStartupError(Error(std::string("relay engine: ") + e.what()));
    return 1;
  }

  setStatusReport(describeRelayStats);
  auto [signals, err] = Daemonize(ctx, listeners);
  if (err) {
    logStartupError(err);
    return 1;
  }
  while (auto sig = signals->recv()) {
    if (*sig == SIGTERM) return 0;
  }
  return 0;
}

}  // namespace qr
