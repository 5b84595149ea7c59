#include "bench/tool/pattern.hpp"

#include <algorithm>
#include <cstring>

namespace qr::bench {

namespace {

// splitmix64: a fixed seed gives the same stream in every process.
uint64_t nextRandom(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

}  // namespace

Pattern::Pattern() : bytes_(kPeriod + kWindow) {
  uint64_t state = 0x51524231;  // "QRB1"
  for (size_t i = 0; i < kPeriod; i += 8) {
    uint64_t word = nextRandom(state);
    std::memcpy(bytes_.data() + i, &word, std::min<size_t>(8, kPeriod - i));
  }
  // The window is longer than the period, so the tail repeats the stream
  // forward byte by byte rather than as one (overlapping) block copy.
  for (size_t i = kPeriod; i < bytes_.size(); ++i) bytes_[i] = bytes_[i - kPeriod];
}

size_t Pattern::firstMismatch(uint64_t offset, const uint8_t* data, size_t n) const {
  size_t done = 0;
  while (done < n) {
    size_t len = std::min(n - done, kWindow);
    const uint8_t* want = at(offset + done);
    if (std::memcmp(want, data + done, len) != 0) {
      size_t i = 0;
      while (want[i] == data[done + i]) ++i;
      return done + i;
    }
    done += len;
  }
  return n;
}

}  // namespace qr::bench
