// The daemon under a service manager: every master names itself and reports
// readiness on NOTIFY_SOCKET, across the first start, hot restarts and a stop.
#include <signal.h>

#include <gtest/gtest.h>

#include "tests/support/service_manager.hpp"

namespace qr::test {
namespace {

std::string readyText(pid_t pid) {
  return "MAINPID=" + std::to_string(pid) + "\nREADY=1";
}

// The two messages of a completed hand-over, in whichever order the two
// processes sent them: the new master names itself and reports ready, the
// process it replaced names it too before it stops accepting.
void expectHandOver(NotifySocket& manager, pid_t from, pid_t to, const std::string& log) {
  auto first = manager.receive();
  auto second = manager.receive();
  ASSERT_TRUE(first && second) << log;
  if (first->sender != to) std::swap(first, second);
  EXPECT_EQ(first->sender, to);
  EXPECT_EQ(first->text, readyText(to));
  EXPECT_EQ(second->sender, from);
  EXPECT_EQ(second->text, "MAINPID=" + std::to_string(to));
}

// A deployment started with NOTIFY_SOCKET set, up to its first master. The
// first start only hands over: the successor is the first master.
class ServiceManager : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(relay.start(), 0) << relay.stderrText();
    ASSERT_GT(relay.master(), 0);
    EXPECT_NE(relay.master(), relay.starter());
    expectHandOver(manager, relay.starter(), relay.master(), relay.dir().log());
  }

  TcpServer upstream{echo};
  DaemonDir scratch;
  NotifySocket manager{scratch.path() + "/notify"};
  Relay relay{listenPort(), loopback(upstream.port()), "e2e-ops",
              Relay::Options{.args = {}, .env = {"NOTIFY_SOCKET=" + manager.path()}}};
};

TEST_F(ServiceManager, EveryMasterNamesItselfAndReportsEachReloadAndTheStop) {
  pid_t master = relay.master();

  for (int restart = 0; restart < 3; ++restart) {
    ::kill(master, SIGHUP);
    auto reloading = manager.receive();
    ASSERT_TRUE(reloading) << "restart " << restart << "\n" << relay.dir().log();
    EXPECT_EQ(reloading->sender, master);
    EXPECT_EQ(reloading->text, "RELOADING=1");

    pid_t successor = relay.awaitNewMaster(master);
    ASSERT_GT(successor, 0) << relay.dir().log();
    expectHandOver(manager, master, successor, relay.dir().log());
    relay.track(master);
    master = successor;
  }

  UniqueFd c = connectLoopback(relay.port());
  ASSERT_TRUE(sendAll(c.get(), "served"));
  EXPECT_EQ(recvExactly(c.get(), 6), "served");
  c.reset();

  ::kill(master, SIGTERM);
  auto stopping = manager.receive();
  ASSERT_TRUE(stopping) << relay.dir().log();
  EXPECT_EQ(stopping->sender, master);
  EXPECT_EQ(stopping->text, "STOPPING=1");
  ASSERT_TRUE(eventually([&] { return !alive(master); })) << relay.dir().log();
  // Every process that sent has ended: anything still queued was extra.
  auto extra = manager.receive(0ms);
  EXPECT_FALSE(extra) << extra->sender << ": " << extra->text;
}

TEST_F(ServiceManager, AFailedHandOverReportsTheMasterReadyAgain) {
  pid_t master = relay.master();

  // No successor can be started, so the reload ends with the master serving.
  ASSERT_EQ(::unlink(relay.dir().binary().c_str()), 0);
  ::kill(master, SIGHUP);
  auto reloading = manager.receive();
  ASSERT_TRUE(reloading);
  EXPECT_EQ(reloading->text, "RELOADING=1");
  auto again = manager.receive();
  ASSERT_TRUE(again) << relay.dir().log();
  EXPECT_EQ(again->sender, master);
  EXPECT_EQ(again->text, readyText(master));
  EXPECT_NE(relay.dir().log().find("reload err:"), std::string::npos) << relay.dir().log();
  EXPECT_EQ(relay.dir().masterPid(relay.id()), master);
}

}  // namespace
}  // namespace qr::test
