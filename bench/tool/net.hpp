// Socket and clock helpers of the load tool. Loopback benchmarks only, so
// addresses are numeric IPv4 "a.b.c.d:port".
#pragma once

#include <netinet/in.h>
#include <sys/epoll.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace qr::bench {

// Parses "a.b.c.d:port".
Error parseEndpoint(const std::string& text, sockaddr_in* out);

// A blocking TCP connection to addr; sets TCP_NODELAY when noDelay.
Error connectBlocking(const sockaddr_in& addr, bool noDelay, UniqueFd* out);

// Starts a non-blocking connect (close-on-exec, TCP_NODELAY). Returns 0 when
// the connect completed or is in progress, else the errno; *out owns the
// socket only on success.
int startConnect(const sockaddr_in& addr, UniqueFd* out);

// A non-blocking listening socket on addr with SO_REUSEADDR (and SO_REUSEPORT
// when reusePort, so several threads can each own one).
Error listenOn(const sockaddr_in& addr, bool reusePort, UniqueFd* out);

void setNoDelay(int fd);

// Raises the soft open-file limit to the hard one: idle runs hold thousands.
void raiseFileLimit();

// Monotonic clock in nanoseconds.
int64_t nowNanos();

// Blocking helpers that retry short transfers and EINTR; false on error or
// (for readFully) end of stream.
bool writeFully(int fd, const uint8_t* data, size_t n);
bool readFully(int fd, uint8_t* data, size_t n);

// Owns one epoll instance. Registrations carry a pointer back to their owner.
class Epoll {
 public:
  Epoll();
  Error add(int fd, uint32_t events, void* owner);
  Error modify(int fd, uint32_t events, void* owner);
  // Returns the number of events (0 on timeout or EINTR).
  int wait(epoll_event* events, int max, int timeoutMs);

 private:
  UniqueFd fd_;
};

}  // namespace qr::bench
