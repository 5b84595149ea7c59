#include "daemon/adopt.hpp"

#include <fcntl.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <thread>

#include "base/logger.hpp"
#include "daemon/fd_listener.hpp"
#include "daemon/state.hpp"

namespace qr {

namespace {

constexpr uint64_t kFirstUnusableFd = uint64_t{1} << 63;

void closeLogged(int fd) {
  try {
    ::close(fd);
  } catch (const std::exception& e) {
    logLine(e.what());
  } catch (...) {
    logLine("unknown exception");
  }
}

// Releases a descriptor that failed to become a listener without holding up
// adoption; a fault while closing is logged and never ends the process.
void closeInBackground(int fd) {
  try {
    std::thread(closeLogged, fd).detach();
  } catch (const std::exception&) {
    closeLogged(fd);  // no thread to spare: close it here instead
  }
}

// Adopts one entry whose directive matches. Returns the failure, if any.
Error adoptOne(const std::string& name, const Server& record, DirectiveMap& directives,
               ListenerChan* cl) {
  Error err;
  std::shared_ptr<stoppableListener> listener;
  if (record.Fd > INT_MAX || ::fcntl(static_cast<int>(record.Fd), F_GETFD) < 0) {
    // Not an open descriptor: there is nothing to close, and closing the
    // number later could hit a descriptor that another thread opens meanwhile.
    err = Error::fromErrno("file " + name + ": fcntl", EBADF);
  } else {
    const int fd = static_cast<int>(record.Fd);
    err = listenerFromFd(fd, name, listener);
    if (err) closeInBackground(fd);  // still ours: nobody else has its number
  }
  if (err) {
    logLine("inherited listener binding failed", record.Fd, "for", name, err);
    return err;
  }
  Server adopted = record;
  adopted.l = listener;
  confs_[name] = adopted;
  if (cl) cl->send(listener);
  directives.erase(name);
  return {};
}

}  // namespace

std::vector<AdoptStep> planAdoption(const DirectiveMap& inherited, const DirectiveMap& directives) {
  std::vector<AdoptStep> plan;
  plan.reserve(inherited.size());
  for (const auto& [name, record] : inherited) {
    AdoptStep step{.name = name, .record = record, .action = AdoptAction::kSkip};
    auto it = directives.find(name);
    if (it != directives.end() && it->second.Network == record.Network &&
        it->second.Address == record.Address) {
      step.action = record.Fd >= kFirstUnusableFd ? AdoptAction::kUnusableFd : AdoptAction::kAdopt;
    }
    plan.push_back(std::move(step));
  }
  return plan;
}

Error adoptListeners(const DirectiveMap& inherited, DirectiveMap& directives, ListenerChan* cl) {
  Error pending;
  // Adopting an entry removes only its own name from directives, so the plan
  // made before the first adoption stays right for every later entry.
  for (const AdoptStep& step : planAdoption(inherited, directives)) {
    switch (step.action) {
      case AdoptAction::kSkip:
        break;
      case AdoptAction::kUnusableFd:
        logLine("unusable inherited fd", step.record.Fd, "for", step.name);
        break;
      case AdoptAction::kAdopt:
        if (Error err = adoptOne(step.name, step.record, directives, cl)) pending = err;
        break;
    }
  }
  return pending;
}

}  // namespace qr
