// commands::strings internals shared by the family's files (strings*.cpp):
// the per-command entry points, reply texts, and the keyspace steps every
// command repeats (lazy expiry, hit/miss counting, events).
//
// Concurrency: as strings.h; nothing here holds state across commands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "command_context/context.h"
#include "resp/errors.h"
#include "commands/helpers/helpers.h"
#include "resp/write.h"
#include "store/store.h"
#include "types/shared_bytes.h"
#include "types/value.h"

namespace velmor::commands::strings::detail {

using resp::errors::NOT_INTEGER;
using resp::errors::SYNTAX;
using resp::errors::WRONGTYPE;
inline constexpr std::string_view TOO_BIG = "ERR string exceeds maximum allowed size (proto-max-bulk-len)";
inline constexpr uint64_t MAX_STRING = 536870912;

// Keyspace-event classes.
inline constexpr uint32_t CLASS_GENERIC = 0x4;
inline constexpr uint32_t CLASS_STRING = 0x8;

inline Reply err(std::string_view text) { return resp::write::resp_error(text); }

// The shard holding `key` in the context's database.
store::ShardLock& shard(const CommandContext& ctx, std::string_view key);
// A copy of a string value at least this long is made with no shard lock
// held (string_edit.h): a copy of hundreds of megabytes takes a while, and
// every other key of the shard would wait for it.
inline constexpr std::size_t BIG_STRING = 64 * 1024;
// Raises a keyspace event for `key` in the context's database.
void notify(const CommandContext& ctx, uint32_t cls, std::string_view event, std::string_view key);
// Whether a command applied from a master or the log may use the relaxed
// time-argument rules.
bool tolerant(const CommandContext& ctx) noexcept;
// A write is about to act on `key`: a key past its deadline is removed first,
// with its announcement.
void expire_before_write(const CommandContext& ctx, std::string_view key);
// A read found nothing live under `key`: when it was only past its deadline it
// goes through the read-path lazy expiry.
void expire_after_read_miss(const CommandContext& ctx, std::string_view key);
// Unindexes `key` when the replaced value was a kind the search indexes hold.
void unindex_if_document(const CommandContext& ctx, types::Kind replaced, std::string_view key);
// ASCII upper-casing into a small buffer; nothing when longer than `N`.
std::optional<std::string> upper_word(std::string_view word, std::size_t max_len);
bool valid_utf8(std::string_view s) noexcept;

// --- Commands, by file --------------------------------------------------------
// strings.cpp
Reply cmd_get(CommandContext& ctx);
Reply cmd_setnx(CommandContext& ctx);
Reply cmd_setex(CommandContext& ctx, bool millis);
Reply cmd_getset(CommandContext& ctx);
Reply cmd_getex(CommandContext& ctx);
Reply cmd_getdel(CommandContext& ctx);
Reply cmd_exists(CommandContext& ctx);
// set.cpp
Reply cmd_set(CommandContext& ctx);
// multi.cpp
Reply cmd_mget(CommandContext& ctx);
Reply cmd_mset(CommandContext& ctx);
Reply cmd_msetnx(CommandContext& ctx);
Reply cmd_msetex(CommandContext& ctx);
// range.cpp
Reply cmd_append(CommandContext& ctx);
Reply cmd_strlen(CommandContext& ctx);
Reply cmd_getrange(CommandContext& ctx);
Reply cmd_setrange(CommandContext& ctx);
// counters.cpp
Reply cmd_incr(CommandContext& ctx, std::string_view name, int64_t sign, bool by);
Reply cmd_incrbyfloat(CommandContext& ctx);
// digest.cpp
Reply cmd_digest(CommandContext& ctx);
Reply cmd_delex(CommandContext& ctx);
// lcs.cpp
Reply cmd_lcs(CommandContext& ctx);

// --- Keyspace steps -----------------------------------------------------------

// Time options and deadlines come from commands::helpers (time_arg_of_option,
// key_deadline); this is the deadline in unix ms, or the error reply.
std::variant<uint64_t, Reply> deadline_ms(std::string_view amount, helpers::TimeArg kind, std::string_view message,
                                          bool tolerant);

// Stores a whole value with the given deadline (none: no deadline), replacing
// any old value under one exclusive hold; the replaced kind, if any (which the
// shared store helper does not report, and MSETEX needs to unindex documents).
std::optional<types::Kind> store_value_expiring(const CommandContext& ctx, std::string_view key, types::VelmorValue value,
                          std::optional<uint64_t> deadline);

}  // namespace velmor::commands::strings::detail
