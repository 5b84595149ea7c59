// Decoding UTF-8 the strict way: one rune at the front of a byte string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qr {

struct Rune {
  uint32_t code;
  size_t length;  // 0 when the bytes at the front are not valid UTF-8
};

// Decodes the UTF-8 sequence at the front of s (s must not be empty).
// Overlong forms, surrogates (U+D800-U+DFFF), values above U+10FFFF and
// truncated sequences are invalid: length 0.
Rune decodeRune(std::string_view s);

}  // namespace qr
