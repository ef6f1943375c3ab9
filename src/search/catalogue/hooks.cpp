/*
 * Keeps index entries in step with single keys as they are written, expire or are evicted. Writers
 * use maybe_index, reindex_key and maybe_unindex, which walk the catalogue under its read lock and
 * pass each covering definition to index_fields or unindex_from. Expiry and eviction arrive
 * through three handlers that attach_store puts in front of those already set: on_event lists the
 * key in LEAVING, on_removed later unindexes it and takes it off the list, on_reindex reads it
 * again. LEAVING has a mutex of its own, so it can be filled while a shard lock is held.
 */
#include "search/catalogue/hooks.h"

#include <mutex>
#include <optional>

#include "base/thread_annotations.h"
#include "keyspace/expiry.h"
#include "search/catalogue.h"
#include "search/catalogue/compaction_host.h"
#include "search/catalogue/project.h"
#include "store/value_ref.h"
#include "types/hash.h"
#include "types/json.h"
#include "types/key_bytes.h"
#include "types/value.h"

namespace velmor::search {

namespace {

bool skip(const Indexes& c) {
  return DEFER_INDEXING.load(std::memory_order_relaxed) || !c.any_index.load(std::memory_order_acquire);
}

// Alias entries are turned away first; let through, they would have the same key handled once more
// for their target.
bool covers(std::string_view entry_key, const IndexDef& d, uint64_t db, std::string_view key) {
  return is_index_entry(entry_key, d) && d.db == db && d.covers_key(key);
}

// Holds the catalogue's read lock for one hook.
class VELMOR_SCOPED_CAPABILITY HeldRead {
 public:
  explicit HeldRead(Indexes& c) VELMOR_ACQUIRE_SHARED(c.lock()) : c_(c) { c_.lock().lock_shared(); }
  ~HeldRead() VELMOR_RELEASE() { c_.lock().unlock_shared(); }
  const IndexMap& map() const VELMOR_NO_THREAD_SAFETY_ANALYSIS { return c_.map_held(); }

