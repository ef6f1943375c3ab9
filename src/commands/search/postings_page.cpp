// A FT.SEARCH page read straight from the postings.
#include "commands/search/postings_page.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "cluster/search_fanout.h"
#include "cluster/state.h"
#include "keyspace/field_expiry.h"
#include "commands/search/scored.h"
#include "numbers/numbers.h"
#include "search/catalogue/hooks.h"
#include "search/postings/key_order.h"
#include "search/postings/postings_lock.h"
#include "search/query/eval.h"
#include "search/query/filter_walk.h"
#include "search/query/first_pages.h"
#include "search/query/deadline.h"
#include "search/query/plan.h"
#include "search/score/score.h"
#include "search/text/tokenize.h"
#include "store/shard_map.h"
#include "types/key_bytes.h"

namespace velmor::commands::search {

namespace {

namespace sq = ::velmor::search::query;
namespace sp = ::velmor::search::postings;
namespace sc = ::velmor::search::score;
using ::velmor::search::FieldType;
using ::velmor::search::IndexDef;
using ::velmor::search::SchemaField;

// Whether every page entry would get the same score, or no score is needed,
// so that the key order (or a NUMERIC order) is the page's order.
bool scores_allow_paging(const IndexDef& d, const sq::Filter& filter, const SearchArgs& o, sc::Scorer scorer) {
  if (scorer != sc::Scorer::Hamming && o.with_scores && d.score_field) return false;
  if (o.sort_by || o.limit == 0) return true;
  if (scorer != sc::Scorer::Hamming && d.score_field) return false;
  const bool text_fields = d.has_text();
  if (scorer == sc::Scorer::Docscore || scorer == sc::Scorer::Hamming) return true;
  if ((scorer == sc::Scorer::Bm25 || scorer == sc::Scorer::Tfidf || scorer == sc::Scorer::TfidfDocnorm) && text_fields)
    return false;
  return sq::every_match_scores_the_same(filter, text_fields);
}

struct PageEntry {
  std::string key;
  std::optional<double> number;
  double score = 0;  // ranked pages: the score the page was ordered by
};

// Candidates are scored in runs of this many between deadline tests; each
// run holds the text index's read lock once.
constexpr std::size_t RANK_RUN = 1024;

// The ids of `cands` ranked as the general road orders scored matches
// (descending score in IEEE 754 total order, ties by key text), cut to the
// first `want`; hits scored minus infinity are left out when `scores_matter`.
// `total` becomes the number of ranked matches. None when the deadline
// passed first.
// REQUIRES: the postings read guard whose keys `keys` are.
std::optional<std::vector<std::pair<uint32_t, double>>> rank(
    const MatchScorer& scoring, const sp::Bits& cands, std::span<const types::shared_bytes::SharedBytes> keys,
    uint64_t want, bool scores_matter, std::optional<int64_t> deadline, uint64_t& total) {
  std::vector<uint32_t> ids;
  ids.reserve(cands.count());
  for (const uint32_t id : cands.iter()) {
    if (id < keys.size() && !keys[id].view().empty()) ids.push_back(id);
  }
  std::vector<double> scores(ids.size());
  for (std::size_t at = 0; at < ids.size(); at += RANK_RUN) {
    if (deadline && at > 0 && sq::deadline_reached(*deadline)) return std::nullopt;
    const std::size_t n = std::min(RANK_RUN, ids.size() - at);
    scoring.score_ids(std::span(ids).subspan(at, n), std::span(scores).subspan(at, n));
  }
  std::vector<std::pair<uint32_t, double>> ranked;
  ranked.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (scores_matter && scores[i] == -std::numeric_limits<double>::infinity()) continue;
    ranked.emplace_back(ids[i], scores[i]);
  }
  total = ranked.size();
  const auto before = [&](const std::pair<uint32_t, double>& a, const std::pair<uint32_t, double>& b) {
    const uint64_t sa = numbers::total_order_unsigned(a.second);
    const uint64_t sb = numbers::total_order_unsigned(b.second);
    if (sa != sb) return sa > sb;
    return keys[a.first].view() < keys[b.first].view();
  };
  const auto cut = static_cast<std::ptrdiff_t>(std::min<uint64_t>(want, ranked.size()));
  std::partial_sort(ranked.begin(), ranked.begin() + cut, ranked.end(), before);
  ranked.resize(static_cast<std::size_t>(cut));
  return ranked;
}

// The documents of a text query from the term dictionary alone, for an
// index the planner does not serve (one without TAG or NUMERIC fields). None
// when the dictionary cannot name exactly the matches, or when some hash of
// the database has field deadlines (a field that expired since indexing
// would still be in the dictionary).
std::optional<sq::QueryPlan> text_plan(const store::Store& s, uint64_t db, const IndexDef& d,
                                       const sq::Filter& filter) {
  if (d.db != db || !::velmor::keyspace::field_expiry::watched_keys(s, db).empty()) return std::nullopt;
  // The read guard applies queued writes first, as the candidate walk does.
  const sp::PostingsLock::ReadGuard g = d.postings->read();
  std::optional<sq::TextCandidates> t = sq::candidates(filter, d);
  if (!t || !t->exact) return std::nullopt;
  return sq::QueryPlan{std::move(t->ids), true, false};
}

}  // namespace

