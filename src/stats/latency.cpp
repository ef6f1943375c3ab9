/*
 * Keeps a bounded history of spikes and a running maximum for each event, all under one mutex.
 * Recording merges spikes of the same second into the newest sample, and the read methods return
 * copies that stay valid after the lock is released.
 */
#include "stats/latency.h"

#include <algorithm>

#include "base/clock.h"

namespace velmor::stats::latency {

std::atomic<uint64_t> THRESHOLD_MS{0};

void LatencyTracker::record(std::string_view event, uint32_t ms) { record_at(event, ms, base::clock::real_ms() / 1000); }

void LatencyTracker::record_at(std::string_view event, uint32_t ms, uint64_t now) {
  base::MutexLock g(mu_);
  auto it = events_.find(std::string(event));
  if (it == events_.end()) it = events_.emplace(std::string(event), Event{}).first;
  Event& e = it->second;
  // Raised before the same-second return below, so both paths keep the maximum current.
  e.max_ms = std::max(e.max_ms, ms);
  // Only the newest sample is compared: 20 ms and then 35 ms within one second leave a single
  // sample of 35.
  if (!e.samples.empty() && e.samples.back().time == now) {
    e.samples.back().latency_ms = std::max(e.samples.back().latency_ms, ms);
    return;
  }
  if (e.samples.size() >= HISTORY_LEN) e.samples.pop_front();
  e.samples.push_back(LatencySample{now, ms});
}

std::vector<Latest> LatencyTracker::latest() const {
  base::MutexLock g(mu_);
  std::vector<Latest> out;
  out.reserve(events_.size());
  for (const auto& [name, e] : events_) {
    if (e.samples.empty()) continue;
    out.push_back(Latest{name, e.samples.back().time, e.samples.back().latency_ms, e.max_ms});
  }
  return out;
}

std::vector<LatencySample> LatencyTracker::history(std::string_view event) const {
  base::MutexLock g(mu_);
  auto it = events_.find(std::string(event));
  if (it == events_.end()) return {};
  return std::vector<LatencySample>(it->second.samples.begin(), it->second.samples.end());
}

uint64_t LatencyTracker::reset(const std::vector<std::string>& events) {
  base::MutexLock g(mu_);
  // An empty list clears everything. Otherwise an unknown name adds 0 to the result, and a
  // repeated name counts once.
  if (events.empty()) {
    const uint64_t n = events_.size();
    events_.clear();
    return n;
  }
  uint64_t removed = 0;
  for (const std::string& name : events) removed += events_.erase(name);
  return removed;
}

}  // namespace velmor::stats::latency