 private:
  // Not owned: the caller keeps the catalogue alive until the hook ends.
  Indexes& c_;
};

// ---- LEAVING ----

struct Leaving {
  uintptr_t store;
  uint64_t db;
  std::string key;
};
base::Mutex LEAVING_MU;
std::vector<Leaving> LEAVING VELMOR_GUARDED_BY(LEAVING_MU);
// Mirrors LEAVING.size() and is stored with LEAVING_MU held, so on_removed can see an empty list
// without taking the mutex.
std::atomic<uint64_t> LEAVING_COUNT{0};

// ---- expiry and eviction ----

using EventHook = void (*)(uintptr_t, uint32_t, uint32_t, std::string_view, std::string_view);
using RemovedHook = void (*)(uintptr_t, uint32_t, std::string_view);
using ReindexHook = void (*)(uintptr_t, uint32_t, std::string_view);
// The handlers attach_store found in place. Ours call them last; null means there was none.
EventHook PREVIOUS_EVENT = nullptr;
RemovedHook PREVIOUS_REMOVED = nullptr;
ReindexHook PREVIOUS_REINDEX = nullptr;

// Raised while the key has just left its shard (under the shard's lock on the
// expiry roads): only a lock-free test and the LEAVING list, never the
// catalogue's lock, which comes before shard locks.
void on_event(uintptr_t identity, uint32_t db, uint32_t class_bit, std::string_view event, std::string_view key) {
  if (event == "expired" || event == "evicted") {
    if (const std::shared_ptr<Indexes> c = catalogue_for(identity); c && c->any_index.load(std::memory_order_acquire))
      mark_leaving(identity, db, key);
  }
  if (PREVIOUS_EVENT) PREVIOUS_EVENT(identity, db, class_bit, event, key);
}

// Whether the key is in its shard now.
bool in_store(uintptr_t identity, uint32_t db, std::string_view key) {
  // A store that is gone, or a number past its databases, counts as "not there", which lets
  // on_removed go on to unindex.
  const store::Store s = store_for(identity);
  if (!s || db >= s->size()) return false;
  store::ShardRead r = store::shard_for(s, db, key).read();
  return r.map().get(key).has_value();
}

// After every lock of the removal was released. A key still in its shard was
// changed, not removed (a hash that lost some fields to their deadlines, read
// again into its indexes inside its ordering; or a key written again since, by
// a writer that indexed it): its documents stay.
void on_removed(uintptr_t identity, uint32_t db, std::string_view key) {
  if (const std::shared_ptr<Indexes> c = catalogue_for(identity); c && !skip(*c) && !in_store(identity, db, key))
    maybe_unindex(*c, db, key);
  // Unindexing comes first: the other way round, a search between the two steps could find the key
  // still indexed and no longer listed. The entry goes even when the key is still in its shard, or
  // it would keep hiding a live document.
  if (LEAVING_COUNT.load(std::memory_order_acquire) != 0) unmark_leaving(identity, db, key);
  if (PREVIOUS_REMOVED) PREVIOUS_REMOVED(identity, db, key);
}

void on_reindex(uintptr_t identity, uint32_t db, std::string_view key) {
  if (const std::shared_ptr<Indexes> c = catalogue_for(identity); c && !skip(*c))
    if (const store::Store s = store_for(identity)) reindex_key(*c, s, db, key, IndexMode::WholeKeepHnsw);
  if (PREVIOUS_REINDEX) PREVIOUS_REINDEX(identity, db, key);
}

}  // namespace

void maybe_index(Indexes& c, uint64_t db, std::string_view key, FieldPairs pairs, IndexMode mode) {
  if (skip(c)) return;
  HeldRead held(c);
  for (const auto& [name, d] : held.map()) {
    if (!covers(name, d, db, key) || d.key_type != DocKind::Hash) continue;
    const types::key_bytes::MaybeOwned text = types::key_bytes::text_of(key);
    index_fields(d, text.view(), pairs, mode);
  }
}

void reindex_key(Indexes& c, const store::Store& s, uint64_t db, std::string_view key, IndexMode mode) {
  if (skip(c)) return;
  // Held across both walks, so the second works on the same entries as the first. The first only
  // asks whether some entry covers the key, which saves the shard read for the others.
  HeldRead held(c);
  bool any = false;
  for (const auto& [name, d] : held.map())
    if (covers(name, d, db, key)) {
      any = true;
      break;
    }
  if (!any || db >= s->size()) return;
  std::optional<types::VelmorValue> value;
  {
    // Read in a block of its own, so the shard's lock is released before the slower indexing
    // below.
    store::ShardRead r = store::shard_for(s, db, key).read();
    if (std::optional<store::shard_map::ValueRef> v = r.map().get(key)) value = v->to_value();
  }
  for (const auto& [name, d] : held.map()) {
    if (!covers(name, d, db, key)) continue;
    const types::key_bytes::MaybeOwned text = types::key_bytes::text_of(key);
    std::optional<DocPairs> doc;
    if (value) doc = document_of(*value, d.key_type, d.fields);
    // The key is missing or holds another type than the definition wants, such as a string under a
    // HASH index; whatever was indexed for it must go.
    if (!doc) {
      unindex_from(d, text.view());
      continue;
    }
    const auto views = views_of(*doc);
    index_fields(d, text.view(), views, mode);
  }
}

void maybe_unindex(Indexes& c, uint64_t db, std::string_view key) {
  if (skip(c)) return;
  HeldRead held(c);
  for (const auto& [name, d] : held.map()) {
    if (!covers(name, d, db, key)) continue;
    const types::key_bytes::MaybeOwned text = types::key_bytes::text_of(key);
    unindex_from(d, text.view());
    // The removal may have left a graph with enough tombstones to rebuild.
    for (const auto& [field, live] : d.vectors)
      if (live.kind == LiveIndex::Kind::Hnsw)
        vector::request_compaction_if_due(compaction_queue(), name, field, *live.hnsw);
  }
}

void mark_leaving(uintptr_t store, uint64_t db, std::string_view key) {
  types::key_bytes::MaybeOwned text = types::key_bytes::text_of(key);
  // Built before the mutex is taken, to keep the string copy out of the locked part. Duplicates
  // are not checked: a key marked twice is listed twice, and each unmark_leaving removes one
  // entry.
  Leaving e{store, db, std::string(text.view())};
  const base::MutexLock g(LEAVING_MU);
  LEAVING.push_back(std::move(e));
  LEAVING_COUNT.store(LEAVING.size(), std::memory_order_release);
}

void unmark_leaving(uintptr_t store, uint64_t db, std::string_view key) {
  const types::key_bytes::MaybeOwned text = types::key_bytes::text_of(key);
  // Declared ahead of the lock, so it is destroyed after the mutex is released and the key's
  // memory is freed outside it.
  std::string dropped;
  const base::MutexLock g(LEAVING_MU);
  for (std::size_t i = 0; i < LEAVING.size(); ++i) {
    Leaving& e = LEAVING[i];
    if (e.store != store || e.db != db || e.key != text.view()) continue;
    dropped = std::move(e.key);
    // The last entry fills the gap, so order is not kept: removing a from [a, b, c] leaves [c, b].
    // The test avoids moving the last entry onto itself.
    if (i + 1 != LEAVING.size()) e = std::move(LEAVING.back());
    LEAVING.pop_back();
    break;
  }
  LEAVING_COUNT.store(LEAVING.size(), std::memory_order_release);
}

std::vector<std::string> leaving(uintptr_t store, uint64_t db) {
  std::vector<std::string> out;
  const base::MutexLock g(LEAVING_MU);
  for (const Leaving& e : LEAVING)
    if (e.store == store && e.db == db) out.push_back(e.key);
  return out;
}

std::shared_ptr<Indexes> indexes_of(uintptr_t store, uint64_t db) {
  std::shared_ptr<Indexes> c = catalogue_for(store);
  if (!c || !c->any_index.load(std::memory_order_acquire)) return nullptr;
  const bool found = c->read([&](const IndexMap& m) {
    for (const auto& [name, d] : m)
      if (d.db == db) return true;
    return false;
  });
  return found ? c : nullptr;
}

void attach_store(const store::Store& s, std::shared_ptr<Indexes> catalogue) {
  register_store(s, std::move(catalogue));
  (void)catalogue_of(s);
  static std::once_flag once;
  // Must run once only: a second pass would save our own handlers as the previous ones, and each
  // would then call itself without end. The old pointers are stored before set_hooks because the
  // handlers read them without a lock.
  std::call_once(once, [] {
    keyspace::expiry::Hooks h = keyspace::expiry::hooks();
    PREVIOUS_EVENT = h.event;
    PREVIOUS_REMOVED = h.removed;
    PREVIOUS_REINDEX = h.reindex;
    h.event = &on_event;
    h.removed = &on_removed;
    h.reindex = &on_reindex;
    keyspace::expiry::set_hooks(h);
  });
}

}  // namespace velmor::search
