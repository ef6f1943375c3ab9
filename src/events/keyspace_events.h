// events: keyspace notifications. Until they land nothing is published.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


namespace velmor::events {
extern std::atomic<uint32_t> KS_FLAGS;
inline constexpr uint32_t GENERIC = 0x4;
inline constexpr uint32_t KEY_MISS = 0x800;
inline constexpr uint32_t NEW_KEY = 0x10000;
inline constexpr uint32_t HELD_MODE = 0x60000;
struct Publisher {};
void notify(Publisher* events, uint64_t db, uint32_t class_bit, std::string_view event, std::string_view key);
// Per-field notification bits of KS_FLAGS.
inline constexpr uint32_t SUBKEY_MASK = 0xf000;
// The per-field events of a hash command for `fields` (field bytes), in order;
// nothing unless a per-field bit is set, nothing for an empty list.
void notify_subkeys(Publisher* events, uint64_t db, std::string_view event, std::string_view key,
                    std::span<const std::string_view> fields);
// The events a successful write's family does not raise itself.
void command_events(Publisher* events, uint64_t db, std::string_view name, std::span<const std::string_view> argv,
                    std::string_view reply);
}  // namespace velmor::events
