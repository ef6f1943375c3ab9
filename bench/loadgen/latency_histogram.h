// Latency histogram with log-linear buckets, one per load thread, merged at
// the end.
//
// Values are nanoseconds. Below 64 ns every value has its own bucket; above,
// each power of two is cut into 64 equal buckets, so a bucket's width is at
// most 1/64 of its lower bound and a reported percentile is within 1.6% of the
// true value. Recording is an index computation and an add: no allocation,
// no lock (each thread owns its histogram).
#pragma once

#include <array>
#include <bit>
#include <cstdint>

namespace loadgen {

class LatencyHistogram {
 public:
  static constexpr int kSubBits = 6;
  static constexpr uint64_t kSub = uint64_t{1} << kSubBits;
  static constexpr int kMaxExp = 40;  // 2^40 ns, about 18 minutes: clamped above
  static constexpr std::size_t kBuckets = (kMaxExp - kSubBits + 2) * kSub;

  void add(uint64_t ns, uint64_t count = 1) {
    counts_[index(ns)] += count;
    total_ += count;
  }

  void merge(const LatencyHistogram& other) {
    for (std::size_t i = 0; i < kBuckets; ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
  }

  uint64_t total() const { return total_; }

  // The value (ns, bucket midpoint) below which a fraction q of the samples
  // lie; 0 when empty.
  double quantile(double q) const {
    if (total_ == 0) return 0;
    auto rank = static_cast<uint64_t>(q * static_cast<double>(total_));
    if (rank >= total_) rank = total_ - 1;
    uint64_t seen = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen > rank) return (static_cast<double>(lower(i)) + static_cast<double>(lower(i + 1))) / 2;
    }
    return static_cast<double>(lower(kBuckets));
  }

  static std::size_t index(uint64_t ns) {
    if (ns < kSub) return static_cast<std::size_t>(ns);
    int exp = 63 - std::countl_zero(ns);
    if (exp > kMaxExp) return kBuckets - 1;
    uint64_t sub = (ns >> (exp - kSubBits)) & (kSub - 1);
    return static_cast<std::size_t>((exp - kSubBits + 1) * kSub + sub);
  }

  // Smallest value that lands in bucket i.
  static uint64_t lower(std::size_t i) {
    if (i < kSub) return i;
    int exp = static_cast<int>(i / kSub) + kSubBits - 1;
    uint64_t sub = i % kSub;
    return (kSub + sub) << (exp - kSubBits);
  }

 private:
  std::array<uint64_t, kBuckets> counts_{};
  uint64_t total_ = 0;
};

}  // namespace loadgen
