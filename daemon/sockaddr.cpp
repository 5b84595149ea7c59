/*
 * Turns a network name and address into a listening stream socket, and formats a bound socket's
 * local address back into text. listenOn picks listenUnix or listenTcp; each builds the socket
 * address and passes it to openListening, which creates the socket, sets its options, binds and
 * listens. The descriptor reaches out only when every step succeeds. listenTcp relies on
 * splitHostPort to take the address apart before it resolves it.
 */
#include "daemon/sockaddr.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace qr {

namespace {

// Large enough that a burst of connects during a hot restart, while neither
// process is accepting for a moment, waits in the queue instead of being
// refused; the kernel caps it at net.core.somaxconn.
constexpr int kBacklog = 4096;

// Every failure names the step that failed after what, e.g. "listen tcp :80: bind" and the errno
// text. out is left untouched on any failure.
Error openListening(int family, const sockaddr* sa, socklen_t len, const std::string& what,
                    UniqueFd& out) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Error::fromErrno(what + ": socket", errno);
  if (family != AF_UNIX) {
    // Lets a restarted daemon bind its port again while old connections of a
    // previous run still sit in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (family == AF_INET6) {
    // A wildcard "tcp" listener serves IPv4 and IPv6 alike.
    int zero = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd.get(), sa, len) != 0) return Error::fromErrno(what + ": bind", errno);
  if (::listen(fd.get(), kBacklog) != 0) return Error::fromErrno(what + ": listen", errno);
  out = std::move(fd);
  return {};
}

Error listenUnix(const std::string& path, UniqueFd& out) {
  std::string what = "listen unix " + path;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path must hold the path and its terminating NUL. The sa{} zeroing supplies that NUL after
  // the memcpy, which is why the path must be strictly shorter than the field.
  if (path.empty() || path.size() >= sizeof sa.sun_path) {
    return Error(what + ": invalid socket path");
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  // The length passed counts the trailing NUL, so the kernel sees the whole path.
  return openListening(AF_UNIX, reinterpret_cast<sockaddr*>(&sa),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1),
                       what, out);
}

Error listenTcp(const std::string& network, const std::string& address, UniqueFd& out) {
  std::string what = "listen " + network + " " + address;
  std::string host, port;
  if (Error err = splitHostPort(address, host, port)) return Error(what + ": " + err.text());
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  // An empty host under "tcp" asks for the IPv6 wildcard, which openListening opens with
  // IPV6_V6ONLY off so that it serves IPv4 too. "tcp4" and "tcp6" keep their family.
  if (host.empty() && network == "tcp") hints.ai_family = AF_INET6;  // dual-stack wildcard
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  // Falls back to the IPv4 wildcard only for an empty host under "tcp". Resolving a named host is
  // never retried.
  if (rc != 0 && host.empty() && network == "tcp") {
    hints.ai_family = AF_INET;  // no IPv6 on this machine
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return Error(what + ": " + ::gai_strerror(rc));
  Error err;
  // Tries each resolved address in order. The first one that listens wins, and if none does, the
  // error of the last attempt is returned.
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    err = openListening(ai->ai_family, ai->ai_addr, ai->ai_addrlen, what, out);
    if (!err) break;
  }
  ::freeaddrinfo(res);
  return err;
}

}  // namespace

Error splitHostPort(const std::string& hostport, std::string& host, std::string& port) {
  // Splits at the last colon, so "[::1]:80" gives host "::1" and port "80", and ":80" gives an
  // empty host. An unbracketed "a:b:80" is refused for too many colons.
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return Error("missing port in address");
  host = hostport.substr(0, colon);
  port = hostport.substr(colon + 1);
  // A bracketed host must end in ']'. The brackets are stripped, and the port is not checked to be
  // numeric here.
  if (!host.empty() && host.front() == '[') {
    if (host.back() != ']') return Error("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return Error("too many colons in address");
  }
  if (port.empty()) return Error("missing port in address");
  return {};
}

Error listenOn(const std::string& network, const std::string& address, UniqueFd& out) {
  if (network == "unix") return listenUnix(address, out);
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    return listenTcp(network, address, out);
  }
  return Error("listen " + network + " " + address + ": unknown network " + network);
}

std::string localAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // An empty string means getsockname failed, as it does for an unknown family.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = {};
  switch (ss.ss_family) {
    case AF_INET: {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
    }
    case AF_INET6: {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
    }
    case AF_UNIX: {
      auto* un = reinterpret_cast<sockaddr_un*>(&ss);
      // strnlen bounds the copy because a Unix path that fills sun_path carries no terminating
      // NUL.
      return std::string(un->sun_path, ::strnlen(un->sun_path, sizeof un->sun_path));
    }
    default:
      return "";
  }
}

}  // namespace qr
