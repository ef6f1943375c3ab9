// The JSONPath compiler: classification of legacy paths, the grammar's edge
// cases, and every refusal with its reason and position.
#include <gtest/gtest.h>

#include <string>

#include "json_path/json_path.h"

using namespace velmor::json_path;

namespace {

// An empty string means the text compiled, which is how the tables state success.
std::string error_of(std::string_view text) {
  auto r = Query::parse(text);
  if (auto* e = std::get_if<std::string>(&r)) return *e;
  return "";
}

// The returned reference points into r, so the caller keeps the variant in a named variable for as
// long as it uses the query. If r holds an error, std::get throws once the failure is recorded.
const Query& ok(std::variant<Query, std::string>& r) {
  EXPECT_TRUE(std::holds_alternative<Query>(r)) << std::get<std::string>(r);
  return std::get<Query>(r);
}

// Positions start at 0 and may equal the length of the text: `$.a[` fails at 4, its end. A legacy
// path is counted in its rewritten form, so `a b` becomes `$.a b` and its b is at 4.
std::string at(std::string_view reason, int pos) {
  return "invalid path: " + std::string(reason) + " at position " + std::to_string(pos);
}

TEST(JsonPathParse, RefusalsNameTheirReasonAndPosition) {
  const std::string LEGACY_EXPR = "invalid path: a legacy path cannot contain an expression";
  // Where a blank comes before the offending character, the position is that of the character:
  // `$.a.length ()` reports 11, the parenthesis. A number out of range is reported where it ends,
  // so 20 digits starting at 2 give 22. `insize` is not read as `in` followed by more text, and
  // comparisons do not chain.
  struct Case {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {"$.a[", at("expected a selector", 4)},
      {"$[?(@.a > 1]", at("expected ')'", 11)},
      {"a b", at("unexpected trailing characters", 4)},
      {"a==1", LEGACY_EXPR},
      {"1 + 2", LEGACY_EXPR},
      {"$.a - b", at("unexpected 'b'", 7)},
      {"$.a.length ()", at("unexpected trailing characters", 11)},
      {"$.a.foo()", at("unknown function 'foo'", 7)},
      {"length($.a)[0]", at("a function call cannot be followed by a selector", 11)},
      {"length($.a)~", at("a function call cannot be followed by a selector", 11)},
      {"length($.a).b", at("only a function call can follow a function call", 13)},
      {"$..a(", at("unexpected trailing characters", 4)},
      {"$.a~.b", at("'~' must be the last thing in a path", 4)},
      {"$[1:2:3:4]", at("expected ','", 7)},
      {"$[]", at("expected a selector", 2)},
      {"$[1,]", at("expected a selector", 4)},
      {"$[-]", at("index out of range", 3)},
      {"$[99999999999999999999]", at("index out of range", 22)},
      {"$[?@.a == 1 == 2]", at("expected ','", 12)},
      {"$[?(@.a in [1, @.b])]", at("expected a value", 15)},
      {"$[?@.a insize 1]", at("expected ','", 7)},
      {"$['\\uD800']", at("invalid \\u escape", 5)},
      {"$['\\u00']", at("invalid \\u escape", 5)},
      {"$['abc", at("unterminated string", 6)},
      {"$[?(1e999 == 1)]", at("invalid number", 9)},
      {"$.", at("expected a name after '.'", 2)},
      {"$..", at("expected a name after '..'", 3)},
      {"$ + ", at("unexpected end of path", 3)},
      {"$[?({1: 2})]", at("expected a string", 5)},
      {"$[?({'a' 2})]", at("expected ':'", 9)},
      {"$[?@.a == #]", at("unexpected '#'", 10)},
      {"nope", ""},  // a legacy member name: compiles
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.expected) << c.text;
}

TEST(JsonPathParse, LegacyClassificationAndRewriting) {
  // Without a leading `$` a path is legacy, and an empty text or a lone dot is then the root with
  // no segments. `@` counts as a step of its own in `@.a`, giving two. `$.a-b` is one member name,
  // whereas blanks around the minus make it a subtraction. Several selectors in one pair of
  // brackets remain one segment.
  struct Case {
    std::string_view text;
    bool legacy;
    std::size_t segments;
  } cases[] = {
      {"", true, 0},      {"  ", true, 0},     {".", true, 0},       {"$", false, 0},
      {"a.b", true, 2},   {".a.b", true, 2},   {"$.a.b", false, 2},  {"[0]", true, 1},
      {"a[-1]", true, 2}, {"@.a", true, 2},    {"$..*", false, 1},   {"$.a-b", false, 1},
      {"$[ 1 , 2 ]", false, 1}, {"a.b[*]..c", true, 4},
  };
  for (const Case& c : cases) {
    auto r = Query::parse(c.text);
    const Query& q = ok(r);
    EXPECT_EQ(q.legacy(), c.legacy) << c.text;
    // Stops before the segments of something that is no path are read.
    ASSERT_TRUE(q.is_path()) << c.text;
    EXPECT_EQ(q.expr().path.segments.size(), c.segments) << c.text;
  }
  // Expressions: not legacy, not paths.
  for (std::string_view text : {"-1", "+1", "!$.a", "count($.a)", "$.a.length()", "$.a~", "$.a - 1",
                                "length($.a).abs()"}) {
    auto r = Query::parse(text);
    const Query& q = ok(r);
    // Several of these do not start with `$` either, so its absence alone does not make a text
    // legacy.
    EXPECT_FALSE(q.legacy()) << text;
    EXPECT_FALSE(q.is_path()) << text;
  }
  auto root = Query::parse("$");
  EXPECT_TRUE(ok(root).is_root());
  auto rel = Query::parse("$[?@]");
  // The filter is a segment, so this is a path but not the bare root.
  EXPECT_FALSE(ok(rel).is_root());
}

TEST(JsonPathParse, StepsAndSelectors) {
  auto r = Query::parse("$..['a','b'][1:3][::-1][:2:][?@.x]['\\u0041']");
  const Query& q = ok(r);
  const auto& segs = q.expr().path.segments;
  ASSERT_EQ(segs.size(), 6u);
  EXPECT_TRUE(segs[0].descendant);
  ASSERT_EQ(segs[0].selectors.size(), 2u);
  EXPECT_EQ(segs[0].selectors[1].name, "b");
  EXPECT_EQ(segs[1].selectors[0].kind, Selector::Kind::Slice);
  EXPECT_EQ(segs[1].selectors[0].start, 1);
  EXPECT_EQ(segs[1].selectors[0].end, 3);
  // A step left out stays unset and is not filled in as 1; the same goes for `[:2:]`, where the
  // second colon has nothing after it.
  EXPECT_FALSE(segs[1].selectors[0].step.has_value());
  EXPECT_EQ(segs[2].selectors[0].step, -1);
  EXPECT_FALSE(segs[3].selectors[0].step.has_value());
  EXPECT_EQ(segs[4].selectors[0].kind, Selector::Kind::Filter);
  EXPECT_EQ(segs[5].selectors[0].name, "A");

  // Method calls take the path read so far as their first argument.
  auto m = Query::parse("$.a.length()");
  const Expr& call = ok(m).expr();
  ASSERT_EQ(call.kind, Expr::Kind::Call);
  EXPECT_EQ(call.func, Func::length);
  ASSERT_EQ(call.args.size(), 1u);
  // `length` became the function, so only the step `a` is left in its argument.
  EXPECT_EQ(call.args[0].path.segments.size(), 1u);
  // "$.a.length" is the member "length".
  auto member = Query::parse("$.a.length");
  EXPECT_TRUE(ok(member).is_path());
  // A filter with or without parentheses is the same.
  auto f1 = Query::parse("$[?@.a]");
  auto f2 = Query::parse("$[?(@.a)]");
  EXPECT_EQ(ok(f1).expr().path.segments[0].selectors[0].filter->kind,
            ok(f2).expr().path.segments[0].selectors[0].filter->kind);
}

TEST(JsonPathParse, PrecedenceAndGrouping) {
  // 1 + 2 * 3 is 1 + (2 * 3); 1 - 2 - 3 is (1 - 2) - 3; x || y && z is x || (y && z).
  auto a = Query::parse("-(1 + 2 * 3)");
  // The outer minus is needed: a text starting with `1 +` is refused as a legacy path holding an
  // expression. The grouped sum is the only argument of the negation.
  const Expr& sum = ok(a).expr().args[0];
  EXPECT_EQ(sum.op, static_cast<uint8_t>(ArithOp::add));
  EXPECT_EQ(sum.args[1].op, static_cast<uint8_t>(ArithOp::mul));
  auto b = Query::parse("-(1 - 2 - 3)");
  const Expr& diff = ok(b).expr().args[0];
  // The nested subtraction is on the left, so 1 - 2 - 3 comes to -4 and not 2.
  EXPECT_EQ(diff.args[0].kind, Expr::Kind::Arith);
  EXPECT_EQ(diff.args[1].kind, Expr::Kind::Literal);
  auto c = Query::parse("$[?@.x || @.y && @.z]");
  const Expr& orx = *ok(c).expr().path.segments[0].selectors[0].filter;
  EXPECT_EQ(orx.kind, Expr::Kind::Or);
  // `&&` binds tighter, so it ends up as the right side of the `||`.
  EXPECT_EQ(orx.args[1].kind, Expr::Kind::And);
  // "!" applies to the whole comparison.
  auto d = Query::parse("!$.a == 1");
  EXPECT_EQ(ok(d).expr().kind, Expr::Kind::Not);
  EXPECT_EQ(ok(d).expr().args[0].kind, Expr::Kind::Compare);
}

TEST(JsonPathParse, LiteralNumbersAndStrings) {
  auto r = Query::parse("$[?@ in [1, 'x', {'k': null}, 007, -5, 99999999999999999999, 1.5e3, \"a\\tb\"]]");
  const Query& q = ok(r);
  // The whole list is folded into one literal, the right side of `in`, instead of one expression
  // per element.
  const JsonDoc& arr = q.expr().path.segments[0].selectors[0].filter->args[1].literal;
  ASSERT_EQ(arr.size(), 8u);
  EXPECT_TRUE(arr[0].is_number_unsigned());
  // Leading zeros are allowed and do not mean octal: 007 is 7.
  EXPECT_TRUE(arr[3].is_number_unsigned());
  EXPECT_EQ(arr[3].get<uint64_t>(), 7u);
  EXPECT_TRUE(arr[4].is_number_integer() && !arr[4].is_number_unsigned());
  // Twenty nines exceed the largest unsigned 64-bit integer, so the number is kept as a float and
  // not refused.
  EXPECT_TRUE(arr[5].is_number_float());
  EXPECT_TRUE(arr[6].is_number_float());
  EXPECT_EQ(arr[7].get<std::string>(), "a\tb");
}

TEST(JsonPathParse, LimitsOnConstructsAndNesting) {
  auto nested = [](int pairs) { return std::string(pairs, '(') + "1" + std::string(pairs, ')'); };
  // 62 pairs is the deepest nesting accepted here, and one more is refused.
  EXPECT_EQ(error_of(nested(62)), "");
  EXPECT_NE(error_of(nested(63)).find("an expression too long or nested too deep"), std::string::npos);

  // Builds a flat sum without parentheses, so this limit is on the count of constructs: 1024 terms
  // pass and 1025 do not.
  auto sum = [](int terms) {
    std::string t = "$.a";
    for (int i = 1; i < terms; ++i) t += " + $.a";
    return t;
  };
  EXPECT_EQ(error_of(sum(1024)), "");
  EXPECT_NE(error_of(sum(1025)).find("an expression too long or nested too deep"), std::string::npos);

  // Long texts of other shapes are refused quickly, without deep recursion.
  EXPECT_NE(error_of(std::string(100000, '(')).find("too deep"), std::string::npos);
  // Repeated unary operators nest without any parentheses, so they need the depth limit as well.
  EXPECT_NE(error_of("$[?" + std::string(100000, '!') + "1]").find("too deep"), std::string::npos);
  EXPECT_NE(error_of(std::string(100001, '-') + "1").find("too deep"), std::string::npos);
}

TEST(JsonPathParse, PositionsCountCharacters) {
  // "é" is one character of two bytes.
  EXPECT_EQ(error_of("$.é[ "), at("expected a selector", 4));
  // The blanks at both ends are not counted: the position is that of the end of `$.a[`.
  EXPECT_EQ(error_of("  $.a[  "), at("expected a selector", 4));
}

}  // namespace
