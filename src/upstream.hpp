// Dialling the upstream address of the relay.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/reactor.hpp"

namespace qr {

class Upstream {
 public:
  // address is host:port. A numeric host is parsed once here; a host name is
  // resolved anew for every connection, so DNS changes reach a running relay.
  explicit Upstream(std::string address);

  // Opens a TCP connection, registered with the calling worker's Reactor. No time limit
  // beyond the system's own, no keep-alive. On failure the error reads
  // "dial tcp <address>: <what failed>".
  asio::awaitable<Error> dial(Socket& out) const;

  const std::string& address() const { return address_; }

 private:
  // Looks the host name up; only for a non-numeric host.
  asio::awaitable<Error> resolve(std::vector<asio::ip::tcp::endpoint>& out) const;

  std::string address_;
  std::string host_, port_;
  Error parse_error_;
  std::vector<asio::ip::tcp::endpoint> fixed_;  // set when the host is numeric
};

}  // namespace qr
