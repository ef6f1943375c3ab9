// commands::strings internals shared by the family's files (strings*.cpp):
// the per-command entry points, reply texts, and the keyspace steps every
// command repeats (lazy expiry, hit/miss counting, events).
//
// The "interim" block holds the least of the shared keyspace helpers this family
// needs (time arguments, deadline changes, whole-value stores, lazy expiry on
// reads, hit/miss counters) until the shared helpers module and the statistics
// land; it should move there then, and these call sites switch to it.
//
// Concurrency: as strings.h; nothing here holds state across commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "commands/context.h"
#include "resp/write.h"
#include "store/mod.h"
#include "types.h"

namespace commands::strings::detail {

inline constexpr std::string_view WRONGTYPE = "WRONGTYPE Operation against a key holding the wrong kind of value";
inline constexpr std::string_view NOT_INTEGER = "ERR value is not an integer or out of range";
inline constexpr std::string_view SYNTAX = "ERR syntax error";
inline constexpr std::string_view TOO_BIG = "ERR string exceeds maximum allowed size (proto-max-bulk-len)";
inline constexpr uint64_t MAX_STRING = 536870912;

// Keyspace-event classes.
inline constexpr uint32_t CLASS_GENERIC = 0x4;
inline constexpr uint32_t CLASS_STRING = 0x8;

inline Reply err(std::string_view text) { return resp::write::resp_error(text); }

// The shard holding `key` in the context's database.
store::ShardLock& shard(const CommandContext& ctx, std::string_view key);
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
// strings_set.cpp
Reply cmd_set(CommandContext& ctx);
// strings_multi.cpp
Reply cmd_mget(CommandContext& ctx);
Reply cmd_mset(CommandContext& ctx);
Reply cmd_msetnx(CommandContext& ctx);
Reply cmd_msetex(CommandContext& ctx);
// strings_range.cpp
Reply cmd_append(CommandContext& ctx);
Reply cmd_strlen(CommandContext& ctx);
Reply cmd_getrange(CommandContext& ctx);
Reply cmd_setrange(CommandContext& ctx);
// strings_counters.cpp
Reply cmd_incr(CommandContext& ctx, std::string_view name, int64_t sign, bool by);
Reply cmd_incrbyfloat(CommandContext& ctx);
// strings_digest.cpp
Reply cmd_digest(CommandContext& ctx);
Reply cmd_delex(CommandContext& ctx);
// strings_lcs.cpp
Reply cmd_lcs(CommandContext& ctx);

// --- Interim shared helpers (move to commands/helpers) --------------------------

// The four time options of SET, GETEX and MSETEX.
enum class TimeArg : uint8_t { Ex, Px, ExAt, PxAt };
std::optional<TimeArg> time_arg_of(std::string_view word) noexcept;

// The absolute deadline (unix ms) for `amount` of `kind`, or the error reply:
// not an integer → NOT_INTEGER; below 1 (tolerant: 0 allowed for EXAT/PXAT),
// seconds above 9223372036854775 (unless tolerant) or a result above
// 9223372036854775807 ms (tolerant: clamped) → `message`.
std::variant<uint64_t, Reply> key_deadline(std::string_view amount, TimeArg kind, std::string_view message,
                                           bool tolerant);

// Sets (or with nullopt removes) the deadline of a live key, keeping its value
// and access stamp. Returns whether the key was there and (for removal)
// whether it had a deadline to remove.
bool set_key_deadline(const CommandContext& ctx, std::string_view key, std::optional<uint64_t> deadline);
// Deletes one key (any kind); the replaced kind when it existed.
std::optional<types::Kind> delete_key(const CommandContext& ctx, std::string_view key);
// Stores a whole value with the given deadline (none: no deadline), replacing
// any old value under one exclusive hold; the replaced kind, if any.
std::optional<types::Kind> store_value_expiring(const CommandContext& ctx, std::string_view key, types::VelmorValue value,
                          std::optional<uint64_t> deadline);

// Keyspace hit/miss counters of this thread (INFO keyspace_hits/misses once
// the statistics module reads them).
void record_hit() noexcept;
void record_miss() noexcept;
uint64_t hits_on_this_thread() noexcept;
uint64_t misses_on_this_thread() noexcept;

}  // namespace commands::strings::detail
