#include "events/monitor.h"



namespace velmor::events::monitor {
std::atomic<uint64_t> MONITOR_COUNT{0};
void feed(MonitorRegistry*, std::span<const std::string_view>, uint64_t, std::string_view) {}
}  // namespace velmor::events::monitor
