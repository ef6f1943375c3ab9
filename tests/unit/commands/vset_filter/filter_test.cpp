// The VSIM filter language: what compiles, what each expression means against
// an element's attribute text, and the attribute reader agreeing with the JSON
// library on which texts are JSON objects and what their members hold.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <random>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "commands/vset_filter/filter.h"
#include "types/json.h"
#include "types/json_text.h"

namespace vset_filter_test {
namespace {

namespace vf = velmor::commands::vset_filter;

std::optional<std::string> none() { return std::nullopt; }

struct MatchCase {
  const char* expr;
  std::optional<std::string> attrs;
  bool want;
};

TEST(VsetFilter, ExpressionsAgainstAttributes) {
  const std::string year = R"({"year":1995})";
  const std::vector<MatchCase> cases = {
      // Attribute references: numbers, numeric strings, missing members,
      // texts that are not a JSON object, case-sensitive names.
      {".year > 1990", year, true},
      {".year > 1990", R"({"year":"1995"})", true},
      {".year > 1990", none(), false},
      {".year > 1990", "not json", false},
      {".year > 1990", "[1995]", false},
      {".year > 1990", R"({"Year":1995})", false},
      {".year > 1990", R"({"year":1995} x)", false},
      {".year > 1990", " \t{\"year\":1995}\r\n", true},
      {".year > 1990", R"({"year":1980,"year":1995})", true},  // the last duplicate counts
      {".year > 1990", R"({"ye\u0061r":1995})", true},         // escaped names compare unescaped
      {".year > 1990", "\xEF\xBB\xBF{\"year\":1995}", false},  // a byte-order mark is not white space
      {".year > 1990", R"({"year":1e999})", false},            // not finite: not JSON
      // A failed reference excludes the element whatever surrounds it.
      {"not .missing", year, false},
      {".missing or 1", year, false},
      {".a == null", R"({"a":null})", true},
      {".a == null", R"({"a":0})", false},
      {".a == null", R"({})", false},
      // Membership.
      {".tags in [1, 2]", R"({"tags":[1]})", false},
      {".color in ['red', 'blue']", R"({"color":"red"})", true},
      {"'ed' in .color", R"({"color":"red"})", true},
      {".n in 'abc'", R"({"n":1})", false},
      {"'' in 'abc'", none(), true},
      {"1 in ['1', '2']", none(), true},
      {"3 in 5", none(), false},
      // Unsupported member kinds.
      {".a", R"({"a":[1,null]})", false},
      {".a", R"({"a":[1,true]})", false},
      {".a", R"({"a":{"b":1}})", false},
      {".a", R"({"a":[[1]]})", false},
      {".a", R"({"a":[]})", true},
      {".a == 0", R"({"a":[]})", true},
      {".a == .b", R"({"a":[1],"b":["x"]})", true},  // arrays compare as 0
      // Truthiness.
      {".flag", R"({"flag":true})", true},
      {".flag", R"({"flag":false})", false},
      {".s", R"({"s":"x"})", true},
      {".s", R"({"s":""})", false},
      {".x", R"({"x":0})", false},
      {".x", R"({"x":0.0001})", true},
      {".x", R"({"x":null})", false},
      // Arithmetic never fails; NaN is truthy.
      {"1 / 0", none(), true},
      {"0 / 0", none(), true},
      {"5 % 0", none(), true},
      {"0 % 5", none(), false},
      {"-7 % 3 == -1", none(), true},
      {"0 ** 0 == 1", none(), true},
      // Precedence and associativity.
      {"2 ** 3 ** 2 == 512", none(), true},
      {"-2 ** 2 == 4", none(), true},
      {"not 2 ** 2", none(), false},
      {"1 + 2 * 3 == 7", none(), true},
      {"(1 + 2) * 3 == 9", none(), true},
      {"10 - 2 - 3 == 5", none(), true},
      {"1 < 2 == 1", none(), true},
      {"!0", none(), true},
      {"not not 1", none(), true},
      {"not .a == 1", R"({"a":0})", true},
      {"1 2 +", none(), true},
      {"== 1 1", none(), true},
      {"3-1 == 2", none(), true},
      {"3 - -1 == 4", none(), true},
      {"(-1) == -1", none(), true},
      {"1e3 == 1000", none(), true},
      {"2. == 2", none(), true},
      {".a > 1 and .b < 2 or .c", R"({"a":2,"b":5,"c":1})", true},
      {".a > 1 and .b < 2 or .c", R"({"a":2,"b":5,"c":0})", false},
      // Equality across kinds; strings compare as numbers in order tests.
      {"'1.0' == 1", none(), true},
      {"1 == '1'", none(), true},
      {"'1.0' == '1'", none(), false},
      {"'abc' == 0", none(), true},
      {"'b' > 'a'", none(), false},
      {"'1' + '2' == 3", none(), true},
      {"null == null", none(), true},
      {"null != 0", none(), true},
      {"'inf' > 1e308", none(), true},
      {"'nan' == 'nan'", none(), true},    // two strings: compared by bytes
      {"'nan' == 0 / 0", none(), false},   // NaN equals nothing
      // Strings keep their backslashes; either quote works; the other quote
      // needs no escape.
      {R"('a\'b' == "a\'b")", none(), true},
      {R"("it's" in ['it\'s', "it's"])", none(), true},
      {R"(.s == 'a\"b')", R"({"s":"a\\\"b"})", true},
      {"[1,] == 0", none(), true},
      // Unicode white space separates tokens; strings may hold any text.
      {"1\u00a0==\u20031", none(), true},
      {".s == 'é'", R"({"s":"\u00e9"})", true},
      {".s == '😀'", R"({"s":"\ud83d\ude00"})", true},
  };
  for (const MatchCase& c : cases) {
    const std::optional<vf::Filter> f = vf::parse(c.expr);
    ASSERT_TRUE(f.has_value()) << c.expr;
    const std::optional<std::string_view> attrs =
        c.attrs ? std::optional<std::string_view>(*c.attrs) : std::nullopt;
    EXPECT_EQ(vf::matches(*f, attrs), c.want) << c.expr << " over " << c.attrs.value_or("(none)");
  }
}

TEST(VsetFilter, SyntaxErrors) {
  for (const char* expr :
       {"", " \t ", ".a ==", "(.a", ".a)", "1 2", ".a = 1", "AND", "true", "false", "1e-5", "'abc", ".", "[1 2]",
        "[,]", "[,1]", "x", "#", "null==.a", "null)", "-.a", "notx", ".a.b", "=<", "&", "|", "[null]", "[[1]]",
        "[.a]", "1.2.3", "'a\\'", "+ 1", "[1", "[", ")(", ".a == -", "[-]", "[-x]", "$", "_", "~1"}) {
    EXPECT_FALSE(vf::parse(expr).has_value()) << expr;
  }
  // Lexically fine, rejected by the translation.
  EXPECT_TRUE(vf::tokenize("null )").has_value());
  // Accepted shapes near the errors.
  for (const char* expr : {"(null )", "not(1)", "!=1 1", "[1,]", "[ ]", ".a-1", ".5", ".a_b == 1", "1\n", "1 ()"})
    EXPECT_TRUE(vf::parse(expr).has_value()) << expr;
}

TEST(VsetFilter, TokensAsWritten) {
  const auto t = vf::tokenize(R"(.a-1 'a\'b' [1, "x",] not( 3-1 * -2)");
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(t->size(), 10u);
  EXPECT_EQ((*t)[0].name, "a-1");
  EXPECT_EQ((*t)[1].literal.text, "a\\'b");
  ASSERT_EQ((*t)[2].literal.items.size(), 2u);
  EXPECT_EQ((*t)[2].literal.items[1].text, "x");
  EXPECT_EQ((*t)[3].op, vf::Op::Not);
  EXPECT_EQ((*t)[4].op, vf::Op::Open);
  EXPECT_EQ((*t)[5].literal.number, 3);
  EXPECT_EQ((*t)[6].op, vf::Op::Sub);  // after a literal: subtraction
  EXPECT_EQ((*t)[7].literal.number, 1);
  EXPECT_EQ((*t)[8].op, vf::Op::Mul);
  EXPECT_EQ((*t)[9].literal.number, -2);  // after an operator: a negative literal
}

// Long runs of operators and glued keywords, one token each, with no rescan
// of the rest of the run per token (such filters took minutes before); runs
// that nest are then refused as too deep, at once.
TEST(VsetFilter, LongOperatorRuns) {
  constexpr std::size_t N = 200000;
  const auto nots = vf::tokenize(std::string(N, '!') + "1");
  ASSERT_TRUE(nots.has_value());
  ASSERT_EQ(nots->size(), N + 1);
  EXPECT_EQ((*nots)[N - 1].op, vf::Op::Not);
  std::string glued;
  for (std::size_t i = 0; i < N / 3; ++i) glued += "not";
  const auto words = vf::tokenize(glued + " 1");
  ASSERT_TRUE(words.has_value());
  EXPECT_EQ(words->size(), N / 3 + 1);
  for (const std::string& deep : {glued + " 1", std::string(N, '(') + "1" + std::string(N, ')')}) {
    vf::Refusal why = vf::Refusal::kSyntax;
    EXPECT_FALSE(vf::parse(deep, &why).has_value());
    EXPECT_EQ(why, vf::Refusal::kTooDeep);
  }
  vf::Refusal why = vf::Refusal::kTooDeep;
  EXPECT_FALSE(vf::parse("1" + std::string(N, '+') + "1", &why).has_value());
  EXPECT_EQ(why, vf::Refusal::kSyntax);
}

// Nesting counts open parentheses and operators still waiting for their
// operand; 128 levels compile, 129 do not. Operators between operands of one
// level do not nest, however many.
TEST(VsetFilter, NestingIsBoundedAt128Levels) {
  auto times = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string expr;
    std::optional<bool> matches;  // nothing: refused as too deep
  } cases[] = {
      {times("!", 128) + "1", true},
      {times("!", 129) + "1", std::nullopt},
      {times("not ", 127) + "1", false},
      {times("(", 128) + "1" + times(")", 128), true},
      {times("(", 129) + "1" + times(")", 129), std::nullopt},
      {times("not (", 64) + "0" + times(")", 64), false},
      {times("not (", 65) + "0" + times(")", 65), std::nullopt},
      {times("1 ** ", 128) + "1", true},
      {times("1 ** ", 129) + "1", std::nullopt},
      {times("1 and ", 100000) + "1", true},
      {times("(1 + ", 60) + "1" + times(")", 60) + " == 61", true},
  };
  for (const Case& c : cases) {
    vf::Refusal why = vf::Refusal::kSyntax;
    const std::optional<vf::Filter> f = vf::parse(c.expr, &why);
    if (!c.matches) {
      EXPECT_FALSE(f.has_value()) << c.expr.substr(0, 40);
      EXPECT_EQ(why, vf::Refusal::kTooDeep) << c.expr.substr(0, 40);
      continue;
    }
    ASSERT_TRUE(f.has_value()) << c.expr.substr(0, 40);
    EXPECT_EQ(vf::matches(*f, std::nullopt), *c.matches) << c.expr.substr(0, 40);
  }
}

