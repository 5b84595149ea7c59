#include "src/table.hpp"

#include <cstring>

namespace qr {

// Complements 64 bytes per step through a 64-bit word view: the loop body is
// branch-free and the compiler turns it into full-width vector XORs. memcpy
// keeps the word accesses free of alignment and aliasing assumptions. The
// AVX2 clone is chosen at load time where the CPU has it, so the relay
// complements 32 bytes per instruction without requiring AVX2 to run.
[[gnu::target_clones("avx2", "default")]] void Encrypt(uint8_t* p, size_t n) {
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

// The complement is its own inverse.
void Decrypt(uint8_t* p, size_t n) {
  Encrypt(p, n);
}

}  // namespace qr
