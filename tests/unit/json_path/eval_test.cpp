// JSONPath evaluation: selection order, slices, descendants, filters,
// comparisons, arithmetic and functions, locations and new members. Each case
// is a document, a query and the compact text of the values it yields.
#include <gtest/gtest.h>

#include <string>

#include "json_path/json_path.h"
#include "types/json_text.h"

using namespace velmor;
using namespace velmor::json_path;

namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Unreadable text fails the test but still returns a default document, so the caller carries on
// without dereferencing an empty optional.
JsonDoc doc_of(std::string_view text) {
  auto d = types::json_text::read(text);
  EXPECT_TRUE(d.has_value()) << text;
  return d ? *d : JsonDoc();
}

// A refused path is reported first; std::get then throws, which ends the test there, as there is
// no query to go on with.
Query query_of(std::string_view text) {
  auto r = Query::parse(text);
  if (auto* e = std::get_if<std::string>(&r)) ADD_FAILURE() << text << ": " << *e;
  return std::get<Query>(std::move(r));
}

// The values as one compact JSON array text.
std::string values_text(std::string_view doc, std::string_view path) {
  const JsonDoc d = doc_of(doc);
  const Query q = query_of(path);
  const Values vs = q.values(d);
  std::string out = "[";
  for (std::size_t i = 0; i < vs.size(); ++i) {
    if (i) out += ",";
    types::json_text::write_compact(vs[i], out);
  }
  return out + "]";
}

// Results are compared as text, so 2 and 2.0 differ and so do two orders of the same values.
struct Case {
  std::string_view doc, path, expected;
};

void run(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(values_text(c.doc, c.path), c.expected) << c.doc << "  " << c.path;
}

// Order is part of the result. `$..*` gives both children of the root before anything below them,
// `.*` keeps the members in document order (b before a), and a selector list such as `[0,0]`
// yields its value twice.
TEST(JsonPathEval, SelectorsSlicesAndOrder) {
  // Each element equals its index, so a result reads as the positions chosen: `[-2:]` starts at 5
  // - 2 = 3, and `[3:1:-1]` stops before 1. A zero step selects nothing. The rows with 64-bit
  // extremes take one element and end, although index plus step would come close to or pass the
  // integer range.
  const std::string_view arr = "[0,1,2,3,4]";
  // With three elements, -1 means index 2, while 5 and -4 fall outside and select nothing instead
  // of being clipped as slice bounds are. `.0` is a member name, so it finds nothing in an array.
  const std::string_view a = R"({"a":[10,20,30]})";
  run({
      {arr, "$[1:3]", "[1,2]"},
      {arr, "$[::-1]", "[4,3,2,1,0]"},
      {arr, "$[-2:]", "[3,4]"},
      {arr, "$[3:1:-1]", "[3,2]"},
      {arr, "$[::0]", "[]"},
      {arr, "$[5:]", "[]"},
      {arr, "$[0,0]", "[0,0]"},
      {arr, "$[-9223372036854775808:9223372036854775807:9223372036854775807]", "[0]"},
      {arr, "$[9223372036854775807::-9223372036854775807]", "[4]"},
      {a, "$.a[-1]", "[30]"},
      {a, "$.a[5]", "[]"},
      {a, "$.a[-4]", "[]"},
      {a, "$.a.0", "[]"},
      {a, "a[1]", "[20]"},
      {R"({"a":{"a":1},"b":[{"a":2}]})", "$..a", R"([{"a":1},1,2])"},
      {R"({"a":{"b":1},"c":[2]})", "$..*", R"([{"b":1},[2],1,2])"},
      {R"({"x":1,"y":{"x":2}})", "$..['x','y']", R"([1,{"x":2},2])"},
      {R"({"b":1,"a":2})", "$.*", "[1,2]"},
      {R"({"a b":1})", "$['a b']", "[1]"},
  });
}