TEST(VsetFilter, EqualityAndConversions) {
  EXPECT_TRUE(vf::equal(vf::Value::num(0), vf::Value::num(-0.0)));
  EXPECT_FALSE(vf::equal(vf::Value::null(), vf::Value::num(0)));
  EXPECT_TRUE(vf::equal(vf::Value::arr({}), vf::Value::arr({vf::Value::num(5)})));
  EXPECT_EQ(vf::num(vf::Value::str(" 1")), 0);  // no surrounding white space
  EXPECT_EQ(vf::num(vf::Value::str("-1.5e2")), -150);
  EXPECT_TRUE(vf::truthy(vf::Value::arr({})));
  const auto j = velmor::types::JsonDoc::parse(R"({"a":[1,"x"],"b":true,"c":[1,null],"d":{}})");
  ASSERT_TRUE(vf::from_json(j["a"]).has_value());
  EXPECT_EQ(vf::from_json(j["a"])->items.size(), 2u);
  EXPECT_EQ(vf::from_json(j["b"])->number, 1);
  EXPECT_FALSE(vf::from_json(j["c"]).has_value());
  EXPECT_FALSE(vf::from_json(j["d"]).has_value());
}

// The attribute reader and the JSON commands' reader agree on every text:
// whether it is an object, and (through from_json) what member "a" holds.
// {"x":{"x":...1}}: `n` objects.
std::string nest_objects(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "{\"x\":";
  return out + "1" + std::string(n, '}');
}

