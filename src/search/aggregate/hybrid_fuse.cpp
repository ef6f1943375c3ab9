/*
 * Collects the text leg's best matches, fuses them with the vector leg and prepares the list for
 * the reply. Matches go through TextTop::offer, after which ranked supplies the text leg for
 * rrf_fuse or linear_fuse, and scores supplies the text scores that hybrid_results attaches to the
 * fused keys. order_results and page_results then work on that list in place. The KeyScores maps
 * hold views of keys owned elsewhere, so the hits or the collector behind them must outlive each
 * map.
 */
#include "search/aggregate/hybrid_fuse.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <utility>

#include "numbers/total_order.h"

namespace velmor::search::aggregate {

namespace {

// Sorts fused pairs largest first; equal scores by key, so that a reply does
// not depend on hash order.
std::vector<FusedHit> sorted_fused(const KeyScores& scores) {
  std::vector<FusedHit> out;
  out.reserve(scores.size());
  // The map holds only views, so the keys are copied for a result that outlives the hits.
  for (const auto& [key, score] : scores) out.push_back({std::string(key), score});
  std::sort(out.begin(), out.end(), [](const FusedHit& a, const FusedHit& b) {
    // Comparing integer ranks gives NaN a fixed place too. A plain comparison of doubles would
    // break the strict ordering std::sort requires.
    const int64_t ka = numbers::total_order(a.score), kb = numbers::total_order(b.score);
    return ka != kb ? ka > kb : a.key < b.key;
  });
  return out;
}

template <class Hit>
std::span<const Hit> first_of(std::span<const Hit> hits, uint64_t window) noexcept {
  return hits.first(static_cast<std::size_t>(std::min<uint64_t>(window, hits.size())));
}

// The weight of one hit between the leg's lowest and highest value:
// (v - lo) / (hi - lo), or 1 when the leg's values do not spread.
double spread_of(double v, double lo, double hi) noexcept {
  const double range = hi - lo;
  // A NaN range also fails the test and gives 1. With lo = 2 and hi = 6, a value of 3 gives 0.25.
  return range > 0 ? (v - lo) / range : 1.0;
}

}  // namespace

// The heap, the rejection test in offer and the sort in ranked all use this order. They must
// agree, or the kept matches would no longer be the first ones of the full sort.
bool text_ranks_before(double score_a, std::string_view key_a, double score_b, std::string_view key_b) noexcept {
  const int64_t a = numbers::total_order(score_a), b = numbers::total_order(score_b);
  return a != b ? a > b : key_a < key_b;
}

// ---- the text leg's collector ----

TextTop::TextTop(uint64_t window, std::span<const VectorHit> vector_hits) : window_(window) {
  // The cap keeps a huge window from reserving memory up front; the heap still grows beyond it
  // when matches arrive.
  heap_.reserve(static_cast<std::size_t>(std::min<uint64_t>(window, 4096)));
  // An empty optional means that the key has not matched the text query so far.
  for (const VectorHit& h : vector_hits) vector_keys_.try_emplace(h.key, std::nullopt);
}

void TextTop::offer(std::string_view key, double score) {
  // Done before the window tests, so that a vector key's score is kept even when the match does
  // not enter the heap.
  if (!vector_keys_.empty()) {
    if (auto it = vector_keys_.find(key); it != vector_keys_.end()) it->second = score;
  }
  // Without this return, a window of 0 would go on to read the front of an empty heap.
  if (window_ == 0) return;
  // The heap's top is its worst match: the one the full sort puts last.
  const auto worse = [](const TextHit& a, const TextHit& b) { return text_ranks_before(a.score, a.key, b.score, b.key); };
  if (heap_.size() < window_) {
    heap_.push_back({std::string(key), score});
    std::push_heap(heap_.begin(), heap_.end(), worse);
    return;
  }
  const TextHit& last = heap_.front();
  // A match that does not beat the worst kept one is dropped before its key is copied. With a
  // window of 2 and scores 5, 3, 4, the third match replaces the 3.
  if (!text_ranks_before(score, key, last.score, last.key)) return;
  // pop_heap moves the worst match to the back, where it is overwritten in place. The reference
  // last then names another element and must not be used any more.
  std::pop_heap(heap_.begin(), heap_.end(), worse);
  heap_.back().key.assign(key);
  heap_.back().score = score;
  std::push_heap(heap_.begin(), heap_.end(), worse);
}

std::vector<TextHit> TextTop::ranked() const {
  std::vector<TextHit> out = heap_;
  std::sort(out.begin(), out.end(),
            [](const TextHit& a, const TextHit& b) { return text_ranks_before(a.score, a.key, b.score, b.key); });
  return out;
}

KeyScores TextTop::scores() const {
  KeyScores out;
  out.reserve(heap_.size() + vector_keys_.size());
  // A key may be in both containers. emplace keeps the first entry, and both carry the same score
  // because a key is offered once.
  for (const TextHit& h : heap_) out.emplace(h.key, h.score);
  for (const auto& [key, score] : vector_keys_)
    if (score) out.emplace(key, *score);
  return out;
}

// ---- fusion ----

std::vector<FusedHit> rrf_fuse(std::span<const TextHit> text, std::span<const VectorHit> vector, uint64_t window,
                               double constant) {
  KeyScores scores;
  double rank = 1;
  for (const TextHit& h : first_of(text, window)) scores[h.key] += 1.0 / (rank++ + constant);
  // Each leg ranks from 1. With constant 60, a key first in the text leg and third in the vector
  // leg gets 1/61 + 1/63, about 0.0323.
  rank = 1;
  for (const VectorHit& h : first_of(vector, window)) scores[h.key] += 1.0 / (rank++ + constant);
  return sorted_fused(scores);
}

std::vector<FusedHit> linear_fuse(std::span<const TextHit> text, std::span<const VectorHit> vector, double alpha,
                                  double beta, uint64_t window) {
  // Cutting comes before the search for lowest and highest, so hits beyond the window do not
  // affect the normalisation.
  text = first_of(text, window);
  vector = first_of(vector, window);
  KeyScores scores;
  if (!text.empty()) {
    double lo = text.front().score, hi = lo;
    // fmin and fmax pass over a NaN operand, so one NaN score does not spoil the bounds of the
    // leg.
    for (const TextHit& h : text) lo = std::fmin(lo, h.score), hi = std::fmax(hi, h.score);
    for (const TextHit& h : text) scores[h.key] += alpha * spread_of(h.score, lo, hi);
  }
  if (!vector.empty()) {
    double lo = vector.front().distance, hi = lo;
    for (const VectorHit& h : vector) lo = std::fmin(lo, h.distance), hi = std::fmax(hi, h.distance);
    for (const VectorHit& h : vector) {
      // The nearest gets the whole beta, the farthest nothing.
      const double range = hi - lo;
      // With beta 0.5 and distances 0.2, 0.4 and 0.6, the hits get 0.5, 0.25 and 0.
      scores[h.key] += range > 0 ? beta * (1.0 - (h.distance - lo) / range) : beta;
    }
  }
  return sorted_fused(scores);
}

// ---- results, ordering, paging ----

std::vector<HybridResult> hybrid_results(std::vector<FusedHit> fused,
                                         const KeyScores& text_scores,
                                         std::span<const VectorHit> vector) {
  KeyScores distances;
  // Takes in the whole span it is given, with no window applied, so a key that only the text leg
  // brought into the fusion can still show its distance.
  for (const VectorHit& h : vector) distances.insert_or_assign(h.key, h.distance);
  std::vector<HybridResult> out;
  out.reserve(fused.size());
  for (FusedHit& f : fused) {
    const auto t = text_scores.find(f.key);
    const double text = t == text_scores.end() ? 0.0 : t->second;
    const auto d = distances.find(f.key);
    const double distance = d == distances.end() ? 0.0 : d->second;
    // The key is moved out here, so both lookups have to come first.
    out.push_back({std::move(f.key), f.score, text, distance});
  }
  return out;
}

void order_results(std::vector<HybridResult>& results, std::span<const double> values, bool descending) {
  std::vector<std::size_t> order(results.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Positions are sorted, not the results, because values is indexed by original position and
  // would no longer match once results moved.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int64_t ka = numbers::total_order(values[a]), kb = numbers::total_order(values[b]);
    // Both directions compare strictly, so ties keep their order; reversing an ascending sort
    // would flip them.
    return descending ? ka > kb : ka < kb;
  });
  std::vector<HybridResult> sorted;
  sorted.reserve(results.size());
  for (std::size_t i : order) sorted.push_back(std::move(results[i]));
  results = std::move(sorted);
}

void page_results(std::vector<HybridResult>& results, uint64_t offset, uint64_t count) {
  const std::size_t skip = static_cast<std::size_t>(std::min<uint64_t>(offset, results.size()));
  results.erase(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(skip));
  // resize may only shrink here, as a larger count would append empty results. Ten results with
  // offset 8 and count 5 leave two.
  if (count < results.size()) results.resize(static_cast<std::size_t>(count));
}

std::string six_digits(double v) {
  // NaN without a sign, as every other number text of the search replies.
  if (std::isnan(v)) return "NaN";
  char buf[512];
  // The longest finite value takes 317 characters, so the buffer holds it and n is the full
  // length. Whole numbers keep their decimals: 3 gives "3.000000", where reducer_number_text gives
  // "3".
  const int n = std::snprintf(buf, sizeof buf, "%.6f", v);
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace velmor::search::aggregate
