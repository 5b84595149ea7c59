#include "src/table.hpp"

namespace qr {

// A plain byte loop: g++ -O3 turns it into full-width vector XORs with a
// scalar tail, which beats any hand-made word juggling. The AVX2 clone is
// chosen at load time where the CPU has it, so the relay complements 32
// bytes per instruction without requiring AVX2 to run.
[[gnu::target_clones("avx2", "default")]] void Encrypt(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(~p[i]);
}

// The complement is its own inverse.
void Decrypt(uint8_t* p, size_t n) {
  Encrypt(p, n);
}

}  // namespace qr
