// Reading a series for a query: the read lookup, the open bucket of a
// compaction destination, sample selection with its filters, bucketing and
// the final order and COUNT.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "commands/ts_query/ts_query.h"
#include "commands/ts_series/series.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "types/key_bytes.h"

namespace velmor::commands::ts_query {

namespace {

// Finds a series, works out the still open bucket of a compaction destination from its source, and
// turns the samples of a range into rows. A command calls series_at, then open_bucket if LATEST
// applies, then query_series, and last finish_rows. Locking differs between them: open_bucket
// takes the series locks itself, while query_series expects its caller to hold the lock. Bucket
// edges are computed in i128, since they can fall below zero or past the 64-bit range, and are
// clamped only when reported as a timestamp or used to search the samples.
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

// A start of -3 becomes 0 and anything above U64_MAX becomes U64_MAX, where a bare cast would
// wrap.
uint64_t clamp_u64(i128 x) noexcept {
  if (x < 0) return 0;
  if (x > static_cast<i128>(U64_MAX)) return U64_MAX;
  return static_cast<uint64_t>(x);
}

// A sample must satisfy both filters when both are set. The value bounds are inclusive.
bool passes(const RangeOptions& o, uint64_t t, double v) {
  if (o.filter_by_ts) {
    bool listed = false;
    for (uint64_t x : *o.filter_by_ts)
      if (x == t) {
        listed = true;
        break;
      }
    if (!listed) return false;
  }
  if (o.filter_by_value) {
    // Comparisons with NaN are false, so without this line NaN would slip through the range test
    // below.
    if (std::isnan(v)) return false;
    if (v < o.filter_by_value->first || v > o.filter_by_value->second) return false;
  }
  return true;
}

}  // namespace

// A missing key is an empty optional and not an error, so each caller decides what it means. The
// shard lock ends on return; whoever reads the samples must lock the object itself.
helpers::Or<std::optional<Series>> series_at(const store::Store& s, uint64_t db, std::string_view key) {
  store::ShardRead r = store::shard_for(s, db, key).read();
  auto v = r.map().get(key);
  if (!v) return std::optional<Series>();
  if (v->kind() != types::Kind::TimeSeries)
    return helpers::Or<std::optional<Series>>::error(resp::write::resp_error(resp::errors::WRONGTYPE));
  return std::optional<Series>(v->to_value());
}

// Computes the bucket that holds the source's newest sample, using the rule that feeds this
// series. Gives nothing when there is no source, it is gone or of another type, no rule names this
// key, or it has no samples. The caller must not hold the series lock.
std::optional<Sample> open_bucket(const store::Store& s, uint64_t db, const Series& series,
                                  std::string_view key_text) {
  std::optional<std::string> source;
  {
    auto& o = ts_series::object_of(series);
    types::ReadGuard g(o.lock);
    // Only the name is copied under this lock, which is released before the source is locked, so
    // the two locks are never held together.
    source = o.value.source_key;
  }
  if (!source) return std::nullopt;
  types::key_bytes::MaybeOwned source_key = types::key_bytes::bytes_of(*source);
  helpers::Or<std::optional<Series>> src = series_at(s, db, source_key.view());
  if (!src.ok() || !src.value()) return std::nullopt;
  auto& o = ts_series::object_of(*src.value());
  types::ReadGuard g(o.lock);
  const types::TsInner& sv = std::as_const(o.value);
  for (const types::CompactionRule& r : sv.rules) {
    // Rules name their destination in text form, so key_text must be the text form of the key and
    // not its raw bytes.
    if (r.dest_key != key_text) continue;
    if (r.bucket_duration_ms == 0 || sv.samples.empty()) return std::nullopt;
    const i128 last = static_cast<i128>(sv.samples.rbegin()->first);
    const i128 start = bucket_start(last, r.align_ms, r.bucket_duration_ms);
    return bucket_value(sv, r.bucket_duration_ms, r.aggregation, start);
  }
  return std::nullopt;
}

namespace {

// Buckets gathered in ascending start order; `starts` parallels `rows`.
struct Buckets {
  std::vector<i128> starts;
  std::vector<Row> rows;
};

// Builds the row for the bucket from s up to, not including, s + d, with one value per aggregator
// in list order. For s = 120 and d = 60 the reported time is 120, 180 or 150 for Start, End or
// Mid. samples may be empty, as it is for buckets filled in by EMPTY.
Row bucket_row(const types::TsInner& series, const RangeOptions& o, const AggList& aggs, i128 s,
               std::span<const Sample> samples) {
  const i128 d = static_cast<i128>(o.bucket_duration);
  Row row;
  switch (o.bucket_timestamp) {
    case BucketTimestamp::Start: row.t = clamp_u64(s); break;
    case BucketTimestamp::End: row.t = clamp_u64(s + d); break;
    case BucketTimestamp::Mid: row.t = clamp_u64(s + d / 2); break;
  }
  row.values.reserve(aggs.size());
  for (types::TsAggregation a : aggs) row.values.push_back(aggregate_bucket(a, samples, series, s, s + d));
  return row;
}

}  // namespace

// The caller holds the read lock on series for the whole call. A null aggs returns raw samples,
// otherwise one row per bucket. An absent bound means no limit on that side, but ALIGN still needs
// to know it was absent.
helpers::Or<std::vector<Row>> query_series(const types::TsInner& series, const RangeOptions& o,
                                           const AggList* aggs, std::optional<uint64_t> from_opt,
                                           std::optional<uint64_t> to_opt, std::optional<Sample> open) {
  using Result = helpers::Or<std::vector<Row>>;
  const uint64_t from = from_opt.value_or(0);
  const uint64_t to = to_opt.value_or(U64_MAX);
  std::vector<Row> rows;
  if (from > to) return rows;
  // From here on open, if set, lies inside the range.
  if (open && (open->t < from || open->t > to)) open.reset();

  auto range_begin = series.samples.lower_bound(from);
  auto in_range = [&](auto it) { return it != series.samples.end() && it->first <= to; };

  if (aggs == nullptr) {
    for (auto it = range_begin; in_range(it); ++it) {
      // The open sample replaces a stored one with the same timestamp, so that timestamp is not
      // reported twice.
      if (open && it->first == open->t) continue;
      if (!passes(o, it->first, it->second)) continue;
      Row r;
      r.t = it->first;
      r.values.push_back(it->second);
      rows.push_back(std::move(r));
    }
    if (open && passes(o, open->t, open->v)) {
      Row r;
      r.t = open->t;
      r.values.push_back(open->v);
      rows.push_back(std::move(r));
    }
    return rows;
  }

  i128 align = 0;
  switch (o.align.kind) {
    case AlignKind::None: break;
    case AlignKind::Start:
      // Tests from_opt and not from, which is 0 for an absent bound and would look like a real
      // start.
      if (!from_opt)
        return Result::error(resp::write::resp_error("TSDB: start alignment can only be used with explicit start timestamp"));
      align = from;
      break;
    case AlignKind::End:
      if (!to_opt)
        return Result::error(resp::write::resp_error("TSDB: end alignment can only be used with explicit end timestamp"));
      align = to;
      break;
    case AlignKind::Timestamp: align = o.align.t; break;
  }
  // AGGREGATION stores the lists and a non-zero duration together, so d can be a divisor whenever
  // aggs is set.
  const i128 d = static_cast<i128>(o.bucket_duration);

  // EMPTY bounds first: the limit is an error, reported before any work.
  std::optional<std::pair<i128, i128>> fill;
  if (o.empty && !series.samples.empty()) {
    // Clips the range to the stored samples, so a query without bounds does not fill buckets all
    // the way from 0.
    const uint64_t lo = std::max(from, series.samples.begin()->first);
    const uint64_t hi = std::min(to, series.samples.rbegin()->first);
    if (lo <= hi) {
      const i128 fs = bucket_start(lo, align, d);
      const i128 ls = bucket_start(hi, align, d);
      // Both starts lie on the same grid, so the division counts steps: 999999 steps are 1,000,000
      // buckets and still pass, one more is refused.
      if ((ls - fs) / d > 999999)
        return Result::error(resp::write::resp_error(
            "TSDB: EMPTY would report too many buckets; narrow the range or use a longer bucketDuration"));
      fill = std::pair(fs, ls);
    }
  }

  // Stored samples arrive in ascending order, so their buckets close one after
  // the other; the open sample, last, may fall into any bucket.
  std::map<i128, std::vector<Sample>> late;  // buckets touched out of order
  Buckets out;
  std::vector<Sample> cur;
  i128 cur_start = 0;
  bool have_cur = false;
  // Does nothing when no bucket is running, so it can be called before the first sample and again
  // at the end.
  auto flush = [&] {
    if (!have_cur) return;
    out.starts.push_back(cur_start);
    out.rows.push_back(bucket_row(series, o, *aggs, cur_start, cur));
    cur.clear();
    have_cur = false;
  };
  for (auto it = range_begin; in_range(it); ++it) {
    if (open && it->first == open->t) continue;
    if (!passes(o, it->first, it->second)) continue;
    const i128 s = bucket_start(it->first, align, d);
    if (!have_cur || s != cur_start) {
      flush();
      cur_start = s;
      have_cur = true;
    }
    cur.push_back(Sample{it->first, it->second});
  }
  if (open && passes(o, open->t, open->v)) {
    const i128 s = bucket_start(open->t, align, d);
    // With 60 ms buckets aligned to 0 and the bucket at 120 running, an open sample at 130 joins
    // it, one at 185 closes it and starts 180, and one at 70 belongs to the earlier bucket at 60.
    if (have_cur && s == cur_start) {
      cur.push_back(*open);
    } else if (!have_cur && (out.starts.empty() || s > out.starts.back())) {
      cur_start = s;
      have_cur = true;
      cur.push_back(*open);
    } else if (have_cur && s > cur_start) {
      flush();
      cur_start = s;
      have_cur = true;
      cur.push_back(*open);
    } else {
      // An earlier bucket: gather it again with the open sample last.
      std::vector<Sample>& b = late[s];
      const uint64_t lo = std::max<uint64_t>(from, clamp_u64(s));
      // The bucket's end is exclusive, so its last timestamp is s + d - 1: bucket 60 of length 60
      // covers 60 to 119, cut further by the query range.
      const uint64_t hi = std::min<uint64_t>(to, clamp_u64(s + d - 1));
      for (auto it = series.samples.lower_bound(lo); it != series.samples.end() && it->first <= hi; ++it) {
        if (it->first == open->t || !passes(o, it->first, it->second)) continue;
        b.push_back(Sample{it->first, it->second});
      }
      b.push_back(*open);
    }
  }
  flush();
  if (!late.empty()) {
    for (auto& [s, samples] : late) {
      auto pos = std::lower_bound(out.starts.begin(), out.starts.end(), s);
      // Kept as an index because inserting into starts invalidates pos. Both vectors must change
      // at the same position to stay parallel.
      const std::size_t at = static_cast<std::size_t>(pos - out.starts.begin());
      Row r = bucket_row(series, o, *aggs, s, samples);
      if (pos != out.starts.end() && *pos == s) {
        // The existing row was built without the open sample, so the regathered one replaces it.
        out.rows[at] = std::move(r);
      } else {
        out.starts.insert(pos, s);
        out.rows.insert(out.rows.begin() + static_cast<std::ptrdiff_t>(at), std::move(r));
      }
    }
  }
  // A member of a local is not moved implicitly on return; without std::move the rows would be
  // copied.
  if (!fill) return std::move(out.rows);

  // EMPTY: every start from fs to ls without a bucket gets an empty one.
  std::vector<Row> merged;
  std::size_t k = 0;
  // Walks the grid and the gathered buckets together. Starts 0 and 180 with d = 60 gain empty rows
  // at 60 and 120. Buckets outside the grid, which the open sample can create, are kept in their
  // place.
  for (i128 s = fill->first; s <= fill->second; s += d) {
    while (k < out.starts.size() && out.starts[k] < s) merged.push_back(std::move(out.rows[k++]));
    if (k < out.starts.size() && out.starts[k] == s) {
      merged.push_back(std::move(out.rows[k++]));
    } else {
      merged.push_back(bucket_row(series, o, *aggs, s, {}));
    }
  }
  while (k < out.starts.size()) merged.push_back(std::move(out.rows[k++]));
  return merged;
}

// Reversing comes first, so COUNT keeps the newest rows of a reversed query: rows 1, 2, 3 with
// COUNT 2 give 1, 2 forward and 3, 2 reversed.
void finish_rows(std::vector<Row>& rows, bool reverse, std::optional<uint64_t> count) {
  if (reverse) std::reverse(rows.begin(), rows.end());
  if (count && *count < rows.size()) rows.resize(static_cast<std::size_t>(*count));
}

}  // namespace velmor::commands::ts_query
