// Restarts that go wrong while clients keep coming: every case ends with
// exactly one master that serves and no other process of the deployment,
// and no client fails that the faults themselves do not explain.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "tests/support/e2e.hpp"
#include "tests/support/traffic.hpp"

namespace qr::test {
namespace {

namespace fs = std::filesystem;

class RestartFaults : public ::testing::Test {
 protected:
  bool exchange() {
    UniqueFd c = connectLoopback(relay_.port());
    return c && sendAll(c.get(), "ping") && recvExactly(c.get(), 4, 10s) == "ping";
  }
  std::optional<pid_t> master() const { return relay_.dir().masterPid(relay_.id()); }

  // Exactly one live master that serves, and nothing else of the deployment
  // once the old processes have drained.
  void expectOneServingMaster() {
    pid_t m = -1;
    ASSERT_TRUE(eventually([&] { return master() && alive(m = *master()) && exchange(); }))
        << relay_.dir().log();
    EXPECT_TRUE(eventually([&] { return processesOf(relay_.dir().binary()) == std::vector{m}; }))
        << relay_.dir().log();
  }
  // Puts a new file at the binary's path, as an upgrade does.
  void install(const std::string& from) {
    const std::string next = relay_.dir().binary() + ".next";
    fs::copy_file(from, next, fs::copy_options::overwrite_existing);
    ::chmod(next.c_str(), 0755);
    fs::rename(next, relay_.dir().binary());
  }

  TcpServer upstream_{echo};
  Relay relay_{listenPort(), loopback(upstream_.port())};
};

TEST_F(RestartFaults, TwentyHangUpsWithinTwoSecondsLoseNoClient) {
  ASSERT_TRUE(relay_.ok()) << relay_.stderrText();
  Traffic traffic(relay_.port());
  for (int i = 0; i < 20; ++i) {
    // Between a master's hand-over and its successor's record there is no
    // master to signal; a hang-up to a master that is handing over waits.
    if (auto m = master()) ::kill(*m, SIGHUP);
    std::this_thread::sleep_for(100ms);
  }
  expectOneServingMaster();
  traffic.stop();
  EXPECT_EQ(traffic.failures(), 0);
  EXPECT_GT(traffic.exchanges(), 0);
}

TEST_F(RestartFaults, ABrokenUpgradeIsRefusedAndAGoodOneTakesOver) {
  ASSERT_TRUE(relay_.ok()) << relay_.stderrText();
  const std::string good = relay_.dir().path() + "/qrelayd.good";
  fs::copy_file(relay_.dir().binary(), good);
  const std::string broken = relay_.dir().path() + "/broken";
  writeFile(broken, "#!/bin/sh\nexit 1\n");
  Traffic traffic(relay_.port());

  install(broken);
  pid_t m = relay_.master();
  ::kill(m, SIGHUP);
  ASSERT_TRUE(eventually([&] {
    return relay_.dir().log().find("exited with status 1") != std::string::npos;
  })) << relay_.dir().log();
  // The failure is logged before the record is written back.
  EXPECT_TRUE(eventually([&] { return master() == m; })) << relay_.dir().log();

  install(good);
  ::kill(m, SIGHUP);
  EXPECT_GT(relay_.awaitNewMaster(m), 0) << relay_.dir().log();
  expectOneServingMaster();
  traffic.stop();
  EXPECT_EQ(traffic.failures(), 0);
}

TEST_F(RestartFaults, AKilledMasterIsReplacedByAStartOverItsStaleRecord) {
  ASSERT_TRUE(relay_.ok()) << relay_.stderrText();
  pid_t m = relay_.master();
  ::kill(m, SIGKILL);
  ASSERT_TRUE(eventually([&] { return !alive(m); }));
  EXPECT_EQ(master(), m) << "the record outlives its master";
  EXPECT_EQ(relay_.startAgain(), 0) << relay_.stderrText();
  EXPECT_GT(relay_.awaitNewMaster(m), 0) << relay_.dir().log();
  expectOneServingMaster();
}

TEST_F(RestartFaults, AStopInTheMiddleOfAHotRestartEndsEveryProcess) {
  ASSERT_TRUE(relay_.ok()) << relay_.stderrText();
  std::mt19937 rng(std::random_device{}());
  Traffic traffic(relay_.port());
  pid_t m = relay_.master();
  ::kill(m, SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 21));
  ::kill(m, SIGTERM);
  EXPECT_TRUE(eventually([&] { return processesOf(relay_.dir().binary()).empty(); }, 20s))
      << relay_.dir().log();
  EXPECT_FALSE(master().has_value()) << relay_.dir().log();
  traffic.stop();
}

// The same stop, deterministically after the hand-over: the old master is
// held in its drain by an open connection when the termination reaches it.
TEST_F(RestartFaults, AStopThatReachesTheOldMasterWhileItDrainsEndsTheNewOneToo) {
  ASSERT_TRUE(relay_.ok()) << relay_.stderrText();
  UniqueFd held = connectLoopback(relay_.port());
  ASSERT_TRUE(held && sendAll(held.get(), "ping") && recvExactly(held.get(), 4, 10s) == "ping");
  pid_t m = relay_.master();
  ::kill(m, SIGHUP);
  ASSERT_GT(relay_.awaitNewMaster(m), 0) << relay_.dir().log();
  ASSERT_TRUE(eventually([&] {
    return relay_.dir().log().find("shutting down (pid): " + std::to_string(m)) !=
           std::string::npos;
  })) << relay_.dir().log();
  ::kill(m, SIGTERM);
  ASSERT_TRUE(eventually([&] {
    return relay_.dir().log().find("passing termination on to") != std::string::npos;
  })) << relay_.dir().log();
  held.reset();
  EXPECT_TRUE(eventually([&] { return processesOf(relay_.dir().binary()).empty(); }, 20s))
      << relay_.dir().log();
  EXPECT_FALSE(master().has_value()) << relay_.dir().log();
}

}  // namespace
}  // namespace qr::test
