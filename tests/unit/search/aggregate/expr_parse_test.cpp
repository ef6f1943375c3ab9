// The expression parser: the trees of texts (shown compactly by describe),
// its leniency, and the exact token and nesting limits.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "search/aggregate/expr.h"

namespace aggregate_expr_parse_test {
namespace {

namespace a = velmor::search::aggregate;

// Folds both outcomes of parse into one string, so a table row can expect a refusal as easily as a
// tree. The placeholder cannot be mistaken for a parsed word, because describe prints text
// operands in double quotes.
std::string tree(const std::string& text) {
  const auto e = a::parse(text);
  return e ? a::describe(*e) : "<none>";
}

// The views may point at temporaries such as the results of repeat. Those live until the end of
// the full expression that calls cat, and by then their bytes have been copied into out.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// Gives an empty string for n of 0 or less. The unit is a whole string, so repeat("+1", 511) is
// 1022 characters and 1022 tokens.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Expected trees are in prefix form, innermost operation first applied. In 1 + 2 < 3 == 1 the sum
// binds first, then the comparison, then the equality, which gives (== (< (+ 1 2) 3) 1). An absent
// operand shows up as the number 0, not as an error.
TEST(ExpressionParse, TreesOfTexts) {
  struct Case {
    const char* what;
    // A C string, so a case cannot contain a zero byte. A hex escape swallows every hex digit that
    // follows it, so a digit or a letter from a to f must not come directly after one.
    const char* text;
    const char* tree;
  } cases[] = {
      // Precedence and associativity.
      {"mul before add", "2 * 3 + 4", "(+ (* 2 3) 4)"},
      {"add before cmp before eq", "1 + 2 < 3 == 1", "(== (< (+ 1 2) 3) 1)"},
      {"left assoc", "1 - 2 - 3", "(- (- 1 2) 3)"},
      {"division chain", "8 / 4 % 3 * 2", "(* (% (/ 8 4) 3) 2)"},
      {"prefix binds tightest", "-2 * 3", "(* (neg 2) 3)"},
      {"not binds tighter than and", "!a && b", "(&& (! \"a\") \"b\")"},
      {"comparisons chain", "1 < 2 < 3", "(< (< 1 2) 3)"},
      {"eq before and", "@a == @b && @c", "(&& (== @a @b) @c)"},
      {"and before or", "@a || @b && @c", "(|| @a (&& @b @c))"},
      {"single-character logic", "a & b | c", "(|| (&& \"a\" \"b\") \"c\")"},
      {"all comparisons", "1 <= 2 >= 3 > 4 != 5", "(!= (> (>= (<= 1 2) 3) 4) 5)"},
      {"parentheses regroup", "2 * (3 + 4)", "(* 2 (+ 3 4))"},
      {"double negation", "- -1", "(neg (neg 1))"},
      // Leniency.
      {"missing right operand", "1 +", "(+ 1 0)"},
      {"missing left operand", "* 3", "(* 0 3)"},
      {"missing close paren", "(1 + 2", "(+ 1 2)"},
      {"missing close of call", "upper(@name", "upper(@name)"},
      {"single equals skipped, rest ignored", "a = b", "\"a\""},
      {"field then single equals", "@a = 1", "@a"},
      {"trailing words ignored", "1 2 3", "1"},
      {"single quotes skipped", "'abc'", "\"abc\""},
      {"backslash kept in quotes", "\"a\\b\"", "\"a\\b\""},
      {"unterminated quote runs to end", "\"ab + 1", "\"ab + 1\""},
      {"non-ASCII outside quotes skipped", "\xc3\xa9 1", "1"},
      {"non-ASCII kept in quotes", "\"\xc3\xa9\"", "\"\xc3\xa9\""},
      {"lone not-equal", "!=", "(!= 0 0)"},
      {"keywords are words", "true && null", "(&& \"true\" \"null\")"},
      {"unicode space trimmed", "\xc2\xa0 7 \xe2\x80\x83", "7"},
      // Fields.
      {"dash in field name", "@first-name", "@first-name"},
      {"dash after field is the name", "@price-1", "@price-1"},
      {"spaced minus subtracts", "@price - 1", "(- @price 1)"},
      {"dot ends field", "@a.b", "@a"},
      {"lone at", "@", "@"},
      // Numbers.
      {"exponent", "1e3", "1000"},
      {"signed exponent", "1e+3", "1000"},
      {"minus after digit is subtraction", "1-3", "(- 1 3)"},
      {"two points read 0", "1.2.3", "0"},
      {"leading point", ".5", "0.5"},
      {"exponent without digits reads 0", "2e", "0"},
      {"lone point reads 0", ". + 1", "(+ 0 1)"},
      // Calls.
      {"names lower-cased", "UPPER(@x)", "upper(@x)"},
      {"no arguments", "f()", "f()"},
      {"trailing comma", "f(a,)", "f(\"a\")"},
      {"argument stops at a word", "f(a b)", "f(\"a\")"},
      {"several arguments", "substr(@s, 1, 2 + 3)", "substr(@s, 1, (+ 2 3))"},
      {"word without parenthesis is text", "@x == abc", "(== @x \"abc\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(tree(c.text), c.tree) << c.what << ": " << c.text;
}

// These texts yield no token at all, which is different from an incomplete expression: a lone !=
// still parses, with 0 on both sides, while a lone = is skipped and leaves nothing to build from.
TEST(ExpressionParse, NoExpression) {
  for (const char* text : {"", "   ", "\t\r\n", "=", "#", "= # $ ~ ?", "\xe2\x80\x83"})
    EXPECT_EQ(tree(text), "<none>") << '"' << text << '"';
}

// The limit applies to the whole text, not just to the part that ends up in the tree: 1025 ones
// are refused although the tree would stop after the first. The sum has 1 + 2 * 511 + 1 = 1024
// tokens, and its last plus takes 0 as right operand.
TEST(ExpressionParse, TokenLimit) {
  struct Case {
    const char* what;
    std::string text;
    // Null means that only success is checked, as the tree of the long sum is too big to spell out
    // here.
    const char* tree;
  } cases[] = {
      {"1024 tokens", repeat("1 ", 1024), "1"},
      {"1025 tokens", repeat("1 ", 1025), "<none>"},
      {"1024 tokens of a sum", cat({"1", repeat("+1", 511), "+"}), nullptr},
      {"skipped bytes are no tokens", repeat("1 ", 1024) + repeat("# = ", 100), "1"},
      {"a quoted text is one token", cat({repeat("1 ", 1023), "\"", repeat("x ", 2000), "\""}), "1"},
  };
  for (const auto& c : cases) {
    // A null pointer must not reach the string comparison below, which would read through it.
    if (c.tree) {
      EXPECT_EQ(tree(c.text), c.tree) << c.what;
    } else {
      EXPECT_TRUE(a::parse(c.text).has_value()) << c.what;
    }
  }
}

// Parentheses, calls and prefix operators draw on one count, and 63 levels pass where 64 fail. So
// 32 repeats of a parenthesis with a minus are 64 levels and fail, while 31 are 62 and pass. The
// texts stay under 1024 tokens (the flat chain has 1 + 2 * 500 = 1001), so a refusal here comes
// from nesting.
TEST(ExpressionParse, DepthLimit) {
  struct Case {
    const char* what;
    std::string text;
    bool parses;
  } cases[] = {
      {"63 parentheses", cat({repeat("(", 63), "1", repeat(")", 63)}), true},
      {"64 parentheses", cat({repeat("(", 64), "1", repeat(")", 64)}), false},
      {"64 unclosed parentheses", repeat("(", 64) + "1", false},
      {"63 prefix minus", repeat("-", 63) + "1", true},
      {"64 prefix minus", repeat("-", 64) + "1", false},
      {"63 prefix not", repeat("!", 63) + "1", true},
      {"64 prefix not", repeat("!", 64) + "1", false},
      {"63 nested calls", cat({repeat("f(", 63), "1", repeat(")", 63)}), true},
      {"64 nested calls", cat({repeat("f(", 64), "1", repeat(")", 64)}), false},
      {"parentheses and prefixes share the limit", cat({repeat("(-", 32), "1", repeat(")", 32)}), false},
      {"31 of each is fine", cat({repeat("(-", 31), "1", repeat(")", 31)}), true},
      {"deep level after a complete part fails all", cat({"1 + ", repeat("(", 64), "1"}), false},
      {"long flat chains do not nest", cat({"1", repeat(" * 2", 500)}), true},
  };
  // Leniency does not extend to depth: the case starting with 1 + gets no partial tree and no 0
  // for the operand that is too deep.
  for (const auto& c : cases) EXPECT_EQ(a::parse(c.text).has_value(), c.parses) << c.what;
}

// Lookup ignores case and accepts several spellings, such as length for StrLen. It does not check
// the argument count, and an unknown name still parses as a call, marked Unknown.
TEST(ExpressionParse, ResolvesFunctionNames) {
  struct Case {
    const char* text;
    a::Function fn;
  } cases[] = {
      {"IsNumeric(1)", a::Function::IsNum}, {"length(1)", a::Function::StrLen},
      {"split_part(1)", a::Function::SplitPart}, {"GEODISTANCE()", a::Function::GeoDistance},
      {"nosuch(1)", a::Function::Unknown},  {"if_(1)", a::Function::Unknown},
  };
  for (const auto& c : cases) {
    const auto e = a::parse(c.text);
    // Stops the test here, since the lines below dereference e.
    ASSERT_TRUE(e.has_value()) << c.text;
    ASSERT_EQ(e->op, a::Op::Call) << c.text;
    EXPECT_EQ(e->fn, c.fn) << c.text;
  }
}

}  // namespace
}  // namespace aggregate_expr_parse_test
