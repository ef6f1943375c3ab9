// The time-series dispatcher and the series lifecycle: TS.CREATE, TS.ALTER and
// TS.DEL.
#include "commands/ts/ts.h"
#include "commands/ts/ts_internal.h"
#include "commands/ts_query/ts_query.h"
#include "resp/errors.h"
#include "resp/write.h"

namespace velmor::commands::ts {

namespace w = resp::write;

namespace {

// Routes each TS.* name to its command and carries out creating and altering a series and deleting
// its samples. Create and alter follow one order: parse the options with no lock held, change the
// map or the series under the shard's write lock, release the locks, then update the label index
// through enter_labels. That order must stay, as the index lock may not be taken while a shard or
// series lock is held. Deleting samples touches no labels, so it leaves the index alone.
Reply arity(std::string_view lower) { return w::resp_error(resp::errors::wrong_arity(lower)); }

Reply ts_create(CommandContext& ctx) {
  const Argv a = ctx.argv;
  if (a.size() < 2) return arity("ts.create");
  const std::string key(a[1]);
  auto opts = parse_ts_options(a.subspan(2), OptionForm::Create, is_live(ctx));
  if (!opts.ok()) return opts.take_error();
  const TsOptions& o = opts.value();
  // Declared outside the locked block so that whatever the insert hands back is destroyed by the
  // reset below, after the shard lock is released.
  std::optional<store::shard_map::Taken> replaced;
  {
    store::ShardWrite wr = store::shard_for(ctx.services.store, ctx.db, key).write();
    // Tested under the same write lock as the insert, so two clients creating one key cannot both
    // succeed.
    if (wr.map().get(key)) return w::resp_error("TSDB: key already exists");
    types::TsInner fresh;
    // The default goes in first, so that an explicit DUPLICATE_POLICY can overwrite it in
    // configure_new.
    fresh.duplicate_policy =
        types::DuplicatePolicy::of_byte(types::DEFAULT_DUPLICATE_POLICY.load(std::memory_order_relaxed));
    configure_new(fresh, o);
    mark_indexed(fresh, ctx.db, key);
    replaced = wr.map().insert(key, types::VelmorValue::from_time_series(std::move(fresh)));
  }
  replaced.reset();
  enter_labels(ctx, key, nullptr, o.labels ? *o.labels : LabelList{});
  return w::resp_simple("OK");
}

Reply ts_alter(CommandContext& ctx) {
  const Argv a = ctx.argv;
  if (a.size() < 2) return arity("ts.alter");
  const std::string key(a[1]);
  auto opts = parse_ts_options(a.subspan(2), OptionForm::Alter, is_live(ctx));
  if (!opts.ok()) return opts.take_error();
  const TsOptions& o = opts.value();
  std::optional<types::TsInner::Labels> old_labels;
  {
    store::ShardWrite wr = store::shard_for(ctx.services.store, ctx.db, key).write();
    auto v = wr.map().get(key);
    if (!v) return w::resp_error("TSDB: the key does not exist");
    if (v->kind() != types::Kind::TimeSeries) return w::resp_error(resp::errors::WRONGTYPE);
    auto& obj = v->value().object<types::TsInner>();
    types::WriteGuard g(obj.lock);
    types::TsInner& s = obj.value;
    if (o.retention) s.retention_ms = *o.retention;
    if (o.chunk_size) s.chunk_size = *o.chunk_size;
    if (o.duplicate_policy) s.duplicate_policy = *o.duplicate_policy;
    if (o.labels) {
      // LABELS replaces the whole set: a series with a=1 altered with LABELS b 2 ends with b
      // alone, and a bare LABELS clears it. The old labels are kept for the index update, which
      // runs after the locks are gone.
      old_labels = std::exchange(s.labels, types::TsInner::Labels(0, types::LabelHash::fresh()));
      for (const auto& [n, val] : *o.labels) s.labels.insert_or_assign(n, val);
      mark_indexed(s, ctx.db, key);
    }
  }
  if (o.labels) enter_labels(ctx, key, &*old_labels, *o.labels);
  return w::resp_simple("OK");
}

Reply ts_del(CommandContext& ctx) {
  const Argv a = ctx.argv;
  if (a.size() != 4) return arity("ts.del");
  const std::string_view key = a[1];
  const std::optional<uint64_t> from = option_number(a[2]);
  if (!from) return w::resp_error("ERR invalid from-timestamp");
  const std::optional<uint64_t> to = option_number(a[3]);
  if (!to) return w::resp_error("ERR invalid to-timestamp");
  // A shared shard lock is enough because the map itself does not change; the series' own write
  // lock guards its samples.
  store::ShardRead r = store::shard_for(ctx.services.store, ctx.db, key).read();
  auto v = r.map().get(key);
  if (!v) return w::resp_error("TSDB: the key does not exist");
  if (v->kind() != types::Kind::TimeSeries) return w::resp_error(resp::errors::WRONGTYPE);
  auto& obj = v->value().object<types::TsInner>();
  types::WriteGuard g(obj.lock);
  types::TsInner& s = obj.value;
  // Comes after the key checks, so an inverted range on a missing key is still an error. It must
  // precede the erase: with samples at 5, 15 and 25 and the range 20 to 10, first would be 25 and
  // last 15, and the count would run off the end.
  if (*from > *to) return w::resp_integer(0);
  auto first = s.samples.lower_bound(*from);
  auto last = s.samples.upper_bound(*to);
  int64_t removed = 0;
  for (auto it = first; it != last; ++it) ++removed;
  s.samples.erase(first, last);
  // Keeps the last timestamp in step with the samples: deleting 20 to 30 from 10, 20 and 30
  // removes two and sets it to 10.
  if (s.last_timestamp && *s.last_timestamp >= *from && *s.last_timestamp <= *to) {
    if (s.samples.empty()) {
      s.last_timestamp.reset();
    } else {
      s.last_timestamp = s.samples.rbegin()->first;
    }
  }
  return w::resp_integer(removed);
}

}  // namespace

void enter_labels(const CommandContext& ctx, std::string_view key, const types::TsInner::Labels* old_labels,
                  const LabelList& new_labels) {
  // With no label index configured there is nothing to update.
  if (!ctx.services.ts_labels) return;
  drain_dropped(ctx.services.store, *ctx.services.ts_labels);
  update_label_index(*ctx.services.ts_labels, ctx.db, key, old_labels, new_labels);
}

Reply integer_u64(uint64_t v) {
  std::string out(":");
  w::push_decimal(out, v);
  out.append("\r\n", 2);
  return out;
}

MaybeReply handle(CommandContext& ctx, std::string_view name) {
  // Admits "TS." plus 3 to 11 characters. The comparison is case-sensitive, so names must arrive
  // in upper case, and a name outside the family returns nullopt, not an error reply.
  if (name.size() < 6 || name.size() > 14 || name.substr(0, 3) != "TS.") return std::nullopt;
  const std::string_view n = name.substr(3);
  using namespace ts_query;
  // Switching on the length first leaves at most five comparisons for a name. A new command must
  // go under the case for its length without the prefix, or it is never found.
  switch (n.size()) {
    case 3:
      if (n == "ADD") return ts_add(ctx);
      if (n == "DEL") return ts_del(ctx);
      if (n == "GET") return ts_get(ctx);
      break;
    case 4:
      if (n == "MADD") return ts_madd(ctx);
      if (n == "INFO") return ts_info(ctx);
      if (n == "MGET") return ts_mget(ctx);
      if (n == "READ") return ts_read(ctx);
      break;
    case 5:
      if (n == "ALTER") return ts_alter(ctx);
      if (n == "RANGE") return ts_range(ctx, 0);
      break;
    case 6:
      if (n == "CREATE") return ts_create(ctx);
      if (n == "INCRBY") return ts_incrby(ctx, 1.0);
      if (n == "DECRBY") return ts_incrby(ctx, -1.0);
      if (n == "MRANGE") return ts_mrange(ctx, 0);
      if (n == "NRANGE") return ts_nrange(ctx, 0);
      break;
    case 8:
      if (n == "REVRANGE") return ts_range(ctx, 1);
      break;
    case 9:
      if (n == "MREVRANGE") return ts_mrange(ctx, 1);
      if (n == "NREVRANGE") return ts_nrange(ctx, 1);
      break;
    case 10:
      if (n == "CREATERULE") return ts_createrule(ctx);
      if (n == "DELETERULE") return ts_deleterule(ctx);
      if (n == "QUERYINDEX") return ts_queryindex(ctx);
      break;
    case 11:
      if (n == "QUERYLABELS") return ts_querylabels(ctx);
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace velmor::commands::ts
