// events::monitor: feeding MONITOR clients. Until it lands no client
// monitors.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


namespace velmor::events::monitor {
extern std::atomic<uint64_t> MONITOR_COUNT;
struct MonitorRegistry {};
void feed(MonitorRegistry* monitors, std::span<const std::string_view> argv, uint64_t db, std::string_view peer_addr);
}  // namespace velmor::events::monitor
