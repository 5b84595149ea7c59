// The hand-over where it can go wrong: a private working directory, things
// planted at the record file's path, a successor that cannot start, is held
// back, or dies, and a stop that comes in the middle.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "tests/support/e2e.hpp"
#include "tests/support/traffic.hpp"

namespace qr::test {
namespace {

namespace fs = std::filesystem;

bool exchange(uint16_t port, const std::string& msg = "ping") {
  UniqueFd c = connectLoopback(port);
  return c && sendAll(c.get(), msg) && recvExactly(c.get(), msg.size(), 10s) == msg;
}

// Sends a hang-up to master and returns the pid of the successor it spawns,
// as its log names it ("child N spawned, parent: P").
pid_t hangUpAndFindSuccessor(const DaemonDir& dir, pid_t master) {
  const size_t seen = dir.log().size();
  ::kill(master, SIGHUP);
  pid_t found = -1;
  eventually([&] {
    std::string log = dir.log();
    std::string tail = ", parent: " + std::to_string(master) + "\n";
    size_t at = log.find(tail, seen);
    if (at == std::string::npos) return false;
    size_t start = log.rfind("child ", at);
    found = static_cast<pid_t>(std::stol(log.substr(start + 6, at - start - 6)));
    return true;
  });
  return found;
}

// Puts a script in place of the deployment's binary that holds every process
// started from it until the file `gate` exists, and makes it fail at once
// while the file `fail` exists; the process keeps the binary's name as its
// argv[0], so its own hand-overs go through the script too.
class Gate {
 public:
  explicit Gate(const DaemonDir& dir) : dir_(dir) {
    const std::string real = dir.binary() + ".real";
    fs::rename(dir.binary(), real);
    writeFile(dir.binary(),
              "#!/bin/bash\n"
              "while [ ! -e '" +
                  gate() +
                  "' ]; do\n"
                  "  [ -e '" +
                  fail() +
                  "' ] && exit 1\n"
                  "  sleep 0.02\n"
                  "done\n"
                  "exec -a \"$0\" '" +
                  real + "' \"$@\"\n");
    ::chmod(dir.binary().c_str(), 0755);
  }
  void open() { writeFile(gate(), ""); }
  void close() { fs::remove(gate()); }
  void failAll() { writeFile(fail(), ""); }

