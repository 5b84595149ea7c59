// The life of one short benchmark connection, shared by the connection-rate
// and idle workloads: a non-blocking connect, the header with one echo
// request as soon as the socket is writable, then the answer. The socket is
// registered edge-triggered for both directions once, so a whole cycle costs
// no epoll_ctl beyond the first.
#pragma once

#include <cstdint>
#include <vector>

#include "base/unique_fd.hpp"
#include "bench/tool/net.hpp"
#include "bench/tool/wire.hpp"

namespace qr::bench {

struct Cycle {
  enum class State { kIdle, kConnecting, kAwaiting, kDone };
  UniqueFd fd;
  State state = State::kIdle;
  int64_t startedAt = 0;
  uint64_t seq = 0;
  uint32_t got = 0;
  uint8_t tag[kTagSize];
};

class CycleDriver {
 public:
  CycleDriver(const sockaddr_in& target, Epoll* epoll, uint32_t requestSize, uint32_t responseSize);

  // Opens a new connection for c. Returns 0 or the errno of the failed
  // socket/connect; on failure c stays idle.
  int start(Cycle* c, uint64_t seq);

  // Handles an epoll event for c. Returns 1 when the answer has arrived
  // complete and correct (c is then kDone, its socket still open), 0 when the
  // cycle goes on, -1 when it failed (the socket is closed, c is idle).
  int onEvent(Cycle* c, uint32_t events);

 private:
  int fail(Cycle* c);

  sockaddr_in target_;
  Epoll* epoll_;
  uint32_t responseSize_;
  std::vector<uint8_t> message_;
  std::vector<uint8_t> scratch_;
};

}  // namespace qr::bench
