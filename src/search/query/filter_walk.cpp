#include "search/query/filter_walk.h"

#include "search/catalogue/catalogue.h"

namespace velmor::search::query {

bool filter_each(const store::Store&, uint64_t, const IndexDef&, const Filter&, const InKeys*,
                 std::optional<int64_t>, OnMatch) {
  return false;
}
bool has_words(const Filter&) noexcept { return false; }
absl::flat_hash_set<std::string> expired_in(const store::shard_map::ShardMap&) { return {}; }
bool every_match_scores_the_same(const Filter&, bool) noexcept { return false; }

}  // namespace velmor::search::query
