// The relay engine in-process: real workers, a real listener on loopback and
// an echo server as the upstream.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>
#include <vector>

#include "daemon/listener.hpp"
#include "daemon/sockaddr.hpp"
#include "daemon/state.hpp"
#include "src/server.hpp"
#include "tests/support/e2e.hpp"
#include "tests/support/loopback_listener.hpp"
#include "tests/support/output_capture.hpp"

namespace qr {
namespace {

using namespace std::chrono_literals;

using test::loopbackListener;
using test::portOf;

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// One round trip through the relay on a fresh connection.
std::string exchange(uint16_t port, const std::string& text) {
  UniqueFd client = test::connectLoopback(port, "127.0.0.1");
  if (!client || !test::sendAll(client.get(), text)) return "(no connection)";
  return test::recvExactly(client.get(), text.size());
}

// The engine as the entry runs it: workers, and HandleListners receiving on
// its own thread. Stops both on destruction.
struct Engine {
  explicit Engine(uint16_t upstream_port, unsigned n = 2) {
    EXPECT_FALSE(Workers::start(n, workers));
    receiver = std::thread(
        [this, up = test::loopback(upstream_port)] { HandleListners(cl, up, *workers); });
  }
  ~Engine() {
    cl.close();
    receiver.join();
    workers.reset();
  }
  std::unique_ptr<Workers> workers;
  ListenerChan cl{1};
  std::thread receiver;
};

// Stops and resumes a listener many times, with and without its loops
// waking in between: a stopped listener leaves every connection queued and
// counts none in wg_, and a resumed one sent again serves again, without a
// second loop on any worker.
TEST(Engine, AStoppedListenerTakesNothingAndAResumedOneServesAgain) {
  test::LogCapture log;
  test::TcpServer upstream(test::echo);
  auto l = loopbackListener();
  const uint16_t port = portOf(*l);
  const int64_t before = wg_.count();
  {
    Engine engine(upstream.port());
    engine.cl.send(l);
    ASSERT_EQ(exchange(port, "first"), "first") << log.contents();
    for (size_t round = 1; round <= 5; ++round) {
      l->Stop();
      // Wakes every worker's loop; each refuses and ends.
      UniqueFd poke = test::connectLoopback(port, "127.0.0.1");
      ASSERT_TRUE(test::eventually([&] {
        return countOf(log.contents(), "accept error:  listener already been stoped") >= round;
      })) << log.contents();
      UniqueFd queued(::accept4(l->fd(), nullptr, nullptr, SOCK_CLOEXEC));
      EXPECT_TRUE(queued) << "round " << round << ": the stopped listener took the connection";
      EXPECT_TRUE(test::eventually([&] { return wg_.count() == before; })) << wg_.count();

      l->Resume();
      engine.cl.send(l);
      EXPECT_EQ(exchange(port, "resumed"), "resumed") << log.contents();

      // Stopped and resumed while the loops sleep: they simply go on.
      l->Stop();
      l->Resume();
      engine.cl.send(l);
      EXPECT_EQ(exchange(port, "again"), "again") << log.contents();
    }
  }
  EXPECT_EQ(wg_.count(), before);
  std::string text = log.contents();
  EXPECT_EQ(text.find("File exists"), std::string::npos) << text;
}

// A soft descriptor limit for the life of the object; the old one comes back.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

rlim_t lowestFreeDescriptor() {
  int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  ::close(fd);
  return static_cast<rlim_t>(fd);
}

TEST(Engine, AcceptingWaitsOutADescriptorShortageAndGoesOn) {
  test::LogCapture log;
  test::TcpServer upstream(test::echo);
  auto l = loopbackListener();
  const uint16_t port = portOf(*l);
  Engine engine(upstream.port());
  engine.cl.send(l);

  // Made now: while the limit holds, this process can open nothing. No
  // connection is relayed yet, so no descriptor below the limit frees up.
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  {
    DescriptorLimit none(lowestFreeDescriptor());
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_TRUE(test::eventually([&] {
      std::string text = log.contents();
      size_t at = text.find("accept error:  accept ");
      return at != std::string::npos && text.find("Too many open files", at) != std::string::npos;
    })) << log.contents();
  }
  ASSERT_TRUE(test::sendAll(client.get(), "after"));
  EXPECT_EQ(test::recvExactly(client.get(), 5), "after") << log.contents();
}

// A burst of clients accepted by one worker while the other is busy is shared
// out: the busy worker is handed its part, to serve once it is free, and each
// connection counts against its worker until it ends.
TEST(Engine, ABurstAcceptedByOneWorkerIsSharedWithTheOther) {
  test::LogCapture log;
  test::TcpServer upstream(test::echo);
  auto l = loopbackListener();
  const uint16_t port = portOf(*l);
  Engine engine(upstream.port(), 2);
  Workers& workers = *engine.workers;
  // Worker 1 is held in a handler, so worker 0 accepts the whole burst. A
  // failing check lets it go too: the promise, destroyed, ends the wait.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> held;
  workers.at(1).post([released, &held] {
    held.set_value();
    released.wait_for(30s);
  });
  held.get_future().wait();
  engine.cl.send(l);

  constexpr uint32_t kClients = 40;
  std::vector<UniqueFd> clients;
  for (uint32_t i = 0; i < kClients; ++i) {
    clients.push_back(test::connectLoopback(port, "127.0.0.1"));
    ASSERT_TRUE(clients.back());
  }
  auto placed = [&](size_t i) { return workers.at(i).connections.load(); };
  ASSERT_TRUE(test::eventually([&] { return placed(0) + placed(1) == kClients; }))
      << placed(0) << " + " << placed(1);
  const uint32_t first = placed(0), second = placed(1);
  release.set_value();
  EXPECT_LE(std::max(first, second) - std::min(first, second), 2 + std::min(first, second) / 8)
      << first << " on the accepting worker, " << second << " on the busy one";

  for (auto& c : clients) {
    ASSERT_TRUE(test::sendAll(c.get(), "ping"));
    EXPECT_EQ(test::recvExactly(c.get(), 4), "ping") << log.contents();
  }
  clients.clear();
  EXPECT_TRUE(test::eventually([&] { return placed(0) + placed(1) == 0; }))
      << placed(0) << " + " << placed(1);
}

// Without a registration nothing would ever wake the connection: it must be
// logged, closed and released from wg_ instead of waiting forever.
TEST(Engine, AClientTheEpollSetRefusesIsLoggedClosedAndReleased) {
  test::LogCapture log;
  test::TcpServer upstream(test::echo);
  asio::io_context io;
  Reactor reactor(io);
  Reactor::setCurrent(&reactor);
  const int64_t before = wg_.count();
  wg_.add(1);  // as an accept counts it
  auto client = std::make_unique<conn>(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
  auto upstream_address = std::make_shared<const Upstream>(test::loopback(upstream.port()));
  auto done = asio::co_spawn(io, serveTCP(std::move(client), upstream_address), asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (done.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    reactor.turn(100ms);
  }
  ASSERT_EQ(done.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(wg_.count(), before);
  EXPECT_NE(log.contents().find("epoll_ctl: Operation not permitted"), std::string::npos)
      << log.contents();
  Reactor::setCurrent(nullptr);
}

}  // namespace
}  // namespace qr
