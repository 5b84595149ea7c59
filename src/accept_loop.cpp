#include "src/accept_loop.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>

#include "base/logger.hpp"
#include "daemon/state.hpp"
#include "src/relay_stats.hpp"
#include "src/server.hpp"

namespace qr {

namespace {

// Retry pause after running out of descriptors or memory: short, so a passing
// shortage costs little, doubling so a lasting one does not spin the CPU.
class Backoff {
 public:
  std::chrono::milliseconds next() {
    auto d = delay_;
    delay_ = std::min(delay_ * 2, kMax);
    return d;
  }
  void reset() { delay_ = kMin; }

 private:
  static constexpr std::chrono::milliseconds kMin{5}, kMax{1000};
  std::chrono::milliseconds delay_ = kMin;
};

// Nagle off: relayed protocols are often request/response, and a small reply
// must not wait for an ACK that the client delays.
int setNoDelay(int fd) {
  int one = 1;
  return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The listening socket in one worker's epoll set, for one loop's life. The
// socket stays open (other loops and processes share it), so it is taken
// out of the set explicitly.
struct Watch {
  Reactor& reactor;
  uint32_t slot;
  int fd;
  ~Watch() { reactor.unwatch(slot, fd); }
};

}  // namespace

// Marks worker w's loop as running for exactly the life of its frame.
struct AcceptGroup::Running {
  uint8_t& flag;
  ~Running() { flag = 0; }
};

AcceptGroup::AcceptGroup(std::shared_ptr<Listener> l, Workers& workers,
                         std::shared_ptr<const Upstream> upstream)
    : listener_(std::move(l)),
      workers_(workers),
      upstream_(std::move(upstream)),
      looping_(workers.size(), 0) {}

void AcceptGroup::activate() {
  if (!configured_) {
    configured_ = true;
    // Linux hands TCP_NODELAY down from a listening socket to every socket
    // accepted from it, which spares a system call per connection. The
    // option on the shared socket is harmless to other processes using it.
    // A Unix-domain listener refuses it, and its connections need none.
    nodelay_inherited_ = setNoDelay(listener_->fd()) == 0 || errno == EOPNOTSUPP;
  }
  stop_reported_.store(false);
  for (size_t i = 0; i < workers_.size(); ++i) {
    Workers::Worker& w = workers_.at(i);
    w.post([self = shared_from_this(), &w] { self->ensureLoop(w); });
  }
}

void AcceptGroup::ensureLoop(Workers::Worker& w) {
  if (looping_[w.index]) return;
  looping_[w.index] = 1;
  try {
    asio::co_spawn(w.io, acceptLoop(w), [](std::exception_ptr e) {
      // The loop's frame is gone by now, and with it its mark.
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& fault) {
        logLine("accept error: ", fault.what());
      }
    });
  } catch (const std::exception& fault) {
    looping_[w.index] = 0;
    logLine("accept error: ", fault.what());
  }
}

bool AcceptGroup::retryAtOnce(int code) {
  // Errors of one connection that died in the queue, not of the listener
  // (accept(2) passes pending network errors of the new socket on).
  switch (code) {
    case ECONNABORTED:
    case EPROTO:
    case ENOPROTOOPT:
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

bool AcceptGroup::retryAfterPause(int code) {
  // The process ran short of descriptors or memory for a moment; the
  // connection stays queued until there is room again.
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

void AcceptGroup::serve(std::unique_ptr<conn> client, Workers::Worker& here) {
  Workers::Worker& there = workers_.placement(here);
  auto start = [&there, client = std::move(client), upstream = upstream_,
                load = Workers::Claim(there)]() mutable {
    asio::co_spawn(there.io, serveTCP(std::move(client), std::move(upstream), std::move(load)),
                   asio::detached);
  };
  if (&there == &here) {
    start();
  } else {
    there.post(std::move(start));  // the whole connection, its dial included, runs there
  }
}

asio::awaitable<void> AcceptGroup::acceptLoop(Workers::Worker& w) {
  auto self = shared_from_this();  // the group outlives its loops
  Running running{looping_[w.index]};
  Listener& l = *listener_;
  Reactor& reactor = *w.reactor;
  uint32_t slot = 0;
  if (int err = reactor.add(l.fd(), slot, Reactor::kReadOnly)) {
    logLine("accept error: ", Error::fromErrno("epoll_ctl", err));
    co_return;
  }
  Watch watch{reactor, slot, l.fd()};
  auto ex = w.io.get_executor();
  Reactor::Timer pause(reactor);
  Backoff backoff;
  for (;;) {
    if (!reactor.ready(slot, Reactor::kRead)) {
      asio::error_code ec;
      co_await reactor.asyncWait(slot, Reactor::kRead,
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;  // only if the slot was taken away, which nothing else does
      continue;
    }
    AcceptResult accepted = l.acceptReady();
    auto& [client, err] = accepted;
    if (client) {
      relayStats().accepted.fetch_add(1, std::memory_order_relaxed);
      backoff.reset();
      if (!nodelay_inherited_) setNoDelay(client->fd());
      serve(std::move(client), w);
      // Let the new connection and the rest of this worker run before the
      // next accept, and another worker take the next client meanwhile.
      co_await asio::post(ex, asio::use_awaitable);
      continue;
    }
    if (!err) {
      reactor.clear(slot, Reactor::kRead);  // the queue is empty: wait for the next edge
      continue;
    }
    if (err.is(ErrorAlreadyStopped)) {
      // Every worker's loop ends on the stop; one line says so.
      if (!stop_reported_.exchange(true)) logLine("accept error: ", err);
      co_return;
    }
    logLine("accept error: ", err);
    if (retryAtOnce(err.code())) continue;
    if (!retryAfterPause(err.code())) co_return;
    asio::error_code ec;
    co_await pause.asyncWaitFor(backoff.next(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;  // only when the worker is being torn down
  }
}

}  // namespace qr
