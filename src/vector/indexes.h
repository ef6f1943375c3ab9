// vector: the search index catalogue and the hooks by which the keyspace
// keeps indexes current. Until search lands there is no index.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "store/store.h"

namespace velmor::vector {
extern std::atomic<bool> SNAPSHOT_INDEX_REBUILD;
extern std::atomic<bool> DEFER_INDEXING;
// The search index catalogue: the pipeline reads whether any index exists.
struct Indexes {
  std::atomic<bool> any{false};
};
void reindex_key(Indexes& catalogue, const store::Store& store, uint64_t db, std::string_view key, int mode);
void reindex_key(Indexes& catalogue, const store::Store& store, uint64_t db, std::string_view key);
void maybe_unindex(Indexes& catalogue, uint64_t db, std::string_view key);
// Indexes the (field, value) pairs of a hash just written into the indexes of
// the database whose prefix covers the key; `whole` when they are the whole
// new document, else only these fields changed.
void maybe_index(Indexes& catalogue, uint64_t db, std::string_view key,
                 std::span<const std::pair<std::string_view, std::string_view>> pairs, bool whole);
void rebuild_indexes(Indexes& catalogue, const store::Store& store);
// Projects a JSON document onto the JSON indexes whose prefixes match.
void index_json_key(Indexes& catalogue, const store::Store& store, uint64_t db, std::string_view key);
}  // namespace velmor::vector
