// search::dicts (edit_distance): Levenshtein distance between two texts in
// Unicode characters (insertion, deletion and substitution each cost 1; no
// transposition), and the bounded test FT.SPELLCHECK runs against every
// vocabulary and dictionary term.
//
// The bounded test answers exactly what comparing the full distance with the
// limit would, but stops as soon as the answer is known: a length difference
// beyond the limit, or a row of the table whose smallest entry exceeds it
// (entries never shrink from one row to the next along any path).
//
// Bytes that are not valid UTF-8 count as one U+FFFD character per invalid
// sequence.
//
// Concurrency: a `NearWords` is used by one thread at a time (it keeps its
// scratch rows); `levenshtein` is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::search::dicts {

uint64_t levenshtein(std::string_view a, std::string_view b);

// Whether terms lie within `limit` edits of one word.
class NearWords {
 public:
  NearWords(std::string_view word, uint64_t limit);
  bool near(std::string_view term);
  // False when the term's byte length alone puts it beyond the limit (a
  // character is 1 to 4 bytes); a cheap test before anything is copied.
  bool may_reach(std::string_view term) const noexcept;

 private:
  std::u32string word_;
  std::u32string term_;
  std::vector<uint32_t> prev_, cur_;
  uint64_t limit_;
};

}  // namespace velmor::search::dicts
