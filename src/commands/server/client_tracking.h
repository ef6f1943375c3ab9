// commands::server (CLIENT tracking subcommands): TRACKING, TRACKINGINFO,
// CACHING and GETREDIR. Their state lives in the caller's client record and in
// the tracking table (tracking/tracking.h).
//
// Concurrency: the caller's record is read once and updated once; only the
// connection itself changes its tracking fields and its commands run one after
// another, so nothing of its own falls between the two.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "command_context/context.h"

namespace velmor::commands::server {

// The reply of CLIENT `sub` (upper-cased) when it is one of the four, else
// nothing.
std::optional<std::string> client_tracking_command(CommandContext& ctx, std::string_view sub);

}  // namespace velmor::commands::server
