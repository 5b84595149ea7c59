#include "src/resolver.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <future>
#include <mutex>

#include "src/reactor.hpp"

namespace qr {
namespace {

using namespace std::chrono_literals;
using Endpoints = ResolverPool::Endpoints;

// A name server of our own: "slow" answers only once released, any other
// name answers at once; it counts the lookups it was asked for.
class FakeDns {
 public:
  ResolverPool::LookupFn fn() {
    return [this](const std::string& host, const std::string&, Endpoints& out) {
      counter(host)++;
      if (host == "slow") released_.wait();
      out.emplace_back(asio::ip::make_address("127.0.0.1"), 80);
      return std::string();
    };
  }
  void release() {
    std::call_once(once_, [this] { release_.set_value(); });
  }
  int asked(const std::string& host) { return counter(host).load(); }

 private:
  std::once_flag once_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<int>& counter(const std::string& host) { return host == "slow" ? slow_ : other_; }
  std::atomic<int> slow_{0}, other_{0};
};

// Declared after the pool, so that a failed assertion cannot leave the pool
// joining a thread that waits for a release that never comes.
struct ReleaseAtEnd {
  FakeDns& dns;
  ~ReleaseAtEnd() { dns.release(); }
};

// A worker's loop on the test's thread. The Reactor outlives io, whose
// queue may still hold lookups that use it on their way out.
struct Loop {
  Loop() : reactor(std::make_unique<Reactor>(io)) { Reactor::setCurrent(reactor.get()); }
  ~Loop() {
    reactor->detach();
    Reactor::setCurrent(nullptr);
  }
  void runFor(std::chrono::milliseconds d) { reactor->runFor(d); }
  std::unique_ptr<Reactor> reactor;
  asio::io_context io;
};

struct Lookup {
  std::future<Error> result;
  Endpoints endpoints;
};

void start(Loop& loop, ResolverPool& pool, Lookup& l, const std::string& host,
           std::chrono::milliseconds limit) {
  l.result = asio::co_spawn(loop.io, pool.lookup(host, "80", limit, l.endpoints), asio::use_future);
}

// Runs io until every lookup has completed; false when one is still open
// after a generous bound.
bool runUntilDone(Loop& loop, std::initializer_list<Lookup*> lookups) {
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (Lookup* l : lookups) {
    while (l->result.wait_for(0s) != std::future_status::ready) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      loop.runFor(10ms);
    }
  }
  return true;
}

TEST(ResolverPool, ASlowLookupHoldsUpNoOther) {
  Loop loop;  // outlives the pool, which posts answers to it
  FakeDns dns;
  ResolverPool pool(4, 16, dns.fn());
  ReleaseAtEnd guard{dns};
  Lookup slow[3], fast;
  for (auto& s : slow) start(loop, pool, s, "slow", 60s);
  start(loop, pool, fast, "fast", 60s);
  ASSERT_TRUE(runUntilDone(loop, {&fast}));
  EXPECT_FALSE(fast.result.get());
  EXPECT_EQ(fast.endpoints.size(), 1u);
  for (auto& s : slow) EXPECT_NE(s.result.wait_for(0s), std::future_status::ready);
  dns.release();
  ASSERT_TRUE(runUntilDone(loop, {&slow[0], &slow[1], &slow[2]}));
  for (auto& s : slow) EXPECT_FALSE(s.result.get());
}

TEST(ResolverPool, ALookupPastItsLimitFailsAndAWaitingOneIsNeverStarted) {
  Loop loop;
  FakeDns dns;
  ResolverPool pool(1, 16, dns.fn());
  ReleaseAtEnd guard{dns};
  Lookup slow, queued;
  start(loop, pool, slow, "slow", 50ms);
  start(loop, pool, queued, "fast", 50ms);  // behind "slow" on the only thread
  ASSERT_TRUE(runUntilDone(loop, {&slow, &queued}));
  EXPECT_EQ(slow.result.get().text(), "lookup slow: timed out after 50ms");
  EXPECT_EQ(queued.result.get().text(), "lookup fast: timed out after 50ms");
  EXPECT_TRUE(slow.endpoints.empty());
  dns.release();
  // The thread is free again; the abandoned lookup was dropped, not run.
  Lookup after;
  start(loop, pool, after, "fast", 60s);
  ASSERT_TRUE(runUntilDone(loop, {&after}));
  EXPECT_FALSE(after.result.get());
  EXPECT_EQ(dns.asked("fast"), 1);
}

TEST(ResolverPool, AFullQueueRefusesAtOnce) {
  Loop loop;
  FakeDns dns;
  ResolverPool pool(1, 1, dns.fn());
  ReleaseAtEnd guard{dns};
  Lookup running, waiting, refused;
  start(loop, pool, running, "slow", 60s);
  // Let the only thread take the first lookup off the queue.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (dns.asked("slow") == 0 && std::chrono::steady_clock::now() < deadline) {
    loop.runFor(1ms);
  }
  start(loop, pool, waiting, "fast", 60s);
  start(loop, pool, refused, "fast", 60s);
  ASSERT_TRUE(runUntilDone(loop, {&refused}));
  EXPECT_EQ(refused.result.get().text(), "lookup fast: too many lookups waiting");
  dns.release();
  ASSERT_TRUE(runUntilDone(loop, {&running, &waiting}));
  EXPECT_FALSE(running.result.get());
  EXPECT_FALSE(waiting.result.get());
}

TEST(GetaddrinfoLookup, ResolvesLocalhostAndNumericHosts) {
  for (const char* host : {"localhost", "127.0.0.1"}) {
    Endpoints out;
    EXPECT_EQ(getaddrinfoLookup(host, "80", out), "") << host;
    ASSERT_FALSE(out.empty()) << host;
    EXPECT_EQ(out.front().port(), 80) << host;
  }
  Endpoints none;
  EXPECT_NE(getaddrinfoLookup("127.0.0.1", "no-such-service-name", none), "");
}

}  // namespace
}  // namespace qr
