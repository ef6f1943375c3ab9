// Settlement of written keys: the first step of a successful write's side
// effects (pipeline/side_effects.h).
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "pipeline/command.h"
#include "events/keyspace_events.h"
#include "keyspace/field_expiry.h"
#include "keyspace/expiry.h"
#include "base/names.h"
#include "pipeline/side_effects.h"
#include "base/text.h"
#include "command_table/keyspec.h"

namespace velmor::pipeline {

namespace {

constexpr std::array<std::string_view, 12> TRACKS_FIELD_TTLS = {
    "COPY", "HEXPIRE", "HEXPIREAT", "HGETEX", "HIMPORT", "HPEXPIRE", "HPEXPIREAT", "HSETEX", "MOVE", "RENAME",
    "RENAMENX", "RESTORE",
};
static_assert(sorted_unique(TRACKS_FIELD_TTLS));

// Hash writes that may set field deadlines: registered, then reindexed keeping
// the vectors already in the graphs.
constexpr std::array<std::string_view, 6> FIELD_DEADLINES = {"HEXPIRE", "HEXPIREAT", "HGETEX",
                                                             "HPEXPIRE", "HPEXPIREAT", "HSETEX"};
static_assert(sorted_unique(FIELD_DEADLINES));
// Hash writes that change fields but no deadline: reindexed only.
constexpr std::array<std::string_view, 5> HASH_FIELDS = {"HDEL", "HGETDEL", "HINCRBY", "HINCRBYFLOAT", "HSETNX"};
static_assert(sorted_unique(HASH_FIELDS));

// The commands that may leave an empty collection behind.
constexpr std::array<std::string_view, 49> MAY_EMPTY = {
    "BLMOVE", "BLMOVEM", "BLMPOP", "BLPOP", "BRPOP", "BRPOPLPUSH", "BZMPOP", "BZPOPMAX", "BZPOPMIN", "GEORADIUS",
    "GEORADIUSBYMEMBER", "GEOSEARCHSTORE", "HDEL", "HEXPIRE", "HEXPIREAT", "HGETDEL", "HGETEX", "HPEXPIRE",
    "HPEXPIREAT", "HSETEX", "LMOVE", "LMOVEM", "LMPOP", "LPOP", "LREM", "LTRIM", "RPOP", "RPOPLPUSH", "SDIFFSTORE",
    "SINTERSTORE", "SMOVE", "SORT", "SPOP", "SREM", "SUNIONSTORE", "VREM", "ZADD", "ZDIFFSTORE", "ZINCRBY",
    "ZINTERSTORE", "ZMPOP", "ZPOPMAX", "ZPOPMIN", "ZRANGESTORE", "ZREM", "ZREMRANGEBYLEX", "ZREMRANGEBYRANK",
    "ZREMRANGEBYSCORE", "ZUNIONSTORE",
};
static_assert(sorted_unique(MAY_EMPTY));

// A database number given as an argument: an optional "+", then decimal
// digits, within 64 bits.
std::optional<uint64_t> database_number(std::string_view word) {
  if (!base::is_valid_utf8(word)) return std::nullopt;
  return base::read_unsigned(word, UINT64_MAX);
}

bool is_db_word(std::string_view a) noexcept {
  return a.size() == 2 && (a[0] == 'D' || a[0] == 'd') && (a[1] == 'B' || a[1] == 'b');
}

void field_and_index_hooks(CommandContext& ctx, std::string_view name, const command_table::keyspec::Keys& keys) {
  const Services& svc = ctx.services;
  const store::Store& store = svc.store;
  ::velmor::vector::Indexes& search = *svc.search;
  const uint64_t db = ctx.db;
  const Argv argv = ctx.argv;

  if (is_listed(FIELD_DEADLINES, name) || base::name_is(name, "RENAME") || base::name_is(name, "RENAMENX") || base::name_is(name, "RESTORE")) {
    const int mode = is_listed(FIELD_DEADLINES, name) ? 2 : 1;
    for (std::size_t p : keys) {
      keyspace::field_expiry::track_key(store, db, argv[p]);
      ::velmor::vector::reindex_key(search, store, db, argv[p], mode);
    }
  } else if (base::name_is(name, "HIMPORT")) {
    for (std::size_t p : keys) keyspace::field_expiry::track_key(store, db, argv[p]);
  } else if (is_listed(HASH_FIELDS, name)) {
    for (std::size_t p : keys) ::velmor::vector::reindex_key(search, store, db, argv[p], 2);
  } else if (base::name_is(name, "COPY") || base::name_is(name, "MOVE")) {
    // The value may have landed in any database.
    for (std::size_t p : keys)
      for (uint64_t d = 0; d < store->size(); ++d) keyspace::field_expiry::track_key(store, d, argv[p]);
    if (base::name_is(name, "MOVE")) {
      if (argv.size() >= 3)
        if (const std::optional<uint64_t> t = database_number(argv[2])) {
          ::velmor::vector::reindex_key(search, store, db, argv[1]);
          ::velmor::vector::reindex_key(search, store, *t, argv[1]);
        }
    } else if (argv.size() == 3) {
      ::velmor::vector::reindex_key(search, store, db, argv[2]);
    } else if (argv.size() > 3) {
      uint64_t target = db;
      for (std::size_t i = 3; i + 1 < argv.size(); ++i)
        if (is_db_word(argv[i])) target = database_number(argv[i + 1]).value_or(db);
      ::velmor::vector::reindex_key(search, store, target, argv[2]);
    }
  } else if (name.size() >= 5 && name.substr(0, 5) == "JSON.") {
    if (::velmor::vector::DEFER_INDEXING.load(std::memory_order_relaxed) || !search.any.load(std::memory_order_acquire))
      return;
    for (std::size_t p : keys) ::velmor::vector::index_json_key(search, store, db, argv[p]);
  } else if (base::name_is(name, "SWAPDB")) {
    keyspace::field_expiry::rescan(store);
    ::velmor::vector::rebuild_indexes(search, store);
  }
}

// Removes the key when it holds a collection without elements. The cheap
// read-locked test comes first; the write lock is taken only to remove.
bool remove_if_emptied(const store::Store& store, uint64_t db, std::string_view key) {
  store::ShardLock& shard = store::shard_for(store, db, key);
  {
    const store::ShardRead r = shard.read();
    const std::optional<store::shard_map::ValueRef> v = r.map().peek(key);
    if (!v || !v->is_empty_collection()) return false;
  }
  std::optional<store::shard_map::Taken> removed;
  {
    store::ShardWrite w = shard.write();
    const std::optional<store::shard_map::ValueRef> v = w.map().peek(key);
    if (!v || !v->is_empty_collection()) return false;
    removed = w.map().remove(key);
  }
  // The entry is released after the shard lock (Taken marks it left held
  // when a reader still holds it).
  return removed.has_value();
}

}  // namespace

bool tracks_field_ttls(std::string_view name) noexcept { return is_listed(TRACKS_FIELD_TTLS, name); }

void settle_written_keys(CommandContext& ctx, std::string_view name) {
  const Argv argv = ctx.argv;
  const command_table::keyspec::Keys keys = command_table::keyspec::key_positions(name, argv);
  field_and_index_hooks(ctx, name, keys);

  const Services& svc = ctx.services;
  blocking::wait_table::WaitTable& waiters = *svc.waiters;
  const bool may_empty = is_listed(MAY_EMPTY, name);
  const bool waiting = !waiters.is_empty();
  if (!waiting && !may_empty) return;

  if (waiting && (base::name_is(name, "FLUSHALL") || base::name_is(name, "FLUSHDB") || base::name_is(name, "SWAPDB"))) {
    // Every key someone waits on may have changed, in whatever database.
    for (const blocking::wait_table::WaitedKey& k : waiters.keys_in_maps()) waiters.notify_signal(k.db, k.key.view());
    return;
  }
  // MOVE and COPY ... DB land keys in another database: its waiters look too.
  const bool other_db = waiting && (base::name_is(name, "MOVE") || base::name_is(name, "COPY"));

  const uint64_t db = ctx.db;
  for (std::size_t p : keys) {
    const std::string_view key = argv[p];
    if (may_empty && remove_if_emptied(svc.store, db, key)) {
      ::velmor::vector::maybe_unindex(*svc.search, db, key);
      events::notify(svc.events.get(), db, events::GENERIC, "del", key);
      continue;
    }
    if (waiting) waiters.notify_signal(db, key);
    if (other_db)
      for (uint64_t d = 0; d < svc.store->size(); ++d)
        if (d != db) waiters.notify_signal(d, key);
  }
}

}  // namespace velmor::pipeline
