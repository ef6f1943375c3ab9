// search::score (formulas_internal): the scoring constants and formulas
// that the tree walk (score.cpp) and the compiled query (compiled.cpp)
// share, so that both compute every score with the same operations in the
// same order. Internal to search/score.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "search/query/tree.h"
#include "search/score/score.h"

namespace velmor::search::score::formulas {

// Single-precision constants, used in double arithmetic.
constexpr double K1 = static_cast<double>(1.2f);
constexpr double K1_PLUS_1 = static_cast<double>(2.2f);
constexpr double K1_TIMES_1_MINUS_B = static_cast<double>(0.3f);
constexpr double C = 1.0 + static_cast<double>(0.3f);
constexpr float B = 0.75f;
constexpr float STEM_SHARE = 0.2f;
constexpr uint32_t NO_POSITION = std::numeric_limits<uint32_t>::max();

// The dictionary entry a word node scores: the word, its stem, or "+" and the
// stem of a stemmed form; nothing for a pattern (it scores the document's
// smallest matching word instead).
inline std::optional<std::string> dictionary_word_of(const query::Text& t) {
  if (const auto* e = std::get_if<query::Exact>(&t.term)) return e->word;
  if (const auto* s = std::get_if<query::Stem>(&t.term)) return s->stem;
  if (const auto* st = std::get_if<query::Stemmed>(&t.term)) return "+" + st->stem;
  return std::nullopt;
}

inline uint32_t sat_add32(uint32_t a, uint32_t b) noexcept {
  return a > std::numeric_limits<uint32_t>::max() - b ? std::numeric_limits<uint32_t>::max() : a + b;
}

// ln((max(N, df) - df + 0.5) / (df + 0.5) + 1), the BM25 IDF that never goes
// negative.
inline double idf_bm25(uint64_t n, uint64_t df) noexcept {
  return std::log(((static_cast<double>(std::max(n, df) - df) + 0.5) / (static_cast<double>(df) + 0.5)) + 1.0);
}

// BM25's length normalisation: 1.2 (0.25 + 0.75 dl / L), or 0.3 without an
// average length.
inline double bm25_k(uint32_t dl, double avg) noexcept {
  if (!(avg > 0)) return K1_TIMES_1_MINUS_B;
  return K1 * (static_cast<double>(static_cast<float>(dl) * B) / avg + 0.25);
}

inline double classic_norm(double avg) noexcept { return K1 * (avg * 0.5 + 0.5); }

// BM25STD of a word `tf` times in a document whose length part is `k`.
inline double bm25_word(double idf, double tf, double k) noexcept { return idf * tf * K1_PLUS_1 / (k + tf); }

// The wildcard's score in a document of `dl` words.
inline double wildcard_score(Scorer scorer, uint32_t dl, double avg) noexcept {
  switch (scorer) {
    case Scorer::Bm25Std:
    case Scorer::Bm25StdTanh:
      if (!(avg > 0)) return K1_PLUS_1 / C;
      return K1_PLUS_1 / (1.0 + K1 * (0.25 + static_cast<double>(static_cast<float>(dl) * B) / avg));
    case Scorer::Bm25:
      return 1.0 / (classic_norm(avg) + 1.0);
    case Scorer::Tfidf:
    case Scorer::TfidfDocnorm:
    case Scorer::Dismax:
      return 1.0;
    default:
      return 0.0;
  }
}

// A compiled query holds at most this many distinct terms; a larger one
// walks the tree.
constexpr std::size_t FAST_TERMS = 32;

inline bool is_expansion(const query::Filter& f) noexcept {
  const auto* t = f.as<query::Text>();
  return t && (std::holds_alternative<query::Stemmed>(t->term) || std::holds_alternative<query::Stem>(t->term));
}

}  // namespace velmor::search::score::formulas
