// How the report prints a figure: whole numbers from 100 up, otherwise three
// significant digits at most, never an exponent.
#pragma once

#include <cstdio>
#include <string>

namespace qr::bench {

inline std::string formatFigure(double v) {
  char buf[64];
  double a = v < 0 ? -v : v;
  std::snprintf(buf, sizeof buf, a >= 100 ? "%.0f" : a >= 10 ? "%.1f" : "%.2f", v);
  return buf;
}

}  // namespace qr::bench
