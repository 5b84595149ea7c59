#include "src/engine_thread.hpp"

#include <pthread.h>

#include <csignal>

namespace qr {

namespace {

// Signals that report a fault of the receiving thread itself; blocking them
// would not stop them, only make the fault harder to read.
constexpr int kSynchronous[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

// Restores the calling thread's signal mask on every way out.
class MaskGuard {
 public:
  explicit MaskGuard(const sigset_t& block) { ::pthread_sigmask(SIG_BLOCK, &block, &saved_); }
  ~MaskGuard() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  MaskGuard(const MaskGuard&) = delete;
  MaskGuard& operator=(const MaskGuard&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

std::thread engineThread(std::function<void()> fn) {
  sigset_t block;
  ::sigfillset(&block);
  for (int sig : kSynchronous) ::sigdelset(&block, sig);
  // A new thread inherits its creator's mask, so blocking here for the
  // moment of creation leaves no window in which the new one is exposed.
  MaskGuard guard(block);
  return std::thread(std::move(fn));
}

}  // namespace qr
