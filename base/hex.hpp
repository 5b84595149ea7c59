// Lowercase hexadecimal text of bytes, two digits per byte, high nibble first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qr {

// Appends the two digits of b to out.
inline void appendHexByte(std::string& out, uint8_t b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += kDigits[b >> 4];
  out += kDigits[b & 0xF];
}

// The digits of n bytes at p, with no separators.
inline std::string hexEncode(const uint8_t* p, size_t n) {
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) appendHexByte(out, p[i]);
  return out;
}

}  // namespace qr
