// What the relay has done since this process started, for the status line.
// Relaxed atomics: one add per accepted connection, per copied read and per
// transfer buffer taken or given back, which the data path does not notice;
// a reader sees each counter on its own, not a consistent snapshot.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace qr {

struct RelayStats {
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> toUpstream{0};  // bytes, client to upstream
  std::atomic<uint64_t> toClient{0};    // bytes, upstream to client
  std::atomic<int64_t> buffersTaken{0};
};

RelayStats& relayStats();

// "<n> accepted, <n> bytes client to upstream, <n> bytes upstream to client,
// <n> transfer buffers in use".
std::string describeRelayStats();

}  // namespace qr
