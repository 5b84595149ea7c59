/*
 * Quotes text by decoding one UTF-8 rune at a time with decodeRune: invalid bytes are escaped one
 * by one, one-byte runes go through appendAscii, and longer runes are copied or escaped by code
 * point.
 */
#include "base/quote.hpp"

#include "base/hex.hpp"
#include "base/utf8.hpp"

#include <cstdint>

namespace qr {

namespace {

void appendEscapedByte(std::string& out, const char* escape, unsigned value) {
  out += escape;
  appendHexByte(out, static_cast<uint8_t>(value));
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
    appendEscapedByte(out, "\\x", static_cast<unsigned char>(c));
  }
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    Rune r = decodeRune(text);
    // Only the first byte of an invalid sequence is escaped; decoding resumes at the next byte,
    // which may start a valid rune.
    if (r.length == 0) {
      appendEscapedByte(out, "\\x", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (r.length == 1) {
      appendAscii(out, text[0]);
    } else if (r.code <= 0xA0 || r.code == 0xAD) {
      // C1 controls, the no-break space and the soft hyphen are invisible.
      appendEscapedByte(out, "\\u00", r.code);
    } else {
      out += text.substr(0, r.length);
    }
    text.remove_prefix(r.length);
  }
  out += '"';
  return out;
}

}  // namespace qr
