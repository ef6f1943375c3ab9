#include "pipeline/command.h"
#include "keyspace/field_expiry.h"
#include "pipeline/key_locks.h"

#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <span>
#include <utility>

#include "sync/command_gate.h"
#include "base/names.h"
#include "pipeline/side_effects.h"
#include "base/text.h"
#include "keyspace/expiry.h"
#include "store/store.h"
#include "types/key_bytes.h"
#include "types/ts.h"
#include "types/value.h"

namespace velmor::pipeline {

namespace {

bool is_db_word(std::string_view a) noexcept {
  return a.size() == 2 && (a[0] == 'D' || a[0] == 'd') && (a[1] == 'B' || a[1] == 'b');
}

// An unsigned decimal without sign.
std::optional<uint64_t> plain_number(std::string_view word) noexcept {
  if (word.empty() || word[0] == '+') return std::nullopt;
  return base::read_unsigned(word, UINT64_MAX);
}

// The other database of MOVE, or of COPY with a DB option; nothing otherwise.
std::optional<uint64_t> target_database(command_table::Reach reach, Argv argv) noexcept {
  if (reach == command_table::Reach::move && argv.size() >= 3) return plain_number(argv[2]);
  if (reach == command_table::Reach::copy && argv.size() >= 4) {
    for (std::size_t i = 3; i + 1 < argv.size(); ++i)
      if (is_db_word(argv[i])) return plain_number(argv[i + 1]);
  }
  return std::nullopt;
}

// The write-order ids of the compaction destinations of the series among
// `keys`, as their rules stand now, appended to `out`.
void destination_ids(const store::Store& store, uint64_t db, std::span<const std::string_view> keys,
                     sync::write_order::KeyList& out) {
  if (db >= store->size()) return;
  for (const std::string_view key : keys) {
    const store::ShardRead r = store::shard_for(store, db, key).read();
    const std::optional<store::shard_map::ValueRef> v = r.map().peek(key);
    if (!v || v->kind() != types::Kind::TimeSeries) continue;
    auto& o = v->value().object<types::TsInner>();
    types::ReadGuard g(o.lock);
    for (const types::CompactionRule& rule : o.value.rules)
      out.push_back(sync::write_order::key_id(db, types::key_bytes::bytes_of(rule.dest_key).view()));
  }
}

// The stripes of an append to time series whose rules write other series:
// the named keys and every destination, taken at once. The rules are read
// before the take, so they are read again under it (a rule changes only
// under its source's stripe); a destination added in between means another
// take.
//
// An append to one series on a worker takes the destinations its thread last
// learned (the companions hint of write_order) without reading the series
// again under the take: the append checks them under the series' own lock,
// where the rules cannot change, and runs again when they fell short
// (CommandContext::companions_hinted).
sync::write_order::OrderGuard with_compaction_destinations(CommandContext& ctx,
                                                           std::span<const std::string_view> names) {
  namespace order = sync::write_order;
  // Nested: the outer request holds the keys.
  if (order::HELD != order::HELD_NONE) return {};
  order::KeyList before;
  if (names.size() == 1 && ctx.parking != nullptr) {
    const uint64_t source = order::key_id(ctx.db, names[0]);
    order::KeyList ids;
    ids.push_back(source);
    order::CompanionsHint hint = order::companions_of(source);
    if (!hint.known) {
      destination_ids(ctx.services.store, ctx.db, names, before);
      order::set_companions(source, before);
      hint = order::companions_of(source);
    }
    // More destinations than a hint holds: checked below, as they were read.
    if (hint.known) {
      for (const uint64_t id : hint.ids) ids.push_back(id);
      order::OrderGuard g = ids.size() == 1 ? order::lock_key_id(ids[0], order::Access::Exclusive)
                                            : order::lock_key_ids(ids, order::Access::Exclusive);
      if (!g.is_empty()) {
        ctx.companions_hinted = true;
        ctx.companions_of = source;
        ctx.companions_taken = hint.ids;
      }
      return g;
    }
  } else {
    destination_ids(ctx.services.store, ctx.db, names, before);
  }
  for (;;) {
    order::KeyList ids = before;
    for (const std::string_view name : names) ids.push_back(order::key_id(ctx.db, name));
    order::OrderGuard g = ids.size() == 1 ? order::lock_key_id(ids[0], order::Access::Exclusive)
                                          : order::lock_key_ids(ids, order::Access::Exclusive);
    // Refused (a worker only tries): the request parks.
    if (g.is_empty()) return g;
    order::KeyList now;
    destination_ids(ctx.services.store, ctx.db, names, now);
    const bool covered = std::all_of(now.begin(), now.end(), [&](uint64_t id) {
      return std::find(before.begin(), before.end(), id) != before.end();
    });
    if (covered) return g;
    before = std::move(now);
  }
}

}  // namespace

sync::write_order::OrderGuard key_stripes(CommandContext& ctx, const Command& c, bool is_write, bool observed) {
  if (sync::command_gate::ALONE) return sync::write_order::mark_only();
  if (!is_write) return {};
  if (ctx.replicated &&
      !(keyspace::expiry::REPLAYING == 0 && (keyspace::field_expiry::WATCHED_LEN.load(std::memory_order_relaxed) != 0 ||
                                   tracks_field_ttls(c.row))))
    return {};
  const Argv argv = ctx.argv;
  const uint64_t db = ctx.db;
  const command_table::Facts& facts = c.facts();
  if (!observed && argv.size() >= 2) {
    const bool hash = facts.stripes == command_table::Stripes::shared_unindexed;
    if (facts.stripes == command_table::Stripes::shared ||
        (hash && !ctx.services.search->any_index.load(std::memory_order_acquire))) {
      sync::write_order::OrderGuard g = sync::write_order::lock_key_shared(db, argv[1]);
      // An index created between the test and the lock needs the writes of
      // this hash in order after all.
      if (hash && ctx.services.search->any_index.load(std::memory_order_acquire)) ask_again_for_an_index(ctx, g);
      return g;
    }
  }
  if (!observed && facts.stripes == command_table::Stripes::shared_pairs) return order_of_pairs_shared(ctx);

  if (const std::optional<uint64_t> target = target_database(facts.reach, argv); target && *target != db) {
    absl::InlinedVector<std::pair<uint64_t, std::string_view>, 8> pairs;
    for (std::size_t p : c.keys()) {
      pairs.emplace_back(db, argv[p]);
      pairs.emplace_back(*target, argv[p]);
    }
    return sync::write_order::lock_keys_in(pairs);
  }
  absl::InlinedVector<std::string_view, 8> names;
  for (std::size_t p : c.keys()) names.push_back(argv[p]);
  // Writes to a destination from other commands are ordered with the
  // compaction's only when someone observes the order.
  if (observed && facts.reach == command_table::Reach::compactions) return with_compaction_destinations(ctx, names);
  return sync::write_order::lock_keys(db, names);
}

sync::write_order::OrderGuard key_stripes(CommandContext& ctx, std::string_view name, bool is_write, bool observed) {
  return key_stripes(ctx, Command::of(name, ctx.argv), is_write, observed);
}

sync::write_order::OrderGuard order_of_pairs_shared(const CommandContext& ctx) {
  if (sync::write_order::HELD != sync::write_order::HELD_NONE) return {};
  absl::InlinedVector<std::string_view, 16> keys;
  for (std::size_t i = 1; i < ctx.argv.size(); i += 2) keys.push_back(ctx.argv[i]);
  return sync::write_order::lock_keys_shared(ctx.db, keys);
}

void ask_again_for_an_index(const CommandContext&, sync::write_order::OrderGuard& guard) {
  if (!guard.is_empty()) guard.make_exclusive();
}

void first_select_of_another_database(const CommandContext& ctx) {
  replication::ReplState& repl = *ctx.services.repl;
  if (repl.database_selected.load(std::memory_order_relaxed) || ctx.argv.size() != 2) return;
  const std::optional<uint64_t> n = base::read_unsigned(ctx.argv[1], UINT64_MAX);
  if (n && *n != 0 && *n < ctx.services.store->size()) repl.note_database_selected(*n);
}

}  // namespace velmor::pipeline
