#include "replication/cut_guard.h"

#include "config/settings_in_force.h"

namespace velmor::replication {

// The configuration reads the setting with the same parser, so CONFIG SET and
// the start agree on what a value means.
std::optional<FullSyncGuard::Value> FullSyncGuard::parse(std::string_view text) {
  const std::optional<uint8_t> v = config::in_force::parse_full_sync_guard(text);
  if (!v) return std::nullopt;
  return static_cast<Value>(*v);
}

std::string_view FullSyncGuard::name(Value v) { return config::in_force::full_sync_guard_name(v); }

}  // namespace velmor::replication
