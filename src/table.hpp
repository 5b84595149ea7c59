// The byte transform of the relay: every byte replaced by its bitwise
// complement. Encrypt and Decrypt are the same operation (it is its own
// inverse); both names exist so that each direction reads as what it does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qr {

// Complements n bytes at p in place. No state, no key, no table.
void Encrypt(uint8_t* p, size_t n);
void Decrypt(uint8_t* p, size_t n);

}  // namespace qr
