// search::catalogue (lifecycle): keeps a store's catalogue in step when the
// keyspace is loaded, flushed or swapped wholesale instead of key by key.
//
// Definitions do not survive a flush: FLUSHALL (and CLUSTER RESET) drop every
// entry, FLUSHDB the entries bound to its database (aliases carry their
// target's database). SWAPDB keeps every definition and refills it from the
// database that now carries its number. A loaded snapshot installs empty
// definitions (but for the HNSW graphs it saved), which a backfill then fills.
//
// Concurrency: each operation holds the catalogue's write lock for its map
// change only and never takes a keyspace lock under it; backfills run after
// it is released, with the hooks writing concurrent changes meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "search/catalogue/catalogue.h"
#include "store/store.h"

namespace velmor::search {

// Installs the schemas (and the aliases they record) as empty definitions;
// a name already taken by an alias keeps its entry, a schema's own name
// replaces an earlier definition. A saved graph (index name → field name)
// that fits its declared HNSW field takes the place of the field's empty
// index; one that does not is dropped, and the field is filled from the
// documents like any other. Answers how many graphs were restored.
std::size_t register_index_schemas(Indexes& catalogue, std::vector<IndexSchema> schemas, HnswGraphs graphs = {});
void drop_all_indexes(Indexes& catalogue);
void drop_indexes_for_db(Indexes& catalogue, uint64_t db);
// Replaces every index by an empty one with the same declaration and fills
// it again from the database of its number (an index whose number is not a
// database stays empty).
void rebuild_indexes(Indexes& catalogue, const store::Store& store);
// Replaces every index by an empty one with the same declaration, except
// that an HNSW graph restored from the snapshot stays (the refill brings it
// in line with the documents); the names of the index entries, for a refill.
std::vector<std::string> renew_indexes(Indexes& catalogue);
// The declared schemas of every index, each with the aliases naming it.
std::vector<IndexSchema> schemas_of(const Indexes& catalogue);

// Refills the named indexes on a thread of its own. At start-up
// (`startup`) with progress lines, then clears SNAPSHOT_INDEX_REBUILD and
// says so; after a full sync quietly.
void spawn_index_refill(std::vector<std::string> names, store::Store store, std::shared_ptr<Indexes> catalogue,
                        bool startup);

// Routes the snapshot's view of the store's catalogue (search/catalogue.h)
// to the live catalogues.
void connect_snapshot_face();

}  // namespace velmor::search
