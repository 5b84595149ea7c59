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

// Relays one accepted connection: dials the upstream, runs the reverse
// direction (handleServer) beside its own client-to-upstream copy, and
// completes once both have ended. Closes both connections on every way out.
// Must run on the executor the client connection is attached to.
asio::awaitable<void> serveTCP(std::unique_ptr<conn> client, const Upstream& upstream);

// Copies upstream to client, complemented, until end of stream or an error.
asio::awaitable<void> handleServer(conn& client, Socket& upstream);

}  // namespace qr
