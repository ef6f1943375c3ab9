// search (compaction_host): the HNSW compaction worker's view of a store's
// search catalogue and keyspace (search/vector/compaction.h): finding a
// field's graph, swapping in its rebuild, and walking the documents the
// rebuild must catch up with. Also the process's queue to the worker, to
// which the delete hook (hooks.cpp) sends when a removal leaves a graph due.
//
// Concurrency: the host is used by the worker thread alone; it takes the
// catalogue's read lock to find, its write lock to swap, and shard read
// locks (one at a time, each key under its write-order lock) to walk.
#pragma once

#include <memory>

#include "search/catalogue/catalogue.h"
#include "search/vector/compaction.h"
#include "store/store.h"

namespace velmor::search {

std::shared_ptr<vector::CompactionHost> compaction_host(std::shared_ptr<Indexes> catalogue, store::Store store);

// The server's queue to its compaction worker: empty (every send is handed
// back) until start-up installs it, before any command runs.
const vector::CompactionSender& compaction_queue() noexcept;
void install_compaction_queue(vector::CompactionSender sender);

}  // namespace velmor::search
