// commands::helpers: what every command family shares.
//
//   - Key store, take and delete (key_store.cpp): whole-value writes and
//     removals under one shard write lock, held only for the map change; the
//     replaced or removed entry is released after the unlock. They raise no
//     event and propagate nothing: the calling command and the pipeline's write
//     side effects do. The one announcement they cause is the shard guard's, for
//     a key the write found already expired.
//   - Time arguments and deadlines (time.cpp): the integer rules, the
//     seconds-to-milliseconds and now-anchoring arithmetic in 128 bits, the
//     clamping of replayed (lenient) commands and the EXPIRE modifier flags.
//   - Scan arguments, positions and pages (scan_cursor.cpp): the cursor and
//     options of SCAN/SSCAN/HSCAN/ZSCAN, the fixed 48-bit position of an
//     element's bytes and the cut of one page out of a collection.
//   - Small parsers and the score formatter (arguments.cpp).
//
// Callers: every command family, inside the pipeline (which already holds the
// write-order stripes of the command's keys; the store helpers take only the
// shard lock). Errors are returned as finished RESP error replies.
//
// Concurrency: the store helpers take one shard write lock each and never a
// value's own lock; everything else is pure apart from reading the wall clock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "store/store.h"
#include "resp/errors.h"
#include "types/value.h"

