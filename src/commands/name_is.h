// commands::name_is: exact comparison of an upper-cased command name with a
// literal. The literal's length is a constant, so the comparison compiles to a
// length test and a few integer compares instead of a memcmp call; the
// pipeline makes dozens of these per command.
#pragma once

#include <cstddef>
#include <string_view>

namespace commands {

template <std::size_t N>
inline bool name_is(std::string_view name, const char (&literal)[N]) noexcept {
  return name.size() == N - 1 && __builtin_memcmp(name.data(), literal, N - 1) == 0;
}

}  // namespace commands
