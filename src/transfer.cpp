#include "src/transfer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "base/logger.hpp"
#include "src/buffer_pool.hpp"

namespace qr {

namespace {

// Writes all n bytes, waiting for room when the socket buffer is full; a wait
// clears *unbroken, the bytes moved since the direction last gave way.
asio::awaitable<bool> writeAll(Socket& to, const uint8_t* p, size_t n, size_t& unbroken) {
  while (n > 0) {
    if (!to.is_open()) {
      logLine(errnoText(EBADF));
      co_return false;
    }
    if (!to.writable()) {
      asio::error_code ec;
      co_await to.asyncWait(Reactor::kWrite, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        logLine(ec.message());
        co_return false;
      }
      unbroken = 0;
    }
    // MSG_NOSIGNAL: a peer that has gone must cost an error, not the process.
    ssize_t w = ::send(to.native_handle(), p, n, MSG_NOSIGNAL);
    if (w >= 0) {
      p += w;
      n -= static_cast<size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      logLine(errnoText(errno));
      co_return false;
    }
    to.full();
  }
  co_return true;
}

}  // namespace

// A direction waits for readability before it takes a transfer buffer, so an
// idle connection holds none. A read that comes back short has emptied the
// socket's queue, so the next one waits for the next edge instead of asking
// the kernel and hearing EAGAIN; a full read means more is likely queued.
asio::awaitable<Ending> transfer(Socket& from, Socket& to, void (*transform)(uint8_t*, size_t),
                                 std::atomic<uint64_t>* moved) {
  auto ex = co_await asio::this_coro::executor;
  size_t unbroken = 0;  // bytes moved since this direction last waited or yielded
  for (;;) {
    if (!from.is_open()) {
      logLine(errnoText(EBADF));
      co_return Ending::kError;
    }
    if (!from.readable()) {
      asio::error_code ec;
      co_await from.asyncWait(Reactor::kRead, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        logLine(ec.message());
        co_return Ending::kError;
      }
      unbroken = 0;
      continue;  // the socket may have been closed meanwhile
    }
    if (unbroken >= kYieldBytes) {
      // Other connections of this worker get their turn; the sockets' known
      // readiness stays as it is, so nothing is asked of the kernel again.
      co_await asio::post(ex, asio::use_awaitable);
      unbroken = 0;
      continue;  // the socket may have been closed meanwhile
    }
    PooledBuffer buf;
    // recv, not read: read(2) on a socket passes through the file layer
    // (position lock lookup, permission hooks) before it reaches the socket,
    // a few per cent of the relay's CPU with small messages.
    ssize_t n = ::recv(from.native_handle(), buf.data(), kTransferBufferSize, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) from.drained();
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      logLine(errnoText(errno));
      co_return Ending::kError;
    }
    if (n == 0) {
      logLine("EOF");
      co_return Ending::kEof;
    }
    if (static_cast<size_t>(n) < kTransferBufferSize) from.drained();
    transform(buf.data(), static_cast<size_t>(n));
    unbroken += static_cast<size_t>(n);
    bool written = co_await writeAll(to, buf.data(), static_cast<size_t>(n), unbroken);
    if (!written) co_return Ending::kError;
    if (moved) moved->fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
  }
}

}  // namespace qr
