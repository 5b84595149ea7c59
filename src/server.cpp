#include "src/server.hpp"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/logger.hpp"
#include "daemon/state.hpp"
#include "src/buffer_pool.hpp"
#include "src/fault_trap.hpp"
#include "src/table.hpp"
#include "src/transfer.hpp"
#include "src/workers.hpp"

namespace qr {

namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator&&;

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

// Ends both connections at once, so that the other direction's pending read
// or write fails and that direction ends too.
void closeBoth(conn& client, Socket& upstream) {
  upstream.close();
  client.Close();
}

// One direction with its way out: end of stream is passed on as a shutdown
// of the other connection's sending side, so the other direction keeps
// flowing (a half-closed client still gets its reply); an error ends both.
asio::awaitable<void> relayDirection(Socket& from, Socket& to, conn& client, Socket& upstream,
                                     void (*transform)(uint8_t*, size_t)) {
  // g++ 12 miscompiles co_await inside a condition; keep each on its own.
  Ending ending = co_await transfer(from, to, transform);
  if (ending == Ending::kEof && to.is_open()) {
    ::shutdown(to.native_handle(), SHUT_WR);
  } else {
    closeBoth(client, upstream);
  }
}

asio::awaitable<void> clientToUpstream(conn& client, Socket& upstream) {
  try {
    co_await relayDirection(client.stream(), upstream, client, upstream, Encrypt);
  } catch (const std::exception& fault) {
    closeBoth(client, upstream);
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

asio::awaitable<void> handleServer(conn& client, Socket& upstream) {
  try {
    co_await relayDirection(upstream, client.stream(), client, upstream, Decrypt);
  } catch (const std::exception& fault) {
    closeBoth(client, upstream);
    logRecovered(fault.what());
  }
}

asio::awaitable<void> serveTCP(std::unique_ptr<conn> client, const Upstream& upstream) {
  try {
    Socket up;
    Error err = co_await upstream.dial(up);
    if (err) {
      logLine(err);
      throw Fault(err.text() + "\n");
    }
    co_await (clientToUpstream(*client, up) && handleServer(*client, up));
    closeBoth(*client, up);
  } catch (const std::exception& fault) {
    client->Close();
    logRecovered(fault.what());
  }
  client->Close();
}

void HandleListners(ListenerChan& cl, const std::string& upstream_address) {
  const Upstream upstream(upstream_address);
  Workers workers(std::max(1u, std::thread::hardware_concurrency()));
  while (auto l = cl.recv()) {
    asio::co_spawn(workers.at(0).io, acceptLoop(std::move(*l), workers, upstream), asio::detached);
  }
}

}  // namespace qr
