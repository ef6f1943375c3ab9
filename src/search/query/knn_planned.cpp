#include "search/query/knn_planned.h"

#include "search/catalogue/catalogue.h"

namespace velmor::search::query {

std::optional<std::pair<std::vector<vector::KnnResult>, bool>> knn_planned(const store::Store&, Indexes&, uint64_t,
                                                                          const IndexDef&, const Filter&,
                                                                          const InKeys*, const Knn&,
                                                                          const SchemaField&, std::optional<int64_t>) {
  return std::nullopt;
}
bool knn_uses_graph(bool, std::optional<HybridPolicy>, uint64_t, uint64_t, uint64_t) noexcept { return false; }

}  // namespace velmor::search::query
