#include "stats/latency.h"



namespace velmor::stats::latency {
std::atomic<uint64_t> THRESHOLD_MS{0};

void LatencyTracker::record(std::string_view event, uint32_t ms) {
  std::lock_guard g(mu_);
  samples_.emplace_back(std::string(event), ms);
}

std::vector<std::pair<std::string, uint32_t>> LatencyTracker::samples() const {
  std::lock_guard g(mu_);
  return samples_;
}
}  // namespace velmor::stats::latency
