// FT.SEARCH on one node: options, query, the three roads, slots, sorting,
// paging and the reply.
#include "commands/search/ft_search.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "cluster/search_fanout.h"
#include "cluster/slot.h"
#include "cluster/state.h"
#include "commands/search/coordinate.h"
#include "commands/search/documents.h"
#include "commands/search/page.h"
#include "commands/search/postings_page.h"
#include "commands/search/returned_fields.h"
#include "commands/search/scored.h"
#include "commands/search/search.h"
#include "commands/search/search_args.h"
#include "numbers/numbers.h"
#include "numbers/total_order.h"
#include "resp/write.h"
#include "search/catalogue/catalogue.h"
#include "search/query/deadline.h"
#include "search/query/filter_walk.h"
#include "search/query/knn_planned.h"
#include "search/query/parser.h"
#include "search/query/plan.h"
#include "search/score/score.h"
#include "search/vector/filtered.h"
#include "search/vector/flat.h"
#include "search/vector/hnsw.h"
#include "types/key_bytes.h"

namespace velmor::commands::search {

namespace {

namespace sq = ::velmor::search::query;
namespace sv = ::velmor::search::vector;
using ::velmor::search::FieldType;
using ::velmor::search::IndexDef;
using ::velmor::search::SchemaField;

// Hits are checked against the deadline once per this many.
constexpr std::size_t CLOCK_EVERY = 1024;

// A search without a deadline gives false here, so callers need not test for that case first.
bool passed(std::optional<int64_t> deadline) { return deadline && sq::deadline_reached(*deadline); }

// Reads a FILTER bound: a leading "(" makes it exclusive; the infinities by
// name, else a decimal float.
std::optional<std::pair<double, bool>> filter_bound(std::string_view text) {
  // The parenthesis is taken off before the number is read, so "(5" gives 5 and true, "5" gives 5
  // and false, and "(inf" is accepted as well. Text that is no number gives nullopt, which
  // fold_filters() turns into its error.
  bool exclusive = false;
  if (!text.empty() && text.front() == '(') {
    exclusive = true;
    text.remove_prefix(1);
  }
  if (base::ascii_iequal(text, "inf") || base::ascii_iequal(text, "+inf"))
    return std::pair{std::numeric_limits<double>::infinity(), exclusive};
  if (base::ascii_iequal(text, "-inf")) return std::pair{-std::numeric_limits<double>::infinity(), exclusive};
  const std::optional<double> v = numbers::parse_float_text(text);
  if (!v) return std::nullopt;
  return std::pair{*v, exclusive};
}

// Keeps the parenthesis out of error messages: for "(abc" the client reads that `abc` is not a
// number.
std::string_view bound_as_written(std::string_view text) {
  if (!text.empty() && text.front() == '(') text.remove_prefix(1);
  return text;
}

// Folds the FILTER clauses into the tree: ((query AND a) AND b).
std::optional<SearchError> fold_filters(const IndexDef& d, const SearchArgs& args, sq::Filter& tree) {
  // On an error the clauses before it are already folded into the tree; search() returns at once
  // in that case and does not use the tree again.
  for (const FilterClause& f : args.filters) {
    // The clause names the field by its attribute, but the node below must carry the identifier.
    const SchemaField* field = IndexDef::field_by_attribute(d.fields, f.field);
    if (!field || field->type != FieldType::Numeric)
      return SearchError{"FILTER: `" + f.field + "` is not a NUMERIC field of the index"};
    const auto min = filter_bound(f.min);
    if (!min) return SearchError{"FILTER: `" + std::string(bound_as_written(f.min)) + "` is not a number"};
    const auto max = filter_bound(f.max);
    if (!max) return SearchError{"FILTER: `" + std::string(bound_as_written(f.max)) + "` is not a number"};
    sq::Filter node{sq::Numeric{field->identifier, min->first, max->first, min->second, max->second}};
    // A match-all query adds nothing to an AND, so the first clause replaces it. A query of "*"
    // with one FILTER becomes a lone Numeric node, and a second clause gives (a AND b).
    if (tree.is<sq::All>())
      tree = std::move(node);
    else
      tree = sq::Filter{sq::And{sq::box(std::move(tree)), sq::box(std::move(node))}};
  }
  return std::nullopt;
}

// The order of hits of the general road: by distance (nearest first), or by
// descending score; ties by key text.
void sort_matches(std::vector<Match>& matches, bool by_distance) {
  if (by_distance) {
    std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
      // A match without a distance counts as FLT_MAX and so goes behind the nearer ones. Comparing
      // integer keys instead of floats keeps the ordering strict even for a NaN, which
      // std::stable_sort depends on.
      const uint32_t da = sv::total_order_key(a.distance.value_or(FLT_MAX));
      const uint32_t db = sv::total_order_key(b.distance.value_or(FLT_MAX));
      if (da != db) return da < db;
      return a.key < b.key;
    });
    return;
  }
  std::stable_sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    // Integer keys serve the same purpose here for double scores; only the score is compared in
    // descending order, while equal scores still list their keys ascending.
    const uint64_t sa = numbers::total_order_unsigned(a.score);
    const uint64_t sb = numbers::total_order_unsigned(b.score);
    if (sa != sb) return sa > sb;
    return a.key < b.key;
  });
}

