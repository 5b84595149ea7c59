// Dialling the upstream address of the relay.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "src/reactor.hpp"

namespace qr {

class Upstream {
 public:
  // How long a host-name lookup may take before the connection fails.
  static constexpr std::chrono::milliseconds kLookupLimit{10000};

  // address is host:port. A numeric host is parsed once here; a host name is
  // resolved anew for every connection (on the process's shared resolver
  // pool), so DNS changes reach a running relay.
  explicit Upstream(std::string address);

  // Opens a TCP connection, registered with the calling worker's Reactor.
  // The lookup of a host name is limited to kLookupLimit; the connect has no
  // time limit beyond the system's own, and no keep-alive. On failure the
  // error reads "dial tcp <address>: <what failed>", for instance
  // "dial tcp <address>: lookup <host>: timed out after 10s".
  asio::awaitable<Error> dial(Socket& out) const;

  const std::string& address() const { return address_; }

 private:
  std::string address_;
  std::string host_, port_;
  Error parse_error_;
  std::vector<asio::ip::tcp::endpoint> fixed_;  // set when the host is numeric
};

// What became of a non-blocking connect whose socket signalled a hang-up or
// an error: the pending socket error; failing that, the errno of getpeername
// (ENOTCONN) when the socket never got connected; 0 when it did connect.
int handshakeError(int fd);

}  // namespace qr
