// UTF-8 validity written straight from the table of well-formed byte
// sequences (RFC 3629, section 4), kept apart from the program's own decoder
// so that the fuzz targets check that decoder instead of restating it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qr::fuzz {

// Length of the well-formed sequence that starts at s[i], or 0 when the byte
// there does not start one (a stray continuation byte, an overlong form, a
// surrogate, a value above U+10FFFF, or a sequence cut short).
inline size_t wellFormedLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto in = [](unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; };
  const unsigned char b0 = at(0);
  if (b0 < 0x80) return 1;
  const size_t left = s.size() - i;
  struct Row {
    unsigned char lo0, hi0, lo1, hi1;
    size_t length;
  };
  static constexpr Row kRows[] = {
      {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
      {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
      {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
  };
  for (const Row& r : kRows) {
    if (!in(b0, r.lo0, r.hi0)) continue;
    if (left < r.length || !in(at(1), r.lo1, r.hi1)) return 0;
    for (size_t k = 2; k < r.length; ++k) {
      if (!in(at(k), 0x80, 0xBF)) return 0;
    }
    return r.length;
  }
  return 0;
}

inline bool isWellFormed(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = wellFormedLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// s with every byte that is not part of a well-formed sequence replaced by
// U+FFFD, one replacement per byte.
inline std::string replaceIllFormed(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t n = wellFormedLength(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace qr::fuzz
