// commands::search (scored): the candidate walk of a text or filter query
// with every passing document scored: what FT.SEARCH sorts and pages, and
// what FT.HYBRID fuses on its text side.
//
// The walk itself is search::query::filter_each (its candidate sources,
// deadline and locks); per passing document this adds the relevance score
// (search/score) and the distance to the tree's VECTOR_RANGE query vector.
// `MatchScorer` is the one way to score a passing document: the walk here
// uses it, and so do the readers of a page straight from the postings.
//
// Concurrency: as filter_each; scoring takes the postings read lock briefly
// inside the document's value lock for the id look-up (order: shard, value,
// postings), except under DOCSCORE and HAMMING, which need no id.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "search/query/doc_fields.h"
#include "search/query/plan.h"
#include "search/query/tree.h"
#include "search/score/score.h"
#include "store/store.h"

#include "search/schema.h"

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

// Scores documents that passed `filter` on `index` under `scorer`. The
// query's statistics are gathered once, here; `score` is then read-only and
// may run for each document. `index` and `filter` must outlive the scorer.
class MatchScorer {
 public:
  // With a `deadline` (monotonic µs), gathering the query's statistics
  // stops once it passes (see `timed_out`).
  MatchScorer(const ::velmor::search::IndexDef& index, const ::velmor::search::query::Filter& filter,
              ::velmor::search::score::Scorer scorer, std::optional<int64_t> deadline = std::nullopt);
  MatchScorer(const MatchScorer&) = delete;
  MatchScorer& operator=(const MatchScorer&) = delete;

  // The score of the document under `key` (key text) read as `fields`
  // (`json`: the document of an index ON JSON, else null). Takes the
  // postings read lock briefly for the key's id, unless the scorer needs
  // none.
  double score(std::string_view key, const ::velmor::search::query::DocFields& fields,
               const nlohmann::ordered_json* json) const;
  // True when the statistics were cut short by the deadline: the caller
  // answers as for a search out of time.
  bool timed_out() const noexcept { return scoring_.timed_out(); }
  // True when a document's score depends on its id alone (see
  // Scoring::scores_from_index): candidates may be ranked before any
  // document is read.
  bool ranks_from_index() const noexcept { return scoring_.scores_from_index(); }
  // The scores of the documents `ids` into `out`, as `score` gives them.
  // Takes the text index's read lock, never the postings lock: the caller
  // may hold the postings read guard. REQUIRES: ranks_from_index().
  void score_ids(std::span<const uint32_t> ids, std::span<double> out) const {
    scoring_.score_ids(index_, ids, out);
  }

 private:
  const ::velmor::search::IndexSchema schema_;
  const ::velmor::search::score::Index index_;  // points at schema_
  const ::velmor::search::score::Scoring scoring_;
  const bool needs_id_;  // DOCSCORE and HAMMING read no per-document statistics
};

// Walks the documents passing `filter` in walk order, calling
// on_match(key, fields, score) for each; true when the walk stopped at the
// deadline (monotonic µs). Memory is the caller's: nothing is kept here.
bool filter_each_scored(
    const store::Store& store, uint64_t db, const ::velmor::search::IndexDef& index,
    const ::velmor::search::query::Filter& filter, const ::velmor::search::query::InKeys* in_keys,
    std::optional<int64_t> deadline, ::velmor::search::score::Scorer scorer,
    absl::FunctionRef<void(std::string_view key, const ::velmor::search::query::DocFields& fields, double score)>
        on_match);

// The passing documents in walk order (unsorted), each scored with `scorer`,
// and whether the walk stopped at the deadline (monotonic µs).
std::pair<std::vector<Match>, bool> filter_search_scored(const store::Store& store, uint64_t db,
                                                         const ::velmor::search::IndexDef& index,
                                                         const ::velmor::search::query::Filter& filter,
                                                         const ::velmor::search::query::InKeys* in_keys,
                                                         std::optional<int64_t> deadline,
                                                         ::velmor::search::score::Scorer scorer);

}  // namespace velmor::commands::search
