// FT.DROPINDEX index [DD]: removes an index and its aliases; with DD it first
// deletes the index's documents as DEL would, in batches of 256 keys, and
// propagates those deletions and the drop itself (the pipeline propagates
// nothing for this command, as for every schema command).
#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/text.h"
#include "client_pause/client_pause.h"
#include "cluster/slot.h"
#include "cluster/state.h"
#include "commands/search/search.h"
#include "events/keyspace_events.h"
#include "keyspace/expiry.h"
#include "persistence/failpoints/failpoints.h"
#include "replication/state.h"
#include "resp/write.h"
#include "search/catalogue/catalogue.h"
#include "search/catalogue/hooks.h"
#include "stats/stats.h"
#include "store/value_ref.h"
#include "sync/write_gate.h"
#include "sync/write_order.h"
#include "tracking/tracking.h"
#include "txn/watch.h"
#include "types/value.h"

namespace velmor::commands::search {

namespace {

constexpr std::size_t BATCH = 256;

bool fits(types::Kind k, ::velmor::search::DocKind kind) {
  return kind == ::velmor::search::DocKind::Json ? k == types::Kind::Json
                                                  : (k == types::Kind::Hash || k == types::Kind::ExpiringHash);
}

bool fits(const store::shard_map::ValueRef& v, ::velmor::search::DocKind kind) {
  return !v.is_inline() && fits(v.kind(), kind);
}

struct Target {
  uint64_t db;
  ::velmor::search::DocKind kind;
  std::vector<std::string> prefixes;
  bool covers(std::string_view key) const {
    if (prefixes.empty()) return true;
    for (const std::string& p : prefixes)
      if (key.size() >= p.size() && key.compare(0, p.size(), p) == 0) return true;
    return false;
  }
};

// Enters the write gate; a writer that does not apply a replicated stream and
// did not already hold the gate first waits out a slot hand-over pause.
sync::write_gate::WriteGuard enter_gate(bool exempt) {
  sync::write_gate::WriteGuard g = sync::write_gate::enter();
  while (!exempt && g.holds_slot() && client_pause::handoff_pause_in_force()) {
    g.reset();
    client_pause::wait_out_handoff();
    g = sync::write_gate::enter();
  }
  return g;
}

// The DEL command being gathered for propagation.
class PendingDel {
 public:
  void add(std::string_view key) { keys_.emplace_back(key); }
  void flush(CommandContext& ctx, uint64_t db) {
    if (keys_.empty()) return;
    std::vector<std::string_view> words{"DEL"};
    for (const std::string& k : keys_) words.push_back(k);
    const uint64_t selected = ctx.db;
    ctx.db = db;
    replication::replicate_one_write(ctx, words);
    ctx.db = selected;
    keys_.clear();
  }

