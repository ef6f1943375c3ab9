/*
 * Matches a byte string against a glob pattern by walking both with one index each. A star
 * recurses on the rest of the pattern at successive text positions, while read_class settles a
 * bracket class in one call. The skip_longer flag is shared by the whole recursion and must be
 * false at the start, since a star that fails sets it and nothing here clears it.
 */
#include "base/glob.h"

#include <cstddef>

namespace velmor::base::glob {

namespace {

struct ClassResult {
  bool member;       // the byte belongs (before negation)
  bool closed;       // a `]` ended the class
  std::size_t next;  // pattern index after the `]` (or the pattern's end)
};

// Reads the class starting right after `[` (at `i`) and tests `c` against it.
ClassResult read_class(std::string_view p, std::size_t i, unsigned char c) {
  bool member = false;
  while (i < p.size()) {
    const unsigned char b = static_cast<unsigned char>(p[i]);
    if (b == '\\' && i + 1 < p.size()) {
      if (static_cast<unsigned char>(p[i + 1]) == c) member = true;
      i += 2;
      continue;
    }
    if (b == ']') return {member, true, i + 1};
    // In `[a-]` the `]` is taken as the range's upper bound, so it does not close the class.
    if (i + 2 < p.size() && p[i + 1] == '-') {
      unsigned char lo = b;
      unsigned char hi = static_cast<unsigned char>(p[i + 2]);
      if (lo > hi) {
        const unsigned char t = lo;
        lo = hi;
        hi = t;
      }
      if (c >= lo && c <= hi) member = true;
      i += 3;
      continue;
    }
    if (b == c) member = true;
    ++i;
  }
  return {member, false, i};
}

bool only_stars(std::string_view p, std::size_t i) {
  for (; i < p.size(); ++i)
    if (p[i] != '*') return false;
  return true;
}

}  // namespace

bool match_from(std::string_view p, std::string_view t, bool& skip_longer, int depth) {
  if (depth > 1000) return false;
  std::size_t pi = 0;
  std::size_t ti = 0;
  while (pi < p.size() && ti < t.size()) {
    const char pc = p[pi];
    switch (pc) {
      case '*': {
        while (pi < p.size() && p[pi] == '*') ++pi;
        if (pi == p.size()) return true;
        // Position t.size() is not tried because the tail starts with a non-star and needs a byte.
        for (std::size_t start = ti; start < t.size(); ++start) {
          if (match_from(p.substr(pi), t.substr(start), skip_longer, depth + 1)) return true;
          if (skip_longer) return false;
        }
        // A later start of an enclosing star would only offer this tail a shorter text. With
        // `*a*b` on `aac`, the inner star finds no `b` and the outer one stops after start 0.
        skip_longer = true;
        return false;
      }
      case '?':
        ++pi;
        break;
      case '[': {
        const bool negate = pi + 1 < p.size() && p[pi + 1] == '^';
        const std::size_t from = pi + 1 + (negate ? 1 : 0);
        const ClassResult r = read_class(p, from, static_cast<unsigned char>(t[ti]));
        const bool in = r.member != negate;
        if (!r.closed) return in && ti + 1 == t.size();
        if (!in) return false;
        pi = r.next;
        break;
      }
      case '\\':
        if (pi + 1 < p.size()) {
          if (p[pi + 1] != t[ti]) return false;
          pi += 2;
        } else {
          if (t[ti] != '\\') return false;
          ++pi;
        }
        break;
      default:
        if (pc != t[ti]) return false;
        ++pi;
        break;
    }
    ++ti;
    if (ti == t.size()) return only_stars(p, pi);
  }
  return pi == p.size() && ti == t.size();
}

}  // namespace velmor::base::glob
