#include "commands/search/scored.h"

#include "search/catalogue/catalogue.h"

namespace velmor::commands::search {

std::pair<std::vector<Match>, bool> filter_search_scored(const store::Store&, uint64_t,
                                                         const ::velmor::search::IndexDef&,
                                                         const ::velmor::search::query::Filter&,
                                                         const ::velmor::search::query::InKeys*,
                                                         std::optional<int64_t>, ::velmor::search::score::Scorer) {
  return {};
}

}  // namespace velmor::commands::search
