#include "daemon/spawn.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.hpp"
#include "daemon/sockaddr.hpp"

namespace qr {
namespace {

namespace fs = std::filesystem;

struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    r.reset(p[0]);
    w.reset(p[1]);
  }
};

// A child that has echoed one byte through cat is past its start-up (the
// dynamic loader and locale set-up open and close files of their own) and
// blocked reading, so its descriptor table is stable while we look at it.
class CatChild {
 public:
  ~CatChild() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string proc(const std::string& rest) const {
    return "/proc/" + std::to_string(pid) + "/" + rest;
  }
  std::set<int> openFds() const {
    std::set<int> fds;
    for (const auto& e : fs::directory_iterator(proc("fd"))) {
      fds.insert(std::stoi(e.path().filename().string()));
    }
    return fds;
  }
  std::string statusField(const std::string& field) const {
    std::ifstream in(proc("status"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(field + ":", 0) == 0)
        return line.substr(line.find_first_not_of(" \t", field.size() + 1));
    }
    return "";
  }
  pid_t pid = -1;
};

bool sameFile(const std::string& procLink, int fd) {
  struct stat a {
  }, b{};
  return ::stat(procLink.c_str(), &a) == 0 && ::fstat(fd, &b) == 0 && a.st_ino == b.st_ino &&
         a.st_dev == b.st_dev;
}

UniqueFd listening() {
  UniqueFd fd;
  Error err = listenOn("tcp4", "127.0.0.1:0", fd);
  EXPECT_FALSE(err) << err.text();
  return fd;
}

TEST(SpawnProcess, ChildHasExactlyTheTableEvenWhenSourcesOverlapTargets) {
  // Two listeners at low numbers x < y swap places: the one at y becomes x and
  // the one at x becomes y, so placing either naively would overwrite the
  // other. The entries between 3 and y repeat one pipe.
  UniqueFd atX = listening(), atY = listening();
  if (atX.get() > atY.get()) std::swap(atX, atY);
  Pipe in, out, err;
  const int x = atX.get(), y = atY.get();
  std::vector<int> fds(static_cast<size_t>(y) + 1, err.w.get());
  fds[0] = in.r.get();
  fds[1] = out.w.get();
  fds[x] = atY.get();
  fds[y] = atX.get();
  // Not close-on-exec and above the table, as another thread might open one
  // at any moment.
  UniqueFd stray(::fcntl(atX.get(), F_DUPFD, y + 1));
  ASSERT_TRUE(stray);

  // The child must not inherit a blocked or ignored signal from us.
  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &saved), 0);
  auto savedHup = std::signal(SIGHUP, SIG_IGN);

  const fs::path cwd = fs::temp_directory_path();
  char arg0[] = "cat";
  char* argv[] = {arg0, nullptr};
  char* envp[] = {nullptr};
  CatChild child;
  Error spawnErr = spawnProcess("/bin/cat", argv, envp, cwd.string(), fds, child.pid);

  std::signal(SIGHUP, savedHup);
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_FALSE(spawnErr) << spawnErr.text();

  ASSERT_EQ(::write(in.w.get(), "x", 1), 1);
  char echoed = 0;
  ASSERT_EQ(::read(out.r.get(), &echoed, 1), 1);
  EXPECT_EQ(echoed, 'x');

  std::set<int> want;
  for (int i = 0; i <= y; ++i) want.insert(i);
  EXPECT_EQ(child.openFds(), want);
  for (size_t i = 0; i < fds.size(); ++i) {
    EXPECT_TRUE(sameFile(child.proc("fd/" + std::to_string(i)), fds[i])) << "descriptor " << i;
  }
  EXPECT_EQ(child.statusField("SigBlk"), "0000000000000000");
  // Only the classic signals: glibc's posix_spawn leaves its two internal
  // real-time signals ignored, and glibc reinstalls its own handlers before use.
  const uint64_t ignored = std::stoull(child.statusField("SigIgn"), nullptr, 16);
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << std::hex << ignored;
  EXPECT_EQ(fs::read_symlink(child.proc("cwd")), fs::canonical(cwd));

  // The parent's own table is untouched: same descriptors, same flags.
  EXPECT_TRUE(sameFile("/proc/self/fd/" + std::to_string(x), atX.get()));
  EXPECT_NE(::fcntl(atX.get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(::fcntl(stray.get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(SpawnProcess, NegativeEntryLeavesThatDescriptorClosed) {
  Pipe in, out;
  char arg0[] = "cat";
  char* argv[] = {arg0, nullptr};
  char* envp[] = {nullptr};
  CatChild child;
  Error err = spawnProcess("/bin/cat", argv, envp, "", {in.r.get(), out.w.get(), -1}, child.pid);
  ASSERT_FALSE(err) << err.text();
  ASSERT_EQ(::write(in.w.get(), "x", 1), 1);
  char echoed = 0;
  ASSERT_EQ(::read(out.r.get(), &echoed, 1), 1);
  EXPECT_EQ(child.openFds(), (std::set<int>{0, 1}));
}

TEST(SpawnProcess, ReportsWhatKeptTheChildFromStarting) {
  char arg0[] = "x";
  char* argv[] = {arg0, nullptr};
  char* envp[] = {nullptr};
  Pipe p;
  int closed = p.w.get();
  p.w.reset();
  const std::string plain =
      (fs::temp_directory_path() / ("qr-spawn-" + std::to_string(::getpid()))).string();
  std::ofstream(plain) << "not a program\n";
  ::chmod(plain.c_str(), 0644);
  struct Case {
    std::string path, cwd;
    std::vector<int> fds;
    std::string want;
  } cases[] = {
      {"/nonexistent/qr-exe", "", {}, "fork/exec /nonexistent/qr-exe: No such file or directory"},
      {"/bin/true", "/nonexistent/dir", {}, "fork/exec /bin/true: No such file or directory"},
      {"/bin/true", "", {p.r.get(), closed}, "fork/exec /bin/true: Bad file descriptor"},
      {plain, "", {}, "fork/exec " + plain + ": Permission denied"},
  };
  for (const auto& c : cases) {
    pid_t pid = -1;
    Error err = spawnProcess(c.path, argv, envp, c.cwd, c.fds, pid);
    EXPECT_EQ(err ? err.text() : "", c.want) << c.path << " in " << c.cwd;
    if (!err) ::waitpid(pid, nullptr, 0);
  }
  fs::remove(plain);
}

}  // namespace
}  // namespace qr
