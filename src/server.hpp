// The relay engine: accepts on every listener it is handed, dials the
// upstream for each connection and copies both ways, complementing every byte.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <string>

#include "daemon/listener.hpp"
#include "src/reactor.hpp"
#include "src/upstream.hpp"
#include "src/workers.hpp"

namespace qr {

// Runs an accept loop on every worker for every listener received on cl;
// each connection is served by one worker, the least loaded one when the
// loads differ clearly (see AcceptGroup). A listener received again
// (after a stop and Resume) gets fresh loops wherever its old ones ended.
// Blocks its caller and returns only when cl is closed; the loops and
// connections it started run on as long as the workers do.
void HandleListners(ListenerChan& cl, const std::string& upstream, Workers& workers);

// The two sockets of one relayed connection, shared by its two directions.
// Whichever direction ends last releases it, which closes both; an error in
// either direction closes both at once.
struct RelayedConnection {
  std::unique_ptr<conn> client;  // counted in wg_ until its first close; owns its descriptor
  Socket clientSide;             // client's descriptor as the reactor sees it
  Socket upstream;
  int ended = 0;        // directions that have finished; both run on one thread
  Workers::Claim load;  // counts the connection against its worker until the end
  ~RelayedConnection();
  // Closes the upstream, then lets go of the client's registration and
  // closes the client (releasing it from wg_). Idempotent.
  void closeBoth();
};

// Relays one accepted connection: registers the client with the calling
// worker's Reactor, dials the upstream, starts the reverse direction
// (handleServer) as a task of its own and copies client to upstream,
// complemented, until that direction ends. A client that cannot be
// registered (the epoll set refuses it) is logged and closed. A failed dial
// is a fault ("Recovered in"); the client is then closed unread. Must run on
// a worker thread. TCP_NODELAY on the client is the caller's (the accept
// loop's) business, and so is its placement: load, if given, is kept until
// the connection ends.
asio::awaitable<void> serveTCP(std::unique_ptr<conn> client,
                               std::shared_ptr<const Upstream> upstream, Workers::Claim load = {});

// Copies upstream to client, complemented, until end of stream or an error.
asio::awaitable<void> handleServer(std::shared_ptr<RelayedConnection> c);

}  // namespace qr
