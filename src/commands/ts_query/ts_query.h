// commands::ts_query: the query core of the time-series family.
//
// Range options, the read lookup of a series, the open (not yet compacted)
// bucket of a destination, sample selection, bucketing into aligned buckets
// with the 15 aggregations, ordering and COUNT, the reply writers, and the
// commands built on them: TS.RANGE/REVRANGE, TS.MRANGE/MREVRANGE,
// TS.NRANGE/NREVRANGE and TS.READ. Compaction computes its buckets with
// `bucket_value`.
//
// Callers: commands::ts (dispatch, compaction, TS.GET/TS.MGET/TS.INFO).
//
// Concurrency: nothing here keeps state. `series_at` holds the shard's read
// lock for the lookup only; `query_series`, `aggregate_bucket` and
// `bucket_value` run under the caller's read lock of the series; the multi-key
// commands hold one series lock at a time.
//
// Numbers: the aggregations add in a fixed order from -0.0 and are compiled
// without contraction or reassociation, so results do not depend on the
// compiler's choices.
//
// Hot path: TS.RANGE with aggregation over a long series is a scan of the
// ordered map with one pass per bucket; replies are appended into one buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "command_context/context.h"
#include "commands/helpers/helpers.h"
#include "commands/ts_series/series.h"
#include "types/ts.h"

namespace velmor::commands::ts_query {

using i128 = __int128;
using Series = ts_series::Series;

enum class AlignKind : uint8_t { None, Start, End, Timestamp };
struct RangeAlign {
  AlignKind kind = AlignKind::None;
  uint64_t t = 0;
};
enum class BucketTimestamp : uint8_t { Start, End, Mid };

using AggList = std::vector<types::TsAggregation>;

struct RangeOptions {
  std::optional<std::pair<double, double>> filter_by_value;
  std::optional<uint64_t> count;
  RangeAlign align;
  std::vector<AggList> aggregators;
  std::optional<std::vector<uint64_t>> filter_by_ts;
  uint64_t bucket_duration = 0;
  bool empty = false;
  bool latest = false;
  BucketTimestamp bucket_timestamp = BucketTimestamp::Start;

  // Not a range option, consumed up to `next`, or an error reply.
  struct Parsed {
    bool taken = false;
    std::size_t next = 0;
    std::optional<Reply> error;
  };
  // Examines args[i]. REQUIRES: i < args.size().
  Parsed parse_at(std::span<const std::string_view> args, std::size_t i, std::size_t nkeys);
};

// A range bound: absent for the sentinel alone, else an unsigned decimal;
// "TSDB: wrong <name>" otherwise.
helpers::Or<std::optional<uint64_t>> parse_bound(std::string_view arg, char sentinel, std::string_view name);

// The read lookup: WRONGTYPE, absent, or a handle (no lock held on return).
helpers::Or<std::optional<Series>> series_at(const store::Store& s, uint64_t db, std::string_view key);

struct Sample {
  uint64_t t = 0;
  double v = 0;
};
struct Row {
  uint64_t t = 0;
  absl::InlinedVector<double, 2> values;
};

// The open bucket of the series stored under `key_text` when it is a
// compaction destination; takes and releases the locks it needs.
// REQUIRES: no series lock held.
std::optional<Sample> open_bucket(const store::Store& s, uint64_t db, const Series& series,
                                  std::string_view key_text);

// The rows of one series. REQUIRES: the series' read lock.
helpers::Or<std::vector<Row>> query_series(const types::TsInner& series, const RangeOptions& o,
                                           const AggList* aggs, std::optional<uint64_t> from,
                                           std::optional<uint64_t> to, std::optional<Sample> open);

// Reverses when `reverse`, then keeps the first `count` rows.
void finish_rows(std::vector<Row>& rows, bool reverse, std::optional<uint64_t> count);

// --- Aggregation --------------------------------------------------------------

// The aggregation over a plain list of values (NaN skipped but counted).
double reduce_values(types::TsAggregation a, std::span<const double> values, bool empty_sum_is_nan);
// One bucket [s, e) whose samples (ascending) are given.
double aggregate_bucket(types::TsAggregation a, std::span<const Sample> samples, const types::TsInner& series,
                        i128 s, i128 e);
// The newest stored non-NaN sample below t.
std::optional<Sample> sample_before(const types::TsInner& series, i128 t);
// The bucket of the series starting at s: (max(s, 0), value).
Sample bucket_value(const types::TsInner& series, uint64_t duration, types::TsAggregation a, i128 s);
// The start of the bucket of x: x - ((x - align) mod d), Euclidean.
i128 bucket_start(i128 x, i128 align, i128 d) noexcept;

// --- Reply writers -------------------------------------------------------------

// A sample value: RESP2 simple string of the positional shortest text ("-0"
// for negative zero), RESP3 double.
void append_value(std::string& out, uint8_t protocol, double v);
// A timestamp as an integer reply (unsigned: replayed ones may pass INT64_MAX).
void append_timestamp(std::string& out, uint64_t t);
// RESP2 text of a value (positional, shortest, "-0", "NaN", "inf", "-inf").
std::string value_text(double v);
Reply rows_reply(uint8_t protocol, const std::vector<Row>& rows);
Reply sample_reply(uint8_t protocol, uint64_t t, double v);
struct Entry {
  std::string name;
  std::vector<Reply> parts;
};
Reply series_reply(uint8_t protocol, std::vector<Entry> entries);
using OptLabelList = std::vector<std::pair<std::string, std::optional<std::string>>>;
Reply labels_reply(uint8_t protocol, const OptLabelList& labels);

// Lower-case aggregation name ("avg", "std.p", ...).
std::string_view lower_name(types::TsAggregation a) noexcept;

// --- Commands --------------------------------------------------------------

Reply ts_range(CommandContext& ctx, int reverse);
Reply ts_mrange(CommandContext& ctx, int reverse);
Reply ts_nrange(CommandContext& ctx, int reverse);
Reply ts_read(CommandContext& ctx);

}  // namespace velmor::commands::ts_query