SortKey sort_key_of(const FieldViews& fields, std::string_view name, bool numeric, bool keep_case) {
  const auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& p) { return p.first == name; });
  if (it == fields.end() || !base::is_valid_utf8(it->second)) return SortKey::missing();
  if (numeric) {
    const std::optional<double> v = numbers::parse_float_text(base::trim_unicode_space(it->second));
    return v ? SortKey::of_number(*v) : SortKey::missing();
  }
  if (keep_case) return SortKey::of_text(std::string(it->second));
  return SortKey::of_text(::velmor::search::text::lower(it->second));
}

std::optional<PostingsPage> page_from_postings(const CommandContext& ctx, const IndexDef& d, const sq::Filter& filter,
                                               const SearchArgs& o, std::optional<int64_t> deadline,
                                               bool scores_matter) {
  if (filter.vector_range()) return std::nullopt;
  const sc::Scorer scorer = o.scorer ? *o.scorer : sc::default_scorer();
  const SchemaField* sort_field = nullptr;
  if (o.sort_by) {
    sort_field = IndexDef::field_by_attribute(d.fields, o.sort_by->field);
    if (!sort_field || sort_field->type != FieldType::Numeric) return std::nullopt;
  }
  if (!d.postings) return std::nullopt;
  // Scores that differ between matches but come from the index alone are
  // ranked here: every candidate is scored from its text record and only
  // the page's documents are read.
  std::optional<MatchScorer> ranker;
  if (!scores_allow_paging(d, filter, o, scorer)) {
    ranker.emplace(d, filter, scorer, deadline);
    if (ranker->timed_out() || !ranker->ranks_from_index()) return std::nullopt;
  }
  {
    const sp::PostingsLock::ReadGuard g = d.postings->read();
    if (g->page_off) return std::nullopt;
  }
  const store::Store& s = ctx.services.store;
  if (ctx.db >= s->size()) return std::nullopt;
  std::optional<sq::QueryPlan> plan = sq::plan(s, ctx.db, d, filter, o.in_keys ? &*o.in_keys : nullptr);
  if (!plan && ranker && !o.in_keys) plan = text_plan(s, ctx.db, d, filter);
  if (!plan || !plan->exact || (o.sort_by && plan->watched)) return std::nullopt;

  // Keys with a deadline may have passed it while still indexed. Clearing
  // them costs a walk of the due lists, so the road is only worth it when
  // there are at least as many candidates.
  const store::Db& db = store::db_of(s, ctx.db);
  uint64_t with_deadline = 0;
  for (const auto& shard : *db) with_deadline += shard->deadline_count();
  if (with_deadline > 0 && plan->ids.count() < with_deadline) return std::nullopt;

  std::vector<std::string> gone;  // key texts no longer in the keyspace
  if (with_deadline > 0) {
    for (const auto& shard : *db) {
      if (shard->deadline_count() == 0) continue;
      const store::ShardRead r = shard->read();
      const uint64_t now = store::shard_map::now_at(r.map());
      for (const types::key_bytes::KeyBytes& k : r.map().due(now).first)
        gone.push_back(types::key_bytes::text_of(k.view()).into_string());
    }
  }
  for (std::string& k : ::velmor::search::leaving(store::identity_of(s), ctx.db)) gone.push_back(std::move(k));

  const uint64_t wanted =
      o.limit == 0 ? 0 : (o.offset > std::numeric_limits<uint64_t>::max() - o.limit ? std::numeric_limits<uint64_t>::max()
                                                                                   : o.offset + o.limit);
  const ::velmor::cluster::ClusterState& cluster = *ctx.services.cluster;
  std::optional<::velmor::cluster::search::SlotSet> served;
  if (cluster.enabled.load(std::memory_order_relaxed)) served = ::velmor::cluster::search::served_slots(cluster);

  sp::Deadline clock{deadline, 0, false};
  uint64_t total = 0;
  std::vector<PageEntry> entries;
  {
    const sp::PostingsLock::ReadGuard g = d.postings->read();
    sp::Bits cands = sq::intersect(plan->ids, g->live());
    for (const std::string& k : gone)
      if (const std::optional<uint32_t> id = g->key_ids().get(k)) cands.clear(*id);
    if (served) {
      sp::Bits kept;
      const std::span<const uint16_t> slots = g->slots();
      for (const uint32_t id : cands.iter())
        if (::velmor::cluster::search::has_slot(*served, id < slots.size() ? slots[id] : 0)) kept.set(id);
      cands = std::move(kept);
    }
    const std::span<const types::shared_bytes::SharedBytes> keys = g->keys();
    if (ranker) {
      std::optional<std::vector<std::pair<uint32_t, double>>> ranked =
          rank(*ranker, cands, keys, wanted, scores_matter, deadline, total);
      // Out of time: the general road answers as a late search does.
      if (!ranked) return std::nullopt;
      for (std::size_t i = static_cast<std::size_t>(std::min<uint64_t>(o.offset, ranked->size())); i < ranked->size();
           ++i) {
        const auto [id, score] = (*ranked)[i];
        entries.push_back({std::string(keys[id].view()), std::nullopt, score});
      }
    } else {
      total = cands.count();
      const uint64_t want = std::min(total, wanted);
      std::vector<sq::NumberedId> ordered;
      if (!o.sort_by) {
        for (const uint32_t id : sq::first_by_key(*g, cands, want, total, clock))
          ordered.emplace_back(id, std::nullopt);
      } else {
        std::optional<std::vector<sq::NumberedId>> by_number =
            sq::first_by_number(*g, sort_field->identifier, cands, want, o.sort_by->ascending, clock);
        if (!by_number) return std::nullopt;
        ordered = std::move(*by_number);
      }
      for (std::size_t i = static_cast<std::size_t>(std::min<uint64_t>(o.offset, ordered.size())); i < ordered.size();
           ++i) {
        const uint32_t id = ordered[i].first;
        if (id >= keys.size() || keys[id].view().empty()) continue;
        entries.push_back({std::string(keys[id].view()), ordered[i].second});
      }
    }
  }

  std::optional<MatchScorer> same;
  if (!ranker) same.emplace(d, filter, scorer);
  const MatchScorer& scoring = ranker ? *ranker : *same;

  PostingsPage page;
  page.total = total;
  page.hits.reserve(entries.size());
  for (PageEntry& e : entries) {
    bool ok = false;
    PageHit hit;
    read_document(s, ctx.db, d, e.key, [&](const FieldViews& fields, const types::JsonDoc* json) {
      const ViewFields doc(fields);
      if (!sq::eval(filter, doc)) return;
      if (sort_field) {
        const SortKey key = sort_key_of(fields, sort_field->identifier, true, false);
        const bool has_key = key.kind == SortKey::Kind::Number;
        if (has_key != e.number.has_value()) return;
        if (has_key && std::bit_cast<uint64_t>(key.number) != std::bit_cast<uint64_t>(*e.number)) return;
        hit.sort_key = key;
      }
      hit.score = scoring.score(e.key, doc, json);
      // A ranked document rewritten since it was ranked: its place on the
      // page may be wrong.
      if (ranker && std::bit_cast<uint64_t>(hit.score) != std::bit_cast<uint64_t>(e.score)) return;
      ok = true;
    });
    if (!ok) return std::nullopt;
    hit.key = std::move(e.key);
    page.hits.push_back(std::move(hit));
  }
  page.timed_out = clock.timed_out;
  return page;
}

}  // namespace velmor::commands::search
