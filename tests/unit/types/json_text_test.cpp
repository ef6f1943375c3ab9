// The strict JSON reader and the compact writer: what is refused, which
// number form each text becomes, and the exact text written back.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/utf8.h"
#include "types/json_text.h"

using namespace velmor::types;

namespace {

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonText, RefusesWhatIsNotExactlyOneStrictValue) {
  for (std::string_view bad : {
           "", " ", "01", "1.", ".5", "+1", "1e", "-", "--1", "[1,]", "{\"a\":1,}", "{'a':1}", "[1 2]", "1 2",
           "nul", "NaN", "Infinity", "1e400", "-1e400", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
           "\"\\x\"", "\"a\nb\"", "\"abc", "{\"a\"}", "{1:2}", "[", "]", "/*c*/1", "\xff", "\"\xc3\"",
       }) {
    EXPECT_FALSE(json_text::read(bad).has_value()) << bad;
  }
  EXPECT_TRUE(json_text::read(" \t\r\n[ 1 , {\"a\" : null} ]\n").has_value());
}

TEST(JsonText, NestingBudgetAllows127Levels) {
  EXPECT_TRUE(json_text::read(nested(127)).has_value());
  EXPECT_FALSE(json_text::read(nested(128)).has_value());
  EXPECT_FALSE(json_text::read(std::string(100000, '[')).has_value());
  EXPECT_FALSE(json_text::read(std::string(100000, '{')).has_value());
}

TEST(JsonText, NumberForms) {
  auto v = [](std::string_view t) { return *json_text::read(t); };
  EXPECT_TRUE(v("18446744073709551615").is_number_unsigned());
  EXPECT_TRUE(v("18446744073709551616").is_number_float());
  EXPECT_TRUE(v("-9223372036854775808").is_number_integer());
  EXPECT_FALSE(v("-9223372036854775808").is_number_unsigned());
  EXPECT_TRUE(v("-9223372036854775809").is_number_float());
  EXPECT_TRUE(v("0").is_number_unsigned());
  const JsonDoc neg0 = v("-0");
  ASSERT_TRUE(neg0.is_number_float());
  EXPECT_TRUE(std::signbit(neg0.get<double>()));
  EXPECT_TRUE(v("1.0").is_number_float());
  EXPECT_TRUE(v("1e2").is_number_float());
  EXPECT_EQ(v("1e-400").get<double>(), 0.0);  // underflow reads as the nearest double
}

TEST(JsonText, StringsAndRepeatedMembers) {
  EXPECT_EQ(json_text::read(R"("\u00e9\ud83d\ude00\/\"\\\b\f\n\r\t")")->get<std::string>(),
            "\xc3\xa9\xf0\x9f\x98\x80/\"\\\b\f\n\r\t");
  EXPECT_EQ(json_text::to_compact(*json_text::read(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
  // The same rule past the small-object scan.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k3\":\"x\",\"k39\":\"y\"}";
  const JsonDoc d = *json_text::read(big);
  EXPECT_EQ(d.size(), 40u);
  EXPECT_EQ(json_text::to_compact(d).find(R"("k3":"x")"), std::string("{\"k0\":0,\"k1\":1,\"k2\":2,").size());
}

// One decoder serves JSON text and JSONPath string literals; the two differ
// on unknown escapes and on surrogate pairs. `at` starts on the character
// after the backslash; a bad \u escape leaves it after the "u".
TEST(JsonText, EscapeRulesOfTextAndPaths) {
  const json_text::EscapeRules text{};
  const json_text::EscapeRules path{.any_character = true, .surrogate_pairs = false};
  using json_text::Escape;
  struct Case {
    std::string_view in;
    bool is_path;
    Escape result;
    std::string_view out;
    std::size_t at;
  } cases[] = {
      {"n", false, Escape::ok, "\n", 1},
      {"n", true, Escape::ok, "\n", 1},
      {"/x", false, Escape::ok, "/", 1},
      {"'", false, Escape::refused, "", 1},
      {"'", true, Escape::ok, "'", 1},
      {"\xc3\xa9", true, Escape::ok, "\xc3\xa9", 1},
      {"u00e9z", false, Escape::ok, "\xc3\xa9", 5},
      {"u00E9", true, Escape::ok, "\xc3\xa9", 5},
      {"uD83D\\uDE00!", false, Escape::ok, "\xf0\x9f\x98\x80", 11},
      {"uD83D\\uDE00", true, Escape::bad_unicode, "", 1},
      {"uDE00", false, Escape::bad_unicode, "", 1},
      {"uD83D\\u0041", false, Escape::bad_unicode, "", 1},
      {"uD83D", false, Escape::bad_unicode, "", 1},
      {"u00", false, Escape::bad_unicode, "", 1},
      {"u00g0", true, Escape::bad_unicode, "", 1},
  };
  for (const Case& c : cases) {
    std::string out;
    std::size_t at = 0;
    Escape got;
    if (c.is_path) {
      // Paths are decoded from code points.
      std::u32string points;
      for (std::size_t i = 0; i < c.in.size();) {
        const velmor::base::utf8::Sequence q = velmor::base::utf8::read(c.in, i);
        points.push_back(q.code_point);
        i += q.length;
      }
      got = json_text::decode_escape(points, at, path, out);
    } else {
      got = json_text::decode_escape(c.in, at, text, out);
    }
    EXPECT_EQ(got, c.result) << c.in << (c.is_path ? " (path)" : "");
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(at, c.at) << c.in;
  }
}

TEST(JsonText, CompactWriterText) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"3", "3"},
      {"-3", "-3"},
      {"3.0", "3.0"},
      {"1e16", "1e+16"},
      {"1e15", "1000000000000000.0"},
      {"123456789012345.6", "123456789012345.6"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"1.5e20", "1.5e+20"},
      {"-0", "-0.0"},
      {"0.0", "0.0"},
      {"0.1", "0.1"},
      {"12.34", "12.34"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
      {R"("a\u0001\u001f\"\\/é")", R"("a\u0001\u001f\"\\/é")"},
      {R"([true,false,null,{},[],{"a":[1,{"b":"c"}]}])", R"([true,false,null,{},[],{"a":[1,{"b":"c"}]}])"},
  };
  for (const Case& c : cases) {
    auto v = json_text::read(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(json_text::to_compact(*v), c.out) << c.in;
  }
}

}  // namespace