TEST(VsetFilter, AttributeReaderAgreesWithTheJsonReader) {
  const std::vector<std::string> texts = {
      R"({"a":1})", R"({"a":-0})", R"({"a":-0.0})", R"({"a":1.5e300})", R"({"a":1e400})", R"({"a":-1e400})",
      R"({"a":1e-400})", R"({"a":01})", R"({"a":1.})", R"({"a":.5})", R"({"a":+1})", R"({"a":-})",
      R"({"a":18446744073709551616})", R"({"a":9007199254740993})", R"({"a":"x\ty"})", "{\"a\":\"x\ty\"}",
      R"({"a":"\ud800"})", R"({"a":"\udc00"})", R"({"a":"\ud83d\ude00"})", R"({"a":"\u0000"})", R"({"a":"\x"})",
      "{\"a\":\"\xff\"}", "{\"a\":\"\xc3\xa9\"}", "{\"a\":\"\xed\xa0\x80\"}", R"({"a":[1,"2",3.5]})",
      R"({"a":[1,[2]]})", R"({"a":[1,]})", R"({"a":[,1]})", R"({"a":[]})", R"({"a":{"b":[1,{"c":null}]}})",
      R"({"a":{"b":}})", R"({"a":tru})", R"({"a":true})", R"({"a":null})", R"({"a":nul})", R"({"a":1,})",
      R"({,"a":1})", R"({"a" 1})", R"({"a":1}{)", R"({"a":1} )", R"( {"a":1})", R"({'a':1})", R"({a:1})",
      R"({"b":[[[[[[1]]]]]],"a":2})", R"({"b":[[[[[[1]]]]],"a":2})", R"([1,2])", R"("a")", R"(1)", R"()",
      R"({"a":1}/*c*/)", R"({"a":"é"})", R"({"a":1,"a":[2]})", "\xEF\xBB\xBF{\"a\":3}", "\xEF\xBB{\"a\":3}",
      R"({"a":1E+2})", R"({"a":1e})", R"({"a":-01})", R"({"a":0.0e-0})", "{\"a\":1}\x0b", R"({"b":"\"","a":5})",
      R"({"a":-0,"b":-0.0})", R"({"a":-1e-400})", R"({"a":1e308})", R"({"a":2e308})",
      R"({"a":-123456789012345678901234567890})", R"({"a":"\u00e9\ud83d\ude00"})",
      "{\"a\":1,\"b\":" + std::string(125, '[') + std::string(125, ']') + "}",
      "{\"a\":1,\"b\":" + std::string(126, '[') + std::string(126, ']') + "}",
      "{\"a\":1,\"b\":" + std::string(127, '[') + std::string(127, ']') + "}",
      "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}",
      "{\"a\":[1,{\"b\":" + std::string(124, '[') + std::string(124, ']') + "}]}",
      "{\"a\":[1,{\"b\":" + std::string(125, '[') + std::string(125, ']') + "}]}",
      "{\"a\":{},\"b\":" + nest_objects(126) + "}",
      "{\"a\":{},\"b\":" + nest_objects(127) + "}",
  };
  const auto f = vf::parse(".a == .a or 1");  // references "a" and keeps its value
  ASSERT_TRUE(f.has_value());
  const auto holds = vf::parse(".a");
  for (const std::string& text : texts) {
    const std::optional<velmor::types::JsonDoc> read = velmor::types::json_text::read(text);
    const bool object = read && read->is_object();
    std::optional<vf::Value> member;
    if (object && read->contains("a")) member = vf::from_json((*read)["a"]);
    // An element matches ".a == .a or 1" exactly when member a converts.
    EXPECT_EQ(vf::matches(*f, text), member.has_value()) << text;
    if (!member) continue;
    // The converted member: compare through equality with literals of the
    // library's own reading.
    const vf::Value& m = *member;
    if (m.kind == vf::Value::Kind::Number || m.kind == vf::Value::Kind::String) {
      vf::Filter same = *holds;  // .a == <the library's reading>
      same.postfix.push_back(vf::Token{vf::Token::Kind::Literal, m, "", vf::Op::Open, 0});
      same.postfix.push_back(vf::Token{vf::Token::Kind::Operator, {}, "", vf::Op::Eq, 0});
      EXPECT_TRUE(vf::matches(same, text)) << text;
    }
    if (m.kind == vf::Value::Kind::Number && m.number == 0) {
      // Signed zero shows through division: "-0" and "-0.0" keep their sign.
      const auto neg = vf::parse("1 / .a < 0");
      EXPECT_EQ(vf::matches(*neg, text), std::signbit(m.number)) << text;
    }
    if (m.kind == vf::Value::Kind::Array) {
      EXPECT_TRUE(vf::matches(*vf::parse(".a == 0"), text)) << text;
      for (const vf::Value& item : m.items) {
        vf::Filter in = *holds;  // <item> in .a
        in.postfix.insert(in.postfix.begin(), vf::Token{vf::Token::Kind::Literal, item, "", vf::Op::Open, 0});
        in.postfix.push_back(vf::Token{vf::Token::Kind::Operator, {}, "", vf::Op::In, 0});
        EXPECT_TRUE(vf::matches(in, text)) << text;
      }
    }
  }
}

