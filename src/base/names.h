// base::name_is and friends: how command names and option words are
// compared, in one place.
//
// `name_is`: exact comparison of an upper-cased command name with a literal.
// The literal's length is a constant, so the comparison compiles to a length
// test and a few integer compares instead of a memcmp call; the pipeline makes
// dozens of these per command.
// `is_word`: an argument as the client sent it against an upper-case option
// word (ASCII case-insensitive, whole argument).
// `is_listed`: membership of an upper-cased name in a sorted constant table;
// `sorted_unique` lets each table check its order at compile time.
//
// Concurrency: pure functions.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace velmor::base {

template <std::size_t N>
inline bool name_is(std::string_view name, const char (&literal)[N]) noexcept {
  return name.size() == N - 1 && __builtin_memcmp(name.data(), literal, N - 1) == 0;
}

constexpr char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// REQUIRES: `upper_word` holds no lower-case ASCII letter.
inline bool is_word(std::string_view arg, std::string_view upper_word) noexcept {
  if (arg.size() != upper_word.size()) return false;
  for (std::size_t i = 0; i < arg.size(); ++i)
    if (ascii_upper(arg[i]) != upper_word[i]) return false;
  return true;
}

template <std::size_t N>
constexpr bool sorted_unique(const std::array<std::string_view, N>& table) {
  for (std::size_t i = 1; i < N; ++i)
    if (!(table[i - 1] < table[i])) return false;
  return true;
}

// REQUIRES: sorted_unique(table).
template <std::size_t N>
inline bool is_listed(const std::array<std::string_view, N>& table, std::string_view name) noexcept {
  return std::binary_search(table.begin(), table.end(), name);
}

}  // namespace velmor::base
