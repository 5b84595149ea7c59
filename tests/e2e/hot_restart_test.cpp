// Detaching on the first start and replacing the master on a hang-up, with
// the listening socket never closed.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/e2e.hpp"
#include "tests/support/traffic.hpp"

namespace qr::test {
namespace {

// Returns where /proc/<pid>/fd/<fd> points, such as a file path or "socket:[...]". A descriptor
// that is not open, or a process that is gone, gives an empty string, so an EXPECT_EQ against a
// real path fails instead of throwing.
std::string fdTarget(pid_t pid, int fd) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
  return ec ? "" : target.string();
}

bool closeOnExec(pid_t pid, int fd) {
  // The fdinfo file holds a "flags:" line written in octal.
  std::string info = readFile("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  size_t at = info.find("flags:");
  if (at == std::string::npos) return false;
  // The 6 skips "flags:", and stoul skips the tab after it. The text is parsed in base 8, so
  // "02000002" is tested against O_CLOEXEC (02000000 on Linux). A missing field counts as not
  // close-on-exec.
  return (std::stoul(info.substr(at + 6), nullptr, 8) & O_CLOEXEC) != 0;
}

std::string environVariable(pid_t pid, const std::string& name) {
  // /proc/<pid>/environ is a list of NUL-separated "NAME=value" entries, so the loop walks from
  // one NUL to the next.
  std::string env = readFile("/proc/" + std::to_string(pid) + "/environ");
  size_t at = 0;
  while (at < env.size()) {
    size_t end = env.find('\0', at);
    std::string entry = env.substr(at, end - at);
    // The first entry whose prefix is "name=" wins. An absent variable and an empty value both
    // give "".
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    // The last entry may have no NUL after it; the substr above has already taken it to the end of
    // the buffer, so the loop stops here.
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return "";
}

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  // A failed stat gives inode 0, so a comparison with a real file's inode fails.
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(HotRestart, TheFirstStartLeavesASuccessorWithExactlyTheHandedOverDescriptors) {
  TcpServer upstream(echo);
  Relay relay(listenPort(), loopback(upstream.port()));
  ASSERT_TRUE(relay.ok()) << relay.stderrText();
  pid_t m = relay.master();

  // canonical resolves symlinks, so the path matches the fully resolved target that /proc reports.
  std::string log = std::filesystem::canonical(relay.dir().path() + "/qrelayd.log").string();
  // A detached master has its stdin, stdout and stderr all on the log file.
  for (int fd = 0; fd < 3; ++fd) EXPECT_EQ(fdTarget(m, fd), log) << "fd " << fd;
  // Descriptor 3 is the listening socket the first start hands to its successor.
  EXPECT_TRUE(fdTarget(m, 3).starts_with("socket:")) << fdTarget(m, 3);
  // Everything else the process opened itself (its event loops, its signal
  // pipe, its own handle on the log file), and those are all close-on-exec;
  // anything inherited beyond 0-3 would have survived exec, so it is not.
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(m) + "/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    if (fd <= 3) continue;
    EXPECT_TRUE(closeOnExec(m, fd)) << "fd " << fd << " -> " << fdTarget(m, fd);
  }
  // The hand-over variable describes that same socket as Fd 3, with the relay's listen address.
  EXPECT_EQ(environVariable(m, "VESKVAR"), "{\"client\":{\"Network\":\"tcp\",\"Address\":\"" +
                                               loopback(relay.port()) +
                                               "\",\"Chmod\":0,\"Fd\":3}}");
}

TEST(HotRestart, TenHangUpsUnderLoadLoseNoConnectionAndOldConnectionsFinishOnTheOldProcess) {
  TcpServer upstream(echo);
  Relay relay(listenPort(), loopback(upstream.port()));
  ASSERT_TRUE(relay.ok()) << relay.stderrText();

  // This connection is made before any restart, so the first master serves it.
  UniqueFd early = connectLoopback(relay.port());
  ASSERT_TRUE(sendAll(early.get(), "before"));
  ASSERT_EQ(recvExactly(early.get(), 6), "before");
  pid_t first = relay.master();

  Traffic traffic(relay.port());
  pid_t master = first;
  for (int i = 0; i < 10; ++i) {
    ::kill(master, SIGHUP);
    // A positive pid means a new master replaced `master`; anything else means none came up.
    pid_t next = relay.awaitNewMaster(master);
    ASSERT_GT(next, 0) << "restart " << i << "\n" << relay.dir().log();
    // Each replaced master except the first is passed to relay.track. The first is left out
    // because the test checks below that it stays alive and then exits on its own.
    if (master != first) relay.track(master);
    master = next;
  }
  int before = traffic.exchanges();
  // More than 10 further exchanges must succeed after the last restart, which shows the final
  // master is serving.
  EXPECT_TRUE(eventually([&] { return traffic.exchanges() > before + 10; }));
  traffic.stop();
  EXPECT_EQ(traffic.failures(), 0);

  // The first master still serves its early connection, then ends with it.
  EXPECT_TRUE(alive(first));
  ASSERT_TRUE(sendAll(early.get(), "after"));
  EXPECT_EQ(recvExactly(early.get(), 5), "after");
  // Closing the only connection the first master still holds must let it exit.
  early.reset();
  EXPECT_TRUE(eventually([&] { return !alive(first); })) << relay.dir().log();
}

TEST(HotRestart, AReplacedExecutableIsTheOneStarted) {
  TcpServer upstream(echo);
  Relay relay(listenPort(), loopback(upstream.port()));
  ASSERT_TRUE(relay.ok()) << relay.stderrText();

  // A new build deployed over the old path: a different file, same program.
  std::string fresh = relay.dir().binary() + ".new";
  // The binary is copied and then renamed over its own path, so the path names a new inode while
  // the running master's executable keeps the old one.
  std::filesystem::copy_file(relay.dir().binary(), fresh);
  ASSERT_EQ(::rename(fresh.c_str(), relay.dir().binary().c_str()), 0);
  pid_t old = relay.master();
  ::kill(old, SIGHUP);
  pid_t next = relay.awaitNewMaster(old);
  ASSERT_GT(next, 0) << relay.dir().log();
  relay.track(old);
  struct stat st {};
  // stat follows /proc/<pid>/exe to the file the successor is running. Its inode must be the
  // renamed-in copy's, not the old one's.
  ASSERT_EQ(::stat(("/proc/" + std::to_string(next) + "/exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inodeOf(relay.dir().binary()));
}

TEST(HotRestart, AVanishedExecutableFailsTheRestartButTheMasterServesOn) {
  TcpServer upstream(echo);
  Relay relay(listenPort(), loopback(upstream.port()));
  ASSERT_TRUE(relay.ok()) << relay.stderrText();

  // With the binary gone, the re-exec on the hang-up cannot happen, and the master logs "reload
  // err:" instead.
  ASSERT_EQ(::unlink(relay.dir().binary().c_str()), 0);
  ::kill(relay.master(), SIGHUP);
  ASSERT_TRUE(eventually([&] {
    return relay.dir().log().find("reload err:") != std::string::npos;
  })) << relay.dir().log();
  UniqueFd c = connectLoopback(relay.port());
  ASSERT_TRUE(sendAll(c.get(), "still here"));
  EXPECT_EQ(recvExactly(c.get(), 10), "still here");
  c.reset();

  ::kill(relay.master(), SIGTERM);
  EXPECT_TRUE(eventually([&] { return !alive(relay.master()); }));
}

TEST(HotRestart, ASuccessorThatCannotComeUpLeavesTheOldMasterServing) {
  TcpServer upstream(echo);
  Relay relay(listenPort(), loopback(upstream.port()));
  ASSERT_TRUE(relay.ok()) << relay.stderrText();
  pid_t m = relay.master();

  // The successor cannot record itself as the master, so it never becomes
  // one, and it must not have taken a client from the shared queue before
  // it gave up: every exchange meanwhile is served.
  ::chmod(relay.dir().tmpdir().c_str(), 0555);
  Traffic traffic(relay.port());
  for (int attempt = 1; attempt <= 5; ++attempt) {
    ::kill(m, SIGHUP);
    ASSERT_TRUE(eventually([&] {
      std::string log = relay.dir().log();
      size_t count = 0;
      // The loop counts every "reload err:" in the log. Waiting until the count equals attempt
      // (for example, 3 after the third hang-up) makes sure each failure is seen before the next
      // signal is sent.
      for (size_t at = log.find("reload err:"); at != std::string::npos;
           at = log.find("reload err:", at + 1)) {
        ++count;
      }
      return count == static_cast<size_t>(attempt);
    })) << relay.dir().log();
  }
  traffic.stop();
  EXPECT_EQ(traffic.failures(), 0);
  // After five failed restarts, the record file still names the original master.
  EXPECT_EQ(relay.dir().masterPid(relay.id()), m);
  UniqueFd c = connectLoopback(relay.port());
  ASSERT_TRUE(sendAll(c.get(), "served"));
  EXPECT_EQ(recvExactly(c.get(), 6), "served");
  c.reset();

  ::chmod(relay.dir().tmpdir().c_str(), 01777);
  ::kill(m, SIGHUP);
  pid_t next = relay.awaitNewMaster(m);
  EXPECT_GT(next, 0) << relay.dir().log();
  relay.track(m);
}

}  // namespace
}  // namespace qr::test
