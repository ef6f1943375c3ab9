/*
 * Changes the catalogue as a whole: installs loaded schemas, drops entries, swaps definitions for
 * empty ones and refills them from the keyspace. Definitions taken out of the map are moved into a
 * local that outlives the write guard, so that freeing large indexes does not keep searches and
 * hooks waiting. Refilling is a separate step, run by rebuild_indexes in the calling thread or by
 * spawn_index_refill on another one, which takes names such as renew_indexes returns. The face_
 * functions find a store's catalogue by its identity and work on that; connect_snapshot_face hands
 * them out as function pointers.
 */
#include "search/catalogue/lifecycle.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <utility>

#include "base/loglevel.h"
#include "base/thread_names.h"
#include "search/catalogue.h"
#include "search/catalogue/backfill.h"
#include "search/catalogue/hooks.h"
#include "search/vector/hnsw_saved.h"

namespace velmor::search {

namespace {

// Puts the saved graphs of the definition's fields in place of their empty
// indexes; the number put in place.
std::size_t take_graphs(IndexDef& d, HnswGraphs& graphs) {
  auto saved = graphs.find(d.name);
  if (saved == graphs.end()) return 0;
  std::size_t restored = 0;
  for (auto& [field, graph] : saved->second) {
    auto live = d.vectors.find(field);
    // A graph whose field is not among the definition's vectors is passed over and freed when the
    // whole saved entry is erased below.
    if (live == d.vectors.end()) continue;
    const SchemaField* f = nullptr;
    for (const SchemaField& x : d.fields)
      if (x.type == FieldType::Vector && x.identifier == field) {
        f = &x;
        break;
      }
    if (!f) continue;
    // A null result means the graph does not fit the declared field, which then keeps the empty
    // index it came with and is not counted.
    if (std::shared_ptr<vector::HnswIndex> g = vector::restore_for_field(*f, std::move(graph))) {
      live->second = LiveIndex::of(std::move(g));
      ++restored;
    }
  }
  graphs.erase(saved);
  return restored;
}

}  // namespace

std::size_t register_index_schemas(Indexes& c, std::vector<IndexSchema> schemas, HnswGraphs graphs) {
  if (schemas.empty()) return 0;
  std::size_t restored = 0;
  // Declared before the guards and so destroyed after them: the replaced definitions are freed
  // once the write lock is released.
  std::vector<IndexDef> replaced;
  auto entered = c.write_to_add();
  // Refused only for a first index from a thread holding write-order keys: install
  // without the wait (loads run before writers, or under their own cut).
  std::optional<IndexesWriteGuard> fallback;
  if (std::holds_alternative<std::string>(entered)) fallback.emplace(c.write());
  IndexMap& m = fallback ? fallback->map() : std::get<IndexesWriteGuard>(entered).map();
  for (IndexSchema& s : schemas) {
    // Taken out of the schema because aliases become map entries of their own; schemas_of gathers
    // them again from the map.
    std::vector<std::string> aliases = std::move(s.aliases);
    s.aliases.clear();
    IndexDef d = into_def(std::move(s));
    restored += take_graphs(d, graphs);
    // Has to come before the definition is moved into the map below, since set_alias still reads
    // it.
    for (const std::string& a : aliases)
      if (!m.contains(a)) set_alias(m, a, d);
    if (auto it = m.find(d.name); it != m.end()) {
      replaced.push_back(std::move(it->second));
      it->second = std::move(d);
    } else {
      // The name is copied first because the definition that holds it is moved from in the same
      // call.
      std::string name = d.name;
      m.emplace(std::move(name), std::move(d));
    }
  }
  return restored;
}

void drop_all_indexes(Indexes& c) {
  IndexMap old;
  {
    IndexesWriteGuard g = c.write();
    // Only the swap happens under the lock; the old entries are freed when the function returns.
    std::swap(old, g.map());
  }
}

void drop_indexes_for_db(Indexes& c, uint64_t db) {
  std::vector<IndexDef> dropped;
  {
    IndexesWriteGuard g = c.write();
    IndexMap& m = g.map();
    for (auto it = m.begin(); it != m.end();) {
      if (it->second.db == db) {
        dropped.push_back(std::move(it->second));
        // The iterator steps on before its entry is erased and it becomes invalid.
        m.erase(it++);
      } else {
        ++it;
      }
    }
  }
}

namespace {

// Replaces every index entry by a fresh definition of the same declaration
// (keeping restored graphs when asked); the fresh definitions (copies) in map
// order, and the old ones to free.
std::vector<IndexDef> renew(Indexes& c, std::vector<IndexDef>& old, bool keep_restored_graphs) {
  std::vector<IndexDef> fresh;
  IndexesWriteGuard g = c.write();
  for (auto& [name, d] : g.map()) {
    if (!is_index_entry(name, d)) continue;
    IndexDef n = into_def(d.schema());
    // schemas_of and face_graphs sort by this number, so carrying it over keeps the index in its
    // place among the others.
    n.order = d.order;
    if (keep_restored_graphs)
      for (auto& [field, live] : n.vectors) {
        auto was = d.vectors.find(field);
        // Only a graph that came from a snapshot is kept. One built from documents since then
        // gives way to the new empty graph, even when restored graphs are asked for.
        if (live.kind == LiveIndex::Kind::Hnsw && was != d.vectors.end() &&
            was->second.kind == LiveIndex::Kind::Hnsw && was->second.hnsw && was->second.hnsw->restored())
          live = was->second;
      }
    // The clone is taken before the new definition is moved into the map; the exchange then
    // installs that one and hands back the old in a single step.
    fresh.push_back(n.clone());
    old.push_back(std::exchange(d, std::move(n)));
  }
  return fresh;
}

}  // namespace

void rebuild_indexes(Indexes& c, const store::Store& s) {
  if (!c.any_index.load(std::memory_order_acquire)) return;
  std::vector<IndexDef> old;
  const std::vector<IndexDef> fresh = renew(c, old, false);
  // Lets go of the old definitions before the backfills start, so that old and new contents need
  // not fit in memory together. The write lock was already released when renew returned.
  old.clear();
  for (const IndexDef& d : fresh)
    if (d.db < s->size()) backfill_from_db_progress(store::db_of(s, d.db), d, false, false);
}

std::vector<std::string> renew_indexes(Indexes& c) {
  std::vector<IndexDef> old;
  std::vector<std::string> names;
  for (const IndexDef& d : renew(c, old, true)) names.push_back(d.name);
  return names;
}

std::vector<IndexSchema> schemas_of(const Indexes& c) {
  return c.read([](const IndexMap& m) {
    // These pointers lead into the map and hold only under this read lock, so the schemas are made
    // before the lambda ends.
    std::vector<const IndexDef*> defs;
    for (const auto& [name, d] : m)
      if (is_index_entry(name, d)) defs.push_back(&d);
    std::sort(defs.begin(), defs.end(), [](const IndexDef* a, const IndexDef* b) { return a->order < b->order; });
    std::vector<IndexSchema> out;
    for (const IndexDef* d : defs) out.push_back(d->schema());
    // An alias entry carries its target's definition, so its map key is the alias and d.name the
    // index: an entry under `b` whose definition is named `a` adds `b` to the aliases of `a`.
    for (IndexSchema& s : out)
      for (const auto& [name, d] : m)
        if (!is_index_entry(name, d) && d.name == s.name) s.aliases.push_back(name);
    for (IndexSchema& s : out) std::sort(s.aliases.begin(), s.aliases.end());
    return out;
  });
}

void spawn_index_refill(std::vector<std::string> names, store::Store s, std::shared_ptr<Indexes> catalogue,
                        bool startup) {
  // The thread is detached and outlives this call, so it owns all it uses; the shared pointer
  // keeps the catalogue alive until the refill ends.
  std::thread([names = std::move(names), s = std::move(s), catalogue = std::move(catalogue), startup] {
    base::thread_names::set_current("velmor-index-rebuild");
    uint64_t filled = 0;
    for (const std::string& name : names) {
      // Looked up by name just before its refill, so an index dropped in the meantime is skipped.
      std::optional<IndexDef> d = catalogue->copy_of(name);
      if (!d) {
        if (startup)
          base::loglevel::log_at(base::loglevel::WARN,
                                 "Index `" + name + "` missing after registration — skipping backfill");
        continue;
      }
      // With no databases, size() - 1 below would wrap round to a huge number.
      if (s->empty()) continue;
      const uint64_t db = std::min<uint64_t>(d->db, s->size() - 1);
      backfill_from_db_progress(store::db_of(s, db), *d, startup, startup);
      ++filled;
    }
    if (!startup) return;
    if (filled > 0)
      base::loglevel::log_at(base::loglevel::INFO,
                             "Snapshot index merge pass finished for " + std::to_string(filled) + " index(es)");
    // Reached even when no index was filled; otherwise commands would go on answering LOADING.
    SNAPSHOT_INDEX_REBUILD.store(false);
    base::loglevel::log_at(base::loglevel::INFO, "Search index startup complete — full command set is available");
  }).detach();
}

namespace {

std::size_t face_install(const store::Store& s, std::vector<IndexSchema> schemas, HnswGraphs graphs) {
  // A store without a catalogue installs nothing and reports zero graphs.
  if (const std::shared_ptr<Indexes> c = catalogue_for(store::identity_of(s)))
    return register_index_schemas(*c, std::move(schemas), std::move(graphs));
  return 0;
}

// Under the catalogue's read lock, so that no definition goes while its
// graphs are written; oldest definition first, fields in schema order.
void face_graphs(const store::Store& s, GraphSink& sink) {
  const std::shared_ptr<Indexes> c = catalogue_for(store::identity_of(s));
  if (!c) return;
  c->read([&sink](const IndexMap& m) {
    std::vector<const IndexDef*> defs;
    for (const auto& [name, d] : m)
      if (is_index_entry(name, d)) defs.push_back(&d);
    std::sort(defs.begin(), defs.end(), [](const IndexDef* a, const IndexDef* b) { return a->order < b->order; });
    for (const IndexDef* d : defs)
      for (const SchemaField& f : d->fields) {
        if (f.type != FieldType::Vector) continue;
        // One live index per identifier: written once, for its first field.
        if (&f != &*std::find_if(d->fields.begin(), d->fields.end(), [&f](const SchemaField& x) {
              return x.type == FieldType::Vector && x.identifier == f.identifier;
            }))
          continue;
        auto live = d->vectors.find(f.identifier);
        // Flat indexes have no graph to write and are passed over.
        if (live == d->vectors.end() || live->second.kind != LiveIndex::Kind::Hnsw || !live->second.hnsw) continue;
        vector::show_graph(*live->second.hnsw, d->name, f.identifier, sink);
      }
  });
}

std::vector<IndexSchema> face_schemas(const store::Store& s) {
  if (const std::shared_ptr<Indexes> c = catalogue_for(store::identity_of(s))) return schemas_of(*c);
  return {};
}

void face_clear(const store::Store& s) {
  if (const std::shared_ptr<Indexes> c = catalogue_for(store::identity_of(s))) drop_all_indexes(*c);
}

}  // namespace

// The functions keep no state and look up the catalogue on each call, so connecting once serves
// every store.
void connect_snapshot_face() { set_live(LiveIndexes{&face_install, &face_schemas, &face_clear, &face_graphs}); }

}  // namespace velmor::search
