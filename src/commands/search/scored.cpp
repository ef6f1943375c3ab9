/*
 * Scores and collects the documents that pass a search filter. A MatchScorer is built first,
 * gathering the query's statistics, and only then does the walk start, calling it for each passing
 * document. filter_each_scored hands each result to a callback, while filter_search_scored is
 * built on it and keeps the results as a list. Both report running out of time through the same
 * boolean, whether that happened while gathering statistics or during the walk.
 */
#include "commands/search/scored.h"

#include "search/catalogue/catalogue.h"
#include "search/query/eval.h"
#include "search/query/filter_walk.h"

namespace velmor::commands::search {

namespace q = ::velmor::search::query;
namespace sc = ::velmor::search::score;

// The initializers depend on the order the members are declared in: index_ holds the address of
// schema_, and scoring_ is made from index_. Reordering the fields would build one from another
// that does not exist yet.
MatchScorer::MatchScorer(const ::velmor::search::IndexDef& index, const q::Filter& filter, sc::Scorer scorer,
                         std::optional<int64_t> deadline)
    : schema_(index.schema()),
      index_{&schema_, index.text, index.postings},
      scoring_(sc::Scoring::make(index_, filter, scorer, sc::Checks{q::eval, q::matches}, deadline)),
      needs_id_(index.postings && scorer != sc::Scorer::Docscore && scorer != sc::Scorer::Hamming) {}

double MatchScorer::score(std::string_view key, const q::DocFields& fields, const nlohmann::ordered_json* json) const {
  std::optional<uint32_t> id;
  // An index without postings has needs_id_ false, so the null pointer is never followed here; the
  // document is then scored with no id.
  if (needs_id_) id = index_.postings->read_plain()->key_ids().get(key);
  return scoring_.score_id(index_, id, fields, json);
}

bool filter_each_scored(
    const store::Store& store, uint64_t db, const ::velmor::search::IndexDef& index, const q::Filter& filter,
    const q::InKeys* in_keys, std::optional<int64_t> deadline, sc::Scorer scorer,
    absl::FunctionRef<void(std::string_view key, const q::DocFields& fields, double score)> on_match) {
  const MatchScorer scoring(index, filter, scorer, deadline);
  // Out of time before any document was read: nothing found in time.
  if (scoring.timed_out()) return true;
  return q::filter_each(store, db, index, filter, in_keys, deadline,
                        [&](std::string_view key, const q::DocFields& fields, const nlohmann::ordered_json* json) {
                          on_match(key, fields, scoring.score(key, fields, json));
                        });
}

std::pair<std::vector<Match>, bool> filter_search_scored(const store::Store& store, uint64_t db,
                                                         const ::velmor::search::IndexDef& index,
                                                         const q::Filter& filter, const q::InKeys* in_keys,
                                                         std::optional<int64_t> deadline, sc::Scorer scorer) {
  const q::VectorRange* range = filter.vector_range();
  std::vector<Match> out;
  const bool timed_out = filter_each_scored(
      store, db, index, filter, in_keys, deadline, scorer,
      [&](std::string_view key, const q::DocFields& fields, double score) {
        Match m;
        m.key = std::string(key);
        m.score = score;
        // Without a vector range in the filter the distance stays unset, which is different from a
        // distance of zero.
        if (range) m.distance = q::range_distance(*range, fields);
        out.push_back(std::move(m));
      });
  return {std::move(out), timed_out};
}

}  // namespace velmor::commands::search
