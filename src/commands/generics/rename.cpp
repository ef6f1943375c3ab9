// RENAME, RENAMENX, COPY, MOVE and SWAPDB.
//
// RENAME, RENAMENX and MOVE switch the key while holding the write locks of
// both shards, taken in ascending (database, shard index) order, so a reader
// sees the key under its old name (or database) or its new one, never under
// neither.
#include <utility>

#include "commands/generics/generics.h"
#include "resp/errors.h"
#include "commands/generics/generics_internal.h"
#include "commands/ts_series/series.h"

#include "store/entry.h"

namespace velmor::commands::generics::detail {

namespace {

namespace w = resp::write;
using store::entry::Taken;

// A key's shard together with its place in the lock order, (db, index). `lock` is borrowed from
// the store, which must outlive this.
struct ShardAt {
  uint64_t db;
  std::size_t index;
  store::ShardLock* lock;
};

// The index depends on the key and on the database's shard count, so it holds for this database
// and not for one with another count.
ShardAt shard_at(const store::Store& s, uint64_t db, std::string_view key) {
  const store::Db& d = store::db_of(s, db);
  const std::size_t i = store::shard_of(key, d->size());
  return {db, i, (*d)[i].get()};
}

// The write locks of two shards (one when they are the same), in ascending
// (database, index) order; released in reverse order.
class BothShards {
 public:
  BothShards(const ShardAt& a, const ShardAt& b) {
    // Two keys can fall in one shard, and taking its lock twice would block this thread on itself.
    // One guard then serves both a() and b().
    if (a.lock == b.lock) {
      first_.emplace(a.lock->write());
      a_first_ = true;
      same_ = true;
      return;
    }
    // The database is compared first, then the index: (0, 9) comes before (1, 3). For a = (0, 9)
    // and b = (0, 3), `lo` is b. RENAME x y and RENAME y x thus lock in the same order and cannot
    // each wait for the other.
    a_first_ = std::pair(a.db, a.index) < std::pair(b.db, b.index);
    const ShardAt& lo = a_first_ ? a : b;
    const ShardAt& hi = a_first_ ? b : a;
    first_.emplace(lo.lock->write_after_spinning());
    second_.emplace(hi.lock->write_after_spinning());
  }
  ~BothShards() {
    second_.reset();
    first_.reset();
  }
  // Callers speak of a and b as they passed them, whichever was locked first. In the example where
  // b is lower, a() is the map behind `second_`. The references hold only while this object lives.
  store::shard_map::ShardMap& a() { return (same_ || a_first_) ? first_->map() : second_->map(); }
  store::shard_map::ShardMap& b() { return same_ ? first_->map() : (a_first_ ? second_->map() : first_->map()); }