// SORTBY order: keys before Missing in both directions; ascending Numbers
// before Texts; descending the reverse; ties by key text.
bool sort_key_before(const PageHit& a, const PageHit& b, bool ascending) {
  using K = SortKey::Kind;
  const K ka = a.sort_key.kind;
  const K kb = b.sort_key.kind;
  // Decided before the direction is applied, which is what keeps Missing last for descending sorts
  // too.
  if ((ka == K::Missing) != (kb == K::Missing)) return kb == K::Missing;
  if (ka != K::Missing) {
    int c = 0;
    if (ka != kb) {
      c = ka == K::Number ? -1 : 1;
    } else if (ka == K::Number) {
      const uint64_t x = numbers::total_order_unsigned(a.sort_key.number);
      const uint64_t y = numbers::total_order_unsigned(b.sort_key.number);
      c = x < y ? -1 : (x > y ? 1 : 0);
    } else {
      const int t = a.sort_key.text.compare(b.sort_key.text);
      c = t < 0 ? -1 : (t > 0 ? 1 : 0);
    }
    // Flips the value comparison only. Equal values, and two Missing keys, fall through to the key
    // text, which stays ascending in both directions.
    if (!ascending) c = -c;
    if (c != 0) return c < 0;
  }
  return a.key < b.key;
}

// The SORTBY name resolved against the schema, in the form sort_key_of() needs.
struct SortField {
  std::string name;  // read from documents
  bool numeric = false;
  bool keep_case = false;
};

// Fills the hits' sort keys and sorts them; true when the deadline passed
// first (the hits then stay in their order).
bool sort_hits(const CommandContext& ctx, const IndexDef& d, const SortBy& by, std::optional<int64_t> deadline,
               std::vector<PageHit>& hits) {
  // A name that is no schema attribute is read from the documents as it stands and treated as not
  // numeric.
  SortField sf{by.field, false, false};
  if (const SchemaField* f = IndexDef::field_by_attribute(d.fields, by.field)) {
    sf = {f->identifier, f->type == FieldType::Numeric, f->options.unf};
  }
  for (std::size_t i = 0; i < hits.size(); ++i) {
    // The first look at the clock comes at hit 1024. Returning here leaves some sort keys
    // unfilled, which does no harm to the order because the sort has not begun.
    if (deadline && i > 0 && i % CLOCK_EVERY == 0 && passed(deadline)) return true;
    PageHit& h = hits[i];
    // A value the hit already carries wins over the document. This is how SORTBY works on a
    // yielded distance, which scored_hits() and the KNN branch of search() store under its alias.
    const auto own = std::find_if(h.fields.begin(), h.fields.end(), [&](const auto& p) { return p.first == by.field; });
    if (own != h.fields.end()) {
      const std::optional<double> v = numbers::parse_float_text(own->second);
      h.sort_key = v ? SortKey::of_number(*v) : SortKey::missing();
      continue;
    }
    // Set before the read because the callback does not run when the document is gone; the hit
    // then sorts last instead of keeping a stale key.
    h.sort_key = SortKey::missing();
    read_document(ctx.services.store, ctx.db, d, h.key, [&](const FieldViews& fields, const types::JsonDoc*) {
      h.sort_key = sort_key_of(fields, sf.name, sf.numeric, sf.keep_case);
    });
  }
  // Reading may have used up the time, so the clock is checked once more before sorting. Fewer
  // than 1024 hits are sorted even when late.
  if (deadline && hits.size() >= CLOCK_EVERY && passed(deadline)) return true;
  std::stable_sort(hits.begin(), hits.end(),
                   [&](const PageHit& a, const PageHit& b) { return sort_key_before(a, b, by.ascending); });
  return false;
}

