// commands::glob_redis: the one glob matcher of the server.
//
// KEYS, the MATCH option of every scan, CONFIG GET parameter patterns and the
// other name-against-pattern tests call match_from. Patterns and texts are
// byte strings compared exactly (no case folding). Syntax: `*` any run, `?`
// one byte, `[...]` a class (`^` negates, `a-z` ranges with swapped bounds
// allowed, `\x` a literal member), `\x` a literal byte, a trailing `\` a
// backslash. A class the pattern never closes matches only the text's last
// byte. Malformed patterns are never errors.
//
// Callers start with skip_longer = false and depth = 0. Recursion is bounded at
// depth 1000 (one frame per star group) and the skip-longer flag stops every
// enclosing star loop once the tail after a star matched nowhere, so a match
// costs at most one pass of the text per star group. No allocation.
//
// Concurrency: pure.
#pragma once

#include <string_view>

namespace velmor::base::glob {

// Whether the whole text matches the whole pattern. An empty text matches only
// an empty pattern (a lone `*` included: callers that mean "everything" test
// for it first).
bool match_from(std::string_view pattern, std::string_view text, bool& skip_longer, int depth);

// match_from with a fresh flag at depth 0.
inline bool matches(std::string_view pattern, std::string_view text) {
  bool skip = false;
  return match_from(pattern, text, skip, 0);
}

}  // namespace velmor::base::glob
