#include "src/reactor.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>

namespace qr {
namespace {

// A connected pair whose first end is registered with a reactor on `io`.
struct Pair {
  explicit Pair(asio::io_context& io) : reactor(io) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    Reactor::setCurrent(&reactor);
    EXPECT_EQ(Socket::own(UniqueFd(fds[0]), watched), 0);
    peer.reset(fds[1]);
  }
  ~Pair() { Reactor::setCurrent(nullptr); }
  Reactor reactor;
  Socket watched;
  UniqueFd peer;
};

TEST(Reactor, AWaitEndsAtTheNextEdgeAfterTheSocketWasDrained) {
  asio::io_context io;
  Pair p(io);
  EXPECT_TRUE(p.watched.readable());  // unknown at first: assume ready
  p.watched.drained();
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::error_code ec;
        co_await p.watched.asyncWait(Reactor::kRead, asio::redirect_error(asio::use_awaitable, ec));
        EXPECT_FALSE(ec) << ec.message();
        woke = true;
      },
      asio::detached);
  p.reactor.runFor(std::chrono::milliseconds(50));
  EXPECT_FALSE(woke);
  ASSERT_EQ(::write(p.peer.get(), "x", 1), 1);
  p.reactor.runFor(std::chrono::milliseconds(200));
  EXPECT_TRUE(woke);
}

TEST(Reactor, EndOfStreamStaysReadableAfterAShortRead) {
  asio::io_context io;
  Pair p(io);
  // Data and the end of stream arrive together: one edge for both.
  ASSERT_EQ(::write(p.peer.get(), "abc", 3), 3);
  ::shutdown(p.peer.get(), SHUT_WR);
  p.reactor.runFor(std::chrono::milliseconds(50));
  char buf[16];
  ASSERT_EQ(::read(p.watched.native_handle(), buf, sizeof buf), 3);
  p.watched.drained();
  EXPECT_TRUE(p.watched.readable());
  EXPECT_EQ(::read(p.watched.native_handle(), buf, sizeof buf), 0);
}

TEST(Reactor, ClosingAbortsAPendingWait) {
  asio::io_context io;
  Pair p(io);
  p.watched.drained();
  asio::error_code result;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await p.watched.asyncWait(Reactor::kRead,
                                     asio::redirect_error(asio::use_awaitable, result));
        done = true;
      },
      asio::detached);
  p.reactor.runFor(std::chrono::milliseconds(20));
  p.watched.close();
  p.reactor.runFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(done);
  EXPECT_EQ(result, asio::error::operation_aborted);
}

TEST(Reactor, ADescriptorTheEpollSetRefusesIsReportedAndClosed) {
  asio::io_context io;
  Reactor reactor(io);
  Reactor::setCurrent(&reactor);
  // epoll cannot watch /dev/null (EPERM): the same path as a full watch
  // limit (ENOSPC) or a lack of kernel memory.
  UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(null);
  int fd = null.get();
  Socket s;
  EXPECT_EQ(Socket::own(std::move(null), s), EPERM);
  EXPECT_FALSE(s.is_open());
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "the refused descriptor was not closed";
  Reactor::setCurrent(nullptr);
}

