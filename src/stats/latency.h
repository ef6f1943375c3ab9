// stats::latency: the latency monitor's samples.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <mutex>
#include <utility>

namespace velmor::stats::latency {
// Latency-monitor threshold in ms; 0 = off.
extern std::atomic<uint64_t> THRESHOLD_MS;
class LatencyTracker {
 public:
  void record(std::string_view event, uint32_t ms);
  std::vector<std::pair<std::string, uint32_t>> samples() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, uint32_t>> samples_;
};
}  // namespace velmor::stats::latency
