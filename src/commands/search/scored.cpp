#include "commands/search/scored.h"

#include "search/catalogue/catalogue.h"
#include "search/query/eval.h"
#include "search/query/filter_walk.h"

namespace velmor::commands::search {

namespace q = ::velmor::search::query;
namespace sc = ::velmor::search::score;

std::pair<std::vector<Match>, bool> filter_search_scored(const store::Store& store, uint64_t db,
                                                         const ::velmor::search::IndexDef& index,
                                                         const q::Filter& filter, const q::InKeys* in_keys,
                                                         std::optional<int64_t> deadline, sc::Scorer scorer) {
  const ::velmor::search::IndexSchema schema = index.schema();
  const sc::Index scored{&schema, index.text, index.postings};
  const sc::Scoring scoring = sc::Scoring::make(scored, filter, scorer, sc::Checks{q::eval, q::matches}, deadline);
  // Out of time before any document was read: nothing found in time.
  if (scoring.timed_out()) return {{}, true};
  const q::VectorRange* range = filter.vector_range();
  // DOCSCORE and HAMMING read no per-document statistics: no id look-up.
  const bool needs_id = scorer != sc::Scorer::Docscore && scorer != sc::Scorer::Hamming;

  std::vector<Match> out;
  const bool timed_out = q::filter_each(
      store, db, index, filter, in_keys, deadline,
      [&](std::string_view key, const q::DocFields& fields, const nlohmann::ordered_json* json) {
        Match m;
        m.key = std::string(key);
        std::optional<uint32_t> id;
        if (needs_id && index.postings) {
          auto g = index.postings->read_plain();
          id = g->key_ids().get(key);
        }
        m.score = scoring.score_id(scored, id, fields, json);
        if (range) m.distance = q::range_distance(*range, fields);
        out.push_back(std::move(m));
      });
  return {std::move(out), timed_out};
}

}  // namespace velmor::commands::search
