#include "daemon/listener.hpp"

#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "daemon/sockaddr.hpp"
#include "daemon/state.hpp"

namespace qr {

Socket& conn::attach() {
  stream_ = Socket(std::move(fd_));
  return stream_;
}

Error conn::Close() {
  int32_t open = 0;
  if (!isclose.compare_exchange_strong(open, 1, std::memory_order_acq_rel)) return {};
  wg_.done();
  stream_.close();
  fd_.reset();
  return {};
}

stoppableListener::stoppableListener(UniqueFd fd, std::string name)
    : Name(std::move(name)), fd_(std::move(fd)) {}

stoppableListener::~stoppableListener() {
  if (waiter_) waiter_->release();
}

asio::awaitable<void> stoppableListener::waitReadable() {
  if (!waiter_) {
    auto ex = co_await asio::this_coro::executor;
    waiter_.emplace(ex, fd_.get());
  }
  asio::error_code ec;
  co_await waiter_->async_wait(asio::posix::descriptor_base::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<AcceptResult> stoppableListener::Accept() {
  for (;;) {
    // A place in wg_ is taken before the stop flag is read and held until
    // accept4 has answered: a drain that has seen the listener stopped can
    // then never finish while a connection is being taken here, so the
    // process cannot end holding a connection it never served. The flag is
    // read again after every wait, so a stopped listener leaves new
    // connections in the queue for its successor.
    wg_.add(1);
    if (isStopped()) {
      wg_.done();
      co_return AcceptResult{nullptr, ErrorAlreadyStopped};
    }
    // Accepted sockets are close-on-exec from birth, so a successor spawned
    // on another thread at this very moment never inherits a relayed
    // connection, and non-blocking because the relay drives them by readiness.
    int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) co_return AcceptResult{std::make_unique<conn>(UniqueFd(fd)), Error()};
    int err = errno;
    wg_.done();
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      co_return AcceptResult{nullptr, Error::fromErrno("accept " + Addr(), err)};
    }
    co_await waitReadable();
  }
}

std::string stoppableListener::Addr() const {
  return localAddress(fd_.get());
}

Error stoppableListener::Close() {
  if (waiter_) {
    waiter_->release();
    waiter_.reset();
  }
  if (fd_ && ::close(fd_.release()) != 0) return Error::fromErrno("close", errno);
  return {};
}

}  // namespace qr
