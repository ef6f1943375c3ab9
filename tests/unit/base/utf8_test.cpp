/*
 * Checks the UTF-8 reader one sequence at a time, then the lossy copy and the validity test on a
 * longer string. All three must agree on what is broken.
 */
#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace velmor;

namespace {

struct Case {
  const char* name;
  std::string_view bytes;
  // For a broken sequence this is the number of bytes to step over, at least one, so a caller
  // looping over the text always moves on.
  std::size_t length;
  bool valid;
  char32_t code_point;
};

// Each row reads the sequence at offset 0.
const Case CASES[] = {
    {"ascii byte", "A", 1, true, U'A'},
    {"two bytes", "\xC3\xA9", 2, true, U'\u00E9'},
    {"three bytes", "\xE2\x82\xAC", 3, true, U'\u20AC'},
    {"four bytes, the last code point", "\xF4\x8F\xBF\xBF", 4, true, U'\U0010FFFF'},
    {"C0 lead is overlong", "\xC0\x80", 1, false, U'\xFFFD'},
    {"E0 overlong stops before the second byte", "\xE0\x80\x80", 1, false, U'\xFFFD'},
    {"surrogate stops before the second byte", "\xED\xA0\x80", 1, false, U'\xFFFD'},
    {"past U+10FFFF stops before the second byte", "\xF4\x90\x80\x80", 1, false, U'\xFFFD'},
    {"F5 cannot start a sequence", "\xF5\x80", 1, false, U'\xFFFD'},
    {"lone continuation byte", "\x80", 1, false, U'\xFFFD'},
    {"truncated sequence takes its valid prefix", "\xE2\x82", 2, false, U'\xFFFD'},
    {"broken third byte takes two", "\xF0\x9F\x41\x41", 2, false, U'\xFFFD'},
};

TEST(Utf8, ReadsOneSequenceAndWhereABrokenOneEnds) {
  for (const Case& c : CASES) {
    const base::utf8::Sequence q = base::utf8::read(c.bytes, 0);
    EXPECT_EQ(q.length, c.length) << c.name;
    EXPECT_EQ(q.valid, c.valid) << c.name;
    EXPECT_EQ(q.code_point, c.code_point) << c.name;
  }
}

TEST(Utf8, LossyReplacesEachBrokenPartOnceAndValidAgrees) {
  // The literal is split because b is a hex digit and would otherwise join the \x82 escape. E2 82
  // is one cut-off sequence and yields one U+FFFD, not two; FF yields another, and the é after it
  // survives.
  const std::string_view bytes = "a\xE2\x82" "b\xFF\xC3\xA9";
  std::string out;
  base::utf8::append_lossy(out, bytes);
  EXPECT_EQ(out, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xC3\xA9");
  EXPECT_FALSE(base::utf8::valid(bytes));
  // The replacement is itself valid UTF-8, so lossy output passes.
  EXPECT_TRUE(base::utf8::valid(out));
  EXPECT_TRUE(base::utf8::valid(""));
}

}  // namespace
