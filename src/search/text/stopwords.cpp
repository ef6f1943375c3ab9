/*
 * Two ways to test a token: against a list the caller passes in, or against a constant table in
 * which the word's length picks the row to scan.
 */
#include "search/text/stopwords.h"

#include <array>

namespace velmor::search::text {

namespace {

// The built-in words grouped by byte length (index = length - 1).
constexpr std::array<std::array<std::string_view, 14>, 5> BY_LENGTH = {{
    {"a"},
    {"an", "as", "at", "be", "by", "if", "in", "is", "it", "no", "of", "on", "or", "to"},
    {"and", "are", "but", "for", "not", "the", "was"},
    {"into", "such", "that", "then", "they", "this", "will", "with"},
    {"their", "there", "these"},
}};

}  // namespace

bool is_builtin_stopword(std::string_view word) noexcept {
  // The empty word is refused first, since its length minus one would wrap around as an index.
  if (word.empty() || word.size() > BY_LENGTH.size()) return false;
  // Rows shorter than 14 words are padded with empty views, which the size test passes over: "the"
  // is sought in row 2 among seven words and seven blanks.
  for (std::string_view w : BY_LENGTH[word.size() - 1]) {
    if (w.size() == word.size() && w == word) return true;
  }
  return false;
}

bool is_stopword(const std::vector<std::string>* own, std::string_view word) noexcept {
  if (own) {
    for (const std::string& w : *own) {
      if (w == word) return true;
    }
    return false;
  }
  return is_builtin_stopword(word);
}

}  // namespace velmor::search::text
