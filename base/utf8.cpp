/*
 * Decodes one rune in three steps: the lead byte picks the sequence length, the second byte is
 * checked against a narrowed range, and six bits from each continuation byte are folded into the
 * code.
 */
#include "base/utf8.hpp"

namespace qr {

namespace {

bool isContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return b >= lo && b <= hi;
}

}  // namespace

Rune decodeRune(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t length;
  // The second byte's range is what rules out overlong forms and surrogates.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // Bytes 0x80..0xC1 and 0xF5..0xFF never begin a valid sequence.
    return {0, 0};
  }
  if (s.size() < length || !isContinuation(static_cast<unsigned char>(s[1]), lo, hi)) return {0, 0};
  // The lead byte keeps 7 - length bits: for C3 A9 the lead gives 0x03, then (0x03 << 6) | 0x29 =
  // 0xE9.
  uint32_t code = b0 & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (!isContinuation(b)) return {0, 0};
    code = (code << 6) | (b & 0x3F);
  }
  return {code, length};
}

}  // namespace qr
