// vector (background work): the index backfill and HNSW compaction threads.
// Until search lands there is nothing to fill or compact.
#pragma once

#include <string>
#include <vector>

namespace velmor::vector {

// The "hnsw-compaction" thread and its request channel. No-op.
void start_vector_compaction();

}  // namespace velmor::vector
