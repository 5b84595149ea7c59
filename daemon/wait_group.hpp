// A counter of work in progress that a thread can wait on until it is zero:
// add before the work starts, done when it ends, wait for all of it.
// add/done sit on the path of every connection, so they are single atomic
// read-modify-writes; only a waiter that finds the count non-zero sleeps.
//
// Every access is sequentially consistent: a listener takes its place here
// and then reads its stop flag, while the drain stores that flag and then
// reads the count here. That store-then-load on both sides is only safe in a
// single total order (see stoppableListener::acceptReady).
#pragma once

#include <atomic>
#include <cstdint>

namespace qr {

class WaitGroup {
 public:
  void add(int64_t n) { count_.fetch_add(n, std::memory_order_seq_cst); }
  void done() {
    if (count_.fetch_sub(1, std::memory_order_seq_cst) == 1) count_.notify_all();
  }
  // Returns once the count is zero.
  void wait() const {
    for (int64_t v = count_.load(std::memory_order_seq_cst); v != 0;
         v = count_.load(std::memory_order_seq_cst)) {
      count_.wait(v, std::memory_order_seq_cst);
    }
  }
  int64_t count() const { return count_.load(std::memory_order_seq_cst); }

 private:
  std::atomic<int64_t> count_{0};
};

}  // namespace qr
