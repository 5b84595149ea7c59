// Copying one direction of a relayed connection.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "src/reactor.hpp"

namespace qr {

enum class Ending { kEof, kError };

// Four full reads: enough that yielding costs a bulk stream nothing
// measurable, little enough that a worker answers its other connections
// within a fraction of a millisecond.
inline constexpr size_t kYieldBytes = 256 * 1024;

// Reads from `from` at most 64 KiB at a time, transforms the bytes in place
// and writes all of them to `to` before the next read, so a slow receiver
// slows the sender down. Logs "EOF" or the failure's text and returns how the
// direction ended. Holds a transfer buffer only while bytes are in flight.
// After kYieldBytes copied without waiting for either socket it lets the
// worker run its other work first, so a stream that always has data and room
// never holds its thread. Every byte written is added to moved, when given.
asio::awaitable<Ending> transfer(Socket& from, Socket& to, void (*transform)(uint8_t*, size_t),
                                 std::atomic<uint64_t>* moved = nullptr);

}  // namespace qr