TEST(Reactor, ABorrowedSocketLeavesItsDescriptorOpenAndUnwatchAllowsANewRegistration) {
  asio::io_context io;
  Reactor reactor(io);
  Reactor::setCurrent(&reactor);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  UniqueFd mine(fds[0]), peer(fds[1]);
  {
    Socket borrowed;
    ASSERT_EQ(Socket::borrow(mine.get(), borrowed), 0);
  }
  EXPECT_EQ(::fcntl(mine.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "closed by a borrower";

  // A descriptor that stays open stays in the set until unwatched.
  UniqueFd other(::dup(peer.get()));
  uint32_t slot = 0, again = 0;
  ASSERT_EQ(reactor.add(other.get(), slot, Reactor::kReadOnly), 0);
  EXPECT_EQ(reactor.add(other.get(), again, Reactor::kReadOnly), EEXIST);
  reactor.unwatch(slot, other.get());
  EXPECT_EQ(reactor.add(other.get(), again, Reactor::kReadOnly), 0);
  reactor.unwatch(again, other.get());
  Reactor::setCurrent(nullptr);
}

using namespace std::chrono_literals;

// A Reactor's loop on a thread of its own, as a worker runs it: blocked in
// epoll_wait whenever it has nothing to do. Work reaches it only as another
// thread hands it over (post, then ring).
class LoopThread {
 public:
  LoopThread() : reactor(std::make_unique<Reactor>(io)) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    nudge_[0].reset(fds[0]);
    nudge_[1].reset(fds[1]);
    EXPECT_EQ(reactor->add(nudge_[0].get(), nudge_slot_, Reactor::kReadOnly), 0);
    thread_ = std::thread([this] {
      Reactor::setCurrent(reactor.get());
      reactor->run();
      Reactor::setCurrent(nullptr);
      ended_.set_value();
    });
  }
  // Stops the loop from this thread, as the workers are stopped. A loop that
  // did not notice is woken by a socket event, so that a failure cannot hang.
  ~LoopThread() {
    io.stop();
    reactor->ring();
    if (ended_future_.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "a stop from another thread did not end the loop";
      [[maybe_unused]] ssize_t n = ::write(nudge_[1].get(), "x", 1);
    }
    thread_.join();
    reactor->unwatch(nudge_slot_, nudge_[0].get());
    reactor->detach();
  }
  // Queues fn on the loop from this thread and lets it sleep first, so that
  // the ring is what has to wake it.
  template <typename Fn>
  void postWhileAsleep(Fn fn) {
    std::this_thread::sleep_for(20ms);
    asio::post(io, std::move(fn));
    reactor->ring();
  }

  std::unique_ptr<Reactor> reactor;  // outlives io
  asio::io_context io;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io);
  UniqueFd nudge_[2];
  uint32_t nudge_slot_ = 0;
  std::promise<void> ended_;
  std::future<void> ended_future_ = ended_.get_future();
  std::thread thread_;
};

TEST(Reactor, WorkFromAnotherThreadWakesALoopAsleepInEpollWait) {
  LoopThread loop;
  for (int round = 0; round < 3; ++round) {
    std::promise<std::thread::id> ran;
    auto ran_future = ran.get_future();
    loop.postWhileAsleep([&ran] { ran.set_value(std::this_thread::get_id()); });
    ASSERT_EQ(ran_future.wait_for(20s), std::future_status::ready) << "round " << round;
    EXPECT_NE(ran_future.get(), std::this_thread::get_id());
  }
}

// A ring is sounded only while the loop sleeps or is about to. Work handed
// over right as the loop ends a turn (here: as soon as the previous piece
// ran) is the race that must not leave it queued behind a sleeping loop.
TEST(Reactor, WorkHandedOverAsTheLoopGoesToSleepIsNeverLeftWaiting) {
  LoopThread loop;
  std::atomic<int> done{0};
  for (int round = 0; round < 20000; ++round) {
    asio::post(loop.io, [&done] { done.fetch_add(1, std::memory_order_release); });
    loop.reactor->ring();
    auto limit = std::chrono::steady_clock::now() + 20s;
    while (done.load(std::memory_order_acquire) <= round) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "round " << round << " never ran";
      std::this_thread::yield();  // the loop may share this core
    }
  }
}

// A deadline ends the loop's sleep by itself; a cancelled wait ends at once.
TEST(Reactor, ATimerWaitEndsAtItsDeadlineAndACancelledOneIsAborted) {
  LoopThread loop;
  Reactor& reactor = *loop.reactor;
  Reactor::Timer* longWait = nullptr;  // the loop's thread only
  std::promise<void> waiting;
  auto timed = asio::co_spawn(
      loop.io,
      [&]() -> asio::awaitable<asio::error_code> {
        Reactor::Timer t(reactor);
        asio::error_code ec;
        co_await t.asyncWaitFor(30ms, asio::redirect_error(asio::use_awaitable, ec));
        co_return ec;
      },
      asio::use_future);
  auto cancelled = asio::co_spawn(
      loop.io,
      [&]() -> asio::awaitable<asio::error_code> {
        Reactor::Timer t(reactor);
        longWait = &t;
        waiting.set_value();
        asio::error_code ec;
        co_await t.asyncWaitFor(std::chrono::milliseconds(3600s),
                                asio::redirect_error(asio::use_awaitable, ec));
        longWait = nullptr;
        co_return ec;
      },
      asio::use_future);
  reactor.ring();
  ASSERT_EQ(timed.wait_for(20s), std::future_status::ready) << "an expired wait did not resume";
  EXPECT_EQ(timed.get(), asio::error_code());
  ASSERT_EQ(waiting.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_NE(cancelled.wait_for(50ms), std::future_status::ready);
  loop.postWhileAsleep([&] { longWait->cancel(); });
  ASSERT_EQ(cancelled.wait_for(20s), std::future_status::ready) << "a cancelled wait went on";
  EXPECT_EQ(cancelled.get(), asio::error::operation_aborted);
}

}  // namespace
}  // namespace qr
