#include "src/transfer.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "base/logger.hpp"
#include "src/buffer_pool.hpp"

namespace qr {

namespace {

using asio::posix::descriptor_base;
using Stream = asio::posix::stream_descriptor;

asio::awaitable<asio::error_code> waitFor(Stream& s, descriptor_base::wait_type what) {
  asio::error_code ec;
  co_await s.async_wait(what, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Small enough to sit in every waiting direction, large enough that the
// messages of most request/response protocols arrive in one read.
constexpr size_t kProbeSize = 256;

// Writes all n bytes, waiting for room when the socket buffer is full.
asio::awaitable<bool> writeAll(Stream& to, const uint8_t* p, size_t n) {
  while (n > 0) {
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
    asio::error_code ec = co_await waitFor(to, descriptor_base::wait_write);
    if (ec) {
      logLine(ec.message());
      co_return false;
    }
  }
  co_return true;
}

}  // namespace

// An idle direction waits through a small read into its own probe buffer
// rather than a bare readiness wait: Asio re-arms epoll (one epoll_ctl) for
// every readiness wait, but not for a read, which it also tries at once when
// the socket has signalled data since its last short read. Small messages
// are relayed straight from the probe, so an idle or chatty connection never
// holds a transfer buffer; a probe that fills up means a larger burst, which
// is read into a pooled 64 KiB buffer for as long as reads keep filling it.
asio::awaitable<Ending> transfer(Stream& from, Stream& to, void (*transform)(uint8_t*, size_t)) {
  uint8_t probe[kProbeSize];
  bool burst = false;
  for (;;) {
    if (!burst) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(probe),
                                                   asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) {
        logLine(ec == asio::error::eof ? "EOF" : ec.message());
        co_return ec == asio::error::eof ? Ending::kEof : Ending::kError;
      }
      transform(probe, n);
      bool written = co_await writeAll(to, probe, n);
      if (!written) co_return Ending::kError;
      burst = n == kProbeSize;
      continue;
    }
    PooledBuffer buf;
    ssize_t n = ::read(from.native_handle(), buf.data(), kTransferBufferSize);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        burst = errno == EINTR;
        continue;
      }
      logLine(errnoText(errno));
      co_return Ending::kError;
    }
    if (n == 0) {
      logLine("EOF");
      co_return Ending::kEof;
    }
    transform(buf.data(), static_cast<size_t>(n));
    bool written = co_await writeAll(to, buf.data(), static_cast<size_t>(n));
    if (!written) co_return Ending::kError;
    burst = static_cast<size_t>(n) == kTransferBufferSize;
  }
}

}  // namespace qr
