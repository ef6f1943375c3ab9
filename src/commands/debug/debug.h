// commands::debug_cmd: the DEBUG command (LOG, HELP, SLEEP, OBJECT, PROTOCOL,
// POPULATE, PAUSE-CRON, SET-ACTIVE-EXPIRE, DIGEST-VALUE,
// SET-DISABLE-DENY-SCRIPTS) for tests and diagnosis.
//
// The connection family hands DEBUG to `handle`. DEBUG bypasses the command
// gate. SLEEP never blocks a worker's event loop: on a context with Parking it
// answers the pipeline's held marker until its deadline (kept per client on
// the worker thread), so the connection waits on a timer and re-runs it; on a
// plain thread (no Parking) it sleeps in place.
//
// POPULATE writes straight into the shard maps, one key and one shard lock at
// a time, and is bounded (POPULATE_MAX_BYTES) so a request cannot exhaust
// memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmor::command_context {
struct CommandContext;
}
namespace velmor::commands {
using command_context::CommandContext;
}

namespace velmor::commands::debug {

// The most POPULATE may write in values (count × max(size, 16)): 4 GiB, or
// maxmemory when one is set.
inline constexpr uint64_t POPULATE_MAX_BYTES = uint64_t{4} << 30;

// DEBUG with any subcommand; the finished reply, or nothing when PROTOCOL's
// type is not UTF-8 (declined like an unknown name).
std::optional<std::string> handle(CommandContext& ctx);

// The seconds of DEBUG SLEEP: exactly 3 arguments, the third a decimal
// floating-point text (or inf/infinity/nan); nothing otherwise.
std::optional<double> parse_sleep_seconds(std::span<const std::string_view> argv);

// C-like integer read: leading white space skipped, optional sign, digits;
// 0 for anything else or an overflow.
int64_t atoi(std::string_view bytes);

// DEBUG PROTOCOL's sample reply for `type` (lower case); RESP3 forms when both
// protocols are 3 or more (PUSH looks at the client record's only).
std::string debug_protocol_reply(uint8_t client_resp, uint8_t ctx_resp, std::string_view type);

}  // namespace velmor::commands::debug
