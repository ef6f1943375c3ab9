// search::catalogue (hooks): how the keyspace keeps search indexes current.
//
// The keyspace calls these whenever a key may have entered, changed inside or
// left the documents an index covers. Each hook reads `any_index` first and
// returns at once while the store has no index (and while the append-only
// log is replayed: DEFER_INDEXING); otherwise it holds the catalogue's read
// lock for the whole call and writes or removes the key in every index entry
// that covers it (same database, key under a prefix; aliases never cover).
//
// Expiry and eviction take a key out of its shard before they can unindex it:
// between the two the key is listed in LEAVING (`mark_leaving`,
// `unmark_leaving`), so searches drop it from their results.
//
// Concurrency: see catalogue.h for the lock order; the hooks take no
// keyspace lock of their own except the read locks `reindex_key` needs to
// read the key.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/catalogue/catalogue.h"
#include "store/store.h"

namespace velmor::search {

// Set while the append-only log is replayed: every hook does nothing.
inline std::atomic<bool> DEFER_INDEXING{false};
// Set while indexes restored at start-up are refilled: commands answer LOADING.
inline std::atomic<bool> SNAPSHOT_INDEX_REBUILD{false};

using FieldPairs = std::span<const std::pair<std::string_view, std::string_view>>;

// Writes the pairs of a hash just stored into every HASH index covering it.
void maybe_index(Indexes& catalogue, uint64_t db, std::string_view key, FieldPairs pairs, IndexMode mode);
// Reads the key again and brings every covering index in line with it.
void reindex_key(Indexes& catalogue, const store::Store& store, uint64_t db, std::string_view key,
                 IndexMode mode = IndexMode::Whole);
inline void reindex_key(Indexes& catalogue, const store::Store& store, uint64_t db, std::string_view key, int mode) {
  reindex_key(catalogue, store, db, key, static_cast<IndexMode>(mode));
}
// A JSON document written by a JSON command.
inline void index_json_key(Indexes& catalogue, const store::Store& store, uint64_t db, std::string_view key) {
  reindex_key(catalogue, store, db, key, IndexMode::Whole);
}
// Removes the key from every covering index.
void maybe_unindex(Indexes& catalogue, uint64_t db, std::string_view key);

// Keys taken out of the keyspace by expiry and not yet unindexed.
void mark_leaving(uintptr_t store_identity, uint64_t db, std::string_view key);
void unmark_leaving(uintptr_t store_identity, uint64_t db, std::string_view key);
std::vector<std::string> leaving(uintptr_t store_identity, uint64_t db);
// The store's catalogue when some entry belongs to `db`; else null.
std::shared_ptr<Indexes> indexes_of(uintptr_t store_identity, uint64_t db);

// Registers the store's catalogue and routes expiry and eviction of its keys
// through the hooks above (once per process for the routing).
void attach_store(const store::Store& store, std::shared_ptr<Indexes> catalogue);

}  // namespace velmor::search
