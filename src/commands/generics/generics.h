// commands::generics: the commands that work on keys of any kind.
//
// DEL, UNLINK, TOUCH, TYPE, the TTL family (generics.cpp); PERSIST, PEXPIRE,
// EXPIREAT, PEXPIREAT and `apply_expire` (expire.cpp; EXPIRE belongs
// to the string family, which calls apply_expire, and is answered here while
// that family does not); RENAME, RENAMENX,
// COPY, MOVE, SWAPDB (rename.cpp); KEYS, SCAN, RANDOMKEY
// (scan.cpp); OBJECT and the encoding names (object.cpp); SORT and
// SORT_RO (sort.cpp); DUMP and RESTORE (dump.cpp).
//
// Callers: the pipeline's dispatcher (handle); the string family (apply_expire);
// the hash and set scans (scans_whole).
//
// Concurrency: the pipeline holds the command gate and the write-order stripes
// of the named keys before handle runs. Branches take shard locks one at a
// time, except SWAPDB (shard i of both databases, first-named first) and
// RENAME/MOVE, which hold both shards' write locks in ascending (database,
// shard) order for the switch so that no reader ever sees the key under
// neither name or in no database. Keyspace events are raised here; WATCH,
// tracking, propagation and indexing are the pipeline's write side effects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command_context/context.h"
#include "commands/helpers/helpers.h"
#include "store/value_ref.h"

namespace velmor::commands::generics {

// The family's entry (handler contract, command_context/context.h).
MaybeReply handle(CommandContext& ctx, std::string_view name);

// Sets (or, when `past` and not replaying the log, deletes) the key's deadline
// under the NX/XX/GT/LT conditions; the integer reply, 1 when it acted.
Reply apply_expire(CommandContext& ctx, std::string_view key, helpers::WallTime deadline, bool past,
                   const helpers::ExpireFlags& flags);

// Unix seconds (rounded half up) or milliseconds of a wall time, 0 before the
// epoch and saturating.
int64_t system_time_to_unix(helpers::WallTime t, bool millis) noexcept;

// The OBJECT ENCODING name of a value (static text). REQUIRES: the key's shard
// lock is held; takes the value's read lock itself.
std::string_view encoding_of(const store::shard_map::ValueRef& v);
// Whether a hash or set is small enough to be scanned in one page.
bool scans_whole(const store::shard_map::ValueRef& v);

// The value a SORT BY/GET pattern names for `element` (the first `*` replaced;
// "->field" reads a hash field), or nothing. A key past its deadline reads as
// missing; with `stores` (a SORT ... STORE, which runs alone) it is deleted
// first, its deletion recorded ahead of the SORT. A due field is deleted with
// the hash's other due fields when field expiry says so, else hidden or read
// as live.
std::optional<std::string> sort_pattern_value(const CommandContext& ctx, std::string_view pattern,
                                              std::string_view element, bool stores = false);

}  // namespace velmor::commands::generics
