// search (catalogue): a store's search index catalogue: the index
// definitions (each with the aliases that name it) and the custom
// dictionaries (search/dicts, one table per store, which the FT dictionary
// commands reach through `dictionaries`).
//
// The index definitions themselves live in the live catalogue of the search
// engine (search/catalogue/), which connects itself here at start-up
// (`set_live`): loaded definitions go to it, and snapshots read theirs from
// it. Without it (tests of the loaders) this catalogue keeps what a load
// carried, so that the next snapshot writes it back. HNSW graphs live only
// in the engine: a load hands the saved ones over with the schemas, and a
// snapshot writer is shown the live ones through a GraphSink.
//
// One catalogue per store, made on first use and kept for as long as the
// store lives; loaders, the replica and the snapshot freeze find it by the
// store.
//
// Concurrency: every member function takes the catalogue's reader/writer
// lock itself; `contents` hands out a copy, never a reference.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "search/dicts/dictionaries.h"
#include "search/graph_sink.h"
#include "search/schema.h"
#include "store/store.h"
#include "types/shared_object.h"

namespace velmor::search {

// The live catalogue's side, installed once by the search engine.
struct LiveIndexes {
  // Answers how many saved graphs took the place of a field's empty index.
  std::size_t (*install)(const store::Store& s, std::vector<IndexSchema> schemas, HnswGraphs graphs) = nullptr;
  std::vector<IndexSchema> (*schemas)(const store::Store& s) = nullptr;  // each with its aliases
  void (*clear)(const store::Store& s) = nullptr;
  // Shows every HNSW graph of the store's indexes to the sink.
  void (*graphs)(const store::Store& s, GraphSink& sink) = nullptr;
};
void set_live(const LiveIndexes& live);

class Catalogue {
 public:
  explicit Catalogue(std::weak_ptr<const std::vector<store::Db>> store = {}) : store_(std::move(store)) {}
  struct Contents {
    std::vector<IndexSchema> indexes;  // in catalogue order, each with its aliases
    std::map<std::string, std::set<std::string>> dictionaries;
    bool empty() const noexcept { return indexes.empty() && dictionaries.empty(); }
  };

  // Installs every schema as an index definition, then its aliases. A
  // schema whose name is already taken (by an index or an alias), and an
  // alias whose name is, are left out: the first holder of a name keeps it,
  // and an index comes before any alias.
  // Saved HNSW graphs (index name → field name → graph) take the place of
  // the empty index a declared HNSW field would get, when the engine finds
  // them sound; the others are dropped and the engine fills those fields
  // from the documents. Answers how many graphs were restored (none without
  // the engine).
  std::size_t register_index_schemas(std::vector<IndexSchema> schemas, HnswGraphs graphs = {})
      VELMOR_EXCLUDES(lock_);
  // Shows every live HNSW graph to the sink, each under its own read locks
  // (nothing without the engine).
  void show_graphs(GraphSink& sink) const VELMOR_EXCLUDES(lock_);
  // Sets each dictionary by name to its terms.
  void restore_dictionaries(const std::vector<Dictionary>& dictionaries) VELMOR_EXCLUDES(lock_);
  // Drops every definition and every dictionary.
  void clear() VELMOR_EXCLUDES(lock_);
  Contents contents() const VELMOR_EXCLUDES(lock_);
  // The store's custom dictionaries (the table has its own lock).
  dicts::Table& dictionaries() const noexcept { return *dicts_; }

 private:
  bool taken(const std::string& name) const VELMOR_REQUIRES_SHARED(lock_);

  std::weak_ptr<const std::vector<store::Db>> store_;
  mutable types::RwLock lock_;
  Contents c_ VELMOR_GUARDED_BY(lock_);  // its dictionaries stay empty: they are in dicts_
  const std::shared_ptr<dicts::Table> dicts_ = std::make_shared<dicts::Table>();
};

// The store's catalogue, made when it has none yet.
std::shared_ptr<Catalogue> catalogue_of(const store::Store& s);
// The store's catalogue, or null when none was ever made for it.
std::shared_ptr<Catalogue> find_catalogue(const store::Store& s);

}  // namespace velmor::search
