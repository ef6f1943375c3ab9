// Settlement of written keys: the first step of a successful write's side
// effects (pipeline/side_effects.h).
#include <cstdint>
#include <optional>

#include "pipeline/command.h"
#include "search/catalogue/lifecycle.h"
#include "events/keyspace_events.h"
#include "keyspace/field_expiry.h"
#include "keyspace/expiry.h"
#include "base/names.h"
#include "pipeline/side_effects.h"
#include "base/text.h"
#include "command_table/keyspec.h"

namespace velmor::pipeline {

namespace {

using command_table::Reach;
using command_table::Settle;

// A database number given as an argument: an optional "+", then decimal
// digits, within 64 bits.
std::optional<uint64_t> database_number(std::string_view word) {
  if (!base::is_valid_utf8(word)) return std::nullopt;
  return base::read_unsigned(word, UINT64_MAX);
}

bool is_db_word(std::string_view a) noexcept {
  return a.size() == 2 && (a[0] == 'D' || a[0] == 'd') && (a[1] == 'B' || a[1] == 'b');
}

void field_and_index_hooks(CommandContext& ctx, const Command& c) {
  const Services& svc = ctx.services;
  const store::Store& store = svc.store;
  ::velmor::search::Indexes& search = *svc.search;
  const uint64_t db = ctx.db;
  const Argv argv = ctx.argv;
  const command_table::Facts& facts = c.facts();

  switch (facts.settle) {
    case Settle::field_deadlines:
    case Settle::whole_value: {
      const int mode = facts.settle == Settle::field_deadlines ? 2 : 1;
      for (std::size_t p : c.keys()) {
        keyspace::field_expiry::track_key(store, db, argv[p]);
        ::velmor::search::reindex_key(search, store, db, argv[p], mode);
      }
      return;
    }
    case Settle::import:
      for (std::size_t p : c.keys()) keyspace::field_expiry::track_key(store, db, argv[p]);
      return;
    case Settle::hash_fields:
      for (std::size_t p : c.keys()) ::velmor::search::reindex_key(search, store, db, argv[p], 2);
      return;
    case Settle::json:
      if (::velmor::search::DEFER_INDEXING.load(std::memory_order_relaxed) || !search.any_index.load(std::memory_order_acquire))
        return;
      for (std::size_t p : c.keys()) ::velmor::search::index_json_key(search, store, db, argv[p]);
      return;
    case Settle::none:
      break;
  }
  if (facts.reach == Reach::copy || facts.reach == Reach::move) {
    // The value may have landed in any database.
    for (std::size_t p : c.keys())
      for (uint64_t d = 0; d < store->size(); ++d) keyspace::field_expiry::track_key(store, d, argv[p]);
    if (facts.reach == Reach::move) {
      if (argv.size() >= 3)
        if (const std::optional<uint64_t> t = database_number(argv[2])) {
          ::velmor::search::reindex_key(search, store, db, argv[1]);
          ::velmor::search::reindex_key(search, store, *t, argv[1]);
        }
    } else if (argv.size() == 3) {
      ::velmor::search::reindex_key(search, store, db, argv[2]);
    } else if (argv.size() > 3) {
      uint64_t target = db;
      for (std::size_t i = 3; i + 1 < argv.size(); ++i)
        if (is_db_word(argv[i])) target = database_number(argv[i + 1]).value_or(db);
      ::velmor::search::reindex_key(search, store, target, argv[2]);
    }
  } else if (facts.reach == Reach::swap) {
    keyspace::field_expiry::rescan(store);
    ::velmor::search::rebuild_indexes(search, store);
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

bool tracks_field_ttls(const CommandRow* row) noexcept {
  if (row == nullptr) return false;
  const command_table::Facts& f = row->facts;
  return f.settle == Settle::field_deadlines || f.settle == Settle::whole_value || f.settle == Settle::import ||
         f.reach == Reach::copy || f.reach == Reach::move;
}

void settle_written_keys(CommandContext& ctx, const Command& c) {
  const Argv argv = ctx.argv;
  field_and_index_hooks(ctx, c);

  const Services& svc = ctx.services;
  blocking::wait_table::WaitTable& waiters = *svc.waiters;
  const bool may_empty = c.marked(command_table::mark::MAY_EMPTY);
  const bool waiting = !waiters.is_empty();
  if (!waiting && !may_empty) return;

  const Reach reach = c.facts().reach;
  if (waiting && (reach == Reach::flush || reach == Reach::swap)) {
    // Every key someone waits on may have changed, in whatever database.
    for (const blocking::wait_table::WaitedKey& k : waiters.keys_in_maps()) waiters.notify_signal(k.db, k.key.view());
    return;
  }
  // MOVE and COPY ... DB land keys in another database: its waiters look too.
  const bool other_db = waiting && (reach == Reach::move || reach == Reach::copy);

  const uint64_t db = ctx.db;
  for (std::size_t p : c.keys()) {
    const std::string_view key = argv[p];
    if (may_empty && remove_if_emptied(svc.store, db, key)) {
      ::velmor::search::maybe_unindex(*svc.search, db, key);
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