// A lone path or literal in a filter tests presence, not truth: a member holding false passes, and
// so does the literal `false`. Only a comparison looks at the value, which is why `1 == 2` selects
// nothing.
TEST(JsonPathEval, FiltersTestPresenceAndCompareValues) {
  const std::string_view fs = R"([{"f":false},{"g":1}])";
  // The last element has no x. It fails `@.x != 1` as well, since a comparison with a missing side
  // is false, whereas the string "1" passes because it differs in type. 1 and 1.0 are equal.
  const std::string_view nums = R"([{"x":1},{"x":2.0},{"x":"1"},{"y":1}])";
  // `size` counts characters, so `é€` is 2 although it takes 5 bytes, and 2.9 is cut to 2. A right
  // side that is no list makes `in` false and `nin` true. The number 0 is neither `empty true` nor
  // `empty false`. A pattern RE2 refuses, such as `(` or one with a backreference, makes the test
  // false and raises no error.
  run({
      {fs, "$[?(@.f)]", R"([{"f":false}])"},
      {fs, "$[?(@.f == false)]", R"([{"f":false}])"},
      {fs, "$[?(!@.f)]", R"([{"g":1}])"},
      {nums, "$[?(@.x != 1)]", R"([{"x":2.0},{"x":"1"}])"},
      {nums, "$[?(@.x == 1.0)]", R"([{"x":1}])"},
      {nums, "$[?@.x >= 2]", R"([{"x":2.0}])"},
      {nums, "$[?@.x < 1]", "[]"},
      {"[1,2]", "$[?(false)]", "[1,2]"},
      {"[1,2]", "$[?(null)]", "[1,2]"},
      {"[1,2]", "$[?(!false)]", "[]"},
      {"[1,2]", "$[?(1 == 2)]", "[]"},
      {R"(["abc","abd","b"])", "$[?@ < 'abd']", R"(["abc"])"},
      {R"(["abc","b"])", "$[?@ < 1]", "[]"},
      {R"([{"t":["y","z"]},{"t":["q"]}])", "$[?@.t anyof ['x','y']]", R"([{"t":["y","z"]}])"},
      {R"([{"t":[]},{"t":["q"]}])", "$[?@.t subsetof ['x']]", R"([{"t":[]}])"},
      {R"([{"t":["x"]},{"t":["q"]}])", "$[?@.t noneof ['x']]", R"([{"t":["q"]}])"},
      {R"([{"a":1},{"a":5}])", "$[?@.a in [1, 2]]", R"([{"a":1}])"},
      {R"([{"a":1}])", "$[?@.a in 1]", "[]"},
      {R"([{"a":1}])", "$[?@.a nin 1]", R"([{"a":1}])"},
      {R"([{"n":"abc"},{"n":[1,2,3]},{"n":"ab"}])", "$[?@.n size 3]", R"([{"n":"abc"},{"n":[1,2,3]}])"},
      {R"([{"n":"é€"}])", "$[?@.n sizeof 2.9]", R"([{"n":"é€"}])"},
      {R"([{"v":""},{"v":[]},{"v":{}},{"v":"x"},{"v":0}])", "$[?@.v empty true]", R"([{"v":""},{"v":[]},{"v":{}}])"},
      {R"([{"v":""},{"v":"x"},{"v":0}])", "$[?@.v empty false]", R"([{"v":"x"}])"},
      {R"([{"s":"abc"},{"s":"xyz"}])", "$[?@.s =~ 'b']", R"([{"s":"abc"}])"},
      {R"([{"s":"abc"}])", "$[?@.s =~ '(']", "[]"},
      {R"([{"s":"aaa","p":"^a+$"},{"s":"b","p":"a"}])", "$[?@.s =~ @.p]", R"([{"s":"aaa","p":"^a+$"}])"},
      {R"([{"s":"aa"}])", "$[?@.s =~ '(a)\\\\1']", "[]"},
      {R"([{"a":1,"b":1},{"a":1,"b":2}])", "$[?@.a == @.b && @.a == 1]", R"([{"a":1,"b":1}])"},
      {R"([{"a":1},{"b":1}])", "$[?@.a || @.b]", R"([{"a":1},{"b":1}])"},
      {R"({"k":{"v":1},"m":{"v":2}})", "$[?@.v > 1]", R"([{"v":2}])"},
      {R"({"lim":2,"xs":[1,2,3]})", "$.xs[?@ >= $.lim]", "[2,3]"},
  });
}

