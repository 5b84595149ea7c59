#include "src/reactor.hpp"

#include <fcntl.h>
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

}  // namespace
}  // namespace qr
