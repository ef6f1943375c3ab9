// commands::ts: the time-series command family: its commands, options and
// compaction.
//
// `handle` answers the 21 TS.* names; the range, multi-range, joined-range and
// TS.READ commands live in commands::ts_query and are reached from here.
// Here are the option parser, compaction after an append and the commands;
// finding and creating series, sample timestamps, label filters and the label
// index with the generic key commands' hooks are commands::ts_series, whose
// names this header brings into the family.
//
// Callers: the pipeline (handle); the replication feed (parse_ts_options with
// its `timestamp_positions`).
//
// Concurrency contract:
//   - A series is a types::TsInner inside a shared object with its own
//     writer-preferring reader/writer lock, taken after the key's shard lock
//     and released before it. No code here holds two series locks at once.
//   - The label index's lock is never held together with a shard or series
//     lock: searches copy what they need out of the index and release it before
//     looking keys up; updates run after the command released its locks.
//   - Compaction (after_append) runs with no lock held: it reads the source
//     under its read lock, releases it, then writes each destination under that
//     destination's write lock alone, and signals the written keys last (their
//     watchers and the clients that cached them hear of them as of a write).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_context/context.h"
#include "commands/helpers/helpers.h"
#include "commands/ts_series/series.h"
#include "types/ts.h"
#include "types/value.h"

namespace velmor::commands::ts {

// The family entry (handler contract of command_context/context.h).
MaybeReply handle(CommandContext& ctx, std::string_view name);

// The family's own shared pieces (commands/ts_series), named as its own: the
// TS.* commands and the tests reach them through this header.
using ts_series::Series;
using ts_series::object_of;
using ts_series::is_live;
using ts_series::series_named;
using ts_series::sample_time;
using ts_series::sample_time_arg;
using ts_series::option_number;
using ts_series::sample_value;
using ts_series::second_word;
using ts_series::series_for_append;
using ts_series::LabelFilter;
using ts_series::filter_text;
using ts_series::keys_matching_filters;
using ts_series::LabelList;
using ts_series::update_label_index;
using ts_series::mark_indexed;
using ts_series::drain_dropped;
using ts_series::KeyReadCheck;

// --- Options -----------------------------------------------------------------

enum class OptionForm : uint8_t { Create, Alter, Add, Incrby };

struct TsOptions {
  std::optional<uint64_t> retention;
  std::optional<uint64_t> chunk_size;
  std::optional<uint64_t> timestamp;
  std::vector<std::size_t> timestamp_positions;
  std::optional<std::vector<std::pair<std::string, std::string>>> labels;
  std::optional<types::DuplicatePolicy> duplicate_policy;
  std::optional<types::DuplicatePolicy> on_duplicate;
};

// The lenient option parser: unknown words are skipped, the last occurrence
// of an option counts; the error reply on the first faulty option.
helpers::Or<TsOptions> parse_ts_options(std::span<const std::string_view> words, OptionForm form, bool live);

// Applies the options to a series just created. REQUIRES: its write lock.
void configure_new(types::TsInner& series, const TsOptions& options);

// --- Compaction ------------------------------------------------------------

// The series at key text `a` has a rule whose destination is `b`.
bool feeds(const store::Store& s, uint64_t db, std::string_view a, std::string_view b);
// The series at key text `a` has source key `b`.
bool fed_by(const store::Store& s, uint64_t db, std::string_view a, std::string_view b);

// After a successful append of timestamp `t` to the series under `key`: writes
// the buckets the sample closed or changed into the destinations, then signals
// the destinations and the key. REQUIRES: no lock held.
void after_append(const CommandContext& ctx, std::string_view key, const Series& series, uint64_t t);

}  // namespace velmor::commands::ts
