#include "base/quote.hpp"

#include <cstdint>

namespace qr {

namespace {

constexpr char kHex[] = "0123456789abcdef";

struct Rune {
  uint32_t code;
  size_t length;  // 0 when the bytes at the front are not valid UTF-8
};

bool isContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  return b >= lo && b <= hi;
}

// Decodes the UTF-8 sequence at the front of s. Overlong forms, surrogates,
// values above U+10FFFF and truncated sequences are invalid.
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
    return {0, 0};
  }
  if (s.size() < length || !isContinuation(static_cast<unsigned char>(s[1]), lo, hi)) return {0, 0};
  uint32_t code = b0 & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (!isContinuation(b)) return {0, 0};
    code = (code << 6) | (b & 0x3F);
  }
  return {code, length};
}

void appendHexByte(std::string& out, const char* escape, unsigned value) {
  out += escape;
  out += kHex[(value >> 4) & 0xF];
  out += kHex[value & 0xF];
}

void appendAscii(std::string& out, char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (c >= 0x20 && c <= 0x7E) {
    out += c;
  } else {
    appendHexByte(out, "\\x", static_cast<unsigned char>(c));
  }
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    Rune r = decodeRune(text);
    if (r.length == 0) {
      appendHexByte(out, "\\x", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (r.length == 1) {
      appendAscii(out, text[0]);
    } else if (r.code <= 0xA0 || r.code == 0xAD) {
      // C1 controls, the no-break space and the soft hyphen are invisible.
      appendHexByte(out, "\\u00", r.code);
    } else {
      out += text.substr(0, r.length);
    }
    text.remove_prefix(r.length);
  }
  out += '"';
  return out;
}

}  // namespace qr