// The general road: every passing document scored, then ordered nearest
// first (`by_distance`) or by descending score. A shard request ordered by
// distance ranks by the distance itself, which is what its coordinator
// merges by. True when the walk, or a sort it skipped, met the deadline.
bool scored_hits(const CommandContext& ctx, const IndexDef& d, const sq::Filter& filter, const SearchArgs& args,
                 std::optional<int64_t> deadline, bool by_distance, bool shard, std::vector<PageHit>& hits) {
  // Null when the filter has no vector range; then no distance field is added to the hits.
  const sq::VectorRange* range = filter.vector_range();
  const std::optional<std::string> distance_name = range ? range->alias : std::nullopt;
  const ::velmor::search::score::Scorer scorer = args.scorer ? *args.scorer : ::velmor::search::score::default_scorer();
  auto [matches, timed_out] = filter_search_scored(ctx.services.store, ctx.db, d, filter,
                                                   args.in_keys ? &*args.in_keys : nullptr, deadline, scorer);
  // Sorting many matches is skipped once the time is up, so that a late
  // search answers promptly.
  if (matches.size() >= CLOCK_EVERY && passed(deadline))
    timed_out = true;
  else
    sort_matches(matches, by_distance);
  hits.reserve(matches.size());
  for (Match& m : matches) {
    PageHit h;
    h.key = std::move(m.key);
    // Only a shard request puts the distance in the score; otherwise the document's own score
    // stays there even though the list is ordered by distance.
    h.score = shard && by_distance ? static_cast<double>(m.distance.value_or(FLT_MAX)) : m.score;
    if (m.distance && distance_name) h.fields.emplace_back(*distance_name, distance_text(*m.distance));
    hits.push_back(std::move(h));
  }
  return timed_out;
}

// The nearest neighbours of the KNN clause: results nearest first and the
// timed-out flag, or the error text.
std::variant<std::pair<std::vector<sv::KnnResult>, bool>, SearchError> knn_road(
    const CommandContext& ctx, const IndexDef& d, const sq::Query& q, const SearchArgs& args,
    std::optional<int64_t> deadline) {
  // The caller must have checked that the query has a KNN clause.
  const sq::Knn& knn = *q.knn;
  const auto f = std::find_if(d.fields.begin(), d.fields.end(),
                              [&](const SchemaField& x) { return x.identifier == knn.field; });
  if (f == d.fields.end() || f->type != FieldType::Vector) return SearchError{"The vector field is gone from the index"};
  const auto live = d.vectors.find(knn.field);
  if (live == d.vectors.end()) return SearchError{"The vector field has no index"};
  const sv::LiveIndex& index = live->second;
  const sq::InKeys* in_keys = args.in_keys ? &*args.in_keys : nullptr;
  // Only a search over the whole index can go straight to the vector structure, since a filter or
  // an INKEYS list could reject the neighbours it finds. No deadline is passed to these searches,
  // hence the fixed false.
  if (q.filter.is<sq::All>() && !in_keys) {
    if (index.kind == sv::LiveIndex::Kind::Flat)
      return std::pair{sv::knn_flat(*index.flat, knn.vector, knn.k, f->metric), false};
    // The query's own value comes first, then the field's setting for an HNSW field, and for other
    // algorithms twice K, so K = 10 gives 20.
    const uint64_t ef = knn.ef_runtime ? *knn.ef_runtime
                        : f->algorithm == ::velmor::search::Algorithm::Hnsw ? f->ef_runtime
                                                                            : 2 * knn.k;
    return std::pair{sv::knn_hnsw(*index.hnsw, knn.vector, knn.k, ef, f->metric), false};
  }
  // An empty result means the planner did not take the query, and the exhaustive walk below
  // answers instead.
  if (auto planned = sq::knn_planned(ctx.services.store, *ctx.services.search, ctx.db, d, q.filter, in_keys, knn, *f,
                                     deadline))
    return std::move(*planned);
  // Each document that passes the filter offers its key to the collector. When the deadline cuts
  // the walk short, the nearest of those offered so far are returned with the flag set.
  sv::FilteredKnn brute(index, knn.vector, knn.k, f->metric);
  const bool timed_out = sq::filter_each(
      ctx.services.store, ctx.db, d, q.filter, in_keys, deadline,
      [&](std::string_view key, const sq::DocFields&, const nlohmann::ordered_json*) { brute.offer(key); });
  return std::pair{std::move(brute).nearest(), timed_out};
}

