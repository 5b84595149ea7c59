#include "daemon/notify.hpp"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/logger.hpp"
#include "daemon/record_file.hpp"

namespace qr {

namespace {

// unset_environment is 0: clearing NOTIFY_SOCKET would both rob successors of
// it and write the environment while other threads may be reading it.
void notify(const std::string& state) {
  int r = ::sd_notify(0, state.c_str());
  if (r < 0) logLine("notify failed:", Error::fromErrno("sd_notify", -r));
}

}  // namespace

void notifyReady() {
  // MAINPID first: the manager takes the new pid before it hears READY, so at
  // no moment does it consider the retiring process the one to watch.
  notify("MAINPID=" + std::to_string(::getpid()) + "\nREADY=1");
}

void notifyReloading() {
  notify("RELOADING=1");
}

void notifyHandedOver() {
  // Without a manager, the record file is not worth reading.
  if (!std::getenv("NOTIFY_SOCKET")) return;
  auto [master, err] = masterproc();
  if (!err) notify("MAINPID=" + std::to_string(master->Pid));
}

void notifyStopping() {
  notify("STOPPING=1");
}

}  // namespace qr
