#include "base/reactor.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace qr {
namespace {

// A connected pair whose first end is registered with a reactor on `io`.
struct Pair {
  explicit Pair(asio::io_context& io) : reactor(io) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    Reactor::setCurrent(&reactor);
    watched = Socket(UniqueFd(fds[0]));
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
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(woke);
  ASSERT_EQ(::write(p.peer.get(), "x", 1), 1);
  io.run_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(woke);
}

TEST(Reactor, EndOfStreamStaysReadableAfterAShortRead) {
  asio::io_context io;
  Pair p(io);
  // Data and the end of stream arrive together: one edge for both.
  ASSERT_EQ(::write(p.peer.get(), "abc", 3), 3);
  ::shutdown(p.peer.get(), SHUT_WR);
  io.run_for(std::chrono::milliseconds(50));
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
  io.run_for(std::chrono::milliseconds(20));
  p.watched.close();
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(done);
  EXPECT_EQ(result, asio::error::operation_aborted);
}

}  // namespace
}  // namespace qr
