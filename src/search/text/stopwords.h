// search::text (stopwords): whether a token is a stopword of an index.
//
// An index has its own list (FT.CREATE STOPWORDS, stored lower-cased; an empty
// list means no stopwords at all) or none, in which case the 33 built-in
// English words apply. Tokens are lower case, so comparisons are byte for
// byte.
//
// Concurrency: pure; the list is only read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmor::search::text {

// One of the 33 built-in words. No allocation; words longer than five bytes
// are refused by their length.
bool is_builtin_stopword(std::string_view word) noexcept;

// `own` is the index's own list, or null when it has none.
bool is_stopword(const std::vector<std::string>* own, std::string_view word) noexcept;

}  // namespace velmor::search::text
