#include "events/keyspace_events.h"



namespace velmor::events {
std::atomic<uint32_t> KS_FLAGS{0};
void notify(Publisher*, uint64_t, uint32_t, std::string_view, std::string_view) {}
void notify_subkeys(Publisher*, uint64_t, std::string_view, std::string_view, std::span<const std::string_view>) {}
void command_events(Publisher*, uint64_t, std::string_view, std::span<const std::string_view>, std::string_view) {}
}  // namespace velmor::events
