#include "src/server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/logger.hpp"
#include "daemon/state.hpp"
#include "src/fault_trap.hpp"
#include "src/table.hpp"
#include "src/transfer.hpp"
#include "src/workers.hpp"

namespace qr {

namespace {

using namespace std::chrono_literals;

// Errors after which the listening socket is still sound: the process ran out
// of descriptors or memory for a moment, or a client gave up mid-handshake.
bool isTransient(int code) {
  switch (code) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case EPROTO:
      return true;
    default:
      return false;
  }
}

// Retry pause after a transient accept error: short, so a passing descriptor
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

// One direction with its way out: end of stream is passed on as a shutdown
// of the other connection's sending side, so the other direction keeps
// flowing (a half-closed client still gets its reply); an error ends both at
// once, which makes the other direction's pending wait fail too. Faults are
// trapped here, so they end only this connection.
asio::awaitable<void> relayDirection(std::shared_ptr<RelayedConnection> c, Socket& from, Socket& to,
                                     void (*transform)(uint8_t*, size_t)) {
  try {
    // g++ 12 miscompiles co_await inside a condition; keep each on its own.
    Ending ending = co_await transfer(from, to, transform);
    if (ending == Ending::kEof && to.is_open()) {
      ::shutdown(to.native_handle(), SHUT_WR);
    } else {
      c->closeBoth();
    }
  } catch (const std::exception& fault) {
    c->closeBoth();
    logRecovered(fault.what());
  }
}

asio::awaitable<void> acceptLoop(std::shared_ptr<Listener> l, Workers& workers,
                                 const Upstream& upstream) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer pause(ex);
  Backoff backoff;
  for (;;) {
    AcceptResult accepted = co_await l->Accept();
    auto& [client, err] = accepted;
    if (err) {
      logLine("accept error: ", err);
      if (err.is(ErrorAlreadyStopped) || !isTransient(err.code())) co_return;
      pause.expires_after(backoff.next());
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    backoff.reset();
    Workers::Worker& w = workers.leastBusy();
    w.connections.fetch_add(1, std::memory_order_relaxed);
    asio::post(w.io, [&w, &upstream, c = std::move(client)]() mutable {
      c->attach();
      asio::co_spawn(w.io, serveTCP(std::move(c), upstream), [&w](std::exception_ptr) {
        w.connections.fetch_sub(1, std::memory_order_relaxed);
      });
    });
  }
}

}  // namespace

RelayedConnection::~RelayedConnection() {
  closeBoth();
}

void RelayedConnection::closeBoth() {
  upstream.close();
  client->Close();
}

asio::awaitable<void> handleServer(std::shared_ptr<RelayedConnection> c) {
  Socket& from = c->upstream;
  Socket& to = c->client->stream();
  return relayDirection(std::move(c), from, to, Decrypt);
}

asio::awaitable<void> serveTCP(std::unique_ptr<conn> client, const Upstream& upstream) {
  // Nagle off on the accepted side as on the dialled one: a small reply must
  // not wait for an ACK that the client delays. (A Unix-domain client simply
  // refuses the option.)
  int one = 1;
  ::setsockopt(client->stream().native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto c = std::make_shared<RelayedConnection>();
  c->client = std::move(client);
  try {
    Error err = co_await upstream.dial(c->upstream);
    if (err) {
      logLine(err);
      throw Fault(err.text() + "\n");
    }
  } catch (const std::exception& fault) {
    c->closeBoth();
    logRecovered(fault.what());
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, handleServer(c), asio::detached);
  Socket& from = c->client->stream();
  Socket& to = c->upstream;
  co_await relayDirection(std::move(c), from, to, Encrypt);
}

void HandleListners(ListenerChan& cl, const std::string& upstream_address) {
  const Upstream upstream(upstream_address);
  Workers workers(std::max(1u, std::thread::hardware_concurrency()));
  while (auto l = cl.recv()) {
    asio::co_spawn(workers.at(0).io, acceptLoop(std::move(*l), workers, upstream), asio::detached);
  }
}

}  // namespace qr
