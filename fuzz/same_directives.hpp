// Equality of directive tables as the hand-over sees them: the four fields
// that travel in VESKVAR. The live listener never travels.
#pragma once

#include "daemon/context.hpp"

namespace qr::fuzz {

inline bool sameRecord(const Server& a, const Server& b) {
  return a.Network == b.Network && a.Address == b.Address && a.Chmod == b.Chmod && a.Fd == b.Fd;
}

inline bool sameDirectives(const DirectiveMap& a, const DirectiveMap& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first || !sameRecord(ia->second, ib->second)) return false;
  }
  return true;
}

}  // namespace qr::fuzz
