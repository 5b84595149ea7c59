// The deterministic byte stream of an upload. Byte i of the stream is
// window()[i % kPeriod]; the buffer holds one period plus kWindow more bytes
// that repeat its start, so any run of up to kWindow stream bytes is one
// contiguous slice, which the sender writes and the sink compares with memcmp
// (far cheaper than generating or checking byte by byte). The period is a
// prime, so it lines up with no buffer size a relay might use: a lost,
// repeated or swapped block shows as a mismatch, and a lost or extra period
// shows in the byte count that the sink also checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qr::bench {

class Pattern {
 public:
  static constexpr size_t kPeriod = 1048573;  // largest prime below 2^20
  static constexpr size_t kWindow = 1 << 20;

  Pattern();

  // Start of the stream bytes at offset; valid for kWindow bytes.
  const uint8_t* at(uint64_t offset) const { return bytes_.data() + offset % kPeriod; }

  // Compares n received bytes with the stream at offset. Returns the index in
  // [0, n) of the first differing byte, or n when all match.
  size_t firstMismatch(uint64_t offset, const uint8_t* data, size_t n) const;

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace qr::bench
