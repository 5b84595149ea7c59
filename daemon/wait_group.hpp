// A counter of work in progress that can be waited on until it reaches zero:
// each accepted connection adds one and its first close takes it away again.
// add/done sit on the path of every connection, so they are single atomic
// read-modify-writes; only a waiter that finds the count non-zero sleeps.
#pragma once

#include <atomic>
#include <cstdint>

namespace qr {

class WaitGroup {
 public:
  void add(int64_t n) { count_.fetch_add(n, std::memory_order_acq_rel); }
  void done() {
    if (count_.fetch_sub(1, std::memory_order_acq_rel) == 1) count_.notify_all();
  }
  // Returns once the count is zero.
  void wait() const {
    for (int64_t v = count_.load(std::memory_order_acquire); v != 0;
         v = count_.load(std::memory_order_acquire)) {
      count_.wait(v, std::memory_order_acquire);
    }
  }
  int64_t count() const { return count_.load(std::memory_order_acquire); }

 private:
  std::atomic<int64_t> count_{0};
};

}  // namespace qr
