// stats::latency: the latency monitor. For each named event ("command",
// "fast-command", "expire-cycle") a short history of spikes: at most one
// sample per wall-clock second (the largest), the newest 160 kept, and the
// event's all-time maximum.
//
// Recorders (the pipeline after each command, the active-expiry cycle) time
// their own work and call record() only when THRESHOLD_MS is not 0 and the
// milliseconds reach it; LATENCY reads and clears the tracker.
//
// Concurrency: one mutex over the event map, taken by record() (only for
// spikes, so ordinary commands never touch it) and by the readers, which copy
// what they need and build replies without it. THRESHOLD_MS is one word read
// relaxed on every timed operation.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"

namespace velmor::stats::latency {

// Latency-monitor threshold in ms (latency-monitor-threshold); 0 = off.
extern std::atomic<uint64_t> THRESHOLD_MS;

struct LatencySample {
  uint64_t time = 0;  // Unix seconds (0 before the epoch)
  uint32_t latency_ms = 0;
};

struct Event {
  std::deque<LatencySample> samples;  // oldest first, never empty
  uint32_t max_ms = 0;                // largest ever, dropped samples included
};

struct Latest {
  std::string event;
  uint64_t time = 0;
  uint32_t latency_ms = 0;
  uint32_t max_ms = 0;
};

inline constexpr std::size_t HISTORY_LEN = 160;

class LatencyTracker {
 public:
  // Adds a spike of `ms` to `event` at the current wall-clock second.
  void record(std::string_view event, uint32_t ms);
  // The same at Unix second `now` (tests).
  void record_at(std::string_view event, uint32_t ms, uint64_t now);
  // The newest sample and the maximum of every event, in map order.
  std::vector<Latest> latest() const;
  // The event's samples, oldest first; empty when it does not exist.
  std::vector<LatencySample> history(std::string_view event) const;
  // Removes the named events (all with none); how many were removed.
  uint64_t reset(const std::vector<std::string>& events);

 private:
  mutable base::Mutex mu_;
  std::unordered_map<std::string, Event> events_ VELMOR_GUARDED_BY(mu_);
};

// Whole milliseconds of `us` microseconds, capped at 4294967295.
inline uint32_t capped_ms(uint64_t us) noexcept {
  const uint64_t ms = us / 1000;
  return ms > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ms);
}

}  // namespace velmor::stats::latency
