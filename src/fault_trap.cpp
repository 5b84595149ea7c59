#include "src/fault_trap.hpp"

#include <execinfo.h>

#include <cstdlib>
#include <memory>

#include "base/logger.hpp"

namespace qr {

std::string stackTrace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, n), &std::free);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols ? symbols.get()[i] : "?";
    out += '\n';
  }
  return out;
}

void logRecovered(const std::string& value) {
  logLine("Recovered in", value, ":");
  logLine(stackTrace());
  // A fault may herald worse: its report goes out now, not at the end of the
  // turn.
  flushLogLines();
}

}  // namespace qr
