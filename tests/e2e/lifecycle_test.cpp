// The daemon's life as an operator sees it: one master per identity, a
// refused second start, graceful termination with a drain.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/e2e.hpp"

namespace qr::test {
namespace {

TEST(Lifecycle, SecondStartIsRefusedWithTheMastersPid) {
  TcpServer upstream(echo);
  Relay relay(listenPort(), loopback(upstream.port()));
  ASSERT_TRUE(relay.ok()) << relay.stderrText();

  // A second start for the same identity exits with status 1 and names the running master's pid.
  EXPECT_EQ(relay.startAgain(), 1);
  EXPECT_NE(
      relay.stderrText().find("error:  daemon already started: " + std::to_string(relay.master())),
      std::string::npos)
      << relay.stderrText();
  // The refused start leaves the record file unchanged.
  EXPECT_EQ(relay.dir().masterPid(relay.id()), relay.master());
}

TEST(Lifecycle, TerminationWithNoConnectionEndsAtOnceAndRemovesTheRecord) {
  TcpServer upstream(echo);
  Relay relay(listenPort(), loopback(upstream.port()));
  ASSERT_TRUE(relay.ok()) << relay.stderrText();

  ::kill(relay.master(), SIGTERM);
  EXPECT_TRUE(eventually([&] { return !alive(relay.master()); }));
  // With no connection to drain, the record file is removed by the time the process is gone.
  EXPECT_FALSE(relay.dir().masterPid(relay.id()).has_value());
  std::string log = relay.dir().log();
  EXPECT_NE(log.find("signal received:  terminated"), std::string::npos) << log;
  // The shutdown line carries the master's own pid.
  EXPECT_NE(log.find("shutting down (pid): " + std::to_string(relay.master())), std::string::npos)
      << log;
}

TEST(Lifecycle, TerminationDrainsAnOpenConnectionUnderItsShutdownTitle) {
  TcpServer upstream(echo);
  Relay relay(listenPort(), loopback(upstream.port()));
  ASSERT_TRUE(relay.ok()) << relay.stderrText();
  UniqueFd client = connectLoopback(relay.port());
  ASSERT_TRUE(sendAll(client.get(), "ping"));
  ASSERT_EQ(recvExactly(client.get(), 4), "ping");

  ::kill(relay.master(), SIGTERM);
  // The process title changes to "(shutting down)" once termination begins. At that point the
  // record is already gone (checked below), while the process stays alive for its open connection.
  ASSERT_TRUE(eventually([&] { return cmdline(relay.master()).starts_with("(shutting down)"); }))
      << cmdline(relay.master());
  EXPECT_FALSE(relay.dir().masterPid(relay.id()).has_value());
  // Still draining: the open connection keeps working.
  ASSERT_TRUE(sendAll(client.get(), "pong"));
  EXPECT_EQ(recvExactly(client.get(), 4), "pong");
  EXPECT_TRUE(alive(relay.master()));

  // Closing the last connection ends the drain, so the process exits.
  client.reset();
  EXPECT_TRUE(eventually([&] { return !alive(relay.master()); }));
}

TEST(Lifecycle, AnEmptyHandOverBindsAfreshAndServesAsTheMasterInTheForeground) {
  TcpServer upstream(echo);
  DaemonDir dir;
  uint16_t port = listenPort();
  // VESKVAR={} is a hand-over with no descriptors, so the daemon binds the address itself. It
  // stays in the foreground, which makes p.pid() the master and lets p.wait() collect its exit
  // status of 0.
  Process p(dir.binary(),
            {dir.binary(), "-s", loopback(port), "-c", loopback(upstream.port()), "-id", "e2e-fg"},
            {"TMPDIR=" + dir.tmpdir(), "VESKVAR={}"}, dir.path(), dir.path() + "/stderr.txt");
  ASSERT_TRUE(eventually([&] { return dir.masterPid("e2e-fg") == p.pid(); })) << dir.log();
  UniqueFd c = connectLoopback(port);
  ASSERT_TRUE(sendAll(c.get(), "hello"));
  EXPECT_EQ(recvExactly(c.get(), 5), "hello");
  c.reset();

  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_FALSE(dir.masterPid("e2e-fg").has_value());
}

TEST(Lifecycle, AFirstStartWhoseSuccessorCannotStartFailsWithStatusOne) {
  DaemonDir dir;
  // The successor cannot record itself as the master.
  ::chmod(dir.tmpdir().c_str(), 0555);
  Process p(dir.binary(),
            {dir.binary(), "-s", loopback(listenPort()), "-c", "127.0.0.1:1", "-id", "e2e-nostart"},
            {"TMPDIR=" + dir.tmpdir()}, dir.path(), dir.path() + "/stderr.txt");
  // The first start waits on its successor, hence the longer timeout. Its status of 1 passes the
  // successor's failure on.
  EXPECT_EQ(p.wait(40s), 1);
  std::string err = readFile(dir.path() + "/stderr.txt");
  EXPECT_NE(err.find("error:  successor "), std::string::npos) << err;
  EXPECT_NE(err.find("exited with status 1"), std::string::npos) << err;
}

TEST(Lifecycle, UserSignalOneLogsAStatusLineAndTwoChangesNothing) {
  TcpServer upstream(echo);
  Relay relay(listenPort(), loopback(upstream.port()));
  ASSERT_TRUE(relay.ok()) << relay.stderrText();
  UniqueFd held = connectLoopback(relay.port());
  ASSERT_TRUE(sendAll(held.get(), "held"));
  ASSERT_EQ(recvExactly(held.get(), 4), "held");

  pid_t m = relay.master();
  ::kill(m, SIGUSR1);
  ::kill(m, SIGUSR2);
  EXPECT_TRUE(eventually([&] {
    return relay.dir().log().find("status: master for ") != std::string::npos;
  })) << relay.dir().log();
  // The one open connection counted in the status line is `held`.
  EXPECT_NE(relay.dir().log().find(", 1 open connections"), std::string::npos) << relay.dir().log();

  // The old process drains its held connection and answers too.
  ::kill(m, SIGHUP);
  ASSERT_GT(relay.awaitNewMaster(m), 0) << relay.dir().log();
  relay.track(m);
  // Waiting for the shutdown title makes sure the next status line reports draining rather than
  // master.
  ASSERT_TRUE(eventually([&] { return cmdline(m).starts_with("(shutting down)"); }));
  ::kill(m, SIGUSR1);
  EXPECT_TRUE(eventually([&] {
    return relay.dir().log().find("status: draining for ") != std::string::npos;
  })) << relay.dir().log();
  EXPECT_TRUE(alive(m));
  ASSERT_TRUE(sendAll(held.get(), "still"));
  EXPECT_EQ(recvExactly(held.get(), 5), "still");
}

// Each relayed connection logs "EOF" for both of its directions; a worker
// gathers those lines, so the end of the process must write what the workers
// still hold. Every client waits until the relay has closed its side, which
// happens in the same turn as the last line, and termination follows at once.
TEST(Lifecycle, TerminationRightAfterConnectionsEndKeepsEveryLineTheyLogged) {
  // Each connection logs two EOF lines, so 40 connections should give 80.
  constexpr int kConnections = 40;
  TcpServer upstream(echo);
  Relay relay(listenPort(), loopback(upstream.port()));
  ASSERT_TRUE(relay.ok()) << relay.stderrText();

  std::vector<UniqueFd> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(connectLoopback(relay.port()));
    ASSERT_TRUE(clients.back());
    ASSERT_TRUE(sendAll(clients.back().get(), "ping"));
  }
  for (auto& c : clients) {
    ASSERT_EQ(recvExactly(c.get(), 4), "ping");
    ::shutdown(c.get(), SHUT_WR);
  }
  // An empty recvAll means the relay has closed that client, so the connection has logged both of
  // its EOF lines.
  for (auto& c : clients) EXPECT_EQ(recvAll(c.get()), "");
  ::kill(relay.master(), SIGTERM);
  ASSERT_TRUE(eventually([&] { return !alive(relay.master()); }));

  std::string log = relay.dir().log();
  size_t eofs = 0;
  for (size_t at = log.find(" EOF\n"); at != std::string::npos; at = log.find(" EOF\n", at + 1)) {
    ++eofs;
  }
  // Counting " EOF\n" matches only whole lines that end in EOF. With 40 connections the total must
  // be exactly 80.
  EXPECT_EQ(eofs, size_t{2} * kConnections) << log;
}

}  // namespace
}  // namespace qr::test
