// commands::ts_series: what the time-series commands and their queries share
// — the series handle and its lookups, the number and timestamp arguments,
// label filters and the label index with its upkeep, the hooks the generic key
// commands call for a series, and the ACL read check of label searches.
//
// Callers: commands::ts (every TS.* command), commands::ts_query (ranges,
// multi-range and TS.READ) and commands::generics (RENAME, COPY, MOVE and
// RESTORE of a series).
//
// Concurrency contract:
//   - A series is a types::TsInner inside a shared object with its own
//     writer-preferring reader/writer lock, taken after the key's shard lock
//     and released before it. No code here holds two series locks at once.
//   - The label index's lock is never held together with a shard or series
//     lock: searches copy what they need out of the index and release it before
//     looking keys up; updates run after the command released its locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acl/reach.h"
#include "command_context/context.h"
#include "commands/helpers/helpers.h"
#include "types/ts.h"
#include "types/value.h"

namespace velmor::commands::ts_series {

// A shared handle on a series (value kind 8); its object holds the lock.
using Series = types::VelmorValue;
inline types::SharedObject<types::TsInner>& object_of(const Series& s) {
  return s.object<types::TsInner>();
}

// --- Series operations -------------------------------------------------------

// Live: from a client, not replayed from the log and not applied from a
// master's stream. Live commands get the range checks and signed timestamps.
bool is_live(const CommandContext& ctx) noexcept;

// The series under the key whose text form is `key_text`, without stamping
// and without a deadline test; nothing for a missing key or another kind.
std::optional<Series> series_named(const store::Store& s, uint64_t db, std::string_view key_text);

// A sample timestamp: digits with one optional leading "+" ("-" too when
// `signed_only`), 0..INT64_MAX when `signed_only`, else 0..UINT64_MAX.
std::optional<uint64_t> sample_time(std::string_view text, bool signed_only) noexcept;
// "*" → the wall clock in ms; else sample_time.
std::optional<uint64_t> sample_time_arg(std::string_view text, bool signed_only) noexcept;

// Unsigned 64-bit decimal with one optional "+", valid UTF-8.
std::optional<uint64_t> option_number(std::string_view bytes) noexcept;
// A sample value: the float grammar of the counters (no blanks, no hex).
std::optional<double> sample_value(std::string_view bytes) noexcept;

// True when an argument follows `index` and it is "POLICY" in any case.
bool second_word(std::span<const std::string_view> words, std::size_t index) noexcept;

// The series under the key, created empty (server default policy) when the
// key is missing; .second tells whether it was created. WRONGTYPE otherwise.
helpers::Or<std::pair<Series, bool>> series_for_append(const store::Store& s, uint64_t db, std::string_view key);

// --- Label filters and the label index ----------------------------------------

struct LabelFilter {
  enum class Kind : uint8_t { Equals, NotEquals, Present, Absent, OneOf, NoneOf };
  Kind kind = Kind::Equals;
  std::string name;
  std::vector<std::string> values;  // one for Equals/NotEquals, none for Present/Absent

  // The filter written in `text`, or nothing when the text is not a filter.
  static std::optional<LabelFilter> parse(std::string_view text);
  // Whether a series with these labels satisfies the filter.
  bool matches(const types::TsInner::Labels& labels) const;

  friend bool operator==(const LabelFilter&, const LabelFilter&) = default;
};

// An argument as filter text: invalid UTF-8 reads as the empty text.
std::string_view filter_text(std::string_view arg) noexcept;

// The key texts of the series of database `db` that satisfy every filter, no
// duplicates, in no defined order. Stale index entries met on the way are
// withdrawn.
std::vector<std::string> keys_matching_filters(const store::Store& s, uint64_t db, store::TsLabelIndex& index,
                                               const std::vector<LabelFilter>& filters);

using LabelList = std::vector<std::pair<std::string, std::string>>;

// Withdraws `old_labels` and enters `new_labels` for the key in `db`.
// REQUIRES: no shard or series lock held.
void update_label_index(store::TsLabelIndex& index, uint64_t db, std::string_view key,
                        const types::TsInner::Labels* old_labels, const LabelList& new_labels);

// Hooks of the generic key commands, called after the keyspace change with no
// lock held but the command's key locks.
// RENAME of a series from `old_key` to `new_key` in the context's database.
void renamed(const CommandContext& ctx, std::string_view old_key, std::string_view new_key);
// COPY of a series to `new_key` in database `db`; `copy` is the new series.
void copied(store::TsLabelIndex& index, uint64_t db, std::string_view new_key, const Series& copy);
// MOVE of a series under `key` from database `from` to database `to`.
void moved(const CommandContext& ctx, std::string_view key, uint64_t from, uint64_t to);
// RESTORE of a series under `key` in database `db`.
void restored(store::TsLabelIndex& index, uint64_t db, std::string_view key, const Series& series);

// Records where the index lists the series (database, key bytes), so that its
// entries can be withdrawn when it dies. REQUIRES: its write lock.
void mark_indexed(types::TsInner& series, uint64_t db, std::string_view key);

// Withdraws the entries of series that died since the last call (the
// dropped-series hook queues them). Runs with no lock held.
void drain_dropped(const store::Store& s, store::TsLabelIndex& index);

// Whether the context's user may read `key` through the context's command:
// the key patterns of the permission sets that allow the command, the user
// read once when the check is made. A user missing from the table may read
// nothing.
class KeyReadCheck {
 public:
  explicit KeyReadCheck(const CommandContext& ctx);
  bool may_read(std::string_view key) const;

 private:
  ::velmor::acl::ReachedKeys rights_;
};

}  // namespace velmor::commands::ts_series
