/*
 * Counts latency samples in a fixed array of log-linear buckets and answers quantiles by walking
 * that array cumulatively. bucketOf maps a value to its index and valueOf maps an index back to
 * the midpoint of its range; merge is an element-wise sum because every histogram has the same
 * kBuckets layout.
 */
#include "bench/tool/histogram.hpp"

#include <bit>
#include <cmath>

namespace qr::bench {

namespace {

constexpr int kExact = 256;     // values below this have a bucket each
constexpr int kSubBits = 7;     // 128 buckets per power of two above that
constexpr int kFirstPower = 8;  // log2(kExact)
// 256 + 56 * 128 = 7424 buckets, enough for any uint64_t.
constexpr int kBuckets = kExact + (64 - kFirstPower) * (1 << kSubBits);

int bucketOf(uint64_t v) {
  if (v < kExact) return static_cast<int>(v);
  // Example: v = 1000 has power 9, shift 2, 1000 >> 2 = 250, sub 122, bucket 256 + 128 + 122 =
  // 506; valueOf(506) gives 1000 + 2 = 1002.
  int power = 63 - std::countl_zero(v);
  int shift = power - kSubBits;
  int sub = static_cast<int>(v >> shift) - (1 << kSubBits);
  return kExact + (power - kFirstPower) * (1 << kSubBits) + sub;
}

uint64_t valueOf(int bucket) {
  if (bucket < kExact) return static_cast<uint64_t>(bucket);
  int k = bucket - kExact;
  int power = k / (1 << kSubBits) + kFirstPower;
  int shift = power - kSubBits;
  uint64_t low = static_cast<uint64_t>(k % (1 << kSubBits) + (1 << kSubBits)) << shift;
  return low + (uint64_t{1} << shift) / 2;
}

}  // namespace

Histogram::Histogram() : buckets_(kBuckets) {}

void Histogram::record(uint64_t nanos) {
  ++buckets_[bucketOf(nanos)];
  ++count_;
}

void Histogram::merge(const Histogram& other) {
  for (size_t b = 0; b < buckets_.size(); ++b) buckets_[b] += other.buckets_[b];
  count_ += other.count_;
}

uint64_t Histogram::quantile(double q) const {
  if (count_ == 0) return 0;
  // Example: q = 0.99 over 1000 samples gives rank 990, the first bucket where the running count
  // reaches 990.
  auto rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count_)));
  if (rank == 0) rank = 1;
  uint64_t seen = 0;
  for (int b = 0; b < kBuckets; ++b) {
    seen += buckets_[b];
    if (seen >= rank) return valueOf(b);
  }
  // Reached only when rank exceeds count_, as with q > 1.
  return valueOf(kBuckets - 1);
}

}  // namespace qr::bench
