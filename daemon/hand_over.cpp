#include "daemon/hand_over.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "base/logger.hpp"
#include "daemon/lineage.hpp"
#include "daemon/listener.hpp"
#include "daemon/notify.hpp"
#include "daemon/privileges.hpp"
#include "daemon/process_args.hpp"
#include "daemon/record_file.hpp"
#include "daemon/signals.hpp"
#include "daemon/spawn.hpp"
#include "daemon/state.hpp"
#include "daemon/veskvar.hpp"
#include "osext/osext.hpp"

extern char** environ;

namespace qr {

namespace {

using namespace std::chrono_literals;

// The executable may have been replaced or removed since start-up; a moved or
// deleted path falls back to what the kernel says the running image is.
Error checkExecutable() {
  struct stat st {};
  if (::stat(execpath_.c_str(), &st) == 0) return {};
  std::string path;
  if (Error err = Executable(path)) return err;
  if (::stat(path.c_str(), &st) != 0) return Error::fromErrno("stat " + path, errno);
  execpath_ = path;
  return {};
}

// The successor's descriptor table: 0-2 the log file when one is open (else
// ours), then one listening socket per directive, whose Fd records where the
// successor finds it.
std::vector<int> handOverDescriptors() {
  std::vector<int> fds;
  if (logfile_ >= 0) {
    fds = {logfile_, logfile_, logfile_};
  } else {
    fds = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
  }
  for (auto& [name, srv] : confs_) {
    fds.push_back(srv.l->fd());
    srv.Fd = fds.size() - 1;
  }
  return fds;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A root start has switched to an unprivileged user by now, which may not
// reach a binary under a private directory: say so instead of a bare EACCES
// (from the look at the file or from the spawn).
Error explainSpawnError(const Error& err) {
  if (err.code() != EACCES) return err;
  return Error(err.text() + " (the daemon runs as " + describeUser(::geteuid()) +
                   ", which cannot execute this path; install the binary where that user can "
                   "reach it)",
               err.code());
}

// Proof that the spawned successor became the master: the record names it,
// or a successor of its own that it has already handed over to.
bool successorIsMaster(pid_t child) {
  auto [master, err] = masterproc();
  return !err && descendsFrom(master->Pid, child);
}

}  // namespace

void sleepFor(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

std::string describeExit(pid_t child, int status) {
  if (WIFSIGNALED(status)) {
    return "successor " + std::to_string(child) + " was killed by signal " +
           std::to_string(WTERMSIG(status));
  }
  return "successor " + std::to_string(child) + " exited with status " +
         std::to_string(WEXITSTATUS(status));
}

std::vector<std::string> successorEnvironment(char* const* env, const std::string& veskvar) {
  std::vector<std::string> out;
  for (char* const* e = env; e && *e; ++e) {
    if (!std::string_view(*e).starts_with("VESKVAR=")) out.emplace_back(*e);
  }
  out.push_back("VESKVAR=" + veskvar);
  return out;
}

Error spawnSuccessor(pid_t& child) {
  if (Error err = checkExecutable()) return explainSpawnError(err);
  // Lines this process logged before the hang-up precede the successor's in
  // the log.
  flushGatheredLogLines();
  abdicate();
  std::vector<int> fds = handOverDescriptors();
  std::vector<std::string> env = successorEnvironment(environ, encodeVeskvar(confs_));
  std::vector<char*> envp = pointers(env);
  // The successor inherits our working directory as it is: naming it again
  // by path would need every directory above it to be searchable by the user
  // the daemon switched to.
  if (Error err = spawnProcess(execpath_, processArgv(), envp.data(), "", fds, child)) {
    return explainSpawnError(err);
  }
  char line[64];
  std::snprintf(line, sizeof line, "child %d spawned, parent: %d\n", child, ::getpid());
  logLine(line);
  return {};
}

Error awaitSuccessor(pid_t child, std::chrono::milliseconds limit, const Pause& pause) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool extended = false;
  for (auto wait = 1ms;; wait = std::min(wait * 2, std::chrono::milliseconds(50))) {
    if (successorIsMaster(child)) return {};
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      // The entry ends a successor with status 0 only after it has served as
      // the master and been told to stop or hand over; every start-up
      // failure ends with status 1.
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return Error(describeExit(child, status));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // A successor that became the master and was told to hand over again
      // before we looked has removed the record and waits for a successor
      // of its own, which may be just as slow: give that hand-over its own
      // time to end (its successor records itself, or it records itself
      // again) before killing what may be a master with live connections.
      if (extended || !hasChildren(child)) break;
      extended = true;
      deadline += limit;
    }
    pause(wait);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return Error("successor " + std::to_string(child) + " was not ready within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
               "s and was killed");
}

Error reload() {
  pid_t child = -1;
  if (Error err = spawnSuccessor(child)) return err;
  if (Error err = awaitSuccessor(child, kReadyLimit)) return err;
  notifyHandedOver();
  shutdown();
  return {};
}

void restoreRecord() {
  Error err;
  for (auto wait = 20ms; wait <= 320ms; wait *= 2) {
    if (!(err = writepid())) return;
    std::this_thread::sleep_for(wait);
  }
  logLine("record file not restored:", err);
}

}  // namespace qr
