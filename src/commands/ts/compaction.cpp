// Compaction rules: TS.CREATERULE, TS.DELETERULE, the link tests and the
// compaction that follows every append.
//
// A rule holds no bucket state: the newest bucket of a destination stays open
// (unwritten) until a sample opens a newer one; a late sample rewrites the
// older bucket it lands in. Writes into a destination never run the
// destination's own rules, so chains and cycles of rules cannot cascade.
#include <utility>

#include "clients/registry.h"
#include "commands/ts/ts.h"
#include "commands/ts/ts_internal.h"
#include "commands/ts_query/ts_query.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "tracking/tracking.h"
#include "txn/watch.h"
#include "types/key_bytes.h"

namespace velmor::commands::ts {

namespace w = resp::write;
using ts_query::i128;

bool feeds(const store::Store& s, uint64_t db, std::string_view a, std::string_view b) {
  std::optional<Series> series = series_named(s, db, a);
  if (!series) return false;
  auto& o = object_of(*series);
  types::ReadGuard g(o.lock);
  for (const types::CompactionRule& r : o.value.rules)
    if (r.dest_key == b) return true;
  return false;
}

bool fed_by(const store::Store& s, uint64_t db, std::string_view a, std::string_view b) {
  std::optional<Series> series = series_named(s, db, a);
  if (!series) return false;
  auto& o = object_of(*series);
  types::ReadGuard g(o.lock);
  return o.value.source_key && *o.value.source_key == b;
}

Reply ts_createrule(CommandContext& ctx) {
  const Argv a = ctx.argv;
  if (a.size() < 6) return w::resp_error(resp::errors::wrong_arity("ts.createrule"));
  std::optional<types::TsAggregation> agg;
  if (!filter_text(a[4]).empty()) agg = types::TsAggregation::parse(a[4]);
  if (!agg) return w::resp_error("ERR invalid AGGREGATION");
  if (!helpers::eq_nocase(a[3], "AGGREGATION")) return w::resp_error(resp::errors::SYNTAX);
  const std::optional<uint64_t> duration = option_number(a[5]);
  if (!duration || *duration == 0) return w::resp_error("TSDB: Couldn't parse bucketDuration");
  const std::string_view src = a[1];
  const std::string_view dst = a[2];
  if (src == dst) return w::resp_error("TSDB: the source key and destination key should be different");
  const store::Store& st = ctx.services.store;
  auto dest = ts_query::series_at(st, ctx.db, dst);
  if (!dest.ok()) return dest.take_error();
  if (!dest.value()) return w::resp_error("TSDB: the key does not exist");
  const std::string dst_text(types::key_bytes::text_of(dst).view());
  const std::string src_text(types::key_bytes::text_of(src).view());
  std::optional<std::string> dest_source;
  {
    auto& o = object_of(*dest.value());
    types::ReadGuard g(o.lock);
    dest_source = o.value.source_key;
  }
  if (dest_source && feeds(st, ctx.db, *dest_source, dst_text))
    return w::resp_error("TSDB: the destination key already has a src rule");
  uint64_t align = 0;
  if (a.size() > 6)
    if (std::optional<uint64_t> t = option_number(a[6])) align = *t;
  {
    store::ShardWrite wr = store::shard_for(st, ctx.db, src).write();
    auto v = wr.map().get(src);
    if (!v) return w::resp_error("TSDB: the key does not exist");
    if (v->kind() != types::Kind::TimeSeries) return w::resp_error(resp::errors::WRONGTYPE);
    auto& o = v->value().object<types::TsInner>();
    types::WriteGuard g(o.lock);
    auto& rules = o.value.rules;
    for (auto it = rules.begin(); it != rules.end(); ++it) {
      if (it->dest_key != dst_text) continue;
      if (dest_source && *dest_source == src_text) return w::resp_error("TSDB: compaction rule already exists");
      rules.erase(it);  // stale: the destination has moved on to another source
      break;
    }
    rules.push_back(types::CompactionRule{dst_text, *duration, align, *agg});
  }
  {
    auto& o = object_of(*dest.value());
    types::WriteGuard g(o.lock);
    o.value.source_key = src_text;
  }
  return w::resp_simple("OK");
}

Reply ts_deleterule(CommandContext& ctx) {
  const Argv a = ctx.argv;
  if (a.size() != 3) return w::resp_error(resp::errors::wrong_arity("ts.deleterule"));
  const std::string_view src = a[1];
  const std::string_view dst = a[2];
  const store::Store& st = ctx.services.store;
  const std::string src_text(types::key_bytes::text_of(src).view());
  const std::string dst_text(types::key_bytes::text_of(dst).view());
  const bool linked = fed_by(st, ctx.db, dst_text, src_text);
  {
    store::ShardWrite wr = store::shard_for(st, ctx.db, src).write();
    auto v = wr.map().get(src);
    if (!v) return w::resp_error("TSDB: the key does not exist");
    if (v->kind() != types::Kind::TimeSeries) return w::resp_error(resp::errors::WRONGTYPE);
    auto& o = v->value().object<types::TsInner>();
    types::WriteGuard g(o.lock);
    if (!linked) return w::resp_error("TSDB: compaction rule does not exist");
    const std::size_t removed =
        std::erase_if(o.value.rules, [&](const types::CompactionRule& r) { return r.dest_key == dst_text; });
    if (removed == 0) return w::resp_error("TSDB: compaction rule does not exist");
  }
  if (std::optional<Series> d = series_named(st, ctx.db, dst_text)) {
    auto& o = object_of(*d);
    types::WriteGuard g(o.lock);
    if (o.value.source_key && *o.value.source_key == src_text) o.value.source_key.reset();
  }
  return w::resp_simple("OK");
}

namespace {

struct Output {
  std::string dest;
  ts_query::Sample sample;
};

// A destination the compaction wrote is a key the command did not name, so
// the pipeline's side effects do not reach it: its watchers and the clients
// that cached it hear of it here, as of the appending client's own write.
void tell_written(const CommandContext& ctx, std::string_view dest) {
  if (ctx.watch != nullptr && ctx.watch->has_watchers()) ctx.watch->notify(ctx.db, dest);
  const Services& svc = ctx.services;
  if (clients::TRACKING_CLIENT_COUNT.load(std::memory_order_relaxed) == 0 || !svc.tracking_table || !svc.registry)
    return;
  const std::optional<uint64_t> me = ctx.client_id != 0 ? std::optional<uint64_t>(ctx.client_id) : std::nullopt;
  tracking::invalidate(*svc.tracking_table, *svc.registry, dest, true, me, me);
}

}  // namespace

void after_append(const CommandContext& ctx, std::string_view key, const Series& series, uint64_t t) {
  const std::string key_text(types::key_bytes::text_of(key).view());
  std::vector<Output> outputs;
  {
    auto& o = object_of(series);
    types::ReadGuard g(o.lock);
    const types::TsInner& s = std::as_const(o.value);
    if (!s.samples.empty()) {
      const i128 newest = static_cast<i128>(s.samples.rbegin()->first);
      for (const types::CompactionRule& r : s.rules) {
        if (r.bucket_duration_ms == 0 || r.dest_key == key_text) continue;
        const i128 d = static_cast<i128>(r.bucket_duration_ms);
        const i128 st = ts_query::bucket_start(static_cast<i128>(t), r.align_ms, d);
        const i128 sl = ts_query::bucket_start(newest, r.align_ms, d);
        if (st < sl) {
          // A late sample: its older bucket is written again.
          outputs.push_back({r.dest_key, ts_query::bucket_value(s, r.bucket_duration_ms, r.aggregation, st)});
          continue;
        }
        // In the newest bucket: only the bucket's first sample closes the one before.
        const uint64_t lo = st < 0 ? 0 : static_cast<uint64_t>(st);
        const i128 end = st + d - 1;
        std::size_t in_bucket = 0;
        for (auto it = s.samples.lower_bound(lo); it != s.samples.end() && static_cast<i128>(it->first) <= end; ++it)
          if (++in_bucket == 2) break;
        if (in_bucket != 1) continue;
        auto p = s.samples.lower_bound(lo);
        if (p == s.samples.begin()) continue;
        --p;
        const i128 ps = ts_query::bucket_start(static_cast<i128>(p->first), r.align_ms, d);
        outputs.push_back({r.dest_key, ts_query::bucket_value(s, r.bucket_duration_ms, r.aggregation, ps)});
      }
    }
  }
  blocking::wait_table::WaitTable* waiters = ctx.services.waiters.get();
  for (const Output& out : outputs) {
    std::optional<Series> dest = series_named(ctx.services.store, ctx.db, out.dest);
    if (!dest) continue;
    {
      auto& o = object_of(*dest);
      types::WriteGuard g(o.lock);
      types::TsInner& d = o.value;
      if (!d.source_key || *d.source_key != key_text) continue;  // a stale rule
      d.samples.insert_or_assign(out.sample.t, out.sample.v);
      if (!d.last_timestamp || *d.last_timestamp < out.sample.t) d.last_timestamp = out.sample.t;
      // A destination keeps to its own retention, measured from the written
      // bucket as an append measures from its sample.
      if (d.retention_ms != 0 && out.sample.t >= d.retention_ms) {
        const uint64_t cutoff = out.sample.t - d.retention_ms;
        if (d.samples.begin()->first <= cutoff) d.samples.erase(d.samples.begin(), d.samples.upper_bound(cutoff));
      }
    }
    const types::key_bytes::MaybeOwned written = types::key_bytes::bytes_of(out.dest);
    tell_written(ctx, written.view());
    if (waiters) waiters->notify_signal(ctx.db, written.view());
  }
  if (waiters) waiters->notify_signal(ctx.db, key);
}

}  // namespace velmor::commands::ts
