/*
 * Picks one page of ids by key or by a numeric field, fully sorting little more than the ids that
 * reach the page. first_by_key either walks the stored key order or hands the candidates to
 * select_by_place, and both ways end in merge_by_key, which joins lists already sorted by key.
 * first_by_number walks or selects value pairs, sorts them with value_pair_before and fills the
 * rest of the page through first_by_key. Steps are counted in one Deadline owned by the caller, so
 * a timeout in one phase keeps later ones from starting.
 */
#include "search/query/first_pages.h"

#include <algorithm>
#include <queue>
#include <utility>

#include "base/clock.h"
#include "numbers/total_order.h"
#include "search/query/plan.h"

namespace velmor::search::query {

namespace {
namespace pages_impl {

using postings::Bits;
using postings::Deadline;
using u128 = unsigned __int128;
using Keys = std::span<const types::shared_bytes::SharedBytes>;

constexpr uint32_t CLOCK_EVERY = 1024;
constexpr u128 MIN_BUDGET = 4096;

// One step of a walk: false when the deadline has passed (and is recorded).
bool step(Deadline& d) noexcept {
  if (!d.at_us) return true;
  if (++d.counter < CLOCK_EVERY) return true;
  // After a timeout the count starts again at 0 and the next 1023 calls return true, so callers
  // must test timed_out before they begin another loop.
  d.counter = 0;
  if (base::clock::mono_us() >= *d.at_us) {
    d.timed_out = true;
    return false;
  }
  return true;
}

// Ids with equal key text fall back to id order, which makes the page repeatable; an id compared
// with itself gives false, as std::sort requires.
bool key_before(Keys keys, uint32_t a, uint32_t b) noexcept {
  const int c = postings::compare_keys(postings::key_of(keys, a), postings::key_of(keys, b));
  return c != 0 ? c < 0 : a < b;
}

// The `want` first ids of `ids` by key, sorted.
void keep_first_by_key(Keys keys, std::vector<uint32_t>& ids, uint64_t want) {
  auto before = [keys](uint32_t a, uint32_t b) { return key_before(keys, a, b); };
  // Partitioning takes linear time on average and leaves just `want` ids to sort.
  if (ids.size() > want) {
    std::nth_element(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(want), ids.end(), before);
    ids.resize(want);
  }
  std::sort(ids.begin(), ids.end(), before);
}

// Ordered lists merged by key (ties: lower list, then earlier position).
std::vector<uint32_t> merge_by_key(Keys keys, std::vector<std::vector<uint32_t>> lists, uint64_t want) {
  // Each list must already be sorted by key, since the merge compares nothing but their heads.
  // Empty lists have no head and must go before the heap is filled.
  std::erase_if(lists, [](const std::vector<uint32_t>& l) { return l.empty(); });
  if (lists.empty()) return {};
  if (lists.size() == 1) {
    std::vector<uint32_t> only = std::move(lists[0]);
    if (only.size() > want) only.resize(want);
    return only;
  }
  struct Head {
    std::size_t list, pos;
  };
  // Reversed, because std::priority_queue keeps its greatest element on top. With keys a and d in
  // list 0, c in list 1 and want 2, it takes a, then c.
  auto after = [&](const Head& a, const Head& b) {
    const uint32_t x = lists[a.list][a.pos], y = lists[b.list][b.pos];
    const int c = postings::compare_keys(postings::key_of(keys, x), postings::key_of(keys, y));
    if (c != 0) return c > 0;
    if (a.list != b.list) return a.list > b.list;
    return a.pos > b.pos;
  };
  std::priority_queue<Head, std::vector<Head>, decltype(after)> heap(after);
  for (std::size_t i = 0; i < lists.size(); ++i) heap.push({i, 0});
  std::vector<uint32_t> out;
  while (!heap.empty() && out.size() < want) {
    const Head h = heap.top();
    heap.pop();
    out.push_back(lists[h.list][h.pos]);
    if (h.pos + 1 < lists[h.list].size()) heap.push({h.list, h.pos + 1});
  }
  return out;
}

// Selection among the candidates: base-run ids ordered by their positions
// (no key compared), the others by key.
std::vector<std::vector<uint32_t>> select_by_place(const postings::KeyOrder& order, Keys keys,
                                                   const Bits& candidates, uint64_t want, Deadline& d) {
  std::vector<std::pair<int32_t, uint32_t>> placed;
  std::vector<uint32_t> others;
  for (uint32_t id : candidates.iter()) {
    // On a timeout the ids seen so far are still ordered below, which gives the first among those,
    // not among all candidates.
    if (!step(d)) break;
    const int32_t p = order.place_of(id);
    // Tested before the sign, so that an id the order does not hold lands in neither list. The
    // negative places left after this have no position to sort by and need key comparisons.
    if (p == postings::NOT_PLACED) continue;
    if (p >= 0) {
      placed.emplace_back(p, id);
    } else {
      others.push_back(id);
    }
  }
  if (placed.size() > want) {
    std::nth_element(placed.begin(), placed.begin() + static_cast<std::ptrdiff_t>(want), placed.end());
    placed.resize(want);
  }
  std::sort(placed.begin(), placed.end());
  std::vector<uint32_t> first;
  first.reserve(placed.size());
  for (const auto& [p, id] : placed) first.push_back(id);
  keep_first_by_key(keys, others, want);
  std::vector<std::vector<uint32_t>> lists;
  lists.push_back(std::move(first));
  lists.push_back(std::move(others));
  return lists;
}

const postings::NumericPostings* numeric_of(const postings::Postings& p, std::string_view field) {
  // A field of this name without numeric postings is passed over, so null covers an unknown name
  // as well as another field type.
  for (const postings::FieldPostings& f : p.fields())
    if (f.name == field && f.numeric()) return f.numeric();
  return nullptr;
}

}  // namespace pages_impl
}  // namespace

std::vector<uint32_t> first_by_key(const postings::Postings& p, const postings::Bits& candidates, uint64_t want,
                                   uint64_t total, postings::Deadline& deadline) {
  using namespace pages_impl;
  if (want == 0 || deadline.timed_out) return {};
  const postings::KeyOrder& order = p.key_order();
  const Keys keys = p.keys();
  const u128 n = u128{order.main.size()} + order.runs_length();
  // The total only steers the choice between walk and selection; the ids themselves come from
  // `candidates`. The products below can exceed 64 bits, hence u128.
  const u128 w = want, t = total;
  // Assumes candidates spread evenly through the order; the max avoids dividing by zero for an
  // empty set.
  const u128 expected = n * w / std::max<u128>(t, 1);
  // Walking the order costs about the entries visited before `want`
  // candidates appear; selection costs the candidates. Walk only when cheaper.
  if (n * w < t * t) {
    // With 1,000,000 entries, want 10 and total 10,000, n * w is 10,000,000 and t * t is
    // 100,000,000, so it walks: expected is 1,000, and four times that is raised to a budget of
    // 4,096. With total 1,000, t * t is 1,000,000 and selection runs at once.
    postings::Budget budget{std::max<u128>(4 * expected, MIN_BUDGET), false};
    std::vector<std::vector<uint32_t>> lists = order.first(keys, candidates, want, deadline, budget);
    if (!budget.exhausted) return merge_by_key(keys, std::move(lists), want);
  }
  return merge_by_key(keys, select_by_place(order, keys, candidates, want, deadline), want);
}

bool value_pair_before(std::span<const types::shared_bytes::SharedBytes> keys, bool ascending,
                       std::pair<double, uint32_t> a, std::pair<double, uint32_t> b) noexcept {
  // Integer codes give NaN a fixed place, where < on doubles would break the ordering std::sort
  // needs. They also keep -0.0 and 0.0 apart, so those two are never a tie for the key to settle.
  const int64_t x = numbers::total_order(a.first), y = numbers::total_order(b.first);
  if (x != y) return ascending ? x < y : x > y;
  return pages_impl::key_before(keys, a.second, b.second);
}

std::optional<std::vector<NumberedId>> first_by_number(const postings::Postings& p, std::string_view field,
                                                       const postings::Bits& candidates, uint64_t want,
                                                       bool ascending, postings::Deadline& deadline) {
  using namespace pages_impl;
  const postings::NumericPostings* np = numeric_of(p, field);
  if (!np) return std::nullopt;
  // A NaN value has no ordered entry: the order would miss that document.
  if (np->present_bits().count() != np->value_count()) return std::nullopt;
  const Bits valued = intersect(candidates, np->present_bits());
  const uint64_t t = valued.count();
  const uint64_t k = std::min<uint64_t>(t, want);
  const Keys keys = p.keys();

  std::vector<std::pair<double, uint32_t>> pairs;
  if (k > 0) {
    // k > 0 implies t > 0, so the division is defined. With 100,000 stored values and k 10, t
    // 50,000 gives x 20 and a walk; t 500 gives x 2,000, which is at least t, and selection.
    const u128 x = u128{k} * np->value_count() / t;
    bool select = x >= t;
    if (!select && !deadline.timed_out) {
      u128 budget = std::max<u128>(4 * x, MIN_BUDGET);
      postings::NumericPostings::Walk walk = np->walk(!ascending);
      std::optional<uint64_t> last_code;  // the k-th pair's order key
      for (;;) {
        if (!step(deadline)) break;
        const std::optional<postings::Entry> e = walk.peek();
        if (!e) break;
        // Every entry tied with the k-th is taken: the key decides among them.
        if (last_code && e->code != *last_code) break;
        // Checked after the tie test, so a walk that is already complete is not thrown away for a
        // spent budget. A long run of ties can still use it up.
        if (budget == 0) {
          select = true;
          break;
        }
        --budget;
        walk.pop();
        // The walk covers the whole field, so entries outside the candidates cost budget without
        // adding a pair.
        if (!valued.test(e->id)) continue;
        pairs.emplace_back(np->value(e->id), e->id);
        // Entries with this code keep being taken, so pairs can exceed k. With values 1, 5, 5, 7
        // and k 2, both 5s are taken, the walk stops at 7, and the cut below keeps the 5 with the
        // smaller key.
        if (pairs.size() == k) last_code = e->code;
      }
    }
    if (select) {
      // Selection visits the valued candidates from the start, so pairs left from the abandoned
      // walk would appear twice.
      pairs.clear();
      if (!deadline.timed_out) {
        for (uint32_t id : valued.iter()) {
          if (!step(deadline)) break;
          pairs.emplace_back(np->value(id), id);
        }
      }
    }
  }
  auto before = [&](const std::pair<double, uint32_t>& a, const std::pair<double, uint32_t>& b) {
    return value_pair_before(keys, ascending, a, b);
  };
  if (pairs.size() > k) {
    std::nth_element(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(k), pairs.end(), before);
    pairs.resize(k);
  }
  std::sort(pairs.begin(), pairs.end(), before);

  std::vector<NumberedId> out;
  out.reserve(pairs.size());
  for (const auto& [v, id] : pairs) out.emplace_back(id, v);
  // t < want means that all valued candidates fit on the page: with want 10 and t 7, up to three
  // ids without a value are added. After a timeout the value part may be incomplete, so nothing is
  // placed behind it.
  if (t < want && !deadline.timed_out) {
    // Documents without a value follow, in key order, in both directions.
    const Bits missing = subtract(candidates, np->present_bits());
    for (uint32_t id : first_by_key(p, missing, want - t, missing.count(), deadline)) out.emplace_back(id, std::nullopt);
  }
  return out;
}

}  // namespace velmor::search::query
