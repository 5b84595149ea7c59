#include "daemon/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include "base/logger.hpp"
#include "base/path.hpp"
#include "daemon/hand_over.hpp"
#include "daemon/listener.hpp"
#include "daemon/notify.hpp"
#include "daemon/process_args.hpp"
#include "daemon/record_file.hpp"
#include "daemon/state.hpp"

namespace qr {

namespace {

// The handler's own queue: room for one, a signal that finds it full is lost.
Chan<int> g_subscription(1);
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context: only async-signal-safe calls. The pipe is
// non-blocking, so a burst of signals can never block the interrupted thread.
void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// Moves delivered signals from the pipe into the subscription queue.
void forwardSignals() {
  unsigned char b;
  for (;;) {
    ssize_t n = ::read(g_signal_pipe[0], &b, 1);
    if (n == 1) {
      g_subscription.trySend(b);
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

}  // namespace

void subscribeSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    ::fcntl(g_signal_pipe[1], F_SETFL, O_NONBLOCK);
    std::thread(forwardSignals).detach();
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
  });
}

void signalHandler() {
  for (;;) {
    auto sig = g_subscription.recv();
    if (!sig) return;
    logLine("signal received: ", Signal{*sig});
    if (*sig == SIGHUP) {
      // Tells the entry a restart was asked for; it only keeps waiting.
      std::thread([s = *sig] { cx_.send(s); }).detach();
      notifyReloading();
      Error err = reload();
      if (!err) return;
      logLine("reload err:", err);
      // Still the master and still serving: the record file must name us.
      writepid();
      notifyReady();
      continue;
    }
    if (*sig == SIGTERM) {
      notifyStopping();
      abdicate();
      shutdown();
      return;
    }
  }
}

void shutdown() {
  logLine("shutting down (pid):", ::getpid());
  for (auto& [name, srv] : confs_) srv.l->Stop();
  setProcessName("(shutting down)" + baseName(execpath_));
  // The waiter is not cancelled when the grace period wins; the shared
  // channel outlives this call so its late send still finds room.
  auto exit = std::make_shared<Chan<bool>>(1);
  std::thread([exit] {
    wg_.wait();
    exit->trySend(true);
  }).detach();
  if (exit_timeout_.count() > 0) exit->recvFor(exit_timeout_);
  cx_.send(SIGTERM);
}

}  // namespace qr
