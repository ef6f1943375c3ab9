// search::aggregate (hybrid_fuse): how FT.HYBRID fuses its text and vector
// legs into one ranked list, orders and pages it.
//
// The text leg ranks every matching document by relevance (largest first,
// ties by key bytes); the vector leg returns the K nearest documents (nearest
// first). Fusion sees only the first WINDOW hits of each leg: reciprocal-rank
// fusion adds 1 / (rank + constant) per leg, linear fusion a weighted sum of
// min-max normalised scores. A result row still shows a key's text score or
// distance when that hit lies beyond the window, so the text leg must know
// the score of every match that the vector leg also found.
//
// `TextTop` is the text leg's collector: rather than keeping every match, it
// keeps the best WINDOW in a heap ordered like the full sort, plus the scores
// of the vector leg's keys. Its memory is O(WINDOW + K) whatever the number
// of matches, and what it yields is exactly the first WINDOW hits of the full
// sort and every score a row can show.
//
// Hot path: `offer` runs once per matching document; it allocates only when a
// match enters the heap or is one of the vector leg's keys.
//
// Concurrency: plain values; a collector belongs to one command.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "search/text/seeded_hash.h"

namespace velmor::search::aggregate {

struct TextHit {
  std::string key;
  double score = 0;  // relevance; larger is better
  bool operator==(const TextHit&) const = default;
};
struct VectorHit {
  std::string key;
  double distance = 0;  // the metric's raw distance; smaller is nearer
  bool operator==(const VectorHit&) const = default;
};
struct FusedHit {
  std::string key;
  double score = 0;  // larger is better
  bool operator==(const FusedHit&) const = default;
};
// One fused result with the scores its row shows (0 for a leg that did not
// find the key).
struct HybridResult {
  std::string key;
  double fused = 0;
  double text = 0;
  double distance = 0;
  bool operator==(const HybridResult&) const = default;
};

// Document key to score (text score or distance), hashed with a seed of its
// own since clients choose the keys.
using KeyScores = absl::flat_hash_map<std::string_view, double, text::SeededHash, std::equal_to<>>;

// The text leg's order: score largest first (total order), then key bytes
// ascending.
bool text_ranks_before(double score_a, std::string_view key_a, double score_b, std::string_view key_b) noexcept;

class TextTop {
 public:
  // Keeps the best `window` matches; records the score of each key of
  // `vector_hits` that matches.
  TextTop(uint64_t window, std::span<const VectorHit> vector_hits);

  // One matching document. REQUIRES: each key is offered once.
  void offer(std::string_view key, double score);

  // The kept matches in the text leg's order: the first min(window, matches)
  // of the full sort.
  std::vector<TextHit> ranked() const;
  // Key to text score over the kept matches and the vector leg's keys that
  // matched: every text score a result row can show. Valid while the
  // collector lives and is not offered more.
  KeyScores scores() const;

 private:
  uint64_t window_;
  std::vector<TextHit> heap_;  // worst kept match on top
  absl::flat_hash_map<std::string, std::optional<double>, text::SeededHash, std::equal_to<>> vector_keys_;
};

// Reciprocal-rank fusion of the first `window` hits of each leg (legs in
// their own order), largest fused score first; equal scores by key.
std::vector<FusedHit> rrf_fuse(std::span<const TextHit> text, std::span<const VectorHit> vector, uint64_t window,
                               double constant);
// Linear fusion of the first `window` hits of each leg: alpha x normalised
// text score plus beta x (1 - normalised distance); a leg whose taken scores
// are all equal gives each of its hits the whole weight.
std::vector<FusedHit> linear_fuse(std::span<const TextHit> text, std::span<const VectorHit> vector, double alpha,
                                  double beta, uint64_t window);

// The fused list with each key's text score (from `text_scores`) and
// distance (the last of that key among `vector`), 0 when the leg did not find
// it.
std::vector<HybridResult> hybrid_results(std::vector<FusedHit> fused,
                                         const KeyScores& text_scores,
                                         std::span<const VectorHit> vector);

// Stable sort of `results` by `values` (one per result, same positions) in the
// total order of doubles, ascending or largest first; ties keep their order.
// REQUIRES: values.size() == results.size().
void order_results(std::vector<HybridResult>& results, std::span<const double> values, bool descending);

// Drops the first `offset` results and keeps at most `count` of the rest.
void page_results(std::vector<HybridResult>& results, uint64_t offset, uint64_t count);

// A score as the rows show it: six digits after the point ("inf",
// "-inf" and "NaN" for the others).
std::string six_digits(double v);

}  // namespace velmor::search::aggregate
