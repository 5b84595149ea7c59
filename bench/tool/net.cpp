/*
 * Wraps the socket calls the load tool needs: endpoint parsing, blocking and non-blocking
 * connects, listening sockets, whole-buffer reads and writes, a monotonic clock and a small owner
 * of one epoll instance. Every socket is created close-on-exec and held by a local UniqueFd that
 * is moved into *out only after every step has succeeded, so on an error the socket closes when
 * that local goes out of scope and *out keeps what it held before.
 */
#include "bench/tool/net.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace qr::bench {

Error parseEndpoint(const std::string& text, sockaddr_in* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return Error("address wants host:port: " + text);
  std::string host = text.substr(0, colon);
  char* end = nullptr;
  long port = std::strtol(text.c_str() + colon + 1, &end, 10);
  // strtol must consume the whole port text: "80x" stops at 'x' and is rejected, and an empty port
  // leaves end on the terminator but yields 0, which the range check rejects.
  if (*end != '\0' || port <= 0 || port > 65535) return Error("bad port: " + text);
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &out->sin_addr) != 1) {
    return Error("address wants a numeric IPv4 host: " + text);
  }
  return {};
}

void setNoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Error connectBlocking(const sockaddr_in& addr, bool noDelay, UniqueFd* out) {
  // Unlike startConnect, this socket stays blocking, so connect waits for the handshake to finish
  // or fail.
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return Error::fromErrno("socket", errno);
  if (noDelay) setNoDelay(fd.get());
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Error::fromErrno("connect", errno);
  }
  *out = std::move(fd);
  return {};
}

int startConnect(const sockaddr_in& addr, UniqueFd* out) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return errno;
  setNoDelay(fd.get());
  // A non-blocking connect normally reports EINPROGRESS, which counts as success here; any other
  // errno is returned and the socket is closed.
  if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
      errno != EINPROGRESS) {
    return errno;
  }
  *out = std::move(fd);
  return 0;
}

Error listenOn(const sockaddr_in& addr, bool reusePort, UniqueFd* out) {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return Error::fromErrno("socket", errno);
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // With SO_REUSEPORT several sockets can bind the same address and the kernel spreads incoming
  // connections over them.
  if (reusePort) setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Error::fromErrno("bind", errno);
  }
  // A backlog of 4096 lets bursts of connects queue up; the kernel may lower it to its own
  // maximum.
  if (listen(fd.get(), 4096) != 0) return Error::fromErrno("listen", errno);
  *out = std::move(fd);
  return {};
}

void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  // Only the soft limit moves, and raising it up to the hard limit needs no privilege; a failing
  // setrlimit leaves the old limit in place.
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

int64_t nowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // For example, 2 s and 5 ns give 2000000005; the monotonic clock does not jump when the wall
  // clock is set.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool writeFully(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    // A zero-byte write or any error other than EINTR ends the loop with false; bytes already
    // written stay written.
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readFully(int fd, uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, data, n);
    if (r < 0 && errno == EINTR) continue;
    // r == 0 is end of stream, so a peer that closes before n bytes arrived makes this return
    // false with part of the buffer filled.
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

Epoll::Epoll() : fd_(epoll_create1(EPOLL_CLOEXEC)) {}

Error Epoll::add(int fd, uint32_t events, void* owner) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = owner;
  if (epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0)
    return Error::fromErrno("epoll_ctl", errno);
  return {};
}

Error Epoll::modify(int fd, uint32_t events, void* owner) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = owner;
  if (epoll_ctl(fd_.get(), EPOLL_CTL_MOD, fd, &ev) != 0)
    return Error::fromErrno("epoll_ctl", errno);
  return {};
}

int Epoll::wait(epoll_event* events, int max, int timeoutMs) {
  int n = epoll_wait(fd_.get(), events, max, timeoutMs);
  // Errors, EINTR included, come back as 0, so a caller sees them the same way as a timeout and
  // simply waits again.
  return n < 0 ? 0 : n;
}

}  // namespace qr::bench