// A function or operator that has no answer for its input yields no value, shown as `[]`, and not
// an error: dividing by zero, the sum of an empty list, the length of a number, or an index
// outside the list.
TEST(JsonPathEval, ArithmeticAndFunctions) {
  // m is the smallest signed 64-bit integer, whose negation does not fit the type. Negating it
  // gives a float, abs gives nothing, and `% -1` gives the float -0.0; in C++ the integer form of
  // that remainder is undefined.
  const std::string_view a = R"({"a":[1,2,3],"s":"abc","m":-9223372036854775808,"e":[],"f":[10,20,30]})";
  // Division always gives a float here (4 / 2 is 2.0), `%` keeps the sign of the left side, and an
  // integer result out of range turns into a float. count counts selected nodes, so `$.a` is 1
  // where its length is 3. stddev divides by the number of values: the squares for 1 to 4 add up
  // to 5, and the root of 5 / 4 is 1.118. match needs the whole string, search any part of it.
  run({
      {a, "$.a.length()", "[3]"},
      {a, "length($.a)", "[3]"},
      {a, "count($.a)", "[1]"},
      {a, "count($.a[*])", "[3]"},
      {a, "count($.nothing)", "[0]"},
      {a, "length($.m)", "[]"},
      {a, "$.a.sum()", "[6]"},
      {a, "$.a.avg()", "[2.0]"},
      {a, "min($.a)", "[1]"},
      {a, "max($.a[*])", "[3]"},
      {a, "stddev([1,2,3,4])", "[1.118033988749895]"},
      {a, "sum([1, 2.5])", "[3.5]"},
      {a, "sum([9223372036854775807, 1])", "[9.223372036854776e+18]"},
      {a, "sum($.e)", "[]"},
      {a, "sum(['x'])", "[]"},
      {a, "(7 / 2)", "[3.5]"},
      {a, "(4 / 2)", "[2.0]"},
      {a, "(7 % 2)", "[1]"},
      {a, "(-7 % 2)", "[-1]"},
      {a, "(1 / 0)", "[]"},
      {a, "(1 % 0)", "[]"},
      {a, "-$.m", "[9.223372036854776e+18]"},
      {a, "abs($.m)", "[]"},
      {a, "$.m % -1", "[-0.0]"},
      {a, "(9223372036854775807 + 1)", "[9.223372036854776e+18]"},
      {a, "abs(-3)", "[3]"},
      {a, "abs(-2.5)", "[2.5]"},
      {a, "floor(2.7)", "[2.0]"},
      {a, "ceiling(2)", "[2]"},
      {a, "index($.f, 1)", "[20]"},
      {a, "index($.f, -1)", "[30]"},
      {a, "index($.f, 1.9)", "[20]"},
      {a, "index($.f, 3)", "[]"},
      {a, "index($.f, -4)", "[]"},
      {a, "first($.e)", "[]"},
      {a, "last($.f)", "[30]"},
      {a, "concat('a', 'b', 'c')", R"(["abc"])"},
      {a, "concat('a', 1)", "[]"},
      {a, "append([1], 2, $.f[0,1])", "[1,2,[10,20]]"},
      {a, "append($.s, 1)", "[]"},
      {a, "match($.s, 'b')", "[false]"},
      {a, "search($.s, 'b')", "[true]"},
      {a, "match($.s, '.b.')", "[true]"},
      {a, "match($.s, '(')", "[false]"},
      {a, "search($.s, '(')", "[false]"},
      {a, "length($.a, $.s)", "[]"},
      {a, "$.a~", "[]"},
      {R"({"a":{"z":1,"b":2}})", "$.a~", R"(["z","b"])"},
      {R"({"a":{"z":1,"b":2}})", "keys($.a)", R"(["z","b"])"},
      {a, "length($.a).abs()", "[3]"},
      {a, "(1 + 2 * 3)", "[7]"},
      {a, "$.a[0] == 1", "[true]"},
      {a, "subsetof([1], $.a)", "[true]"},
      {a, "value($.s)", R"(["abc"])"},
  });
}

