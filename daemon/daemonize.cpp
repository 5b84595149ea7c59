#include "daemon/daemonize.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <map>
#include <thread>

#include "base/logger.hpp"
#include "daemon/adopt.hpp"
#include "daemon/bind.hpp"
#include "daemon/exec_lookup.hpp"
#include "daemon/hand_over.hpp"
#include "daemon/notify.hpp"
#include "daemon/privileges.hpp"
#include "daemon/process_args.hpp"
#include "daemon/record_file.hpp"
#include "daemon/signals.hpp"
#include "daemon/veskvar.hpp"

namespace qr {

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kDefaultGracePeriod = 900s;

// Opened write-only, created when missing (0666 less the umask) and appended
// to; close-on-exec because a successor receives it only as its 0-2.
Error openLogfile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return Error::fromErrno("open " + path, errno);
  logfile_ = fd;
  setLogOutput(fd);
  return {};
}

Error lookUpExecutable() {
  if (processArgc() < 1) return Error("exec: no program name to resolve");
  std::string path;
  Error err = lookPath(processArgv()[0], path);
  execpath_ = err ? "" : path;
  return err;
}

DaemonizeResult successor(Context& ctx, ListenerChan* cl, const char* veskvar) {
  errno = 0;
  pid_t sid = ::setsid();
  if (sid < 0) {
    if (errno != 0) return {&cx_, Error::fromErrno("setsid", errno)};
    return {&cx_, Error("Set sid failed " + std::to_string(sid))};
  }
  DirectiveMap inherited;
  if (Error err = decodeVeskvar(veskvar, inherited)) return {&cx_, err};
  // Listeners reach the relay only once the record file names this process:
  // a successor that fails before that must not have taken connections from
  // the shared queue, where the old master still accepts them meanwhile.
  Error pending = adoptListeners(inherited, *ctx.Directives, nullptr);
  if (confs_.empty() && pending) return {&cx_, pending};
  if (Error err = initListeners(*ctx.Directives, nullptr)) return {&cx_, err};
  if (Error err = writepid()) return {&cx_, err};
  if (cl) {
    for (auto& [name, srv] : confs_) cl->send(srv.l);
  }
  notifyReady();
  std::thread(signalHandler).detach();
  return {&cx_, {}};
}

// Control commands and the signals they send to the master.
const std::map<std::string, int> kControlCommands = {
    {"stop", SIGTERM}, {"kill", SIGTERM}, {"reload", SIGHUP}, {"reopen", SIGHUP}};

DaemonizeResult masterOrFirstStart(Context& ctx, ListenerChan* cl) {
  auto [master, err] = masterproc();
  if (auto cmd = kControlCommands.find(ctx.Command); cmd != kControlCommands.end()) {
    if (err) return {&cx_, err};
    master->Signal(cmd->second);
    return {&cx_, Error("signaling master daemon")};
  }
  if (!err) return {&cx_, Error("daemon already started: " + std::to_string(master->Pid))};
  // Something planted at the record file's path: starting anyway would
  // leave two masters or a record nobody can replace.
  if (isUntrustedRecord(err)) return {&cx_, err};
  unblockStartSignals();
  if (Error bind_err = initListeners(*ctx.Directives, cl)) return {&cx_, bind_err};
  if (Error reload_err = reload()) return {&cx_, reload_err};
  return {&cx_, {}};
}

}  // namespace

DaemonizeResult Daemonize(Context ctx, ListenerChan* cl) {
  if (Error err = validCtx(ctx)) return {nullptr, err};
  if (Error err = lookUpExecutable()) return {nullptr, err};
  hash_ = ctx.Hash;
  cl_ = cl;
  pidfile_ = ctx.Pidfile;
  exit_timeout_ =
      ctx.ExitTimeout == 0 ? kDefaultGracePeriod : std::chrono::nanoseconds(ctx.ExitTimeout);
  setuid(ctx.User, ctx.Group);
  if (!ctx.Logfile.empty()) {
    if (Error err = openLogfile(ctx.Logfile)) return {&cx_, err};
  }
  setrlimit(ctx.Maxfds);
  setuid(ctx.User, ctx.Group);
  const char* veskvar = std::getenv("VESKVAR");
  if (veskvar && *veskvar) return successor(ctx, cl, veskvar);
  return masterOrFirstStart(ctx, cl);
}

}  // namespace qr