 private:
  std::string gate() const { return dir_.path() + "/gate"; }
  std::string fail() const { return dir_.path() + "/fail"; }
  const DaemonDir& dir_;
};

TEST(HandOverFaults, AStartFromAPrivateDirectoryHandsOverAndRestarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon switches users only when started as root";
  // The usual clone of a root user: /root/<clone> with /root at mode 0700,
  // started the way make run starts it.
  DaemonDir dir;
  const std::string home = dir.path() + "/home", build = home + "/clone/build";
  fs::create_directories(build + "/run");
  ::chmod(home.c_str(), 0700);
  ::chmod((home + "/clone").c_str(), 0755);
  ::chmod(build.c_str(), 0755);
  ::chmod((build + "/run").c_str(), 01777);
  fs::copy_file(dir.binary(), build + "/qrelayd");
  TcpServer upstream(echo);
  const uint16_t port = listenPort();
  auto start = [&](const std::string& program) {
    Process p(
        program,
        {program, "-s", loopback(port), "-c", loopback(upstream.port()), "-id", "e2e-private"},
        {"TMPDIR=" + dir.tmpdir()}, build + "/run", dir.path() + "/stderr.txt");
    return p.wait(40s);
  };

  // Named by a path the user the daemon switches to cannot reach: refused,
  // with the reason.
  EXPECT_EQ(start(build + "/qrelayd"), 1);
  std::string err = readFile(dir.path() + "/stderr.txt");
  EXPECT_NE(err.find(build + "/qrelayd: Permission denied (the daemon runs as nobody (uid 65534), "
                             "which cannot execute this path"),
            std::string::npos)
      << err;

  ASSERT_EQ(start("../qrelayd"), 0) << readFile(dir.path() + "/stderr.txt");
  pid_t first = -1;
  ASSERT_TRUE(eventually([&] {
    auto pid = dir.masterPid("e2e-private");
    return pid && alive(first = *pid);
  }));
  EXPECT_TRUE(exchange(port));
  ::kill(first, SIGHUP);
  pid_t second = -1;
  EXPECT_TRUE(eventually([&] {
    auto pid = dir.masterPid("e2e-private");
    return pid && *pid != first && alive(second = *pid);
  })) << readFile(build + "/run/qrelayd.log");
  EXPECT_TRUE(exchange(port));
  stopProcess(second);
  stopProcess(first);
}

TEST(HandOverFaults, AnythingPlantedAtTheRecordFileEndsTheStartWithItsName) {
  DaemonDir dir;
  const std::string record = dir.recordFile("e2e-planted");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string want;
  } cases[] = {
      // Would block every open for reading until a writer comes.
      {"fifo", [&] { ::mkfifo(record.c_str(), 0666); }, " is a FIFO owned by "},
      {"another user's file",
       [&] {
         writeFile(record, std::to_string(::getpid()));
         ASSERT_EQ(::chown(record.c_str(), 4242, 4242), 0);
       },
       " is owned by uid 4242, not by "},
  };
  for (const auto& c : cases) {
    if (std::string(c.name) == "another user's file" && ::geteuid() != 0) continue;
    c.plant();
    Process p(
        dir.binary(),
        {dir.binary(), "-s", loopback(listenPort()), "-c", "127.0.0.1:1", "-id", "e2e-planted"},
        {"TMPDIR=" + dir.tmpdir()}, dir.path(), dir.path() + "/stderr.txt");
    EXPECT_EQ(p.wait(20s), 1) << c.name;
    std::string err = readFile(dir.path() + "/stderr.txt");
    EXPECT_NE(err.find("error:  record file " + record + c.want), std::string::npos)
        << c.name << ": " << err;
    fs::remove(record);
  }
}

TEST(HandOverFaults, AFailedHandOverUnderLoadKeepsTheMasterRecorded) {
  TcpServer upstream(echo);
  Relay relay(listenPort(), loopback(upstream.port()));
  ASSERT_TRUE(relay.ok()) << relay.stderrText();
  Traffic traffic(relay.port());

  // The record file is removed before the spawn, which then fails.
  ::chmod(relay.dir().binary().c_str(), 0644);
  ::kill(relay.master(), SIGHUP);
  ASSERT_TRUE(eventually([&] {
    return relay.dir().log().find("reload err:") != std::string::npos;
  })) << relay.dir().log();
  EXPECT_EQ(relay.dir().masterPid(relay.id()), relay.master());
  ::chmod(relay.dir().binary().c_str(), 0755);
  EXPECT_EQ(relay.startAgain(), 1);
  EXPECT_NE(
      relay.stderrText().find("error:  daemon already started: " + std::to_string(relay.master())),
      std::string::npos)
      << relay.stderrText();

  int before = traffic.exchanges();
  EXPECT_TRUE(eventually([&] { return traffic.exchanges() > before + 10; }));
  traffic.stop();
  EXPECT_EQ(traffic.failures(), 0);

  // Still a master that a hang-up acts on.
  pid_t old = relay.master();
  ::kill(old, SIGHUP);
  EXPECT_GT(relay.awaitNewMaster(old), 0) << relay.dir().log();
  relay.track(old);
}

TEST(HandOverFaults, ARecordNamingAStrangerDoesNotRetireTheMaster) {
  TcpServer upstream(echo);
  Relay relay(listenPort(), loopback(upstream.port()));
  ASSERT_TRUE(relay.ok()) << relay.stderrText();
  // Another deployment's master: a live process of the same user.
  Relay stranger(listenPort(), loopback(upstream.port()), "e2e-stranger");
  ASSERT_TRUE(stranger.ok()) << stranger.stderrText();
  Gate gate(relay.dir());

  pid_t m = relay.master();
  pid_t held = hangUpAndFindSuccessor(relay.dir(), m);
  ASSERT_GT(held, 0) << relay.dir().log();
  // Written as the daemon's own user, as any process of that user could.
  const std::string record = relay.dir().recordFile(relay.id());
  writeFile(record, std::to_string(stranger.master()));
  struct stat st {};
  ASSERT_EQ(::stat(("/proc/" + std::to_string(m)).c_str(), &st), 0);
  ASSERT_EQ(::chown(record.c_str(), st.st_uid, st.st_gid), 0);
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(cmdline(m).starts_with("(shutting down)")) << relay.dir().log();
  EXPECT_TRUE(exchange(relay.port()));

  gate.open();
  EXPECT_TRUE(eventually([&] { return relay.dir().masterPid(relay.id()) == held; }))
      << relay.dir().log();
  EXPECT_TRUE(eventually([&] { return !alive(m); })) << relay.dir().log();
  relay.track(held);
}

TEST(HandOverFaults, AStopDuringAHandOverStopsTheService) {
  for (bool successorComesUp : {true, false}) {
    SCOPED_TRACE(successorComesUp ? "successor comes up" : "successor fails");
    TcpServer upstream(echo);
    Relay relay(listenPort(), loopback(upstream.port()));
    ASSERT_TRUE(relay.ok()) << relay.stderrText();
    Gate gate(relay.dir());

    pid_t m = relay.master();
    pid_t held = hangUpAndFindSuccessor(relay.dir(), m);
    ASSERT_GT(held, 0) << relay.dir().log();
    ::kill(m, SIGTERM);
    std::this_thread::sleep_for(200ms);
    if (successorComesUp) {
      gate.open();
    } else {
      gate.failAll();
    }
    EXPECT_TRUE(eventually([&] { return !alive(m) && !alive(held); }, 20s)) << relay.dir().log();
    EXPECT_FALSE(relay.dir().masterPid(relay.id()).has_value()) << relay.dir().log();
    EXPECT_FALSE(exchange(relay.port()));
  }
}

// The classic failed upgrade: a new build that dies in its first moments.
// Whenever the successor dies, before or after it recorded itself, one
// master serves again within seconds, and only a connection the dead
// process had already taken may fail.
TEST(HandOverFaults, ASuccessorKilledAtAnyMomentLeavesOneMasterServing) {
  TcpServer upstream(echo);
  Relay relay(listenPort(), loopback(upstream.port()));
  ASSERT_TRUE(relay.ok()) << relay.stderrText();
  Traffic traffic(relay.port());
  std::vector<UniqueFd> longLived;
  std::mt19937 rng(std::random_device{}());
  const int kKills = 20;
  for (int i = 0; i < kKills; ++i) {
    pid_t m = *relay.dir().masterPid(relay.id());
    // A connection that outlives the hand-over keeps the old master draining.
    longLived.push_back(connectLoopback(relay.port()));
    ASSERT_TRUE(sendAll(longLived.back().get(), "held"));
    ASSERT_EQ(recvExactly(longLived.back().get(), 4), "held");
    pid_t child = hangUpAndFindSuccessor(relay.dir(), m);
    ASSERT_GT(child, 0) << relay.dir().log();
    if (i % 2 == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 26));
    } else {
      // Just after it has recorded itself: the old master already drains.
      ASSERT_TRUE(eventually([&] { return relay.dir().masterPid(relay.id()) == child; }));
    }
    ::kill(child, SIGKILL);
    pid_t master = -1;
    ASSERT_TRUE(eventually([&] {
      auto pid = relay.dir().masterPid(relay.id());
      return pid && *pid != child && alive(master = *pid) && exchange(relay.port());
    })) << "kill "
        << i << "\n"
        << relay.dir().log();
    EXPECT_EQ(master, m) << "the old master serves again";
    EXPECT_FALSE(cmdline(m).starts_with("(shutting down)"));
  }
  int before = traffic.exchanges();
  EXPECT_TRUE(eventually([&] { return traffic.exchanges() > before + 10; }));
  traffic.stop();
  EXPECT_LE(traffic.failures(), kKills);
  for (auto& c : longLived) {
    ASSERT_TRUE(sendAll(c.get(), "still"));
    EXPECT_EQ(recvExactly(c.get(), 5), "still");
  }
  // Still a master that a hang-up acts on.
  pid_t m = relay.master();
  ::kill(m, SIGHUP);
  EXPECT_GT(relay.awaitNewMaster(m), 0) << relay.dir().log();
  relay.track(m);
}

}  // namespace
}  // namespace qr::test
