/*
 * Runs matches over a table of pattern and text pairs, then over inputs built in code that probe
 * high bytes, a depth limit and the cost of many stars.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/glob.h"

using namespace velmor;

namespace {

using base::glob::matches;

struct Case {
  std::string pattern;
  std::string text;
  bool match;
};

TEST(Glob, Table) {
  // Some rows are easy to guess wrong: a lone star fails on empty text, an unclosed class ends
  // with the pattern, and the reversed range [b-a] still covers b.
  const Case cases[] = {
      {"a*", "a", true},          {"a*b", "a", false},        {"*b", "aab", true},
      {"*b", "aba", false},       {"h?llo", "hello", true},   {"h?llo", "hallo", true},
      {"h?llo", "hllo", false},   {"h[ae]llo", "hallo", true}, {"h[ae]llo", "hillo", false},
      {"h[^e]llo", "hallo", true}, {"h[^e]llo", "hello", false}, {"h[a-b]llo", "hallo", true},
      {"h[b-a]llo", "hbllo", true}, {"\\*", "*", true},        {"\\*", "a", false},
      {"ab\\", "ab\\", true},     {"[\\]]", "]", true},        {"[abc", "c", true},
      {"[abc", "b", true},        {"[abc", "cx", false},       {"[]", "a", false},
      {"[]", "", false},          {"[^]", "x", true},          {"*", "", false},
      {"", "", true},             {"a", "", false},            {"A", "a", false},
      {"a**b", "axxb", true},     {"*a*", "bab", true},        {"[a-]", "-", false},
      {"[]a]", "]", false},       {"x[\\-]y", "x-y", true},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

TEST(Glob, BytesAboveSeventyFiveCompareUnsigned) {
  const std::string cls = std::string("[") + '\x80' + "-" + '\xff' + "]";
  EXPECT_TRUE(matches(cls, std::string(1, '\xc3')));
  EXPECT_FALSE(matches(cls, "a"));
}

TEST(Glob, DepthLimitOfThousandStarGroups) {
  std::string p1000, t1000, p1001, t1001;
  for (int i = 0; i < 1000; ++i) p1000 += "*a", t1000 += "a";
  p1001 = p1000 + "*a";
  t1001 = t1000 + "a";
  // A thousand star groups still match. One more is refused although the text would fit it, so
  // here the limit decides the answer and not the text.
  EXPECT_TRUE(matches(p1000, t1000));
  EXPECT_FALSE(matches(p1001, t1001));
}

TEST(Glob, ManyStarsDoNotBacktrackExponentially) {
  // Would take ages without the skip-longer cut.
  std::string text(5000, 'a');
  // The text holds no b, so the last group fails wherever the earlier stars stop.
  EXPECT_FALSE(matches("*a*a*a*a*a*a*a*a*a*a*a*b", text));
}

}  // namespace
