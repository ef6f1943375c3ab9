// replication (full-sync guard): the value of replica-full-sync-guard, which
// the replica side applies before a full-synchronisation payload replaces its
// dataset. Stateless; call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmor::replication {

struct FullSyncGuard {
  enum Value : uint8_t {
    Off = 0,     // always accept
    Empty = 1,   // refuse a master with no keys while this replica holds some
    Shrink = 2,  // also refuse one below the ratio of this replica's key count
  };

  // "off" or "no", "empty", "shrink" in any ASCII case; nothing otherwise
  // (the empty text included).
  static std::optional<Value> parse(std::string_view text);
  // The canonical name: off, empty or shrink.
  static std::string_view name(Value v);
};

}  // namespace velmor::replication