 private:
  std::vector<std::string> keys_;
};

}  // namespace

MaybeReply ft_dropindex(CommandContext& ctx, const NamedIndex& index) {
  using resp::write::resp_error;
  const Argv argv = ctx.argv;
  if (argv.size() < 2) return resp_error("ERR wrong number of arguments for 'ft.dropindex' command");
  if (!base::is_valid_utf8(argv[1])) return resp_error("ERR index name must be valid UTF-8");
  bool dd = false;
  if (argv.size() == 3) {
    const std::string_view a = argv[2];
    if (a.size() != 2 || ascii_upper(a[0]) != 'D' || ascii_upper(a[1]) != 'D')
      return resp_error("SEARCH_ARG_UNRECOGNIZED Unknown argument");
    dd = true;
  } else if (argv.size() > 3) {
    return resp_error("SEARCH_ARG_UNRECOGNIZED Unknown argument");
  }
  const std::string name(argv[1]);
  // Replayed from the log, the DEL records that the first run propagated do
  // the deleting; from a master, only one that announced it deletes them too.
  if (ctx.replicated && dd) {
    if (::velmor::search::DEFER_INDEXING.load()) dd = false;
    else if (ctx.services.repl && !ctx.services.repl->master_dd_deletes_docs.load()) dd = false;
  }
  ::velmor::search::Indexes& catalogue = *ctx.services.search;
  const std::string not_found = "SEARCH_INDEX_NOT_FOUND Index not found: " + name;
  // The index the FT entry resolved, and judged for DD: its documents are
  // the ones deleted, and only it is dropped, whatever the name stands for
  // by then.
  // Removing what is gone is in place (the FT entry keeps a DD it could not
  // judge from the other masters all the same).
  if (index.def == nullptr) {
    ctx.schema_outcome = SchemaOutcome::in_place;
    return resp_error(not_found);
  }
  // The pipeline's look after a spread: the name stands for an index here
  // again, which a change from elsewhere made.
  if (ctx.schema_probe) {
    ctx.schema_outcome = SchemaOutcome::done;
    return resp::write::resp_simple("OK");
  }
  const ::velmor::search::IndexDef& judged = *index.def;
  // Each deletion below leaves a tombstone in the index's graphs; marked
  // as dropped, they are neither queued for a rebuild nor rebuilt further.
  if (dd)
    for (const auto& [field, live] : judged.vectors)
      if (live.kind == ::velmor::search::LiveIndex::Kind::Hnsw && live.hnsw)
        live.hnsw->dropped.store(true, std::memory_order_release);
  const Target target{judged.db, judged.key_type, judged.prefixes};

  const store::Store& s = ctx.services.store;
  std::vector<std::string> keys;
  // An index bound to a database this server does not have (loaded from a
  // snapshot of a server with more) has no documents here.
  if (dd && target.db < s->size()) {
    for (const auto& shard : *store::db_of(s, target.db)) {
      const store::ShardRead r = shard->read();
      r.map().for_each_entry([&](const store::entry::Entry& e) {
        if (e.kind() != store::entry::KIND_BOXED || !fits(e.boxed().kind(), target.kind)) return;
        if (target.covers(e.key())) keys.emplace_back(e.key());
      });
    }
  }
  const bool propagate = replication::write_is_observed(ctx);
  const bool by_slot = propagate && ctx.services.cluster && ctx.services.cluster->enabled_mode;
  if (by_slot && keys.size() >= 2)
    std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
      return cluster::key_hash_slot(a) < cluster::key_hash_slot(b);
    });
  persistence::failpoints::failpoint("dropindex-collected");

  const bool gate_exempt = ctx.replicated || sync::write_gate::DEPTH != 0;
  const uint64_t db = target.db;
  uint64_t deleted = 0;
  PendingDel pending;
  const bool watched = ctx.watch && ctx.watch->has_watchers();
  for (std::size_t start = 0; start < keys.size(); start += BATCH) {
    const std::size_t end = std::min(keys.size(), start + BATCH);
    sync::write_gate::WriteGuard gate = enter_gate(gate_exempt);
    // The batch's keys, held until its deletions are recorded, so that a
    // write of a document beside the drop is applied and recorded wholly
    // before its deletion or wholly after. The command names no key, so the
    // pipeline took none: they are taken here, inside its scope, as a
    // backfill takes the keys it walks, waiting for their writers.
    const std::span<const std::string> batch(keys.data() + start, end - start);
    std::optional<sync::write_order::OrderGuard> stripes = sync::write_order::lock_keys_for_walk(db, batch, false);
    if (!stripes) {
      // Tests stand here to see the deletions wait for a document's writer.
      persistence::failpoints::failpoint("dropindex-keys-busy");
      stripes = sync::write_order::lock_keys_for_walk(db, batch, true);
    }
    std::optional<uint16_t> last_slot;
    for (std::size_t i = start; i < end; ++i) {
      const std::string& key = keys[i];
      if (by_slot) {
        const uint16_t slot = cluster::key_hash_slot(key);
        if (last_slot && *last_slot != slot) pending.flush(ctx, db);
        last_slot = slot;
      }
      if (commands::helpers::is_expired(s, db, key)) {
        if (commands::helpers::delete_key_if_expired(s, db, key)) ::velmor::search::maybe_unindex(catalogue, db, key);
        continue;
      }
      std::optional<store::shard_map::RemovedIf> removed;
      {
        store::ShardWrite w = store::shard_for(s, db, key).write();
        removed = w.map().remove_if(key, [&](const store::shard_map::ValueRef& v) { return fits(v, target.kind); });
      }
      if (removed->outcome != store::shard_map::RemovedIf::Outcome::Removed) continue;
      removed.reset();
      ::velmor::search::maybe_unindex(catalogue, db, key);
      ++stats::TL_RDB_CHANGES;
      events::notify(ctx.services.events.get(), db, events::GENERIC, "del", key);
      if (watched) ctx.watch->notify(db, key);
      if (ctx.services.tracking_table && ctx.services.registry &&
          clients::TRACKING_CLIENT_COUNT.load(std::memory_order_relaxed) != 0) {
        const std::optional<uint64_t> me = ctx.client_id != 0 ? std::optional<uint64_t>(ctx.client_id) : std::nullopt;
        tracking::invalidate(*ctx.services.tracking_table, *ctx.services.registry, key, true, me, me);
      }
      if (propagate) pending.add(key);
      ++deleted;
    }
    pending.flush(ctx, db);
  }

  {
    sync::write_gate::WriteGuard gate = enter_gate(gate_exempt);
    std::vector<::velmor::search::IndexDef> dropped;
    bool gone = false;
    {
      ::velmor::search::IndexesWriteGuard g = catalogue.write();
      ::velmor::search::IndexMap& m = g.map();
      auto it = m.find(name);
      if (it != m.end() && ::velmor::search::is_index_entry(name, it->second) && it->second.order == judged.order) {
        for (auto e = m.begin(); e != m.end();) {
          if (e->second.name == name) {
            dropped.push_back(std::move(e->second));
            m.erase(e++);
          } else {
            ++e;
          }
        }
        // The drop itself, in the index's database, recorded before the
        // guard is let go (record_change).
        const std::string_view words[] = {"FT.DROPINDEX", name};
        record_change(ctx, words, db);
      } else {
        gone = true;
      }
    }
    if (gone) {
      ctx.schema_outcome = deleted != 0 ? SchemaOutcome::done : SchemaOutcome::in_place;
      return deleted != 0 ? resp::write::resp_simple("OK") : resp_error(not_found);
    }
  }
  ctx.schema_outcome = SchemaOutcome::done;
  return resp::write::resp_simple("OK");
}

}  // namespace velmor::commands::search
