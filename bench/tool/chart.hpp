// The chart of a bench run as a self-contained gnuplot script (data inline):
// one panel per headline metric, a bar per peer at its median with the
// min-max range as an error bar.
#pragma once

#include <string>

#include "bench/tool/summary.hpp"

namespace qr::bench {

// The script writes the PNG to pngPath when gnuplot runs it.
std::string chartScript(const Summary& summary, const std::string& pngPath);

}  // namespace qr::bench