namespace velmor::commands::helpers {

using Reply = std::string;

// A value or the error reply that replaces it.
template <class T>
class Or {
 public:
  Or(T v) : v_(std::move(v)) {}  // NOLINT: implicit on purpose
  static Or error(Reply r) { return Or(std::move(r), 0); }
  bool ok() const noexcept { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  const Reply& error_reply() const { return std::get<1>(v_); }
  Reply take_error() { return std::move(std::get<1>(v_)); }

 private:
  Or(Reply r, int) : v_(std::in_place_index<1>, std::move(r)) {}
  std::variant<T, Reply> v_;
};

// A wall-clock time: whole seconds since the epoch (negative before it) and
// nanoseconds 0..999999999.
struct WallTime {
  int64_t secs = 0;
  uint32_t nanos = 0;
  friend bool operator==(const WallTime&, const WallTime&) = default;
  friend auto operator<=>(const WallTime&, const WallTime&) = default;
};

// ---- Key store, take and delete ------------------------------------------

// Stores `value` under `key` without a deadline (any old deadline goes).
// REQUIRES: db < database count.
void store_value(const store::Store& s, uint64_t db, std::string_view key, types::VelmorValue value);
// Stores `value` with the given deadline (none: no deadline).
void store_value_expiring(const store::Store& s, uint64_t db, std::string_view key, types::VelmorValue value,
                          std::optional<WallTime> deadline);
// Removes the key (expired or not, announcing nothing) and hands its value back.
std::optional<types::VelmorValue> take_key(const store::Store& s, uint64_t db, std::string_view key);
// take_key, dropping the value; true when a key was removed.
bool delete_key(const store::Store& s, uint64_t db, std::string_view key);

// ---- Time arguments and deadlines -----------------------------------------

enum class TimeArg : uint8_t { Ex, Px, ExAt, PxAt };
// EX, PX, EXAT, PXAT in any ASCII case; nothing for any other word.
std::optional<TimeArg> time_arg_of_option(std::string_view word) noexcept;

// The decimal integer in `arg` (optional sign, digits only) within the signed
// 64-bit range, or up to 2^64-1 with `allow_unsigned`; else
// resp::errors::NOT_INTEGER.
Or<__int128> time_arg_of(std::string_view arg, bool allow_unsigned);
// Unix ms of `amount` in `unit`; `error` (a full error text) on the refusals.
Or<__int128> deadline_ms_of(__int128 amount, TimeArg unit, std::string_view error, bool lenient,
                            bool require_positive);
// SET EX/PX/EXAT/PXAT style: positive amounts only.
Or<WallTime> key_deadline(std::string_view arg, TimeArg unit, std::string_view error, bool lenient);
struct ExpireDeadline {
  __int128 amount;
  WallTime deadline;
};
// EXPIRE family: zero and negative amounts allowed (a deadline in the past).
Or<ExpireDeadline> expire_deadline(std::string_view arg, TimeArg unit, std::string_view error, bool lenient);

// Milliseconds left until `deadline_ms`: 0 when past, at most INT64_MAX.
int64_t ttl_remaining_ms(uint64_t deadline_ms) noexcept;
// Whole ms since the epoch; 0 before it; UINT64_MAX when it does not fit.
uint64_t unix_ms(WallTime t) noexcept;
// The wall time of signed unix ms, for -2^64 < ms < 2^64; else nothing.
std::optional<WallTime> system_time_from_unix_millis_i128(__int128 ms) noexcept;
// The current wall time.
WallTime wall_now() noexcept;
// The current unix ms (0 before the epoch); inside a command, the command's
// own time (base::clock::COMMAND_WALL_MS).
uint64_t now_ms() noexcept;
// Hash-field deadline `amount` (seconds with `seconds`) from now, below 2^46.
std::optional<uint64_t> field_deadline_after(int64_t amount, bool seconds) noexcept;
// Appends "ERR invalid expire time in '<name lower-cased>' command".
void invalid_field_expire_time(std::string& out, std::string_view command_name);

struct ExpireFlags {
  bool nx = false, xx = false, gt = false, lt = false;
};
// The options from argv[3] on.
Or<ExpireFlags> parse_expire_modifier_flags(std::span<const std::string_view> argv);

// ---- Scan arguments, positions and pages ------------------------------------

struct ScanOptions {
  uint64_t cursor = 0;
  std::optional<std::string> pattern;
  std::optional<std::string> type_name;  // lower-cased
  int64_t count = 10;
  bool novalues = false;
  bool noscores = false;
};
// Cursor at argv[cursor_index], options after it; `extra` is the one extra
// option word the family accepts ("TYPE", "NOVALUES", "NOSCORES") or empty.
Or<ScanOptions> scan_arguments(std::span<const std::string_view> argv, std::size_t cursor_index,
                               std::string_view extra);
// The fixed 48-bit position of an element's bytes.
uint64_t scan_position(std::string_view bytes) noexcept;

struct ScanPage {
  std::vector<std::size_t> indices;  // into the caller's element list
  uint64_t next = 0;                 // 0: the scan is complete
};
// One page of `elements` (set members, or hash field names) from `cursor`.
ScanPage scan_page(std::span<const std::string_view> elements, uint64_t cursor, int64_t count, std::size_t total);
// The page cut over (position, index) candidates already at or past the cursor,
// with page size `limit` (at least 1): reorders `cands`, returns how many of
// its first entries form the page and the next position (0: done).
std::pair<std::size_t, uint64_t> cut_page(std::vector<std::pair<uint64_t, std::size_t>>& cands, std::size_t limit);

// ---- Small shared parsers and the score formatter ----------------------------

struct MpopArgs {
  int64_t numkeys = 0;
  bool side = false;  // false: first word of the pair, true: second
  int64_t count = 1;
};
Or<MpopArgs> parse_mpop(std::span<const std::string_view> argv, std::size_t numkeys_index,
                        std::pair<std::string_view, std::string_view> sides);
// The bytes as UTF-8 text, or nothing when they are not valid UTF-8.
std::optional<std::string_view> parse_utf8(std::string_view bytes) noexcept;
// The reply text of a sorted-set score.
std::string format_score(double x);

// ASCII case-insensitive equality.
bool eq_nocase(std::string_view a, std::string_view b) noexcept;
// Signed 64-bit decimal (optional sign, digits, in range, valid UTF-8).
std::optional<int64_t> parse_i64(std::string_view s) noexcept;
// Unsigned 64-bit decimal (optional "+", digits).
std::optional<uint64_t> parse_u64(std::string_view s) noexcept;

}  // namespace velmor::commands::helpers
