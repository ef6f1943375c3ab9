#include "search/dicts/edit_distance.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace velmor::search::dicts {
namespace {

struct Case {
  const char* a;
  const char* b;
  uint64_t distance;
};

TEST(EditDistance, CountsCharactersNotBytes) {
  const Case cases[] = {
      {"", "", 0},
      {"", "abc", 3},
      {"hello", "hello", 0},
      {"helo", "hello", 1},
      {"helo", "help", 1},
      {"kitten", "sitting", 3},
      {"ab", "ba", 2},           // no transposition
      {"h\xc3\xa9llo", "hello", 1},  // é is one character of two bytes
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5", 1},
      {"\xf0\x9f\x98\x80x", "x", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(levenshtein(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(levenshtein(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

// The full table, for comparison: every cell, no early exit.
uint64_t reference(const std::u32string& a, const std::u32string& b) {
  std::vector<std::vector<uint64_t>> d(a.size() + 1, std::vector<uint64_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
  return d[a.size()][b.size()];
}

std::string utf8(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// The early exits (length, row minimum, undecoded byte lengths) must never
// change an answer: random words over a small alphabet mixing one-, two- and
// four-byte characters, every limit from 0 past the longest length.
TEST(EditDistance, BoundedTestAgreesWithTheFullTable) {
  std::mt19937 rng(12345);
  const char32_t alphabet[] = {U'a', U'b', U'c', U'\u00e9', U'\U0001F600'};
  auto word = [&] {
    std::u32string s(rng() % 9, U'a');
    for (char32_t& c : s) c = alphabet[rng() % 5];
    return s;
  };
  for (int round = 0; round < 3000; ++round) {
    const std::u32string a = word(), b = word();
    const uint64_t want = reference(a, b);
    ASSERT_EQ(levenshtein(utf8(a), utf8(b)), want);
    for (uint64_t limit : {0ull, 1ull, 2ull, 3ull, 9ull, ~0ull}) {
      NearWords near(utf8(a), limit);
      ASSERT_EQ(near.near(utf8(b)), want <= limit) << "limit " << limit << " distance " << want;
      // The scratch rows carry nothing from one term to the next.
      ASSERT_EQ(near.near(utf8(a)), true);
      ASSERT_EQ(near.near(utf8(b)), want <= limit);
    }
  }
}

}  // namespace
}  // namespace velmor::search::dicts
