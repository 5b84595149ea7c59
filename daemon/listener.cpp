#include "daemon/listener.hpp"

#include <sys/socket.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <optional>

#include "daemon/sockaddr.hpp"
#include "daemon/state.hpp"

namespace qr {

namespace {

// The listening socket as one Accept's executor sees it, for as long as that
// call waits; it never owns the descriptor.
class Waiter {
 public:
  ~Waiter() {
    if (d_) d_->release();
  }
  asio::awaitable<void> readable(int fd) {
    if (!d_) d_.emplace(co_await asio::this_coro::executor, fd);
    asio::error_code ec;
    co_await d_->async_wait(asio::posix::descriptor_base::wait_read,
                            asio::redirect_error(asio::use_awaitable, ec));
  }

 private:
  std::optional<asio::posix::stream_descriptor> d_;
};

}  // namespace

Error conn::Close() {
  int32_t open = 0;
  if (!isclose.compare_exchange_strong(open, 1, std::memory_order_acq_rel)) return {};
  wg_.done();
  if (fd_ && ::close(fd_.release()) != 0) return Error::fromErrno("close", errno);
  return {};
}

stoppableListener::stoppableListener(UniqueFd fd, std::string name)
    : Name(std::move(name)), fd_(std::move(fd)) {}

AcceptResult stoppableListener::acceptReady() {
  for (;;) {
    // The drain (on another thread) stores the stop flag, then reads wg_;
    // this takes a place in wg_, then reads the flag. With every one of these
    // four accesses sequentially consistent, at least one side sees the
    // other's write: either this call refuses, or the drain counts the
    // connection being taken here and waits for it. Weaker orders would let
    // both read the old values, and the process could end holding a
    // connection it never served. The place is held until accept4 has
    // answered.
    wg_.add(1);
    if (isStopped()) {
      wg_.done();
      return {nullptr, ErrorAlreadyStopped};
    }
    // Accepted sockets are close-on-exec from birth, so a successor spawned
    // on another thread at this very moment never inherits a relayed
    // connection, and non-blocking because the relay drives them by readiness.
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      UniqueFd accepted(fd);
      try {
        return {std::make_unique<conn>(std::move(accepted)), Error()};
      } catch (...) {
        wg_.done();
        throw;
      }
    }
    int err = errno;
    wg_.done();
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return {nullptr, Error()};
    return {nullptr, Error::fromErrno("accept " + Addr(), err)};
  }
}

asio::awaitable<AcceptResult> stoppableListener::Accept() {
  Waiter waiter;
  for (;;) {
    AcceptResult r = acceptReady();
    if (r.first || r.second) co_return r;
    co_await waiter.readable(fd_.get());
  }
}

std::string stoppableListener::Addr() const {
  return localAddress(fd_.get());
}

Error stoppableListener::Close() {
  if (fd_ && ::close(fd_.release()) != 0) return Error::fromErrno("close", errno);
  return {};
}

}  // namespace qr