TEST(JsonPathEval, DeepEqualityAcrossNumberForms) {
  // 9223372036854775807 and 9223372036854775806 round to the same double, so integers must be
  // compared as integers, while 1 and 1.0 must still be equal. Member order does not count; array
  // order does.
  struct Case {
    std::string_view a, b;
    bool eq;
  } cases[] = {
      {"1", "1.0", true},
      {"-1", "-1.0", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"9223372036854775807", "9223372036854775806", false},
      {R"({"a":1,"b":[1,{}]})", R"({"b":[1.0,{}],"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {"[1,2]", "[2,1]", false},
      {"null", "false", false},
      {R"("1")", "1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(deep_eq(doc_of(c.a), doc_of(c.b)), c.eq) << c.a << " vs " << c.b;
}

TEST(JsonPathEval, LocationsAreDistinctAndNewMembersNeedAnObjectParent) {
  const JsonDoc d = doc_of(R"({"a":{"a":{"b":1},"b":2},"arr":[1,2]})");
  // values would give this element twice; locations lists a place once, so an edit by location
  // touches it once.
  EXPECT_EQ(query_of("$.arr[0,0]").locations(d).size(), 1u);
  EXPECT_EQ(query_of("$..a..b").values(d).size(), 3u);  // $.a.b via $.a, and $.a.a.b via both a's
  EXPECT_EQ(query_of("$..a..b").locations(d).size(), 2u);
  // A computed result has no place in the document.
  EXPECT_TRUE(query_of("$.a.length()").locations(d).empty());
  const std::vector<Location> locs = query_of("$.arr[*]").locations(d);
  ASSERT_EQ(locs.size(), 2u);
  // A location mixes member names and array indexes, and the type of each part tells them apart.
  EXPECT_EQ(locs[1], (Location{std::string("arr"), std::size_t{1}}));

  // The parent must exist, but the member need not: the answer is where to insert and under which
  // name.
  auto nm = query_of("$.a.c").new_member(d);
  ASSERT_TRUE(nm.has_value());
  EXPECT_EQ(nm->parent, (Location{std::string("a")}));
  EXPECT_EQ(nm->name, "c");
  auto top = query_of("$.z").new_member(d);
  ASSERT_TRUE(top.has_value());
  // An empty parent location is the root itself.
  EXPECT_TRUE(top->parent.empty());
  // In turn: an array as parent, an absent parent, an index as last step, a descendant step, a
  // wildcard, no last step at all, and a function call. None of them names one new member of one
  // object.
  for (std::string_view none : {"$.arr.x", "$.missing.x", "$.arr[0]", "$..b", "$.*", "$", "$.a.length()"})
    EXPECT_FALSE(query_of(none).new_member(d).has_value()) << none;
}

TEST(JsonPathEval, PathologicalPatternsAndLargeFiltersStayBounded) {
  // RE2 runs in linear time: a catastrophic pattern for backtracking engines
  // over a long subject answers at once.
  std::string doc = R"([{"s":")" + std::string(10000, 'a') + R"(!"}])";
  // The closing `!` keeps `$` from matching after the run of a's, and that failure is what sends a
  // backtracking engine through every way of splitting the run.
  EXPECT_EQ(values_text(doc, "$[?@.s =~ '(a+)+$'].s"), "[]");
  // A pattern longer than the cap is refused (the test is false).
  std::string long_pattern(MAX_PATTERN + 1, 'a');
  std::string q = "$[?@.s =~ '" + long_pattern + "']";
  EXPECT_EQ(values_text(doc, q), "[]");
  // A filter over many elements.
  std::string big = "[";
  for (int i = 0; i < 100000; ++i) big += (i ? "," : "") + std::to_string(i);
  big += "]";
  EXPECT_EQ(values_text(big, "$[?@ > 99997]"), "[99998,99999]");
}

TEST(JsonPathEval, BudgetStopsRunawaySelections) {
  // Unions multiply: eight-fold per step, 8^12 nodes in all.
  const JsonDoc deep = doc_of(std::string(12, '[') + "0" + std::string(12, ']'));
  std::string unions = "$";
  for (int i = 0; i < 12; ++i) unions += "[0,0,0,0,0,0,0,0]";
  const Values vs = query_of(unions).values(deep);
  EXPECT_TRUE(vs.incomplete);
  // The cut may leave some values behind, so only the upper bound is fixed.
  EXPECT_LE(vs.size(), MAX_NODES);
  bool incomplete = false;
  // The list of locations has no flag of its own, so the cut is reported through the pointer.
  query_of(unions).locations(deep, &incomplete);
  EXPECT_TRUE(incomplete);
  // Nested descendants over a deep document.
  const JsonDoc chain = doc_of(std::string(120, '[') + std::string(120, ']'));
  // There are 119 arrays below the root, and six descendant steps can pick any six of them in
  // order, about 3.5 billion ways.
  EXPECT_TRUE(query_of("$..*..*..*..*..*..*").values(chain).incomplete);
  // Comparing two long lists pair by pair.
  std::string wide = "[";
  for (int i = 0; i < 20000; ++i) wide += (i ? ",[" : "[") + std::to_string(i) + "]";
  wide += "]";
  const JsonDoc w = doc_of(wide);
  // 20000 numbers against 20000 lists make 400 million pairs, and as no number equals a list, no
  // early match ends the search.
  EXPECT_TRUE(query_of("$[*][0] == $[*]").values(w).incomplete);
  // Ordinary queries are complete.
  EXPECT_FALSE(query_of("$..*").values(w).incomplete);
  // One union is 17 characters, so this keeps `$` and three of them: 8 * 8 * 8 = 512 nodes.
  EXPECT_FALSE(query_of(unions.substr(0, 1 + 17 * 3)).values(deep).incomplete);
}

// {"a":{"a":...1}}: `depth` objects, each holding the next under "a".
std::string nested_a(int depth) { return std::string() + repeat("{\"a\":", depth) + "1" + std::string(depth, '}'); }

TEST(JsonPathEval, WorkIsBoundedByTheDocumentsSize) {
  // 187 bytes: each further "..a" visits and selects many times more, 31
  // choose k values for k steps; the seventh would hand back 2.6 million
  // values (60 MB of text).
  const JsonDoc d = doc_of(nested_a(31));
  // Indexed by k, the number of steps: choose[2] is 31 * 30 / 2 = 465. The entry at 0 only keeps
  // the index aligned.
  const std::size_t choose[] = {1, 31, 465, 4495, 31465, 169911};
  std::string path = "$";
  for (int k = 1; k <= 7; ++k) {
    path += "..a";
    const Query q = query_of(path);
    const Values vs = q.values(d);
    bool incomplete = false;
    const std::vector<Location> locs = q.locations(d, &incomplete);
    // Steps 4 to 6 are left unchecked, so the exact point where the budget runs out is not fixed
    // by this test.
    if (k <= 3) {
      EXPECT_FALSE(vs.incomplete) << path;
      EXPECT_EQ(vs.size(), choose[k]) << path;
      EXPECT_FALSE(incomplete) << path;
      // The last of k nested a's lies at depth k or deeper, so 3 steps reach 31 - 3 + 1 = 29
      // places, against 4495 values.
      EXPECT_EQ(locs.size(), static_cast<std::size_t>(31 - k + 1)) << path;  // distinct places
    } else if (k == 7) {
      EXPECT_TRUE(vs.incomplete) << path;
      // Here the values are dropped altogether, so a caller must look at the flag before taking an
      // empty result for no match.
      EXPECT_TRUE(vs.empty());
      EXPECT_TRUE(incomplete) << path;
    }
  }
  // Writing out many copies of a large value counts as much as finding them.
  const JsonDoc chain = doc_of(std::string(120, '[') + std::string(120, ']'));
  // Three steps pick 119 * 118 * 117 / 6 = 273819 values, each written with all that it contains;
  // the single step below picks 119.
  EXPECT_TRUE(query_of("$..*..*..*").values(chain).incomplete);
  EXPECT_FALSE(query_of("$..*").values(chain).incomplete);
  // A large document may be walked in full, however deep its paths: 400
  // chains of 100 nested arrays, each node selected once and written out
  // with everything under it.
  std::string forest = "[";
  for (int i = 0; i < 400; ++i) forest += (i ? "," : "") + std::string(100, '[') + std::string(100, ']');
  forest += "]";
  const JsonDoc f = doc_of(forest);
  const Values all = query_of("$..*").values(f);
  EXPECT_FALSE(all.incomplete);
  // 400 chains of 100 arrays; the enclosing list is the root and is not selected.
  EXPECT_EQ(all.size(), 40000u);
}

TEST(JsonPathEval, ObjectsCompareInLinearTimeWhateverTheirOrder) {
  // Two objects of many members in opposite orders are equal; their
  // comparison looks each name up once, within the budget.
  std::string fwd = "{", rev = "{";
  constexpr int N = 20000;
  for (int i = 0; i < N; ++i) {
    fwd += (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
    // Counts down from 19999 to 0, so no member of rev stands where fwd has it.
    rev += (i ? ",\"" : "\"") + std::to_string(N - 1 - i) + "\":" + std::to_string(N - 1 - i);
  }
  const JsonDoc d = doc_of("[" + fwd + "}," + rev + "}]");
  EXPECT_TRUE(deep_eq(d[0], d[1]));
  const Values vs = query_of("$[?(@ == $[1])]").values(d);
  EXPECT_FALSE(vs.incomplete);
  // The second object is compared with itself and the first with its reverse; both pass.
  EXPECT_EQ(vs.size(), 2u);
  JsonDoc other = d[1];
  // d[1] was copied, so d stays as it was. The names still agree and a single value differs, so
  // comparing names or sizes alone would miss it.
  other["7"] = 8;
  EXPECT_FALSE(deep_eq(d[0], other));
}

}  // namespace
