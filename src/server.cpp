#include "src/server.hpp"

#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <unordered_map>

#include "base/logger.hpp"
#include "src/accept_loop.hpp"
#include "src/fault_trap.hpp"
#include "src/relay_stats.hpp"
#include "src/table.hpp"
#include "src/transfer.hpp"

namespace qr {

namespace {

// One direction with its way out: end of stream is passed on as a shutdown
// of the other connection's sending side, so the other direction keeps
// flowing (a half-closed client still gets its reply); an error ends both at
// once, which makes the other direction's pending wait fail too. Faults are
// trapped here, so they end only this connection.
asio::awaitable<void> relayDirection(std::shared_ptr<RelayedConnection> c, Socket& from, Socket& to,
                                     void (*transform)(uint8_t*, size_t),
                                     std::atomic<uint64_t>& moved) {
  try {
    // g++ 12 miscompiles co_await inside a condition; keep each on its own.
    Ending ending = co_await transfer(from, to, transform, &moved);
    ++c->ended;
    if (ending == Ending::kEof && to.is_open()) {
      // When the other direction has ended too, this task holds the last
      // reference: the close that follows at once sends the FIN, and it is
      // a clean one, since `to` was read to its end by that direction.
      if (c->ended < 2) ::shutdown(to.native_handle(), SHUT_WR);
    } else {
      c->closeBoth();
    }
  } catch (const std::exception& fault) {
    c->closeBoth();
    logRecovered(fault.what());
  }
}

}  // namespace

RelayedConnection::~RelayedConnection() {
  closeBoth();
}

void RelayedConnection::closeBoth() {
  upstream.close();
  // The registration goes first: once the client is closed its descriptor
  // number may belong to someone else.
  clientSide.close();
  if (client) client->Close();
}

asio::awaitable<void> handleServer(std::shared_ptr<RelayedConnection> c) {
  Socket& from = c->upstream;
  Socket& to = c->clientSide;
  return relayDirection(std::move(c), from, to, Decrypt, relayStats().toClient);
}

asio::awaitable<void> serveTCP(std::unique_ptr<conn> client,
                               std::shared_ptr<const Upstream> upstream, Workers::Claim load) {
  auto c = std::make_shared<RelayedConnection>();
  c->client = std::move(client);
  c->load = std::move(load);
  if (int err = Socket::borrow(c->client->fd(), c->clientSide)) {
    // Without a registration nothing would ever wake this connection.
    logLine(Error::fromErrno("epoll_ctl", err));
    c->closeBoth();
    co_return;
  }
  try {
    Error err = co_await upstream->dial(c->upstream);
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
  Socket& from = c->clientSide;
  Socket& to = c->upstream;
  co_await relayDirection(std::move(c), from, to, Encrypt, relayStats().toUpstream);
}

void HandleListners(ListenerChan& cl, const std::string& upstream_address, Workers& workers) {
  auto upstream = std::make_shared<const Upstream>(upstream_address);
  // A listener keeps its group for the life of the process, so a resumed
  // listener sent again finds the loops that may still be running for it.
  std::unordered_map<Listener*, std::shared_ptr<AcceptGroup>> groups;
  while (auto l = cl.recv()) {
    std::shared_ptr<AcceptGroup>& group = groups[l->get()];
    if (!group) group = std::make_shared<AcceptGroup>(std::move(*l), workers, upstream);
    group->activate();
  }
}

}  // namespace qr
