// Multi-key string commands (MGET, MSET, MSETNX, MSETEX) and the shard lock
// sets they run under.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "numbers/numbers.h"
#include "resp/errors.h"
#include "search/catalogue/hooks.h"
#include "keyspace/expiry.h"
#include "commands/strings/strings.h"
#include "commands/strings/strings_internal.h"
#include "types/shared_bytes.h"
#include "stats/stats.h"

namespace velmor::commands::strings {

namespace {

// Distinct shard indexes of `keys`, ascending.
std::vector<std::size_t> shard_indexes(std::span<const std::string_view> keys, std::size_t count) {
  // Sorting and removing repeats are both needed: the sort gives the lock order and lets find_hold
  // search by bisection, and without unique a shard shared by two keys would be locked twice by
  // one command. Keys that fall in shards 5, 2 and 5 give 2, 5.
  std::vector<std::size_t> idx;
  idx.reserve(keys.size());
  for (std::string_view k : keys) idx.push_back(store::shard_of(k, count));
  std::sort(idx.begin(), idx.end());
  idx.erase(std::unique(idx.begin(), idx.end()), idx.end());
  return idx;
}

// Finds the hold for a shard index by binary search, so `holds` must be sorted ascending by its
// first member, as both lock functions build it. The return type follows the constness of `holds`.
// An index that was never locked aborts the process, since going on would mean touching a map
// without its lock.
template <class Holds>
auto& find_hold(Holds& holds, std::size_t index) {
  auto it = std::lower_bound(holds.begin(), holds.end(), index,
                             [](const auto& h, std::size_t i) { return h.first < i; });
  if (it == holds.end() || it->first != index) {
    std::fputs("a key of the command the shards were locked for\n", stderr);
    std::abort();
  }
  return it->second;
}

}  // namespace

// Pairs up args[1] with args[2], args[3] with args[4] and so on; args[0] is the command name and
// must be there, because the reserve subtracts one from the size. A last key without a value is
// dropped, so callers check the argument count first. The views point into `args` and copy
// nothing.
std::vector<std::pair<std::string_view, std::string_view>> key_value_pairs(Argv args) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve((args.size() - 1) / 2);
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) pairs.emplace_back(args[i], args[i + 1]);
  return pairs;
}

// Read-locks each distinct shard of `keys` once, in ascending order, and keeps the holds in that
// order for map() to search.
ReadShards ReadShards::lock(const store::Db& db, std::span<const std::string_view> keys) {
  ReadShards set;
  set.shard_count_ = db->size();
  std::vector<std::size_t> idx = shard_indexes(keys, set.shard_count_);
  set.holds_.reserve(idx.size());
  for (std::size_t i : idx) set.holds_.emplace_back(i, (*db)[i]->read());
  return set;
}

// `key` must fall in a shard that was locked for this set, otherwise find_hold aborts. The stored
// shard_count_ makes the key hash to the same index as it did in lock().
const store::shard_map::ShardMap& ReadShards::map(std::string_view key) const {
  return find_hold(holds_, store::shard_of(key, shard_count_)).map();
}

WriteShards WriteShards::lock(const store::Db& db, std::span<const std::string_view> keys) {
  WriteShards set;
  set.shard_count_ = db->size();
  std::vector<std::size_t> idx = shard_indexes(keys, set.shard_count_);
  set.holds_.reserve(idx.size());
  // Ascending order: every other taker of several shards goes the same way and
  // single-shard writers hold one lock only, so no cycle can form.
  for (std::size_t n = 0; n < idx.size(); ++n) {
    store::ShardLock& s = *(*db)[idx[n]];
    set.holds_.emplace_back(idx[n], n == 0 ? s.write() : s.write_after_spinning());
  }
  return set;
}

// The cast lets a const set hand out a mutable map. As in the read set, a key from a shard outside
// the set aborts, and so does any call after release(), which empties holds_.
store::shard_map::ShardMap& WriteShards::map(std::string_view key) const {
  auto& holds = const_cast<std::vector<std::pair<std::size_t, store::ShardWrite>>&>(holds_);
  return find_hold(holds, store::shard_of(key, shard_count_)).map();
}

