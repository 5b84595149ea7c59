/*
 * Keeps one process-wide set of relay counters and turns them into the status line's text.
 */
#include "src/relay_stats.hpp"

namespace qr {

RelayStats& relayStats() {
  // A function-local static is built once on the first call, with thread-safe initialization, and
  // every caller gets that same object.
  static RelayStats stats;
  return stats;
}

std::string describeRelayStats() {
  const RelayStats& s = relayStats();
  auto n = [](const auto& counter) {
    return std::to_string(counter.load(std::memory_order_relaxed));
  };
  return n(s.accepted) + " accepted, " + n(s.toUpstream) + " bytes client to upstream, " +
         n(s.toClient) + " bytes upstream to client, " + n(s.buffersTaken) +
         " transfer buffers in use";
}

}  // namespace qr
