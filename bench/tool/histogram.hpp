// A latency histogram with log-linear buckets: exact below 256 ns, then 128
// buckets per power of two, so every reported percentile is within 1% of the
// true value whatever the range. Recording is an index computation and one
// increment: cheap enough for every request of a load run.
#pragma once

#include <cstdint>
#include <vector>

namespace qr::bench {

class Histogram {
 public:
  Histogram();

  void record(uint64_t nanos);
  // Adds every sample of other (histograms of several load threads).
  void merge(const Histogram& other);
  uint64_t count() const { return count_; }
  // The value below which a fraction q (0 < q <= 1) of the samples lie, in
  // nanoseconds (the middle of its bucket); 0 when nothing was recorded.
  uint64_t quantile(double q) const;

 private:
  std::vector<uint64_t> buckets_;
  uint64_t count_ = 0;
};

}  // namespace qr::bench
