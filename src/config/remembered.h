// config::remembered: the remembered settings.
//
// One process-wide map from setting name to value text, ordered by the bytes
// of the names. It holds the settings of other servers that were accepted
// (from CONFIG SET or the configuration file) and the run-time-only settings
// kept as text (maxclients, appendfsync, latency-tracking, ...). It is made
// on first use from 36 seeds (hz "10", maxclients "10000", ...); nothing of it
// is written to disk. Other subsystems read tunables from it with
// `remembered_config` (lazyfree-lazy-expire, client-query-buffer-limit,
// rdbchecksum, maxclients, latency-tracking, ...), falling back to a default
// of their own when it has nothing.
//
// Concurrency: one mutex guards the map. Every operation takes it for one
// look-up, insertion, removal or copy and releases it before doing anything
// else, so no other lock is ever taken under it. The first use builds the map
// exactly once, whichever thread comes first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace velmor::config {

// busy-reply-threshold (and lua-time-limit) until a value is remembered.
inline constexpr std::string_view BUSY_REPLY_THRESHOLD_DEFAULT = "5000";

// Stores the value under the name, replacing an earlier one.
void remember_config(std::string_view name, std::string_view value);
// A copy of the value stored under exactly this name.
std::optional<std::string> remembered_config(std::string_view name);
// Whether the name has a value (the run-time setter's "known name" test).
bool is_remembered(std::string_view name);
// Removes the name (the roll-back of a failed CONFIG SET).
void forget_config(std::string_view name);
// The value the map starts with for the name, if it is seeded.
std::optional<std::string_view> seeded_value(std::string_view name);
// Every entry in name order (CONFIG GET).
std::vector<config::Row> remembered_rows();

// Back to the seeds alone. Tests only: the map is process-wide.
void reset_remembered_for_tests();

}  // namespace velmor::config
