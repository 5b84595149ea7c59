// The relay engine: accepts on every listener it is handed, dials the
// upstream for each connection and copies both ways, complementing every byte.
#pragma once

#include <asio/awaitable.hpp>
#include "base/reactor.hpp"

#include <memory>
#include <string>

#include "daemon/listener.hpp"
#include "src/upstream.hpp"

namespace qr {

// Runs one accept loop for every listener received on cl, spreading the
// accepted connections over one worker thread per CPU. Blocks its caller and
// returns only when cl is closed.
void HandleListners(ListenerChan& cl, const std::string& upstream);

// The two sockets of one relayed connection, shared by its two directions.
// Whichever direction ends last releases it, which closes both; an error in
// either direction closes both at once.
struct RelayedConnection {
  std::unique_ptr<conn> client;  // counted in wg_ until its first close
  Socket upstream;
  ~RelayedConnection();
  void closeBoth();
};

// Relays one accepted connection: dials the upstream, starts the reverse
// direction (handleServer) as a task of its own and copies client to
// upstream, complemented, until that direction ends. A failed dial is a fault
// ("Recovered in"); the client is then closed unread. Must run on the worker
// the client connection is attached to.
asio::awaitable<void> serveTCP(std::unique_ptr<conn> client, const Upstream& upstream);

// Copies upstream to client, complemented, until end of stream or an error.
asio::awaitable<void> handleServer(std::shared_ptr<RelayedConnection> c);

}  // namespace qr
