#include "daemon/hand_over.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "base/logger.hpp"
#include "daemon/listener.hpp"
#include "daemon/notify.hpp"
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

constexpr auto kReadyLimit = 30s;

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

Error workingDirectory(std::string& out) {
  std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
  if (!cwd) return Error::fromErrno("getwd", errno);
  out = cwd.get();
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

std::string describeExit(pid_t child, int status) {
  if (WIFSIGNALED(status)) {
    return "successor " + std::to_string(child) + " was killed by signal " +
           std::to_string(WTERMSIG(status));
  }
  return "successor " + std::to_string(child) + " exited with status " +
         std::to_string(WEXITSTATUS(status));
}

}  // namespace

Error awaitSuccessor(pid_t child, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto pause = 1ms;; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    // Only our successor line writes the record file after our abdicate, so
    // any live master other than us means the successor got there, even if
    // it has already handed over again before we looked.
    auto [master, err] = masterproc();
    if (!err && master->Pid != ::getpid()) return {};
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      // A successor only ends with status 0 after serving as the master and
      // being told to stop or hand over.
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      return Error(describeExit(child, status));
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return Error("successor " + std::to_string(child) + " was not ready within " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) +
               "s and was killed");
}

Error reload() {
  if (Error err = checkExecutable()) return err;
  std::string cwd;
  if (Error err = workingDirectory(cwd)) return err;
  abdicate();
  std::vector<int> fds = handOverDescriptors();
  std::string veskvar = encodeVeskvar(confs_);
  ::setenv("VESKVAR", veskvar.c_str(), 1);
  pid_t child = -1;
  if (Error err = spawnProcess(execpath_, processArgv(), environ, cwd, fds, child)) return err;
  char line[64];
  std::snprintf(line, sizeof line, "child %d spawned, parent: %d\n", child, ::getpid());
  logLine(line);
  if (Error err = awaitSuccessor(child, kReadyLimit)) return err;
  notifyHandedOver();
  shutdown();
  return {};
}

}  // namespace qr
