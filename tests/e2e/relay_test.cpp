// The relay as users run it: real binary, real sockets on loopback.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>

#include "tests/support/e2e.hpp"

namespace qr::test {
namespace {

std::string allByteValues() {
  std::string s(256, '\0');
  for (int i = 0; i < 256; ++i) s[i] = static_cast<char>(i);
  return s;
}

std::string complemented(std::string s) {
  for (char& c : s) c = static_cast<char>(~c);
  return s;
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

TEST(Relay, ComplementsEveryByteValueInBothDirections) {
  std::promise<std::string> seen_upstream;
  TcpServer upstream([&](UniqueFd fd) {
    seen_upstream.set_value(recvExactly(fd.get(), 256));
    sendAll(fd.get(), allByteValues());
  });
  Relay relay(listenPort(), loopback(upstream.port()));
  ASSERT_TRUE(relay.ok()) << relay.stderrText();

  UniqueFd client = connectLoopback(relay.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(sendAll(client.get(), allByteValues()));
  EXPECT_EQ(recvExactly(client.get(), 256), complemented(allByteValues()));
  auto seen = seen_upstream.get_future();
  ASSERT_EQ(seen.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(seen.get(), complemented(allByteValues()));
}

TEST(Relay, TwoRelaysInSeriesCarryAStreamUnchangedBothWaysAtOnce) {
  TcpServer server(echo);
  Relay near(listenPort(), loopback(server.port()), "e2e-far");
  ASSERT_TRUE(near.ok()) << near.stderrText();
  Relay far(listenPort(), loopback(near.port()), "e2e-near");
  ASSERT_TRUE(far.ok()) << far.stderrText();

  const std::string payload = randomBytes(4 << 20, 7);
  UniqueFd client = connectLoopback(far.port());
  ASSERT_TRUE(client);
  std::thread writer([&] {
    sendAll(client.get(), payload);
    ::shutdown(client.get(), SHUT_WR);
  });
  std::string back = recvAll(client.get(), 60s);
  writer.join();
  EXPECT_EQ(back.size(), payload.size());
  EXPECT_TRUE(back == payload);
}

TEST(Relay, AnUpstreamHostNameIsResolvedForEachConnection) {
  // localhost is 127.0.0.1; the port is the kernel's choice, held all along.
  TcpServer upstream(echo, "127.0.0.1");
  Relay relay(listenPort(), "localhost:" + std::to_string(upstream.port()));
  ASSERT_TRUE(relay.ok()) << relay.stderrText();
  for (int i = 0; i < 2; ++i) {
    UniqueFd client = connectLoopback(relay.port());
    ASSERT_TRUE(sendAll(client.get(), "by name"));
    EXPECT_EQ(recvExactly(client.get(), 7), "by name") << relay.dir().log();
  }
}

TEST(Relay, HalfClosedClientStillGetsTheWholeReply) {
  const std::string reply = randomBytes(1 << 20, 3);
  TcpServer upstream([&](UniqueFd fd) {
    recvAll(fd.get());  // the request, up to the client's end of stream
    sendAll(fd.get(), complemented(reply));
  });
  Relay relay(listenPort(), loopback(upstream.port()));
  ASSERT_TRUE(relay.ok()) << relay.stderrText();

  UniqueFd client = connectLoopback(relay.port());
  ASSERT_TRUE(sendAll(client.get(), "request"));
  ::shutdown(client.get(), SHUT_WR);
  EXPECT_TRUE(recvAll(client.get()) == reply) << relay.dir().log();
}

TEST(Relay, UnreachableUpstreamClosesTheClientAndKeepsServing) {
  Relay relay(listenPort(), loopback(listenPort()));
  ASSERT_TRUE(relay.ok()) << relay.stderrText();

  for (int i = 0; i < 2; ++i) {
    UniqueFd client = connectLoopback(relay.port());
    ASSERT_TRUE(client) << "client " << i << " was not accepted";
    EXPECT_EQ(recvAll(client.get()), "");
  }
  ASSERT_TRUE(eventually([&] {
    std::string log = relay.dir().log();
    size_t first = log.find("Recovered in");
    // The trace is a line of its own, written after a slow first unwind.
    return first != std::string::npos && log.find("Recovered in", first + 1) != std::string::npos &&
           log.find("qrelayd(") != std::string::npos;
  })) << relay.dir().log();
  std::string log = relay.dir().log();
  EXPECT_NE(log.find("Connection refused\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Connection refused\n :\n"), std::string::npos) << log;
  EXPECT_NE(log.find("qrelayd("), std::string::npos) << "no stack trace in: " << log;
}

TEST(Relay, RunningOutOfDescriptorsPausesAcceptingInsteadOfEndingIt) {
  TcpServer upstream(echo);
  DaemonDir dir;
  uint16_t port = listenPort();
  // Started with room for only a few dozen descriptors (the daemon's own,
  // higher limit is refused once it has dropped root).
  Process starter("/usr/bin/prlimit",
                  {"prlimit", "--nofile=48:48", dir.binary(), "-s", loopback(port), "-c",
                   loopback(upstream.port()), "-id", "e2e-fds"},
                  {"TMPDIR=" + dir.tmpdir()}, dir.path(), dir.path() + "/stderr.txt");
  ASSERT_EQ(starter.wait(), 0) << readFile(dir.path() + "/stderr.txt");
  ASSERT_TRUE(eventually([&] { return dir.masterPid("e2e-fds").has_value(); }));
  struct StopAtEnd {
    pid_t pid;
    ~StopAtEnd() { stopProcess(pid); }
  } master{*dir.masterPid("e2e-fds")};

  auto openDescriptors = [&] {
    auto dir = std::filesystem::directory_iterator("/proc/" + std::to_string(master.pid) + "/fd");
    return std::distance(std::filesystem::begin(dir), std::filesystem::end(dir));
  };
  const auto idle = openDescriptors();

  // The shortage shows at the accept, or, when the accept took the last
  // descriptor, at the upstream socket of that connection.
  std::vector<UniqueFd> held;
  for (int i = 0; i < 40; ++i) held.push_back(connectLoopback(port));
  ASSERT_TRUE(eventually([&] {
    std::string log = dir.log();
    for (const char* where : {"accept error:  accept ", ": socket: "}) {
      size_t at = log.find(where);
      if (at != std::string::npos && log.find("Too many open files", at) != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << dir.log();
  held.clear();
  // Until the held connections are torn down, a new one could still find the
  // relay without a descriptor for its upstream.
  ASSERT_TRUE(eventually([&] { return openDescriptors() <= idle; })) << openDescriptors();

  UniqueFd client = connectLoopback(port);
  ASSERT_TRUE(sendAll(client.get(), "still accepting")) << dir.log();
  EXPECT_EQ(recvExactly(client.get(), 15), "still accepting") << dir.log();
}

// Too few descriptors for even one worker: a clear start-up error and status
// 1, never an abort on a worker's thread. The tightest limit under which the
// dynamic loader still gets the program going (status 127 until then)
// leaves no room for a worker.
TEST(Relay, AStartWithTooFewDescriptorsForAWorkerEndsWithAnError) {
  DaemonDir dir;
  for (int limit = 4; limit <= 16; ++limit) {
    std::string errfile = dir.path() + "/stderr" + std::to_string(limit) + ".txt";
    Process starter("/usr/bin/prlimit",
                    {"prlimit", "--nofile=" + std::to_string(limit) + ":" + std::to_string(limit),
                     dir.binary(), "-s", "127.0.0.1:1", "-c", "127.0.0.1:1", "-id", "e2e-nofds"},
                    {"TMPDIR=" + dir.tmpdir()}, dir.path(), errfile);
    std::optional<int> status = starter.wait();
    if (status == 127) continue;
    std::string err = readFile(errfile);
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find("error:  relay workers: "), std::string::npos) << err;
    EXPECT_NE(err.find("Too many open files"), std::string::npos) << err;
    return;
  }
  FAIL() << "the program never started";
}

TEST(Relay, AnAddressThatCannotBeBoundEndsTheStartWithStatusOne) {
  TcpServer occupant([](UniqueFd) {});
  DaemonDir dir;
  Process p(dir.binary(),
            {dir.binary(), "-s", loopback(occupant.port()), "-c", "127.0.0.1:1", "-id", "e2e-busy"},
            {"TMPDIR=" + dir.tmpdir()}, dir.path(), dir.path() + "/stderr.txt");
  EXPECT_EQ(p.wait(), 1);
  std::string log = dir.log();
  EXPECT_NE(log.find("bind() failed on: tcp " + loopback(occupant.port())), std::string::npos)
      << log;
  std::string err = readFile(dir.path() + "/stderr.txt");
  EXPECT_NE(err.find("error:  interfaces binding failed completely"), std::string::npos) << err;
}

}  // namespace
}  // namespace qr::test