// The slots this node answers for, when the cluster is on.
void keep_served(const CommandContext& ctx, std::vector<PageHit>& hits) {
  const ::velmor::cluster::ClusterState& cluster = *ctx.services.cluster;
  if (!cluster.enabled.load(std::memory_order_relaxed)) return;
  const ::velmor::cluster::search::SlotSet served = ::velmor::cluster::search::served_slots(cluster);
  // Hits hold keys in text form, while the slot is computed from the key's bytes, so each key is
  // converted first.
  std::erase_if(hits, [&](const PageHit& h) {
    const types::key_bytes::MaybeOwned bytes = types::key_bytes::bytes_of(h.key);
    return !::velmor::cluster::search::has_slot(served, ::velmor::cluster::key_hash_slot(bytes.view()));
  });
}

}  // namespace

// The order of steps decides which error a client sees: wrong options are reported before a
// missing index, and a missing index before a bad query.
std::variant<Reply, SearchError> search(CommandContext& ctx, const NamedIndex& index) {
  const Argv w = ctx.argv;
  if (w.size() < 3) return SearchError{"ERR wrong number of arguments for 'FT.SEARCH' command"};
  if (!base::is_valid_utf8(w[2])) return SearchError{"The query must be valid UTF-8"};
  const std::string_view query_text = w[2];

  std::variant<SearchArgs, std::string> parsed_args = parse_search_args(w);
  if (auto* e = std::get_if<std::string>(&parsed_args)) return SearchError{std::move(*e)};
  const SearchArgs& args = std::get<SearchArgs>(parsed_args);
  // Taken before the query is parsed, so parsing counts towards the time limit.
  const std::optional<int64_t> deadline = sq::search_deadline(args.timeout_ms);

  if (index.def == nullptr) return SearchError{"SEARCH_INDEX_NOT_FOUND Index not found: " + std::string(index.name)};
  const IndexDef& d = *index.def;

  std::variant<sq::Query, std::string> parsed_query =
      sq::parse_query(query_text, args.params, d.schema(), sq::ParseOptions{args.verbatim, args.language});
  if (auto* e = std::get_if<std::string>(&parsed_query)) return SearchError{std::move(*e)};
  sq::Query& q = std::get<sq::Query>(parsed_query);

  // A vector range combined with text terms ranks by score; a range without text ranks by
  // distance, as KNN does.
  const bool by_distance = q.knn || (q.filter.vector_range() && !q.filter.has_text());
  // A shard must answer for itself: if it coordinated again, the request would fan out without
  // end.
  const bool shard = LOCAL_LEG || ::velmor::cluster::search::is_forwarded(ctx);
  if (!shard && ::velmor::cluster::search::coordinates(ctx))
    return coordinate(ctx, index, std::vector<std::string>(w.begin(), w.end()), args, by_distance,
                      q.knn.has_value(), q.knn ? q.knn->k : 0);

  // Comes after the hand-over to coordinate(), which gets the original words, so the clauses are
  // folded where the search really runs.
  if (std::optional<SearchError> e = fold_filters(d, args, q.filter)) return std::move(*e);
  sq::TextSet terms;
  sq::query_terms(q.filter, terms);

  // A shard's marks (its coordinator's, or this node's own share's).
  const clients::PeerMarks* marks = shard ? ctx.peer_marks : nullptr;
  // A coordinator's mark overrides the local reading, because the options a shard receives need
  // not show what the coordinator will do with the scores.
  const std::optional<bool> param = marks != nullptr ? marks->scores_matter : std::nullopt;
  // Without a mark, scores count when they are returned or when they order a page that is not
  // empty. LIMIT 0 0 without WITHSCORES needs only the total, and SORTBY replaces the score order.
  const bool scores_matter = param ? *param : (args.with_scores || (!args.sort_by && args.limit != 0));

  std::vector<PageHit> hits;
  std::optional<PostingsPage> page;
  bool timed_out = false;
  if (!q.knn) {
    // The postings road is tried first and gives no page when it does not handle the query; the
    // scored walk then fills `hits`.
    page = page_from_postings(ctx, d, q.filter, args, deadline, scores_matter);
    if (!page) timed_out = scored_hits(ctx, d, q.filter, args, deadline, by_distance, shard, hits);
  } else {
    auto knn = knn_road(ctx, d, q, args, deadline);
    if (auto* e = std::get_if<SearchError>(&knn)) return std::move(*e);
    auto& [results, knn_timed_out] = std::get<0>(knn);
    timed_out = knn_timed_out;
    // The vector index leaves equal distances in no set order; the result
    // list breaks those ties by key text, as the cluster merge does, so one
    // node and a cluster list the same neighbours in the same order.
    std::stable_sort(results.begin(), results.end(), [](const sv::KnnResult& a, const sv::KnnResult& b) {
      const uint32_t da = sv::total_order_key(a.distance);
      const uint32_t db = sv::total_order_key(b.distance);
      if (da != db) return da < db;
      return a.key < b.key;
    });
    hits.reserve(results.size());
    for (sv::KnnResult& r : results) {
      PageHit h;
      h.key = std::move(r.key);
      // For KNN the distance doubles as the score, and it is also stored as text under the alias
      // so that it can be returned or sorted by.
      h.score = static_cast<double>(r.distance);
      h.fields.emplace_back(q.knn->alias, distance_text(r.distance));
      hits.push_back(std::move(h));
    }
  }

  uint64_t total = 0;
  // A page from the postings brings its own total and timeout flag, and offset and limit are not
  // applied to it again.
  if (page) {
    total = page->total;
    timed_out = page->timed_out;
    hits = std::move(page->hits);
  } else {
    // Runs before the count, so the total covers only keys in slots this node serves.
    keep_served(ctx, hits);
    if (scores_matter)
      std::erase_if(hits, [](const PageHit& h) { return h.score == -std::numeric_limits<double>::infinity(); });
    // The flag is only ever raised here, so a timeout met earlier by the walk is kept.
    if (args.sort_by && sort_hits(ctx, d, *args.sort_by, deadline, hits)) timed_out = true;
    total = hits.size();
    // Clamping keeps both numbers in range: with 7 hits, offset 5 and limit 10 give from = 5 and
    // count = 2, and offset 9 gives from = 7 and count = 0. Since from is at most the size, the
    // subtraction cannot wrap.
    const std::size_t from = static_cast<std::size_t>(std::min<uint64_t>(args.offset, hits.size()));
    const std::size_t count = static_cast<std::size_t>(std::min<uint64_t>(args.limit, hits.size() - from));
    // The tail goes first; erasing the front first would shift the hits and make from + count
    // point at the wrong place.
    hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(from + count), hits.end());
    hits.erase(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(from));
  }

  // When the setting does not ask for failure, the hits found so far are sent, with the flag
  // passed on to encode_page().
  if (timed_out && !shard && sq::on_timeout_fails()) return SearchError{"Timeout limit was reached"};

  // A RETURN with an empty list is treated the same as NOCONTENT.
  const bool no_content = args.no_content || (args.return_fields && args.return_fields->empty());
  const ReturnSpec spec{d, args, terms, no_content};
  // Done after paging, so fields are filled only for the hits that are sent.
  for (PageHit& h : hits) fill_returned_fields(ctx.services.store, ctx.db, spec, h);
  Reply reply = encode_page(ctx.protocol, hits, total, args, no_content, timed_out);
  if (::velmor::cluster::search::wants_timeout_flag(marks))
    return ::velmor::cluster::search::encode_search(reply, timed_out);
  return reply;
}

// Turns the error text into an error reply. search() itself keeps the two apart, so a coordinator
// calling it for the local share can tell a failure from a reply.
MaybeReply ft_search(CommandContext& ctx, const NamedIndex& index) {
  std::variant<Reply, SearchError> r = search(ctx, index);
  if (auto* e = std::get_if<SearchError>(&r)) return resp::write::resp_error(e->text);
  return std::move(std::get<Reply>(r));
}

}  // namespace velmor::commands::search
