// Accepting on one listener, spread over every worker.
//
// Each worker runs its own accept loop on the shared listening socket,
// registered edge-triggered in that worker's Reactor. Whichever worker is
// free first takes the next connection, so accepting never waits behind one
// busy thread, and a loop yields after every connection. A worker serves what
// it accepts itself, unless another serves clearly fewer connections: the
// first worker to wake would otherwise take most of a burst of clients.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "daemon/listener.hpp"
#include "src/upstream.hpp"
#include "src/workers.hpp"

namespace qr {

// One listener as the relay engine serves it: at most one accept loop per
// worker. The loops end when they find the listener stopped; a listener that
// is resumed and received again gets fresh loops where the old ones ended.
class AcceptGroup : public std::enable_shared_from_this<AcceptGroup> {
 public:
  AcceptGroup(std::shared_ptr<Listener> l, Workers& workers,
              std::shared_ptr<const Upstream> upstream);

  // Call on the receiving thread each time the listener is received: makes
  // sure every worker runs an accept loop for it (a loop still waiting since
  // before a stop and resume simply goes on) and that the next stop is
  // reported again.
  void activate();

 private:
  struct Running;
  void ensureLoop(Workers::Worker& w);  // on w's thread
  asio::awaitable<void> acceptLoop(Workers::Worker& w);
  // Starts serving a client accepted on here, on the worker placed for it.
  void serve(std::unique_ptr<conn> client, Workers::Worker& here);
  // Whether accepting should be retried after err, and how soon.
  static bool retryAtOnce(int code);
  static bool retryAfterPause(int code);

  const std::shared_ptr<Listener> listener_;
  Workers& workers_;
  const std::shared_ptr<const Upstream> upstream_;
  bool configured_ = false;         // receiving thread only
  bool nodelay_inherited_ = false;  // set before the first loop starts, then read-only
  std::vector<uint8_t> looping_;    // element i is touched only on worker i's thread
  std::atomic<bool> stop_reported_{false};
};

}  // namespace qr
