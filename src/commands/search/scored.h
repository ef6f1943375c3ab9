// commands::search (scored): the candidate walk of a text or filter query
// with every passing document scored: what FT.SEARCH sorts and pages, and
// what FT.HYBRID fuses on its text side.
//
// The walk itself is search::query::filter_each (its candidate sources,
// deadline and locks); per passing document this adds the relevance score
// (search/score) and the distance to the tree's VECTOR_RANGE query vector.
//
// Concurrency: as filter_each; scoring takes the postings read lock briefly
// inside the document's value lock for the id look-up (order: shard, value,
// postings), except under DOCSCORE and HAMMING, which need no id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "search/query/plan.h"
#include "search/query/tree.h"
#include "search/score/score.h"
#include "store/store.h"

namespace velmor::search {
struct IndexDef;
}

namespace velmor::commands::search {

// One document that passed the filter.
struct Match {
  std::string key;                // key text
  std::optional<float> distance;  // to the VECTOR_RANGE query vector, when the tree has one and it decodes
  double score = 0;
};

// The passing documents in walk order (unsorted), each scored with `scorer`,
// and whether the walk stopped at the deadline (monotonic µs).
std::pair<std::vector<Match>, bool> filter_search_scored(const store::Store& store, uint64_t db,
                                                         const ::velmor::search::IndexDef& index,
                                                         const ::velmor::search::query::Filter& filter,
                                                         const ::velmor::search::query::InKeys* in_keys,
                                                         std::optional<int64_t> deadline,
                                                         ::velmor::search::score::Scorer scorer);

}  // namespace velmor::commands::search
