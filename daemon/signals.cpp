#include "daemon/signals.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include "base/logger.hpp"
#include "base/path.hpp"
#include "daemon/hand_over.hpp"
#include "daemon/listener.hpp"
#include "daemon/notify.hpp"
#include "daemon/process_args.hpp"
#include "daemon/record_file.hpp"
#include "daemon/state.hpp"
#include "daemon/status.hpp"

namespace qr {

namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// How often a drain looks at the count of open connections when no signal
// wakes it: the delay between the last close and the end of the process.
constexpr milliseconds kDrainLook = 100ms;

sigset_t handledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGHUP, SIGTERM, SIGCHLD, SIGUSR1}) sigaddset(&set, sig);
  return set;
}

// The next handled signal within timeout, 0 when none came.
int waitSignal(milliseconds timeout) {
  const sigset_t set = handledSignals();
  if (timeout.count() < 0) timeout = 0ms;
  timespec ts{static_cast<time_t>(timeout.count() / 1000),
              static_cast<long>(timeout.count() % 1000) * 1000000L};
  int sig = ::sigtimedwait(&set, nullptr, &ts);
  return sig > 0 ? sig : 0;
}

int waitSignalForever() {
  const sigset_t set = handledSignals();
  for (;;) {
    int sig = ::sigwaitinfo(&set, nullptr);
    if (sig > 0) return sig;
  }
}

void stopListeners() {
  for (auto& [name, srv] : confs_) srv.l->Stop();
}

// Starts accepting again on listeners that a drain had stopped: the relay
// engine gets each of them anew, as a listener that has become active.
void resumeListeners() {
  for (auto& [name, srv] : confs_) {
    srv.l->Resume();
    if (cl_) cl_->send(srv.l);
  }
}

void logSignal(int sig) {
  logLine("signal received: ", Signal{sig});
}

// Reaps child when it has ended. True when it ended abnormally (a signal, or
// a non-zero status) and no live process is recorded as the master: the
// service would be left with nobody accepting.
bool successorLeftNoMaster(pid_t child, int& status) {
  if (::waitpid(child, &status, WNOHANG) != child) return false;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return false;
  auto [master, err] = masterproc();
  return err || master->Pid == ::getpid();
}

// The old process becomes the master again: recorded, accepting, titled as
// it was, with no grace period running.
void takeBack(pid_t child, int status) {
  logLine(describeExit(child, status) + " while this process drained: taking the service back");
  restoreRecord();
  notifyReady();
  resumeListeners();
  restoreProcessName();
  startStatusClock();
}

enum class DrainEnd { kDrained, kTakenBack };

// shutdown's drain; pause passes the time between looks at the open
// connections. With a successor to watch (child > 0, read at every look, so
// that pause may stop the watch), its abnormal end while nobody else is
// recorded as the master takes the service back.
DrainEnd drain(const pid_t& child, const Pause& pause) {
  logLine("shutting down (pid):", ::getpid());
  stopListeners();
  setProcessName("(shutting down)" + baseName(execpath_));
  const auto deadline = std::chrono::steady_clock::now() + exit_timeout_;
  for (;;) {
    if (wg_.count() == 0) break;
    auto left = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pause(std::min(left, kDrainLook));
    int status = 0;
    if (child > 0 && successorLeftNoMaster(child, status)) {
      takeBack(child, status);
      return DrainEnd::kTakenBack;
    }
  }
  cx_.send(SIGTERM);
  return DrainEnd::kDrained;
}

// Whether child is still this process's own: running, or ended and not yet
// reaped. Once reaped, its pid may belong to anyone.
bool stillOurChild(pid_t child) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// A stop asked for during a hand-over that succeeded, or during the drain
// after it, belongs to the new master: the record names it (or, in a moment,
// a successor of its own line). Without a record it goes to the successor,
// but only while that is still this process's child.
void passStopOn(pid_t child) {
  auto [master, err] = masterproc();
  pid_t target = !err && master->Pid != ::getpid() ? master->Pid : child;
  if (target == child && !stillOurChild(child)) return;
  logLine("passing termination on to", target);
  ::kill(target, SIGTERM);
}

// One hang-up: hands over and drains. Returns true when this process is
// done (termination sent on cx_), false when it serves on: the hand-over
// failed, or the successor died and the service was taken back.
bool handOver() {
  // Tells the entry a restart was asked for; it only keeps waiting, so a
  // full channel (a hang-up still unread) loses nothing.
  cx_.trySend(SIGHUP);
  notifyReloading();
  bool stop = false;
  Pause watchStart = [&](milliseconds d) {
    int sig = waitSignal(d);
    if (sig == SIGTERM && !stop) {
      logSignal(sig);
      stop = true;
    } else if (sig == SIGUSR1) {
      logStatus("master handing over");
    }
  };
  pid_t child = -1;
  Error err = spawnSuccessor(child);
  if (!err) err = awaitSuccessor(child, kReadyLimit, watchStart);
  if (err) {
    logLine("reload err:", err);
    restoreRecord();
    if (!stop) {
      notifyReady();
      return false;
    }
    notifyStopping();
    abdicate();
    drain(-1, watchStart);
    return true;
  }
  notifyHandedOver();
  if (stop) passStopOn(child);
  // A stop that comes while this process drains belongs to the new master
  // as well; once it is passed on, the successor's end is no reason to take
  // the service back.
  pid_t watched = stop ? -1 : child;
  Pause watchDrain = [&](milliseconds d) {
    int sig = waitSignal(d);
    if (sig == SIGUSR1) {
      logStatus("draining");
    } else if (sig == SIGTERM && watched > 0) {
      logSignal(sig);
      passStopOn(child);
      watched = -1;
    }
  };
  return drain(watched, watchDrain) == DrainEnd::kDrained;
}

}  // namespace

void blockDaemonSignals() {
  const sigset_t set = handledSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Many daemons take user signal 2 for some command of their own; here it
  // must never end the process by its default action.
  ::signal(SIGUSR2, SIG_IGN);
}

void unblockStartSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void signalHandler() {
  startStatusClock();
  for (;;) {
    int sig = waitSignalForever();
    if (sig == SIGUSR1) {
      logStatus("master");
    } else if (sig == SIGCHLD) {
      // Successors are reaped by the hand-over that waits for them; this
      // only collects one that ended after its hand-over gave up on it.
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    } else if (sig == SIGTERM) {
      logSignal(sig);
      notifyStopping();
      abdicate();
      drain(-1, [](milliseconds d) {
        if (waitSignal(d) == SIGUSR1) logStatus("draining");
      });
      return;
    } else if (sig == SIGHUP) {
      logSignal(sig);
      if (handOver()) return;
    }
  }
}

void shutdown() {
  drain(-1, sleepFor);
}

}  // namespace qr