TEST(VsetFilter, DecimalReaders) {
  EXPECT_EQ(vf::parse_f64("2."), 2.0);
  EXPECT_EQ(vf::parse_f64(".5"), 0.5);
  EXPECT_EQ(vf::parse_f64("+1e2"), 100.0);
  EXPECT_TRUE(std::isinf(*vf::parse_f64("-Infinity")));
  EXPECT_TRUE(std::isnan(*vf::parse_f64("NaN")));
  EXPECT_TRUE(std::isinf(*vf::parse_f64("1e400")));
  EXPECT_EQ(*vf::parse_f64("1e-400"), 0.0);
  EXPECT_TRUE(std::isinf(*vf::parse_f32("1e39")));
  EXPECT_EQ(*vf::parse_f32("0.1"), 0.1f);
  // Rounded once, to the nearest f32 (not through a double).
  EXPECT_EQ(*vf::parse_f32("1.00000005960464477539062500000001"), 1.00000011920928955078125f);
  for (const char* bad : {"", "+", "-", ".", "e5", "1e", "1e+", " 1", "1 ", "0x10", "in", "infinit", "1,5", "--1"})
    EXPECT_FALSE(vf::parse_f64(bad).has_value()) << bad;
}

// The plain-form reader gives the general reader's value bit for bit, and
// leaves every other form to it. Random digit strings with the point
// anywhere, plus halfway and range edges, against the C library's rounding.
TEST(VsetFilter, PlainDecimalsReadAsTheGeneralReaderDoes) {
  const auto bits = [](float f) { return std::bit_cast<uint32_t>(f); };
  std::mt19937_64 rng(5);
  std::vector<std::string> texts = {
      "0", "-0", "+7", "0.5", "-0.000001", "1.5", "16777217", "16777219", "0.1", "3.4028234663852886e38",
      "340282356779733661637539395458142568448", "0.000000000000000000000000000000000000011754943",
      "0.0000000000000000000000000000000000000117549435", "1.00000005960464477", "9007199254740993",
      "1073741888", "1073741888.000001", "33554433", "0.30000001192092896",
      // Their nearest doubles lie exactly halfway between two floats.
      "16.8142671585083", "480.7483673095703", "51.74588203430176", "-264.5456085205078",
  };
  for (int i = 0; i < 20000; ++i) {
    std::string t = rng() % 4 == 0 ? "-" : "";
    const int digits = 1 + static_cast<int>(rng() % 19);
    const int point = static_cast<int>(rng() % (digits + 1));
    for (int d = 0; d < digits; ++d) {
      if (d == point && d > 0) t += '.';
      t += static_cast<char>('0' + rng() % 10);
    }
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    const float want = std::strtof(t.c_str(), nullptr);
    const std::optional<float> general = vf::parse_f32(t);
    ASSERT_TRUE(general) << t;
    EXPECT_EQ(bits(*general), bits(want)) << t;
    if (float plain; vf::parse_plain_f32(t, plain)) { EXPECT_EQ(bits(plain), bits(want)) << t; }
    const std::optional<double> wide = vf::parse_f64(t);
    ASSERT_TRUE(wide) << t;
    EXPECT_EQ(*wide, std::strtod(t.c_str(), nullptr)) << t;
  }
  // Common client texts take the plain path; other forms do not.
  float f;
  for (const char* plain : {"0.123456", "-1", "12.5", "+3.0", "0.7359550595283508"})
    EXPECT_TRUE(vf::parse_plain_f32(plain, f)) << plain;
  for (const char* other : {"1e5", ".5", "2.", "inf", "nan", "", "-", "1.2.3", "12345678901234567890", "1 ", "0.12345a78"})
    EXPECT_FALSE(vf::parse_plain_f32(other, f)) << other;
}

