#include "src/cpu_count.hpp"

#include <sched.h>

#include <thread>

namespace qr {

unsigned usableCpus() {
  // Sized for the largest hosts; CPU_ALLOC avoids the fixed 1024-CPU cpu_set_t.
  constexpr int kMaxCpus = 8192;
  cpu_set_t* set = CPU_ALLOC(kMaxCpus);
  if (set != nullptr) {
    size_t size = CPU_ALLOC_SIZE(kMaxCpus);
    CPU_ZERO_S(size, set);
    int n = ::sched_getaffinity(0, size, set) == 0 ? CPU_COUNT_S(size, set) : 0;
    CPU_FREE(set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  unsigned host = std::thread::hardware_concurrency();
  return host > 0 ? host : 1;
}

}  // namespace qr