// Safe to call more than once: the first call clears holds_, so a later one, such as the one from
// the destructor, finds nothing to do.
void WriteShards::release() {
  // Take each shard's expired queue out before its release, so that the
  // announcements run only once no shard of the set is held.
  std::vector<std::pair<store::ShardLock*, std::vector<types::key_bytes::KeyBytes>>> queued;
  for (auto& [i, w] : holds_) {
    if (!w.holds()) continue;
    if (!w.map().expired_on_write.empty()) {
      // The shard's address and its queue are saved while the lock is still held, since the queue
      // belongs to the map that the lock guards. The clear() afterwards puts the moved-from vector
      // into a known empty state for the next writer.
      queued.emplace_back(&w.shard(), std::move(w.map().expired_on_write));
      w.map().expired_on_write.clear();
    }
    w.release();
  }
  holds_.clear();
  for (auto& [s, keys] : queued) s->announce(keys);
}

// Covers paths that leave without an explicit release(), such as MSETNX finding an existing key,
// so that queued expirations are announced there too.
WriteShards::~WriteShards() { release(); }

namespace detail {

// Locks the shards of all keys before reading the first one, so the reply shows one moment across
// the shards and not a mix of states.
Reply cmd_mget(CommandContext& ctx) {
  if (ctx.argv.size() < 2) return err(resp::errors::wrong_arity("mget"));
  const std::span<const std::string_view> keys = ctx.argv.subspan(1);
  const Reply null_elem = resp::write::resp_null_for(ctx.protocol);
  Reply out;
  out.push_back('*');
  // The array length goes out before any lookup, so the loop must append exactly one element per
  // key. A repeated key gets an element for each mention.
  resp::write::push_decimal(out, keys.size());
  out.append("\r\n");
  ReadShards set = ReadShards::lock(store::db_of(ctx.services.store, ctx.db), keys);
  for (std::string_view k : keys) {
    auto v = set.map(k).get(k);
    // A value of another type is answered like a missing key, with a null and a recorded miss;
    // MGET gives no type error.
    if (v && v->is_string()) {
      stats::record_hit();
      resp::write::write_bulk(out, v->as_str().view());
    } else {
      stats::record_miss();
      out += null_elem;
    }
  }
  return out;
}

namespace {
// The keys in pair order, repeats included, as views that stay tied to the arguments behind the
// pairs.
std::vector<std::string_view> keys_of(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::vector<std::string_view> keys;
  keys.reserve(pairs.size());
  for (const auto& p : pairs) keys.push_back(p.first);
  return keys;
}

// Writes every pair (no deadline) under the held set; the replaced kinds.
std::vector<types::Kind> write_pairs(WriteShards& set,
                                     const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::vector<types::Kind> replaced;
  // Holds the replaced values until the function returns, which is after set.release(). Freeing a
  // large old value therefore does not lengthen the time the shards stay locked.
  std::vector<store::shard_map::Taken> olds;
  // Pairs are written in argument order, so for a repeated key the last value stays, and the
  // second write reports the first one's string as replaced.
  for (const auto& [k, v] : pairs) {
    store::shard_map::Written out = set.map(k).set_str_expiring(k, v, std::nullopt);
    if (out.old) {
      replaced.push_back(out.old->value().kind());
      olds.push_back(std::move(*out.old));
    }
  }
  set.release();
  return replaced;
}

// Runs after write_pairs has released the set, so neither the unindexing nor the notifications
// happen under its shard locks. `replaced` carries kinds without their keys, which is why a single
// document kind leads to a pass over all pairs; the break keeps that to one pass.
void after_pairs(const CommandContext& ctx, const std::vector<std::pair<std::string_view, std::string_view>>& pairs,
                 const std::vector<types::Kind>& replaced) {
  for (types::Kind k : replaced) {
    if (k == types::Kind::Hash || k == types::Kind::Json || k == types::Kind::ExpiringHash) {
      // A document was replaced somewhere: unindex every written key (cheap
      // no-op for keys that were never indexed).
      for (const auto& p : pairs) ::velmor::search::maybe_unindex(*ctx.services.search, ctx.db, p.first);
      break;
    }
  }
  for (const auto& p : pairs) notify(ctx, CLASS_STRING, "set", p.first);
}
}  // namespace

Reply cmd_mset(CommandContext& ctx) {
  // With the command name counted, complete pairs give an odd size: `MSET a 1 b` has 4 arguments
  // and is refused before anything is locked.
  if (ctx.argv.size() < 3 || ctx.argv.size() % 2 == 0) return err(resp::errors::wrong_arity("mset"));
  auto pairs = key_value_pairs(ctx.argv);
  std::vector<std::string_view> keys = keys_of(pairs);
  WriteShards set = WriteShards::lock(store::db_of(ctx.services.store, ctx.db), keys);
  std::vector<types::Kind> replaced = write_pairs(set, pairs);
  after_pairs(ctx, pairs, replaced);
  return resp::write::resp_simple("OK");
}

Reply cmd_msetnx(CommandContext& ctx) {
  if (ctx.argv.size() < 3 || ctx.argv.size() % 2 == 0)
    return err(resp::errors::wrong_arity("msetnx"));
  auto pairs = key_value_pairs(ctx.argv);
  std::vector<std::string_view> keys = keys_of(pairs);
  WriteShards set = WriteShards::lock(store::db_of(ctx.services.store, ctx.db), keys);
  // All keys are checked before the first write and under the same locks, so either every pair is
  // stored or none is. A key given twice does not block itself, because nothing has been written
  // yet when it is checked.
  for (std::string_view k : keys)
    if (set.map(k).peek(k)) return resp::write::resp_integer(0);
  std::vector<types::Kind> replaced = write_pairs(set, pairs);
  after_pairs(ctx, pairs, replaced);
  return resp::write::resp_integer(1);
}

// The arguments are a count n, then n pairs, then options. With n = 2 the keys sit at 2 and 4,
// their values at 3 and 5, and options start at 6.
Reply cmd_msetex(CommandContext& ctx) {
  const Argv& a = ctx.argv;
  if (a.size() < 4) return err(resp::errors::wrong_arity("msetex"));
  std::optional<int64_t> numkeys;
  if (valid_utf8(a[1])) numkeys = numbers::parse_integer_text(a[1]);
  // The upper bound also keeps 2 + 2 * n, used below as a size and as an index, from overflowing a
  // 64-bit size_t.
  if (!numkeys || *numkeys < 1 || *numkeys > 2147483647) return err("ERR invalid numkeys value");
  const std::size_t n = static_cast<std::size_t>(*numkeys);
  if (a.size() < 2 + 2 * n) return err("ERR wrong number of key-value pairs");
  bool nx = false, xx = false, keep = false;
  std::optional<helpers::TimeArg> kind;
  std::string_view amount;
  for (std::size_t i = 2 + 2 * n; i < a.size(); ++i) {
    if (auto t = helpers::time_arg_of_option(a[i])) {
      // A time option needs an amount after it and cannot be combined with KEEPTTL in either
      // order; the `!kind` test below covers the other order. Repeating the same option is
      // accepted and the last amount counts, while mixing two kinds passes only in tolerant mode.
      if (keep || i + 1 >= a.size()) return err(SYNTAX);
      if (kind && *kind != *t && !tolerant(ctx)) return err(SYNTAX);
      kind = t;
      amount = a[++i];
      continue;
    }
    auto up = upper_word(a[i], 7);
    if (up && *up == "NX") nx = true;
    else if (up && *up == "XX") xx = true;
    else if (up && *up == "KEEPTTL" && !kind) keep = true;
    else return err(SYNTAX);
  }
  // Worked out before any key is touched, so a bad expire time leaves the store as it was.
  std::optional<uint64_t> deadline;
  if (kind) {
    auto d = deadline_ms(amount, *kind, "ERR invalid expire time in 'msetex' command", tolerant(ctx));
    if (auto* e = std::get_if<Reply>(&d)) return std::move(*e);
    deadline = std::get<uint64_t>(d);
  }
  if (nx && xx) return err("ERR NX and XX options are mutually exclusive");
  if (nx || xx) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view k = a[2 + 2 * i];
      // A key past its deadline counts as absent even if it is still stored: it is deleted here,
      // then stops NX no more but does make XX fail.
      const bool was_due = commands::helpers::is_expired(ctx.services.store, ctx.db, k);
      if (was_due) commands::helpers::delete_key_if_expired(ctx.services.store, ctx.db, k);
      bool present = false;
      if (!was_due) {
        store::ShardRead r = shard(ctx, k).read();
        present = r.map().get(k).has_value();
      }
      if (nx && present) return resp::write::resp_integer(0);
      if (xx && !present) return resp::write::resp_integer(0);
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view k = a[2 + 2 * i];
    types::VelmorValue v = types::VelmorValue::from_string(types::shared_bytes::SharedBytes::make(a[3 + 2 * i]));
    std::optional<types::Kind> replaced;
    if (keep) {
      // Declared before the lock so that it is destroyed after it; the replaced value is then
      // freed with the shard already released.
      std::optional<store::shard_map::Taken> old;
      store::ShardWrite w = shard(ctx, k).write();
      old = w.map().insert(k, std::move(v));
      w.release();
      if (old) replaced = old->value().kind();
    } else {
      replaced = store_value_expiring(ctx, k, std::move(v), deadline);
    }
    if (replaced) unindex_if_document(ctx, *replaced, k);
  }
  return resp::write::resp_integer(1);
}

}  // namespace detail
}  // namespace velmor::commands::strings
