#include "src/table.hpp"

#include <cstring>

namespace qr {

namespace {

// Complements 64 bytes per step through a 64-bit word view: the loop body is
// branch-free and the compiler turns it into full-width vector XORs. memcpy
// keeps the word accesses free of alignment and aliasing assumptions.
inline void complement(uint8_t* p, size_t n) {
  constexpr size_t kBlock = 64;
  size_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    uint64_t w[kBlock / 8];
    std::memcpy(w, p + i, kBlock);
    for (uint64_t& x : w) x = ~x;
    std::memcpy(p + i, w, kBlock);
  }
  for (; i < n; ++i) p[i] = static_cast<uint8_t>(~p[i]);
}

}  // namespace

void Encrypt(uint8_t* p, size_t n) {
  complement(p, n);
}
void Decrypt(uint8_t* p, size_t n) {
  complement(p, n);
}

}  // namespace qr
