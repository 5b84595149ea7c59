#include "src/upstream.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>

#include "base/unique_fd.hpp"
#include "daemon/sockaddr.hpp"
#include "src/resolver.hpp"

namespace qr {

using asio::ip::tcp;

int handshakeError(int fd) {
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) return errno;
  if (soerr != 0) return soerr;
  // No error pending, yet a hang-up: either the handshake did complete and
  // the peer hung up at once (the relay's first read or write reports it), or
  // the socket never got connected, which getpeername tells.
  sockaddr_storage peer{};
  socklen_t plen = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) return errno;
  return 0;
}

namespace {

// Connects one socket; the error is the failed step's.
asio::awaitable<Error> connectTo(const tcp::endpoint& ep, Socket& out) {
  // Close-on-exec from birth: a successor spawned meanwhile must never inherit
  // a relayed connection. Non-blocking: the relay drives it by readiness.
  UniqueFd fd(::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) co_return Error::fromErrno("socket", errno);
  // Relayed protocols are often request/response: Nagle would hold a small
  // reply back waiting for an ACK that the other side delays.
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0 &&
      errno != EINPROGRESS) {
    co_return Error::fromErrno("connect", errno);
  }
  Socket sd;
  if (int err = Socket::own(std::move(fd), sd)) co_return Error::fromErrno("epoll_ctl", err);
  // Writable once the handshake has finished; nothing to read before that.
  sd.full();
  sd.drained();
  asio::error_code ec;
  co_await sd.asyncWait(Reactor::kWrite, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error("connect: " + ec.message());
  // Only a failed handshake signals an error or hang-up along with
  // writability; ask for the reason only then.
  if (sd.failed()) {
    if (int err = handshakeError(sd.native_handle())) co_return Error::fromErrno("connect", err);
  }
  out = std::move(sd);
  co_return Error();
}

}  // namespace

Upstream::Upstream(std::string address) : address_(std::move(address)) {
  parse_error_ = splitHostPort(address_, host_, port_);
  if (parse_error_) return;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_.data(), port_.data() + port_.size(), port);
  if (ec != std::errc() || end != port_.data() + port_.size() || port > 65535) return;
  asio::error_code bad;
  auto ip = asio::ip::make_address(host_.empty() ? "127.0.0.1" : host_, bad);
  if (!bad) fixed_.emplace_back(ip, static_cast<unsigned short>(port));
}

asio::awaitable<Error> Upstream::dial(Socket& out) const {
  // A numeric upstream was parsed once; only a host name is looked up, anew
  // for every connection.
  std::vector<tcp::endpoint> looked_up;
  if (fixed_.empty()) {
    if (parse_error_) co_return Error("dial tcp " + address_ + ": " + parse_error_.text());
    Error resolved = co_await ResolverPool::shared().lookup(host_, port_, kLookupLimit, looked_up);
    if (resolved) co_return Error("dial tcp " + address_ + ": " + resolved.text());
  }
  const std::vector<tcp::endpoint>& endpoints = fixed_.empty() ? looked_up : fixed_;
  Error last("no suitable address found");
  for (const auto& ep : endpoints) {
    last = co_await connectTo(ep, out);
    if (!last) co_return Error();
  }
  co_return Error("dial tcp " + address_ + ": " + last.text(), last.code());
}

}  // namespace qr
