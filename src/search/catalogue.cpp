/*
 * Keeps one catalogue per store in a locked registry, and routes index operations either to the
 * engine's installed functions or to the catalogue's own contents. The own contents serve when no
 * engine function is set or the store is gone. Dictionaries go straight to their own table
 * instead. Registry and catalogue both hold the store weakly, so neither keeps it alive.
 */
#include "search/catalogue.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "base/thread_annotations.h"

namespace velmor::search {

bool Catalogue::taken(const std::string& name) const {
  for (const IndexSchema& s : c_.indexes) {
    if (s.name == name) return true;
    if (std::find(s.aliases.begin(), s.aliases.end(), name) != s.aliases.end()) return true;
  }
  return false;
}

namespace {
std::atomic<const LiveIndexes*> LIVE{nullptr};
const LiveIndexes* live() { return LIVE.load(std::memory_order_acquire); }
}  // namespace

void set_live(const LiveIndexes& l) {
  // Only the first call's table is copied; a later call publishes that same copy again. The
  // release store pairs with the acquire load in live, so a thread that sees the pointer also sees
  // the functions filled in.
  static const LiveIndexes kept = l;
  LIVE.store(&kept, std::memory_order_release);
}

std::size_t Catalogue::register_index_schemas(std::vector<IndexSchema> schemas, HnswGraphs graphs) {
  if (const LiveIndexes* l = live(); l && l->install)
    if (const store::Store s = store_.lock()) return l->install(s, std::move(schemas), std::move(graphs));
  types::WriteGuard g(lock_);
  // Definitions first, so that no alias takes the name of an index.
  std::vector<std::pair<std::size_t, std::vector<std::string>>> aliases;
  for (IndexSchema& s : schemas) {
    if (taken(s.name)) continue;
    // Records the position the definition is about to take, since a pointer could dangle when the
    // vector grows. With schemas a (alias b) and b, both indexes go in first and alias b is then
    // dropped as taken.
    aliases.emplace_back(c_.indexes.size(), std::move(s.aliases));
    s.aliases.clear();
    c_.indexes.push_back(std::move(s));
  }
  for (auto& [at, names] : aliases)
    for (std::string& a : names)
      if (!taken(a)) c_.indexes[at].aliases.push_back(std::move(a));
  return 0;
}

void Catalogue::show_graphs(GraphSink& sink) const {
  if (const LiveIndexes* l = live(); l && l->graphs)
    if (const store::Store s = store_.lock()) l->graphs(s, sink);
}

void Catalogue::restore_dictionaries(const std::vector<Dictionary>& dictionaries) { dicts_->restore(dictionaries); }

void Catalogue::clear() {
  if (const LiveIndexes* l = live(); l && l->clear)
    if (const store::Store s = store_.lock()) l->clear(s);
  // Filled by the swap under the lock but destroyed when the function returns, so freeing the old
  // schemas does not hold up readers.
  Contents old;
  {
    types::WriteGuard g(lock_);
    std::swap(old, c_);
  }
  dicts_->clear();
}

Catalogue::Contents Catalogue::contents() const {
  Contents out;
  {
    types::ReadGuard g(lock_);
    out.indexes = c_.indexes;
  }
  out.dictionaries = dicts_->contents();
  if (const LiveIndexes* l = live(); l && l->schemas)
    if (const store::Store s = store_.lock()) out.indexes = l->schemas(s);
  return out;
}

namespace {

struct Registered {
  std::weak_ptr<const std::vector<store::Db>> store;
  std::shared_ptr<Catalogue> catalogue;
  // Compared by owner, so that no reference to another store is taken (and
  // perhaps dropped last) under the registry's lock.
  bool is(const store::Store& s) const {
    // Two pointers share an owner when neither orders before the other.
    return !store.expired() && !store.owner_before(s) && !s.owner_before(store);
  }
};

base::Mutex REGISTRY_MU;
std::vector<Registered>& registry() VELMOR_REQUIRES(REGISTRY_MU) {

  static std::vector<Registered> r;
  return r;
}

}  // namespace

std::shared_ptr<Catalogue> catalogue_of(const store::Store& s) {
  // Lookup and insertion share one hold of the mutex, so two threads asking at once for a new
  // store get the same catalogue.
  const base::MutexLock g(REGISTRY_MU);
  auto& r = registry();
  // A store that is gone takes its catalogue with it.
  std::erase_if(r, [](const Registered& e) { return e.store.expired(); });
  for (const Registered& e : r)
    if (e.is(s)) return e.catalogue;
  r.push_back(Registered{s, std::make_shared<Catalogue>(s)});
  return r.back().catalogue;
}

std::shared_ptr<Catalogue> find_catalogue(const store::Store& s) {
  const base::MutexLock g(REGISTRY_MU);
  for (const Registered& e : registry())
    if (e.is(s)) return e.catalogue;
  return nullptr;
}

}  // namespace velmor::search
