#include "src/transfer.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <vector>

#include "base/unique_fd.hpp"
#include "src/buffer_pool.hpp"

namespace qr {
namespace {

using namespace std::chrono_literals;

size_t g_moved = 0;  // bytes the transform has seen; one thread only
void countingTransform(uint8_t*, size_t n) {
  g_moved += n;
}

// A socket pair whose sending side holds `room` bytes without blocking.
bool roomyPair(UniqueFd& a, UniqueFd& b, int room) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) return false;
  a.reset(fds[0]);
  b.reset(fds[1]);
  return ::setsockopt(a.get(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) == 0 &&
         ::setsockopt(b.get(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) == 0;
}

// A direction that always finds data to read and room to write must still
// let the other work of its worker run, after at most kYieldBytes.
TEST(Transfer, AStreamThatNeverWaitsStillYieldsToItsWorker) {
  constexpr size_t kTotal = 8 * kTransferBufferSize;
  UniqueFd source_peer, source, sink, sink_peer;
  if (!roomyPair(source_peer, source, 4 << 20) || !roomyPair(sink, sink_peer, 4 << 20)) {
    GTEST_SKIP() << "needs SO_SNDBUFFORCE (root) to queue a whole stream up front";
  }
  std::vector<uint8_t> data(kTotal, 0x5a);
  ASSERT_EQ(::send(source_peer.get(), data.data(), data.size(), 0), static_cast<ssize_t>(kTotal));
  ::shutdown(source_peer.get(), SHUT_WR);

  asio::io_context io;
  Reactor reactor(io);
  Reactor::setCurrent(&reactor);
  Socket from, to;
  ASSERT_EQ(Socket::own(std::move(source), from), 0);
  ASSERT_EQ(Socket::own(std::move(sink), to), 0);
  g_moved = 0;
  std::vector<size_t> seen{0};
  auto ending = asio::co_spawn(io, transfer(from, to, countingTransform), asio::use_future);
  // Another task of the same worker notes how far the stream got each time
  // it gets a turn.
  std::function<void()> observe = [&] {
    seen.push_back(g_moved);
    if (ending.wait_for(0s) != std::future_status::ready) asio::post(io, observe);
  };
  asio::post(io, observe);
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (ending.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
    reactor.turn(100ms);
  }
  ASSERT_EQ(ending.wait_for(0s), std::future_status::ready);
  reactor.turn(0ms);  // the observer's last turn, after the stream
  EXPECT_EQ(ending.get(), Ending::kEof);
  EXPECT_EQ(g_moved, kTotal);
  size_t longest = 0;
  for (size_t i = 1; i < seen.size(); ++i) longest = std::max(longest, seen[i] - seen[i - 1]);
  EXPECT_LE(longest, kYieldBytes) << "the stream held its worker for " << longest << " bytes";
  Reactor::setCurrent(nullptr);
}

}  // namespace
}  // namespace qr
