// TS.GET and TS.INFO: the newest sample, and a series' figures and links.
#include <utility>

#include "commands/ts/ts.h"
#include "commands/ts/ts_internal.h"
#include "commands/ts_query/ts_query.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "types/key_bytes.h"

namespace velmor::commands::ts {

namespace w = resp::write;

// Answers two read-only commands on one series: the first returns its newest sample, or on request
// the bucket still open, and the second a flat list of alternating names and values. Both copy
// what they report while holding the series' read lock. Whatever involves other series, such as
// the check of links, is settled before that lock is taken, since no two series locks may be held
// at once. The info reply therefore works in two passes, and the second looks the key up afresh.
Reply ts_get(CommandContext& ctx) {
  const Argv a = ctx.argv;
  if (a.size() < 2) return w::resp_error(resp::errors::wrong_arity("ts.get"));
  bool latest = false;
  if (a.size() > 2) {
    if (a.size() != 3 || !helpers::eq_nocase(a[2], "LATEST")) return w::resp_error(resp::errors::SYNTAX);
    latest = true;
  }
  const std::string_view key = a[1];
  auto found = ts_query::series_at(ctx.services.store, ctx.db, key);
  if (!found.ok()) return found.take_error();
  if (!found.value()) return w::resp_null_bulk();
  const Series& series = *found.value();
  // Asked before the read lock below is taken; with no open bucket the command falls through to
  // the newest stored sample.
  if (latest) {
    if (auto open = ts_query::open_bucket(ctx.services.store, ctx.db, series, types::key_bytes::text_of(key).view()))
      return ts_query::sample_reply(ctx.protocol, open->t, open->v);
  }
  auto& o = object_of(series);
  types::ReadGuard g(o.lock);
  const types::TsInner& s = std::as_const(o.value);
  // A series with no last timestamp answers an empty array, while a missing key answered null
  // above.
  if (!s.last_timestamp) return w::resp_array({});
  auto it = s.samples.find(*s.last_timestamp);
  return ts_query::sample_reply(ctx.protocol, *s.last_timestamp, it == s.samples.end() ? 0.0 : it->second);
}

namespace {

// Indexed by the aggregation's tag, so the order must match the tag numbering; a tag added without
// a name here would print an empty string.
constexpr std::string_view INFO_AGGREGATION_NAMES[types::TsAggregation::TAGS] = {
    "AVG",   "FIRST", "LAST",  "MIN",      "MAX",      "SUM",  "RANGE", "COUNT",
    "COUNTNAN", "COUNTALL", "STDP", "STDS", "VARP", "VARS", "TWA",
};

Reply decimal_bulk(uint64_t v) {
  std::string digits;
  w::push_decimal(digits, v);
  return w::resp_bulk(digits);
}

std::string_view lower_policy(types::DuplicatePolicy p) {
  static constexpr std::string_view NAMES[types::DuplicatePolicy::COUNT] = {"block", "first", "last",
                                                                             "min",   "max",   "sum"};
  // The modulo keeps the index inside the table whatever the tag holds.
  return NAMES[p.tag % types::DuplicatePolicy::COUNT];
}

}  // namespace

Reply ts_info(CommandContext& ctx) {
  const Argv a = ctx.argv;
  if (a.size() < 2) return w::resp_error(resp::errors::wrong_arity("ts.info"));
  const std::string_view key = a[1];
  const store::Store& st = ctx.services.store;

  // Links first, one series at a time: a source shown must still feed this
  // key, a destination shown must still name this key as its source.
  bool show_source = false;
  std::vector<std::string> live_dests;
  {
    auto found = ts_query::series_at(st, ctx.db, key);
    if (found.ok() && found.value()) {
      const std::string key_text(types::key_bytes::text_of(key).view());
      std::optional<std::string> source;
      std::vector<std::string> dests;
      {
        // Copies the links and lets go of this series' lock at the end of the block, because feeds
        // and fed_by look at other series.
        auto& o = object_of(*found.value());
        types::ReadGuard g(o.lock);
        source = o.value.source_key;
        for (const auto& r : o.value.rules) dests.push_back(r.dest_key);
      }
      show_source = source && feeds(st, ctx.db, *source, key_text);
      for (std::string& d : dests)
        if (fed_by(st, ctx.db, d, key_text)) live_dests.push_back(std::move(d));
    }
  }
  auto dest_shown = [&](const std::string& d) {
    for (const std::string& x : live_dests)
      if (x == d) return true;
    return false;
  };

  // The first pass released its locks, so the key may since have gone or changed type. That is why
  // both errors are decided here, while the first pass just skips such a key.
  store::ShardRead r = store::shard_for(st, ctx.db, key).read();
  auto v = r.map().get(key);
  if (!v) return w::resp_error("TSDB: the key does not exist");
  if (v->kind() != types::Kind::TimeSeries) return w::resp_error(resp::errors::WRONGTYPE);
  auto& o = v->value().object<types::TsInner>();
  types::ReadGuard g(o.lock);
  const types::TsInner& s = std::as_const(o.value);
  std::vector<Reply> out;
  out.reserve(20);
  out.push_back(w::resp_bulk("totalSamples"));
  out.push_back(decimal_bulk(s.samples.size()));
  out.push_back(w::resp_bulk("memoryUsage"));
  // Counts samples only, 16 for each, so 100 samples report 1600; labels and rules add nothing.
  out.push_back(decimal_bulk(s.samples.size() * 16));
  out.push_back(w::resp_bulk("firstTimestamp"));
  // begin() of an empty map must not be read, so an empty series reports 0, the same as one whose
  // first sample is at time 0.
  out.push_back(decimal_bulk(s.samples.empty() ? 0 : s.samples.begin()->first));
  out.push_back(w::resp_bulk("lastTimestamp"));
  out.push_back(decimal_bulk(s.last_timestamp.value_or(0)));
  out.push_back(w::resp_bulk("retentionTime"));
  out.push_back(decimal_bulk(s.retention_ms));
  out.push_back(w::resp_bulk("chunkSize"));
  out.push_back(decimal_bulk(s.chunk_size));
  out.push_back(w::resp_bulk("duplicatePolicy"));
  out.push_back(w::resp_bulk(lower_policy(s.duplicate_policy)));
  out.push_back(w::resp_bulk("labels"));
  std::vector<Reply> labels;
  for (const auto& [n, val] : s.labels) labels.push_back(w::resp_array({w::resp_bulk(n), w::resp_bulk(val)}));
  out.push_back(w::resp_array(std::move(labels)));
  out.push_back(w::resp_bulk("sourceKey"));
  // The link was checked before this lock was taken, so the source may have been cleared since and
  // is tested again.
  if (show_source && s.source_key) {
    out.push_back(w::resp_bulk(types::key_bytes::bytes_of(*s.source_key).view()));
  } else {
    out.push_back(ctx.protocol >= 3 ? w::resp_null_resp3() : w::resp_null_bulk());
  }
  out.push_back(w::resp_bulk("rules"));
  std::vector<Reply> rules;
  for (const types::CompactionRule& rule : s.rules) {
    // A rule to a new destination, added after the first pass, was never checked and stays out of
    // this reply.
    if (!dest_shown(rule.dest_key)) continue;
    rules.push_back(w::resp_array({w::resp_bulk(types::key_bytes::bytes_of(rule.dest_key).view()),
                                   decimal_bulk(rule.bucket_duration_ms),
                                   w::resp_bulk(INFO_AGGREGATION_NAMES[rule.aggregation.tag % types::TsAggregation::TAGS]),
                                   decimal_bulk(rule.align_ms)}));
  }
  out.push_back(w::resp_array(std::move(rules)));
  return w::resp_array(std::move(out));
}

}  // namespace velmor::commands::ts
