#include "daemon/spawn.hpp"

#include <fcntl.h>
#include <spawn.h>

#include <cerrno>
#include <csignal>

#include "base/unique_fd.hpp"

namespace qr {

namespace {

// posix_spawn's attribute and file-action objects, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attr() { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The successor must start like a process launched from a clean shell: the
// spawning thread may block signals or the process ignore some, and both
// would otherwise survive exec. (glibc keeps its two internal real-time
// signals out of every set and leaves them ignored in the child; a glibc
// program installs its own handlers for them before it needs them.)
int resetSignals(posix_spawnattr_t* attr) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (int rc = ::posix_spawnattr_setsigmask(attr, &none)) return rc;
  if (int rc = ::posix_spawnattr_setsigdefault(attr, &all)) return rc;
  return ::posix_spawnattr_setflags(attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Copies each source to a number at or above the table's size, so that
// placing entry i at descriptor i can never overwrite a source that another
// entry still needs (a listener at 3 moving to 4 while another moves to 3).
// The copies are close-on-exec here, and the child closes them anyway. A
// negative source gives an empty copy.
Error copySources(const std::vector<int>& fds, const std::string& what,
                  std::vector<UniqueFd>& temps) {
  const int n = static_cast<int>(fds.size());
  // Every source is checked before any copy exists: a copy could take the
  // number of a source that is not open and make it look valid.
  for (int fd : fds) {
    if (fd >= 0 && ::fcntl(fd, F_GETFD) < 0) return Error::fromErrno(what, errno);
  }
  for (int fd : fds) {
    UniqueFd copy(fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, n));
    if (fd >= 0 && !copy) return Error::fromErrno(what, errno);
    temps.push_back(std::move(copy));
  }
  return {};
}

}  // namespace

Error spawnProcess(const std::string& path, char* const argv[], char* const envp[],
                   const std::string& cwd, const std::vector<int>& fds, pid_t& pid) {
  const std::string what = "fork/exec " + path;
  std::vector<UniqueFd> temps;
  if (Error err = copySources(fds, what, temps)) return err;

  SpawnSetup setup;
  const int n = static_cast<int>(fds.size());
  int rc = 0;
  if (!cwd.empty()) rc = ::posix_spawn_file_actions_addchdir_np(setup.actions(), cwd.c_str());
  for (int i = 0; rc == 0 && i < n; ++i) {
    if (temps[i]) {
      // dup2 leaves the new descriptor without close-on-exec.
      rc = ::posix_spawn_file_actions_adddup2(setup.actions(), temps[i].get(), i);
    } else {
      rc = ::posix_spawn_file_actions_addclose(setup.actions(), i);
    }
  }
  // Closes every other descriptor in the child, including any that another
  // thread opened without close-on-exec between our copies and the spawn.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(setup.actions(), n);
  if (rc == 0) rc = resetSignals(setup.attr());
  if (rc == 0) rc = ::posix_spawn(&pid, path.c_str(), setup.actions(), setup.attr(), argv, envp);
  if (rc != 0) return Error::fromErrno(what, rc);
  return {};
}

}  // namespace qr
