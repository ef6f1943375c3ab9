/*
 * Defines the two shared flags, both starting false, and gives the indexing hooks empty bodies: a
 * call returns at once, reads no store and leaves the catalogue, its `any` flag included, as it
 * was.
 */
#include "vector/indexes.h"



namespace velmor::vector {
std::atomic<bool> SNAPSHOT_INDEX_REBUILD{false};
std::atomic<bool> DEFER_INDEXING{false};
void reindex_key(Indexes&, const store::Store&, uint64_t, std::string_view, int) {}
void reindex_key(Indexes&, const store::Store&, uint64_t, std::string_view) {}
void maybe_unindex(Indexes&, uint64_t, std::string_view) {}
void maybe_index(Indexes&, uint64_t, std::string_view, std::span<const std::pair<std::string_view, std::string_view>>,
                 bool) {}
void rebuild_indexes(Indexes&, const store::Store&) {}
void index_json_key(Indexes&, const store::Store&, uint64_t, std::string_view) {}
}  // namespace velmor::vector
