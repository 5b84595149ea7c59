// The platform's listen operation: network names and addresses as the
// command line writes them ("tcp" with host:port, "unix" with a path).
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace qr {

// Opens a listening stream socket for network ("tcp", "tcp4", "tcp6" or
// "unix") and address. The socket is close-on-exec and non-blocking.
Error listenOn(const std::string& network, const std::string& address, UniqueFd& out);

// "host:port" of a bound TCP socket ("[v6]:port" for IPv6), or a Unix
// socket's path.
std::string localAddress(int fd);

// Splits "host:port" (host may be "[v6]" or empty) into its parts.
Error splitHostPort(const std::string& hostport, std::string& host, std::string& port);

}  // namespace qr