// The short form clients send for vector components (digits below 2^24, at
// most ten after the point) is read by one float division, and fractions of
// one to eight digits are read in one step from the text's last eight bytes:
// both agree bit for bit with the C++ library's correctly rounded reader, on
// either side of each limit, with any sign, and next to the points halfway
// between two floats.
TEST(VsetFilter, ShortDecimalsReadAsTheLibraryDoes) {
  const auto library = [](const std::string& t) {
    const std::size_t skip = !t.empty() && t[0] == '+' ? 1 : 0;
    float f = 0;
    const auto r = std::from_chars(t.data() + skip, t.data() + t.size(), f);
    EXPECT_TRUE(r.ec == std::errc() && r.ptr == t.data() + t.size()) << t;
    return std::bit_cast<uint32_t>(f);
  };
  std::vector<std::string> texts = {
      // The limits: w at 2^24 and past it, ten fraction digits and eleven,
      // texts shorter than eight bytes and exactly eight.
      "16777216", "16777217", "1677721.6", "1677721.7", "0.0016777216", "0.0016777217", "1.6777216", "-1.6777217",
      "0.0000000001", "0.00000000001", "0.9999999999", "0.99999999999", "9.999999999", "1.5", "-0.5", "+0.25",
      "0.1234", "0.12345", "-0.1234", "00000.12", "1.0000000", "12345678.9", "1234567.8", "-0.000000",
      "0.000000", "0", "-0", "123", "+1.00000001", "1.000000119", "1.00000006",
  };
  std::mt19937_64 rng(11);
  char buf[64];
  for (int i = 0; i < 40000; ++i) {
    // Six decimals, as client libraries print components; other widths and
    // integer parts around them.
    const double v = std::uniform_real_distribution<double>(-1, 1)(rng) * (i % 3 == 0 ? 1000 : 1);
    const int decimals = i % 2 == 0 ? 6 : static_cast<int>(rng() % 12);
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    texts.emplace_back(buf);
    // Next to the point halfway between a float and the next one up.
    const float f = std::uniform_real_distribution<float>(1e-3f, 1e3f)(rng);
    const double half = (static_cast<double>(f) + static_cast<double>(std::nextafter(f, 1e9f))) / 2;
    const int digits = 7 + static_cast<int>(rng() % 4);
    std::snprintf(buf, sizeof buf, "%.*f", std::max(0, digits - 1 - static_cast<int>(std::floor(std::log10(half)))), half);
    texts.emplace_back(buf);
  }
  for (const std::string& t : texts) {
    const uint32_t want = library(t);
    const std::optional<float> general = vf::parse_f32(t);
    ASSERT_TRUE(general) << t;
    EXPECT_EQ(std::bit_cast<uint32_t>(*general), want) << t;
    if (float plain; vf::parse_plain_f32(t, plain)) { EXPECT_EQ(std::bit_cast<uint32_t>(plain), want) << t; }
  }
  // The one-step fraction still refuses what is not all digits.
  float f;
  for (const char* other : {"0.1234e+5", "-0.12-456", "1.2345.6", "0.123 456", "1.23456\r", "12.3456x"})
    EXPECT_FALSE(vf::parse_plain_f32(other, f)) << other;
}

}  // namespace
}  // namespace vset_filter_test
