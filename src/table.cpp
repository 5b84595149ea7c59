#include "src/table.hpp"

// A sanitizer instruments the load-time selector of a target_clones function,
// and that selector runs before the sanitizer's runtime is set up (TSan dies
// there). Sanitized builds check behaviour, not speed, so they take the plain
// loop and no selector at all.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QR_PLAIN_ENCRYPT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define QR_PLAIN_ENCRYPT 1
#endif
#endif

namespace qr {

// A plain byte loop: g++ -O3 turns it into full-width vector XORs with a
// scalar tail, which beats any hand-made word juggling. The AVX2 clone is
// chosen at load time where the CPU has it, so the relay complements 32
// bytes per instruction without requiring AVX2 to run.
#ifndef QR_PLAIN_ENCRYPT
[[gnu::target_clones("avx2", "default")]]
#endif
void Encrypt(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(~p[i]);
}

// The complement is its own inverse.
void Decrypt(uint8_t* p, size_t n) {
  Encrypt(p, n);
}

}  // namespace qr