 private:
  // `first_` guards the lower shard and `second_` the higher; `second_` stays empty when both are
  // one shard.
  std::optional<store::ShardWrite> first_;
  std::optional<store::ShardWrite> second_;
  bool a_first_ = true;
  bool same_ = false;
};

// A database-number argument: valid UTF-8, optional "+", digits.
std::optional<uint64_t> db_number(std::string_view arg) {
  // Failure is an empty result, and the caller picks the error: COPY answers the not-an-integer
  // error, MOVE and SWAPDB the invalid-index one.
  if (!helpers::parse_utf8(arg)) return std::nullopt;
  return helpers::parse_u64(arg);
}

}  // namespace

Reply rename(CommandContext& ctx, bool nx) {
  if (ctx.argv.size() != 3) return arity_error(nx ? "renamenx" : "rename");
  const store::Store& s = ctx.services.store;
  const uint64_t db = ctx.db;
  const std::string src(ctx.argv[1]);
  const std::string dst(ctx.argv[2]);
  if (!nx && is_expired(s, db, src)) delete_key_if_expired(s, db, src);
  // Renaming a key to itself changes nothing and raises no events; it just has to exist. RENAMENX
  // answers 0, since its destination is taken by the key itself.
  if (src == dst) {
    bool live;
    {
      store::ShardRead r = store::shard_for(s, db, src).read();
      live = r.map().live_entry(src, true) != nullptr;
    }
    if (!live) return w::resp_error(resp::errors::NO_SUCH_KEY);
    return nx ? w::resp_integer(0) : w::resp_simple("OK");
  }
  // Declared outside the lock scope so that a replaced value outlives the locks and is freed after
  // them.
  std::optional<Taken> removed;
  std::optional<Taken> replaced;
  bool dst_live = false;
  bool series = false;
  {
    BothShards both(shard_at(s, db, src), shard_at(s, db, dst));
    // The checks run under the same locks as the switch, so no writer can slip in between. The
    // destination is looked up for RENAMENX alone; for RENAME `dst_live` stays false and an
    // existing key is overwritten. A missing source is reported even when the destination exists.
    const bool src_live = both.a().peek(src).has_value();
    if (src_live && nx) dst_live = both.b().live_entry(dst, true) != nullptr;
    if (src_live && !dst_live) {
      removed = both.a().remove(src);
      // Must be read before into_value consumes the entry. Passing it on below keeps the source's
      // time to live under the new name.
      const std::optional<uint64_t> deadline = (*removed)->deadline_opt();
      types::VelmorValue v = std::move(*removed).into_value(false);
      removed.reset();
      // Noted now because `v` is moved into the map on the next line.
      series = v.kind() == types::Kind::TimeSeries;
      replaced = both.b().insert_expiring(dst, std::move(v), deadline);
    } else if (!src_live) {
      // An expired source that could not be removed (expiry held) is absent.
      return w::resp_error(resp::errors::NO_SUCH_KEY);
    }
  }
  // Frees the overwritten value with both locks released, so a big one holds up no other key.
  replaced.reset();
  if (dst_live) return w::resp_integer(0);
  if (series) ts_series::renamed(ctx, src, dst);
  notify(ctx, db, "rename_from", src);
  notify(ctx, db, "rename_to", dst);
  return nx ? w::resp_integer(1) : w::resp_simple("OK");
}

// Takes one shard lock at a time: read the source, clone, check the destination, write it. Between
// the check and the write nothing here guards the destination; that rests on the write-order
// stripes the pipeline holds for the named keys.
Reply copy(CommandContext& ctx) {
  const Argv a = ctx.argv;
  if (a.size() < 3) return arity_error("copy");
  const store::Store& s = ctx.services.store;
  uint64_t target = ctx.db;
  bool replace = false;
  for (std::size_t i = 3; i < a.size(); ++i) {
    if (helpers::eq_nocase(a[i], "REPLACE")) {
      replace = true;
    } else if (helpers::eq_nocase(a[i], "DB")) {
      std::optional<uint64_t> n;
      // The increment consumes the number. A closing DB with nothing after it leaves `n` empty and
      // gets the not-an-integer error. When DB is repeated, the last one counts.
      if (i + 1 < a.size()) n = db_number(a[++i]);
      if (!n) return w::resp_error(resp::errors::NOT_INTEGER);
      target = *n;
    } else {
      return w::resp_error(resp::errors::SYNTAX);
    }
  }
  // Checked after all options are read, so COPY a b DB 99 FOO is a syntax error even if there is
  // no database 99.
  if (target >= s->size()) return w::resp_error("ERR invalid DB index");
  const std::string src(a[1]);
  const std::string dst(a[2]);
  std::optional<types::VelmorValue> copied;
  std::optional<uint64_t> deadline;
  {
    store::ShardRead r = store::shard_for(s, ctx.db, src).read();
    if (auto v = r.map().get_expiring(src)) {
      // A collection's handle only: its copy is made below, under its own
      // lock, so a big one keeps no other key of the shard waiting.
      copied = v->first.is_inline() ? v->first.deep_clone() : v->first.value();
      deadline = v->second;
    }
  }
  if (!copied) return w::resp_integer(0);
  // Gives the destination its own collection; with a shared handle, a later write to one key would
  // show under the other.
  if (!copied->is_string()) copied = types::deep_clone(*copied);
  bool dst_live;
  {
    store::ShardRead r = store::shard_for(s, target, dst).read();
    dst_live = r.map().live_entry(dst, true) != nullptr;
  }
  if (dst_live && !replace) return w::resp_integer(0);
  std::optional<types::VelmorValue> series;
  // Taken before `copied` is moved into the map, because the series hook below still needs the
  // value.
  if (copied->kind() == types::Kind::TimeSeries) series = *copied;
  std::optional<Taken> old;
  {
    store::ShardWrite wr = store::shard_for(s, target, dst).write();
    old = wr.map().insert_expiring(dst, std::move(*copied), deadline);
  }
  old.reset();
  if (series && ctx.services.ts_labels) ts_series::copied(*ctx.services.ts_labels, target, dst, *series);
  // Raised in the target database, which differs from the client's when DB was given.
  notify(ctx, target, "copy_to", dst);
  return w::resp_integer(1);
}

Reply move(CommandContext& ctx) {
  if (ctx.argv.size() != 3) return arity_error("move");
  const store::Store& s = ctx.services.store;
  const std::string key(ctx.argv[1]);
  const std::optional<uint64_t> target = db_number(ctx.argv[2]);
  if (!target) return w::resp_error("ERR invalid DB index");
  // Has to come before the locks are taken, since shard_at looks the target database up by number.
  if (*target == ctx.db || *target >= s->size()) return w::resp_integer(0);
  if (is_expired(s, ctx.db, key)) delete_key_if_expired(s, ctx.db, key);
  std::optional<Taken> dropped;
  bool moved = false;
  {
    BothShards both(shard_at(s, ctx.db, key), shard_at(s, *target, key));
    // Both lookups happen under both locks, so the target cannot gain the key before it is placed.
    if (both.a().live_entry(key, true) && !both.b().live_entry(key, true)) {
      // The name does not change, so the entry travels whole; RENAME has to take the value and
      // deadline out and insert them under a new name.
      std::optional<Taken> e = both.a().remove(key);
      if (e) {
        store::shard_map::PutBack pb = both.b().put_back(std::move(*e));
        if (pb.placed) {
          moved = true;
          // Whatever the placed entry displaced is kept until the locks are gone and freed there.
          dropped = std::move(pb.entry);
        } else if (pb.entry) {
          // Cannot happen under both locks; keep the key where it was.
          (void)both.a().put_back(std::move(*pb.entry));
        }
      }
    }
  }
  dropped.reset();
  if (moved) ts_series::moved(ctx, key, ctx.db, *target);
  return w::resp_integer(moved ? 1 : 0);
}

Reply swapdb(CommandContext& ctx) {
  if (ctx.argv.size() != 3) return arity_error("swapdb");
  const store::Store& s = ctx.services.store;
  const std::optional<uint64_t> a = db_number(ctx.argv[1]);
  const std::optional<uint64_t> b = db_number(ctx.argv[2]);
  if (!a || !b || *a >= s->size() || *b >= s->size()) return w::resp_error("ERR invalid DB index");
  // Also keeps the loop below from locking one shard twice.
  if (*a == *b) return w::resp_simple("OK");
  const store::Db& da = store::db_of(s, *a);
  const store::Db& dbb = store::db_of(s, *b);
  // Shards are paired by index. A key is found again after the swap because its index comes from
  // the key and the shard count, which relies on both databases having the same count.
  const std::size_t n = std::min(da->size(), dbb->size());
  for (std::size_t i = 0; i < n; ++i) {
    store::ShardWrite wa = (*da)[i]->write();
    store::ShardWrite wb = (*dbb)[i]->write();
    // The contents change places while the locks stay with their databases. The databases are
    // fully switched only when the loop ends: between rounds the lower indexes are swapped and the
    // higher ones are not.
    std::swap(wa.map(), wb.map());
    wb.release();
    wa.release();
  }
  // The label index is switched once all the shards are, so that it follows the series to their
  // new database numbers.
  if (ctx.services.ts_labels) store::swap_ts_label_index_dbs(*ctx.services.ts_labels, *a, *b);
  return w::resp_simple("OK");
}

}  // namespace velmor::commands::generics::detail
