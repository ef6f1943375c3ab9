// Appends: TS.ADD, TS.MADD and TS.INCRBY/TS.DECRBY. Each append runs under the
// series' write lock alone; compaction and wake-ups (after_append) and the
// label index follow once every lock is released.
#include "commands/ts/ts.h"

#include <absl/container/inlined_vector.h>

#include "commands/ts/ts_internal.h"
#include "pipeline/handler.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "replication/script_feed.h"
#include "sync/write_order.h"
#include "types/key_bytes.h"

namespace velmor::commands::ts {

namespace w = resp::write;

namespace {

bool has_sample(const types::TsInner& s, uint64_t t) { return !s.samples.empty() && s.samples.contains(t); }

// Whether the write-order keys the pipeline took from its hint cover the
// destinations of the series' rules (true when it read them under the take
// instead). The rules cannot change here: the series' write lock is held and
// its key's stripe too. A hint that falls short is put right, and the append
// answers the held marker and changes nothing: it runs again with them.
// REQUIRES: the series' write lock.
bool destinations_taken(const CommandContext& ctx, const types::TsInner& s) {
  if (!ctx.companions_hinted) return true;
  namespace order = sync::write_order;
  const std::span<const uint64_t> taken = ctx.companions_taken;
  bool same = taken.size() == s.rules.size();
  for (std::size_t i = 0; i < s.rules.size(); ++i) {
    const types::CompactionRule& r = s.rules[i];
    if (r.dest_id_db != ctx.db) {
      r.dest_id = order::key_id(ctx.db, types::key_bytes::bytes_of(r.dest_key).view());
      r.dest_id_db = ctx.db;
    }
    same = same && taken[i] == r.dest_id;
  }
  // The usual answer: the rules are the ones the hint was made from.
  if (same) return true;
  absl::InlinedVector<uint64_t, order::COMPANIONS_HINTED> ids;
  for (const types::CompactionRule& r : s.rules) ids.push_back(r.dest_id);
  return order::companions_cover(ctx.companions_of, ids);
}

}  // namespace

Reply ts_add(CommandContext& ctx) {
  const Argv a = ctx.argv;
  if (a.size() < 4) return w::resp_error(resp::errors::wrong_arity("ts.add"));
  const std::string_view key = a[1];
  const bool live = is_live(ctx);
  const std::optional<uint64_t> t = sample_time_arg(a[2], live);
  if (!t) return w::resp_error("ERR invalid timestamp");
  const std::optional<double> v = sample_value(a[3]);
  if (!v) return w::resp_error("ERR invalid value");
  auto opts = parse_ts_options(a.subspan(4), OptionForm::Add, live);
  if (!opts.ok()) return opts.take_error();
  const TsOptions& o = opts.value();

  // The append under the series' write lock; nothing when BLOCK refuses.
  auto append = [&](types::TsInner& s, bool created) -> std::optional<types::TsAdded> {
    const types::DuplicatePolicy policy = o.on_duplicate.value_or(o.duplicate_policy.value_or(s.duplicate_policy));
    if (policy == types::DuplicatePolicy::BLOCK && has_sample(s, *t)) return std::nullopt;
    if (created) {
      configure_new(s, o);
      mark_indexed(s, ctx.db, key);
    } else {
      if (o.retention && *o.retention != 0) s.retention_ms = *o.retention;
      if (o.duplicate_policy) s.duplicate_policy = *o.duplicate_policy;
    }
    return s.add_sample_as(*t, policy, *v);
  };

  std::optional<types::TsAdded> added;
  std::optional<Series> feeding;  // a handle only when compaction must run
  bool found = false;
  {
    // The common case, an existing series, appends under the shard's read
    // lock without taking a handle on the series.
    store::ShardRead r = store::shard_for(ctx.services.store, ctx.db, key).read();
    if (auto existing = r.map().get(key)) {
      if (existing->kind() != types::Kind::TimeSeries) return w::resp_error(resp::errors::WRONGTYPE);
      auto& obj = existing->value().object<types::TsInner>();
      // The append touches the series' next two cache lines too (the newest
      // samples, policy, retention, last timestamp, rules): start fetching
      // them while the lock word's line comes in, rather than one by one after.
      __builtin_prefetch(reinterpret_cast<const char*>(&obj) + 64, 1);
      __builtin_prefetch(reinterpret_cast<const char*>(&obj) + 128, 1);
      types::WriteGuard g(obj.lock);
      if (!destinations_taken(ctx, obj.value)) return std::string(pipeline::HELD_MARKER);
      added = append(obj.value, false);
      if (added && !obj.value.rules.empty()) feeding = existing->to_value();
      found = true;
    }
  }
  if (!found) {
    // A new series is built whole, sample included, before it is published:
    // one lookup under the shard's write lock and no series lock. Should
    // another append have made the key meanwhile, this sample goes to that
    // series instead.
    types::TsInner fresh;
    fresh.duplicate_policy =
        types::DuplicatePolicy::of_byte(types::DEFAULT_DUPLICATE_POLICY.load(std::memory_order_relaxed));
    added = append(fresh, true);
    Series made = types::VelmorValue::from_time_series(std::move(fresh));
    std::optional<store::shard_map::Taken> replaced;
    std::optional<Series> raced;
    {
      store::ShardWrite wr = store::shard_for(ctx.services.store, ctx.db, key).write();
      if (auto existing = wr.map().get(key)) {
        if (existing->kind() != types::Kind::TimeSeries) {
          wr.release();
          // Listed nowhere: its death must not withdraw the key's entries.
          object_of(made).unpublished().indexed_as.reset();
          return w::resp_error(resp::errors::WRONGTYPE);
        }
        raced = existing->to_value();
      } else {
        replaced = wr.map().insert(key, made);
      }
    }
    // A key found expired is queued by the map and announced by the release;
    // anything else replaced here was already dead, dropped after the unlock.
    replaced.reset();
    if (raced) {
      object_of(made).unpublished().indexed_as.reset();
      auto& obj = object_of(*raced);
      types::WriteGuard g(obj.lock);
      if (!destinations_taken(ctx, obj.value)) return std::string(pipeline::HELD_MARKER);
      added = append(obj.value, false);
      if (added && !obj.value.rules.empty()) feeding = *raced;
    } else {
      // A series this young feeds no rules: only TS.CREATERULE adds them.
      enter_labels(ctx, key, nullptr, o.labels ? *o.labels : LabelList{});
    }
  }
  if (!added) return w::resp_error(types::TS_DUPLICATE_BLOCKED);
  if (!added->ok()) return w::resp_error(added->error);
  if (feeding) {
    after_append(ctx, key, *feeding, added->timestamp);
  } else if (ctx.services.waiters) {
    // No rules: compaction has nothing to write; readers of the key still wake.
    ctx.services.waiters->notify_signal(ctx.db, key);
  }
  return integer_u64(added->timestamp);
}

Reply ts_madd(CommandContext& ctx) {
  const Argv a = ctx.argv;
  if (a.size() < 4 || (a.size() - 1) % 3 != 0)
    return w::resp_error(resp::errors::wrong_arity("ts.madd"));
  const bool live = is_live(ctx);
  std::vector<Reply> results;
  results.reserve((a.size() - 1) / 3);
  for (std::size_t i = 1; i + 2 < a.size(); i += 3) {
    const std::string_view key = a[i];
    const std::optional<uint64_t> t = sample_time_arg(a[i + 1], live);
    if (!t) {
      results.push_back(w::resp_error("ERR invalid timestamp"));
      continue;
    }
    const std::optional<double> v = sample_value(a[i + 2]);
    if (!v) {
      results.push_back(w::resp_error("ERR invalid value"));
      continue;
    }
    std::optional<Series> series;
    {
      store::ShardRead r = store::shard_for(ctx.services.store, ctx.db, key).read();
      auto found = r.map().get(key);
      if (!found) {
        results.push_back(w::resp_error("TSDB: the key does not exist"));
        continue;
      }
      if (found->kind() != types::Kind::TimeSeries) {
        results.push_back(w::resp_error(resp::errors::WRONGTYPE));
        continue;
      }
      series = found->to_value();
    }
    types::TsAdded added;
    {
      auto& obj = object_of(*series);
      types::WriteGuard g(obj.lock);
      types::TsInner& s = obj.value;
      // Taken from the hint only when the command names one series: nothing
      // has changed yet when this falls short.
      if (!destinations_taken(ctx, s)) return std::string(pipeline::HELD_MARKER);
      added = s.add_sample_as(*t, s.duplicate_policy, *v);
    }
    if (!added.ok()) {
      results.push_back(w::resp_error(added.error));
      continue;
    }
    after_append(ctx, key, *series, added.timestamp);
    results.push_back(integer_u64(added.timestamp));
  }
  return w::resp_array(std::move(results));
}

namespace {

// The short road of a replayed or replicated TS.INCRBY: "... TIMESTAMP t" at
// the end with a fourth argument that is not the feed's own "timestamp" word.
std::optional<uint64_t> short_road_time(const Argv a) {
  if (a.size() < 5 || a[3] == "timestamp" || !helpers::eq_nocase(a[a.size() - 2], "TIMESTAMP")) return std::nullopt;
  const std::string_view last = a[a.size() - 1];
  if (std::optional<uint64_t> u = helpers::parse_u64(last)) return u;
  if (std::optional<int64_t> i = helpers::parse_i64(last)) return static_cast<uint64_t>(*i);
  return std::nullopt;
}

// For the replication feed: where the TIMESTAMP keywords of the options sit,
// so that the propagated command carries the stored timestamp in each.
std::optional<std::vector<std::size_t>> timestamp_options(std::span<const std::string_view> options) {
  auto o = parse_ts_options(options, OptionForm::Incrby, false);
  if (!o.ok()) return std::nullopt;
  return std::move(o.value().timestamp_positions);
}

}  // namespace

Reply ts_incrby(CommandContext& ctx, double direction) {
  static const bool feed_installed = (replication::script_feed::set_timestamp_options(&timestamp_options), true);
  (void)feed_installed;
  const Argv a = ctx.argv;
  if (a.size() < 3) return w::resp_error("ERR wrong number of arguments");
  const std::string key(a[1]);
  const std::optional<double> amount = sample_value(a[2]);
  if (!amount) return w::resp_error("ERR invalid value");
  const double delta = direction * *amount;
  const bool live = is_live(ctx);
  TsOptions o;
  bool short_road = false;
  if (!live) {
    if (std::optional<uint64_t> t = short_road_time(a)) {
      o.timestamp = *t;
      short_road = true;
    }
  }
  if (!short_road) {
    auto opts = parse_ts_options(a.subspan(3), OptionForm::Incrby, live);
    if (!opts.ok()) return opts.take_error();
    o = std::move(opts.value());
  }
  const uint64_t t = o.timestamp ? *o.timestamp : types::TsInner::now_ms();
  auto target = series_for_append(ctx.services.store, ctx.db, key);
  if (!target.ok()) return target.take_error();
  const auto& [series, created] = target.value();
  {
    auto& obj = object_of(series);
    types::WriteGuard g(obj.lock);
    types::TsInner& s = obj.value;
    if (!destinations_taken(ctx, s)) return std::string(pipeline::HELD_MARKER);
    if (created) {
      configure_new(s, o);
      mark_indexed(s, ctx.db, key);
    }
    if (s.last_timestamp && t < *s.last_timestamp)
      return w::resp_error("TSDB: timestamp must be equal to or higher than the maximum existing timestamp");
    double base = 0;
    if (s.last_timestamp) {
      auto it = s.samples.find(*s.last_timestamp);
      if (it != s.samples.end()) base = it->second;
    }
    const double value = delta + base;
    if (short_road) {
      s.samples.insert_or_assign(t, value);
      s.last_timestamp = t;
    } else {
      s.add_sample_as(t, types::DuplicatePolicy::LAST, value);
    }
  }
  if (created) enter_labels(ctx, key, nullptr, o.labels ? *o.labels : LabelList{});
  after_append(ctx, key, series, t);
  return integer_u64(t);
}

}  // namespace velmor::commands::ts
