// commands::search (postings_page): a FT.SEARCH page read straight from the
// index's postings, and the SORTBY value of a document.
//
// When the planner names exactly the matching documents, every match would
// score the same (or no score is needed) and the page is in key order or in
// the order of one NUMERIC field, the page costs the reads of its own
// documents plus bitmap work: the matches are counted from the candidate
// bitmap, the first OFFSET + LIMIT are picked in order, and only the page's
// documents are read, each checked once more against the live data. When
// the scores differ but come from the index alone (a text query without
// conditions, tags, negations or SCORE_FIELD), every candidate is scored
// from its text record and the first OFFSET + LIMIT are picked in the score
// order of the general road; a page document whose live score differs from
// its ranked one sends the search to the general road. Whenever
// one of these does not hold (or a page document changed since the postings
// were written) the road answers nothing and the search takes its general
// road over the same query, so both roads give the same reply.
//
// Concurrency: takes and releases every lock itself, one at a time: shard
// read locks for expired keys, then the postings read guard for pruning,
// ordering and the id-to-key step, released before any document is read;
// per document the shard lock, then the value lock (inside which the
// postings read lock is taken again for the score's id).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "command_context/context.h"
#include "commands/search/documents.h"
#include "commands/search/page.h"
#include "commands/search/search_args.h"
#include "search/catalogue/catalogue.h"
#include "search/query/tree.h"

namespace velmor::commands::search {

struct PostingsPage {
  std::vector<PageHit> hits;  // the page only, fields empty
  uint64_t total = 0;         // every match
  bool timed_out = false;
};

// The finished page, or nothing when this road cannot serve the query.
// `filter` has the FILTER clauses folded in; `deadline` is monotonic µs;
// `scores_matter`: matches scored minus infinity are not hits.
std::optional<PostingsPage> page_from_postings(const CommandContext& ctx, const ::velmor::search::IndexDef& index,
                                               const ::velmor::search::query::Filter& filter,
                                               const SearchArgs& options, std::optional<int64_t> deadline,
                                               bool scores_matter);

// The SORTBY value of a document: Missing when the field is absent or not
// UTF-8; numeric: the value (white space trimmed) as a float, else Missing;
// otherwise the text, lower-cased unless `keep_case`.
SortKey sort_key_of(const FieldViews& fields, std::string_view name, bool numeric, bool keep_case);

}  // namespace velmor::commands::search
