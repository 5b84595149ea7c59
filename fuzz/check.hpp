// The assertion of the fuzz targets: a failed check prints what broke and
// aborts, which libFuzzer reports as a crash and keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond) ((cond) ? (void)0 : ::qr::fuzz::fail(#cond, __FILE__, __LINE__))

namespace qr::fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace qr::fuzz
