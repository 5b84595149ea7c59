#include "src/transfer.hpp"

#include <sys/socket.h>
#include <unistd.h>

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

// Writes all n bytes, waiting for room when the socket buffer is full. Sets
// `waited` when it had to give the worker back meanwhile.
asio::awaitable<bool> writeAll(Stream& to, const uint8_t* p, size_t n, bool& waited) {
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
    waited = true;
    asio::error_code ec = co_await waitFor(to, descriptor_base::wait_write);
    if (ec) {
      logLine(ec.message());
      co_return false;
    }
  }
  co_return true;
}

}  // namespace

// The reactor is edge-triggered and the worker runs one thread, so a
// readiness edge can only be missed while this coroutine is suspended with no
// read wait pending, which is during a write that had to wait. Readiness is
// therefore assumed after such a write, and after a read that filled the
// whole buffer (more is likely queued); otherwise the direction sleeps in
// the reactor instead of making a read that could only say "try again".
asio::awaitable<Ending> transfer(Stream& from, Stream& to, void (*transform)(uint8_t*, size_t)) {
  bool maybe_readable = false;
  for (;;) {
    if (!maybe_readable) {
      asio::error_code ec = co_await waitFor(from, descriptor_base::wait_read);
      if (ec) {
        logLine(ec.message());
        co_return Ending::kError;
      }
    }
    PooledBuffer buf;
    ssize_t n = ::read(from.native_handle(), buf.data(), kTransferBufferSize);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        maybe_readable = errno == EINTR;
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
    bool waited = false;
    bool written = co_await writeAll(to, buf.data(), static_cast<size_t>(n), waited);
    if (!written) co_return Ending::kError;
    maybe_readable = waited || static_cast<size_t>(n) == kTransferBufferSize;
  }
}

}  // namespace qr
