// The search query language: the lexer's numbers, counts and error texts, and
// whole queries read into trees (printed compactly) or into their error texts
// byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <variant>

#include "search/query/lexer.h"
#include "search/query/parser.h"

namespace query_parse_test {
namespace {

namespace s = velmor::search;
namespace q = velmor::search::query;
namespace t = velmor::search::text;

// title TEXT, body TEXT NOSTEM, notes TEXT NOINDEX, price NUMERIC, tags TAG,
// $.c AS ctags TAG CASESENSITIVE SEPARATOR ";", v VECTOR FLAT FLOAT32 DIM 2,
// w AS vec VECTOR HNSW FLOAT64 DIM 2 COSINE.
s::IndexSchema fixture() {
  s::IndexSchema idx;
  idx.name = "idx";
  // Returns a reference to the element just stored so that its options can be set in place. The
  // next add may reallocate the vector, so a reference must not be used after another call; c, v
  // and w are each finished before the next field is added.
  auto add = [&](std::string name, s::FieldType type) -> s::SchemaField& {
    s::SchemaField f;
    f.identifier = std::move(name);
    f.type = type;
    idx.fields.push_back(f);
    return idx.fields.back();
  };
  add("title", s::FieldType::Text);
  add("body", s::FieldType::Text).options.nostem = true;
  add("notes", s::FieldType::Text).options.noindex = true;
  add("price", s::FieldType::Numeric);
  add("tags", s::FieldType::Tag);
  // The identifier and the attribute differ on purpose: queries say ctags, but the parsed tree,
  // and so the printed form, carries the identifier $.c.
  s::SchemaField& c = add("$.c", s::FieldType::Tag);
  c.options.attribute = "ctags";
  c.options.case_sensitive = true;
  c.options.separator = ";";
  s::SchemaField& v = add("v", s::FieldType::Vector);
  v.dim = 2;
  // Reachable as vec only, since the attribute replaces the identifier in queries. Two FLOAT64
  // values make its query blob 16 bytes, against 8 for v.
  s::SchemaField& w = add("w", s::FieldType::Vector);
  w.options.attribute = "vec";
  w.algorithm = s::Algorithm::Hnsw;
  w.vector_type = s::VectorType::Float64;
  w.metric = s::Metric::Cosine;
  w.dim = 2;
  // The mixed case is deliberate: the expansion test expects the word to come back as
  // "automobile".
  idx.synonyms["g1"] = {"car", "Automobile"};
  return idx;
}

// Infinity is spelled out because the C standard lets %g print either "inf" or "infinity". Other
// values get at most six significant digits, so 1e3 prints as 1000.
std::string num(double v) {
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// The scope is left out only for exactly title then body, the fields an unscoped word searches;
// notes is NOINDEX and not among them. A query that says @body|title keeps its own order and
// therefore prints as "@body,title:".
std::string fields_of(const std::vector<std::string>& fields) {
  if (fields == std::vector<std::string>{"title", "body"}) return "";  // every indexed TEXT field
  std::string out = "@";
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "," : "") + fields[i];
  return out + ":";
}

std::string join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? sep : "") + items[i];
  return out;
}

// Visits the node and calls itself for children, so the whole tree ends up in one line that a test
// can compare as a string. Each node type needs an overload in V, otherwise std::visit does not
// compile.
std::string print(const q::Filter& f) {
  struct V {
    // Whole values come first and prefixes after them, whatever their order in the query: {pre*|x}
    // prints as "x,pre*". An escaped star is part of a value, so c\* and c* look alike here. The
    // separator and the case rule are not printed.
    std::string operator()(const q::Tag& n) const {
      std::vector<std::string> all = n.values;
      for (const auto& p : n.prefixes) all.push_back(p + "*");
      return "TAG(" + n.field + " " + join(all, ",") + ")";
    }
    // Follows the query's notation for bounds: a round bracket excludes the limit, a square one
    // includes it.
    std::string operator()(const q::Numeric& n) const {
      return "NUM(" + n.field + " " + (n.min_exclusive ? "(" : "[") + num(n.min) + "," + num(n.max) +
             (n.max_exclusive ? ")" : "]") + ")";
    }
    std::string operator()(const q::NumericNot& n) const { return "NUM(" + n.field + " != " + num(n.value) + ")"; }
    std::string operator()(const q::Text& n) const {
      const std::string scope = fields_of(n.fields);
      struct M {
        std::string operator()(const q::Exact& m) const { return m.word; }
        std::string operator()(const q::Prefix& m) const { return m.word + "*"; }
        std::string operator()(const q::Suffix& m) const { return "*" + m.word; }
        std::string operator()(const q::Infix& m) const { return "*" + m.word + "*"; }
        // Repeats the percent sign once per allowed edit, so distance 2 around "word" gives
        // "%%word%%".
        std::string operator()(const q::Fuzzy& m) const {
          const std::string p(m.distance, '%');
          return p + m.word + p;
        }
        // The names after "!" are the fields in scope that are not stemmed, such as body with its
        // NOSTEM option. The "+" sets this term apart from the literal stem, which prints with
        // "=".
        std::string operator()(const q::Stemmed& m) const {
          std::string out = "+" + m.stem;
          if (!m.unstemmed_fields.empty()) out += "!" + join(m.unstemmed_fields, ",");
          return out;
        }
        std::string operator()(const q::Stem& m) const { return "=" + m.stem; }
      };
      return scope + std::visit(M{}, n.term);
    }
    std::string operator()(const q::Phrase& n) const { return fields_of(n.fields) + "\"" + join(n.words, " ") + "\""; }
    // Metric and element type are printed as their enum numbers, so reordering either enum changes
    // the expected strings. For this schema v shows m=0 t=0 and vec, the COSINE FLOAT64 field, m=1
    // t=1.
    std::string operator()(const q::VectorRange& n) const {
      std::vector<std::string> v;
      for (float x : n.vector) v.push_back(num(x));
      return "VR(" + n.field + " r=" + num(n.radius) + " [" + join(v, ",") + "]" +
             (n.alias ? " as " + *n.alias : "") + " m=" + std::to_string(static_cast<int>(n.metric)) +
             " t=" + std::to_string(static_cast<int>(n.element_type)) + ")";
    }
    // And and Or have exactly two children, so longer lists show up nested to the left: x | y | z
    // prints as OR(OR(x, y), z).
    std::string operator()(const q::And& n) const { return "AND(" + print(*n.left) + ", " + print(*n.right) + ")"; }
    std::string operator()(const q::Or& n) const { return "OR(" + print(*n.left) + ", " + print(*n.right) + ")"; }
    std::string operator()(const q::Not& n) const { return "NOT(" + print(*n.child) + ")"; }
    std::string operator()(const q::Optional& n) const { return "OPT(" + print(*n.child) + ")"; }
    std::string operator()(const q::All&) const { return "*"; }
    std::string operator()(const q::Nothing&) const { return "NONE"; }
  };
  return std::visit(V{}, f.node);
}

// Puts the KNN clause, if there is one, before the filter it applies to. The alias is printed
// every time, which makes the default "__v_score" visible; ef, batch size and policy appear only
// when the query set them.
std::string print(const q::Query& query) {
  std::string out;
  if (query.knn) {
    const q::Knn& k = *query.knn;
    std::vector<std::string> v;
    for (float x : k.vector) v.push_back(num(x));
    out = "KNN(" + std::to_string(k.k) + " " + k.field + " [" + join(v, ",") + "] as " + k.alias;
    if (k.ef_runtime) out += " ef=" + std::to_string(*k.ef_runtime);
    if (k.batch_size) out += " bs=" + std::to_string(*k.batch_size);
    if (k.hybrid_policy) out += *k.hybrid_policy == q::HybridPolicy::AdhocBf ? " ADHOC_BF" : " BATCHES";
    out += ") ";
  }
  return out + print(query.filter);
}

// Copies the floats as raw bytes, which works because an initializer_list keeps its elements
// contiguous. f32s({3, 4}) gives the 8 bytes that field v expects.
std::string f32s(std::initializer_list<float> v) {
  std::string out(v.size() * 4, '\0');
  std::memcpy(out.data(), v.begin(), out.size());
  return out;
}

const q::Params& params() {
  // Built once and kept until the process ends, so the reference returned stays valid for every
  // parser and lexer that uses it.
  static const q::Params p = [] {
    q::Params p;
    p["b"] = f32s({3, 4});
    // Sixteen bytes, the size of two FLOAT64 values, so it fits vec but would be the wrong length
    // for v.
    p["w8"] = std::string(16, '\0');
    // Three bytes fit neither vector field, which brings out the blob size errors.
    p["short"] = "abc";
    p["k"] = "4";
    p["r"] = "2.5";
    p["q"] = "Hello";
    p["num"] = "3.5";
    p["run"] = "Running";
    p["empty"] = "";
    // These two bytes are not valid UTF-8, so the parameter must be refused wherever text is
    // needed.
    p["bin"] = "\xff\xfe";
    p["tag"] = "Blue";
    p["x"] = "x";
    return p;
  }();
  return p;
}

// Parses and prints, or gives the error text prefixed by "ERR ".
std::string run(std::string_view text, q::ParseOptions options = {true, std::nullopt}) {
  static const s::IndexSchema idx = fixture();
  auto r = q::parse_query(text, params(), idx, options);
  // The parser returns either a Query or an error text. The "ERR " prefix keeps an error from
  // passing as a printed tree.
  if (auto* e = std::get_if<std::string>(&r)) return "ERR " + *e;
  return print(std::get<q::Query>(r));
}

struct Case {
  const char* query;
  const char* expect;
};

// A stopword becomes NONE, but what happens next depends on its surroundings: beside a word it
// disappears ("hello the" gives hello), in an OR it stays, and negated or optional it becomes the
// wildcard. A field of the wrong type is no error either: @price:{x} gives NONE. A scope reaches
// over one term unless brackets extend it, so in "@title: hello world" the second word is
// unscoped.
TEST(QueryParse, GrammarAndClausesBuildTheirTrees) {
  // Some less obvious rows: unequal percent signs take the smaller side, so %word%% allows one
  // edit. A range with a single value ignores the round bracket and means equality, so [(10] is
  // [10,10], while a reversed range such as [20 10] is kept as given. An unknown parameter inside
  // quotes is read as plain text, although outside quotes it is an error. EPSILON is accepted but
  // leaves no trace in the tree. If the distance alias is given twice, the last one wins.
  const Case cases[] = {
      // empty queries, AND and OR groups, stopwords, negation, optional
      {"", "*"},
      {" \t\u3000 ", "*"},
      {"hello world", "AND(hello, world)"},
      {"x | y | z", "OR(OR(x, y), z)"},
      {"x y | z", "OR(AND(x, y), z)"},
      {"(x | y) z", "AND(OR(x, y), z)"},
      {"the", "NONE"},
      {"the | x", "OR(NONE, x)"},
      {"hello the", "hello"},
      {"-the", "*"},
      {"~the", "*"},
      {"-hello", "NOT(hello)"},
      {"- hello", "NOT(hello)"},
      {"~hello world", "AND(OPT(hello), world)"},
      {"* hello", "hello"},
      {"*", "*"},
      {"foo-bar", "AND(foo, bar)"},
      {"foo:bar", "AND(foo, bar)"},
      {"Ünïcode", "ünïcode"},
      // term forms
      {"hel*", "hel*"},
      {"*llo", "*llo"},
      {"*ell*", "*ell*"},
      {"hel\\*", "hel*"},
      {"%word%", "%word%"},
      {"%%%Word%%%", "%%%word%%%"},
      {"%word%%", "%word%"},
      {"\"hello world\"", "\"hello world\""},
      {"\"the\"", "the"},
      {"\"\"", "NONE"},
      {"\"$q\"", "hello"},
      {"\"$nope\"", "nope"},
      {"$q", "hello"},
      {"$empty", "NONE"},
      {"hello=>{$weight: 2; $x: $x}", "hello"},
      // field scopes
      {"@title:hello", "@title:hello"},
      {"@title: hello world", "AND(@title:hello, world)"},
      {"@body|title:(x | y)", "OR(@body,title:x, @body,title:y)"},
      {"@title:the", "NONE"},
      {"@tags:hello", "NONE"},
      {"@notes:hello", "NONE"},
      {"@title:-x", "NOT(@title:x)"},
      // numeric comparisons and ranges
      {"@price>=10", "NUM(price [10,inf])"},
      {"@price>10", "NUM(price (10,inf])"},
      {"@price<=-2.5", "NUM(price [-inf,-2.5])"},
      {"@price<1e3", "NUM(price [-inf,1000))"},
      {"@price==.5", "NUM(price [0.5,0.5])"},
      {"@price!=3", "NUM(price != 3)"},
      {"@price>= 7|x", "OR(NUM(price [7,inf]), x)"},
      {"@title>=3", "NONE"},
      {"@price:[10 20]", "NUM(price [10,20])"},
      {"@price:[(10 (20]", "NUM(price (10,20))"},
      {"@price:[(10]", "NUM(price [10,10])"},
      {"@price:[-inf +inf]", "NUM(price [-inf,inf])"},
      {"@price:[(10 +INF]", "NUM(price (10,inf])"},
      {"@price:[$r 5.]", "NUM(price [2.5,5])"},
      {"@price:[20 10]", "NUM(price [20,10])"},
      {"@tags:[1 2]", "NONE"},
      // tag lists
      {"@tags:{red | blue}", "TAG(tags red,blue)"},
      {"@tags:{ \"a | b\" }", "TAG(tags a | b )"},
      {"@tags:{pre*|x}", "TAG(tags x,pre*)"},
      {"@tags:{RED}", "TAG(tags red)"},
      {"@tags:{$tag}", "TAG(tags blue)"},
      {"@tags:{a\\|b|c\\*}", "TAG(tags a|b,c*)"},
      {"@ctags:{RED}", "TAG($.c RED)"},
      {"@tags|ctags:{X}", "OR(TAG(tags x), TAG($.c X))"},
      {"@price:{x}", "NONE"},
      // vector ranges and attributes
      {"@v:[VECTOR_RANGE 0.5 $b]", "VR(v r=0.5 [3,4] m=0 t=0)"},
      {"@v:[vector_range $r $b]=>{$yield_distance_as: d}", "VR(v r=2.5 [3,4] as d m=0 t=0)"},
      {"@vec:[VECTOR_RANGE inf $w8]", "VR(w r=inf [0,0] m=1 t=1)"},
      {"@v:[VECTOR_RANGE 0 $b]=>{$YIELD_DISTANCE_AS: a; $yield_distance_as: $x}", "VR(v r=0 [3,4] as x m=0 t=0)"},
      {"(@v:[VECTOR_RANGE 1 $b])=>{$yield_distance_as: d}", "VR(v r=1 [3,4] as d m=0 t=0)"},
      {"@tags:{a} @v:[VECTOR_RANGE 1 $b]", "AND(TAG(tags a), VR(v r=1 [3,4] m=0 t=0))"},
      // the KNN tail
      {"*=>[KNN 3 @v $b]", "KNN(3 v [3,4] as __v_score) *"},
      {"*=>[knn 5 @v $b AS dist EF_RUNTIME 50]", "KNN(5 v [3,4] as dist ef=50) *"},
      {"@tags:{red}=>[KNN $k @vec $w8 EPSILON 0.1 ef_runtime +7]",
       "KNN(4 w [0,0] as __vec_score ef=7) TAG(tags red)"},
      {"*=>[KNN 5 @v $b HYBRID_POLICY batches BATCH_SIZE 10]", "KNN(5 v [3,4] as __v_score bs=10 BATCHES) *"},
      {"*=>[KNN 5 @v $b BATCH_SIZE 10]", "KNN(5 v [3,4] as __v_score bs=10) *"},
      {"*=>[KNN 5 @v $b]=>{$YIELD_DISTANCE_AS: d; $other: x}", "KNN(5 v [3,4] as d) *"},
      {"*=>[KNN 5 @v $b]=>{$ef_runtime: $k; $hybrid_policy: ADHOC_BF} ", "KNN(5 v [3,4] as __v_score ef=4 ADHOC_BF) *"},
      {"hello =>[ KNN 1 @v $b ]", "KNN(1 v [3,4] as __v_score) hello"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.query), c.expect) << c.query;
}

// Offsets count bytes from the start of the query, and the text after "near" runs for at most 16
// characters. Errors inside a bracketed clause point at the start of its contents rather than at
// the bad token: "@tags:{red" reports offset 7, just after the brace, and a malformed KNN clause
// reports 4, just after "*=>[".
TEST(QueryParse, ErrorsNameTheOffsetAndTheTextThere) {
  // The expected blob sizes are dimension times element size: 2 x 4 = 8 for v and 2 x 8 = 16 for
  // vec. Batch size together with ADHOC_BF is refused even when one is given in the brackets and
  // the other in the attributes behind them, so the two can only be compared once both parts are
  // read. In the last rows "ü" takes two bytes, which puts the bracket after it at offset 2.
  const Case cases[] = {
      {"@price>=(10", "Syntax error at offset 8 near (10"},
      {"@tags:{*}", "Syntax error at offset 7 near *}"},
      {"@nosuch:x", "Unknown field at offset 0 near nosuch"},
      {"x @w:[1 2]", "Unknown field at offset 2 near w"},  // w is named by its attribute only
      {"=>[KNN 10 @v $b]", "Syntax error at offset 0 near =>[KNN 10 @v $b]"},
      {"x | | y", "Syntax error at offset 4 near | y"},
      {"x |", "Syntax error at offset 3 near "},
      {"(x", "Syntax error at offset 2 near "},
      {"x)", "Syntax error at offset 1 near )"},
      {"()", "Syntax error at offset 1 near )"},
      {"-", "Syntax error at offset 1 near "},
      {"x ]", "Syntax error at offset 2 near ]"},
      {"@", "Syntax error at offset 0 near @"},
      {"@title:", "Syntax error at offset 7 near "},
      {"@price >= 10", "Syntax error at offset 6 near  >= 10"},
      {"@price>=", "Syntax error at offset 8 near "},
      {"@price>=abc", "Syntax error: 'abc' is not a number"},
      {"@price>=$nope", "No such parameter `nope`"},
      {"@price|title>=1", "Syntax error at offset 0 near @price|title>=1"},
      {"@price|title:[1 2]", "Syntax error at offset 0 near @price|title:[1 "},
      {"@price:[1 2 3]", "Syntax error at offset 8 near 1 2 3]"},
      {"@price:[ ]", "Syntax error at offset 8 near  ]"},
      {"@price:[1 2", "Syntax error at offset 8 near 1 2"},
      {"@price:[0x10]", "Syntax error: '0x10' is not a number"},
      {"@tags:{}", "Syntax error at offset 7 near }"},
      {"@tags:{ | }", "Syntax error at offset 7 near  | }"},
      {"@tags:{red", "Syntax error at offset 7 near red"},
      {"@tags:{\"red}", "Syntax error at offset 7 near \"red}"},
      {"@tags:{$bin}", "Parameter `bin` is not text"},
      {"a-b*", "Syntax error at offset 0 near a-b*"},
      {"x **", "Syntax error at offset 2 near **"},
      {"%%%%word%%%%", "Syntax error at offset 0 near %%%%word%%%%"},
      {"x %word", "Syntax error at offset 2 near %word"},
      {"%%%", "Syntax error at offset 0 near %%%"},
      {"\"open", "Syntax error at offset 0 near \"open"},
      {"$nope", "No such parameter `nope`"},
      {"$bin", "Parameter `bin` is not text"},
      {"\"$bin\"", "Parameter `bin` is not text"},
      {"hello=>{oops}", "Syntax error at offset 8 near oops}"},
      {"hello=>{weight: 1}", "Syntax error at offset 8 near weight: 1}"},
      {"hello=>{$a: 1", "Syntax error at offset 8 near $a: 1"},
      {"hello=>{$a: $nope}", "No such parameter `nope`"},
      // vector clauses
      {"*=>[KNN 5 @v $b EF_RUNTIME]", "Syntax error at offset 4 near KNN 5 @v $b EF_R"},
      {"*=>[KNN 5 @v $b", "Syntax error at offset 4 near KNN 5 @v $b"},
      {"*=>[KNN 5 @v]", "Syntax error at offset 4 near KNN 5 @v]"},
      {"*=>[KNN 5 v $b]", "Syntax error at offset 4 near KNN 5 v $b]"},
      {"*=>[KNN 5 @v $b FOO 1]", "Syntax error at offset 4 near KNN 5 @v $b FOO "},
      {"*=>[FOO 5 @v $b]", "Syntax error at offset 4 near FOO: unsupported vector query"},
      {"*=>[KNN -1 @v $b]", "Syntax error: '-1' is not a non-negative integer"},
      {"*=>[KNN $num @v $b]", "Syntax error: '3.5' is not a non-negative integer"},
      {"*=>[KNN 5 @nosuch $b]", "Unknown field at offset 4 near nosuch"},
      {"*=>[KNN 5 @title $b]", "Error parsing vector similarity query: 'title' is not a vector field"},
      {"*=>[KNN 5 @v $nope]", "No such parameter `nope`"},
      {"*=>[KNN 5 @v $short]",
       "Error parsing vector similarity query: query vector blob size (3) does not match index's expected size (8)."},
      {"*=>[KNN 5 @vec $b]",
       "Error parsing vector similarity query: query vector blob size (8) does not match index's expected size (16)."},
      {"*=>[KNN 5 @v $b HYBRID_POLICY foo]",
       "Error parsing vector similarity parameters: invalid hybrid policy `foo`"},
      {"*=>[KNN 5 @v $b HYBRID_POLICY adhoc_bf BATCH_SIZE 10]",
       "Error parsing vector similarity parameters: 'batch size' is irrelevant for 'ADHOC_BF' policy"},
      {"*=>[KNN 5 @v $b BATCH_SIZE 10]=>{$hybrid_policy: adhoc_bf}",
       "Error parsing vector similarity parameters: 'batch size' is irrelevant for 'ADHOC_BF' policy"},
      {"*=>[KNN 5 @v $b]=>{$ef_runtime: many}", "Syntax error: 'many' is not a non-negative integer"},
      {"*=>[KNN 5 @v $b] extra", "Syntax error at offset 17 near extra"},
      {"@v:[VECTOR_RANGE -0.1 $b]", "Error parsing vector similarity query: invalid radius"},
      {"@v:[VECTOR_RANGE nan $b]", "Error parsing vector similarity query: invalid radius"},
      {"@v:[VECTOR_RANGE 0.3 b]", "Syntax error at offset 4 near VECTOR_RANGE 0.3"},
      {"@v:[VECTOR_RANGE 0.3]", "Syntax error at offset 4 near VECTOR_RANGE 0.3"},
      {"@v:[VECTOR_RANGE 0.3 $nope]", "No such parameter `nope`"},
      {"@v:[VECTOR_RANGE 0.3 $short]",
       "Error parsing vector similarity query: query vector blob size (3) does not match index's expected size (8)."},
      {"@title:[VECTOR_RANGE 0.3 $b]", "Error parsing vector similarity query: 'title' is not a vector field"},
      {"@ctags:[VECTOR_RANGE 0.3 $b]", "Error parsing vector similarity query: 'ctags' is not a vector field"},
      // the near-text counts characters, the offset bytes
      {"ü)", "Syntax error at offset 2 near )"},
      {"x) äöüäöüäöüäöüäöüäöü", "Syntax error at offset 1 near ) äöüäöüäöüäöüäö"},
  };
  // The table holds the bare error text; the prefix that run adds is put in front here.
  for (const Case& c : cases) EXPECT_EQ(run(c.query), std::string("ERR ") + c.expect) << c.query;
}

TEST(QueryParse, ClauseCountAndNestingAreCapped) {
  const std::string too_big = "ERR Syntax error: the query is too long or nests too deep";
  // Gives n separate words, hence n clauses; the trailing space does not count.
  auto words = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "x ";
    return s;
  };
  auto nested = [](int n) { return std::string(n, '(') + "x" + std::string(n, ')'); };
  // Checks only that the limit was not reached; the tree of 1024 words is not compared. One more
  // word is refused.
  EXPECT_NE(run(words(1024)), too_big);
  EXPECT_EQ(run(words(1025)), too_big);
  // Groups and negations count as clauses too.
  EXPECT_NE(run(words(1022) + "(x)"), too_big);
  // The group counts as one clause and the x inside it as another: 1023 + 2 = 1025 is over the
  // limit, while 1022 + 2 = 1024 just fits.
  EXPECT_EQ(run(words(1023) + "(x)"), too_big);
  // Nesting has its own, lower limit: 63 brackets pass and 64 do not, although both are far below
  // 1024 clauses. Negations are held to the same depth.
  EXPECT_EQ(run(nested(63)), "x");
  EXPECT_EQ(run(nested(64)), too_big);
  EXPECT_EQ(run(std::string(64, '-') + "x"), too_big);
  // A word's further tokens count as clauses: each deepens the tree.
  auto hyphenated = [](int n) {
    // Produces n tokens joined by n - 1 hyphens with no space between them, so the limit has to be
    // applied while a single word is being split.
    std::string s = "x";
    for (int i = 1; i < n; ++i) s += "-x";
    return s;
  };
  EXPECT_NE(run(hyphenated(1024)), too_big);
  EXPECT_EQ(run(hyphenated(1025)), too_big);
  EXPECT_EQ(run(hyphenated(200000)), too_big);
  // A deep input is refused before it can exhaust the stack.
  EXPECT_EQ(run(std::string(100000, '(')), too_big);
  EXPECT_EQ(run(std::string(100000, '~')), too_big);
}

// The parts of an expansion come in a fixed order: the word itself, its synonyms, the stemmed term
// and last the literal stem. "hello" has no "=" part because its stem is the word itself, while
// "running" adds =run. Phrases, prefixes and the number 3.5 are left as they are.
TEST(QueryParse, PlainWordsWidenWithSynonymsAndStems) {
  struct Expansion {
    const char* query;
    q::ParseOptions options;
    const char* expect;
  };
  // False switches stemming on, and no language is named. Under @body nothing is added even so,
  // because the field is NOSTEM, and naming Chinese leaves "running" unchanged as well.
  const q::ParseOptions stem{false, std::nullopt};
  const Expansion cases[] = {
      {"running", stem, "OR(OR(running, +run!body), =run)"},
      {"hello", stem, "OR(hello, +hello!body)"},
      {"running", {true, std::nullopt}, "running"},
      {"running", {false, t::Language::Chinese}, "running"},
      {"@title:running", stem, "OR(OR(@title:running, @title:+run), @title:=run)"},
      {"@body:running", stem, "@body:running"},
      {"$run", stem, "OR(OR(running, +run!body), =run)"},
      {"$num", stem, "3.5"},
      {"\"running fast\"", stem, "\"running fast\""},
      {"runn*", stem, "runn*"},
      {"CAR", stem, "OR(OR(car, automobile), +car!body)"},
      {"automobile", {true, std::nullopt}, "OR(automobile, car)"},
  };
  // Options differ from row to row, so they are passed explicitly instead of using the default of
  // run.
  for (const Expansion& c : cases) EXPECT_EQ(run(c.query, c.options), c.expect) << c.query;
}

TEST(QueryLexer, CountsAndNumbers) {
  const q::Params& p = params();
  // The lexer's own text can be empty, as count and number work on the text they are given and use
  // the parameters only to resolve a leading "$".
  const q::Lexer lex("", p);
  struct CountCase {
    const char* text;
    std::optional<uint64_t> value;
    const char* error;
  };
  // 18446744073709551615 is the largest uint64_t; one more must fail rather than wrap round to 0.
  // "-0" is refused for its sign although its value would fit. For a parameter the message quotes
  // the value and not the name, so $x is reported as 'x'.
  const CountCase counts[] = {
      {"+7", 7, ""},
      {"007", 7, ""},
      {"18446744073709551615", 18446744073709551615ull, ""},
      {"$k", 4, ""},
      {"18446744073709551616", std::nullopt, "Syntax error: '18446744073709551616' is not a non-negative integer"},
      {"-0", std::nullopt, "Syntax error: '-0' is not a non-negative integer"},
      {"", std::nullopt, "Syntax error: '' is not a non-negative integer"},
      {"+", std::nullopt, "Syntax error: '+' is not a non-negative integer"},
      {"1 ", std::nullopt, "Syntax error: '1 ' is not a non-negative integer"},
      {"$x", std::nullopt, "Syntax error: 'x' is not a non-negative integer"},
      {"$nope", std::nullopt, "No such parameter `nope`"},
      {"$bin", std::nullopt, "Parameter `bin` is not text"},
  };
  for (const CountCase& c : counts) {
    // Fresh for each row, so that a successful call can be checked to have left the error empty.
    std::string err;
    EXPECT_EQ(lex.count(c.text, err), c.value) << c.text;
    EXPECT_EQ(err, c.error) << c.text;
  }
  const double inf = std::numeric_limits<double>::infinity();
  struct NumberCase {
    const char* text;
    std::optional<double> value;
  };
  // The whole text must be one number: spaces at either end, a second sign, hex and underscores
  // are all refused, including forms that strtod would take, such as 0x10 and nan(1). A value too
  // large for a double, like 1e999, becomes infinity instead of an error.
  const NumberCase numbers[] = {
      {"-INF", -inf}, {"+Infinity", inf}, {"inf", inf}, {"-infinity", -inf}, {"1e3", 1000}, {"1E+3", 1000},
      {".5", 0.5},   {"5.", 5},          {"-2.5", -2.5}, {"1e999", inf},     {"$r", 2.5},  {" 5", std::nullopt},
      {"5 ", std::nullopt}, {"0x10", std::nullopt}, {"1_000", std::nullopt}, {"--1", std::nullopt},
      {"+-1", std::nullopt}, {"nan(1)", std::nullopt}, {"e5", std::nullopt}, {"", std::nullopt},
  };
  for (const NumberCase& c : numbers) {
    std::string err;
    EXPECT_EQ(lex.number(c.text, err), c.value) << c.text;
    if (!c.value) {
      // The message can be built from the row's own text because none of the failing rows is a
      // parameter.
      EXPECT_EQ(err, std::string("Syntax error: '") + c.text + "' is not a number");
    }
  }
  std::string err;
  // Kept out of the table because NaN is not equal to itself, so EXPECT_EQ could not pass. The
  // lexer accepts it as a number; it is the vector range that refuses it as a radius.
  const std::optional<double> nan = lex.number("NaN", err);
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_FALSE(lex.number("$bin", err));
  EXPECT_EQ(err, "Parameter `bin` is not text");
}

TEST(QueryLexer, NearTextIsSixteenCharactersFromTheClampedOffset) {
  EXPECT_EQ(q::syntax_error_at("hello", 5), "Syntax error at offset 5 near ");
  // Beyond the end only the near text is clamped, to nothing; the message still shows offset 9 as
  // it was passed.
  EXPECT_EQ(q::syntax_error_at("hello", 9), "Syntax error at offset 9 near ");
  EXPECT_EQ(q::syntax_error_at("0123456789abcdefghij", 2), "Syntax error at offset 2 near 23456789abcdefgh");
  // Each letter takes two bytes, so offset 2 is the start of the second one, and the 16 characters
  // shown are 32 bytes.
  EXPECT_EQ(q::syntax_error_at("ααααααααααααααααααα", 2), "Syntax error at offset 2 near αααααααααααααααα");
}

TEST(QueryTree, AndAbsorbsTheWildcardAndRangesAreFoundThroughAndOnly) {
  EXPECT_EQ(print(q::Filter::and_(q::Filter{q::All{}}, q::Filter{q::All{}})), "*");
  EXPECT_EQ(print(q::Filter::and_(q::Filter{q::Nothing{}}, q::Filter{q::All{}})), "NONE");
  // Only the wildcard is absorbed. NONE is not folded, not even with another NONE, so the And node
  // stays.
  EXPECT_EQ(print(q::Filter::and_(q::Filter{q::Nothing{}}, q::Filter{q::Nothing{}})), "AND(NONE, NONE)");
  static const s::IndexSchema idx = fixture();
  // std::get throws if the query did not parse, so a mistake in a query text fails the test
  // instead of counting as "no range".
  auto range_of = [](const char* text) {
    auto r = q::parse_query(text, params(), idx, {true, std::nullopt});
    return std::get<q::Query>(r).filter.vector_range() != nullptr;
  };
  auto text_of = [](const char* text) {
    auto r = q::parse_query(text, params(), idx, {true, std::nullopt});
    return std::get<q::Query>(r).filter.has_text();
  };
  EXPECT_TRUE(range_of("@tags:{a} @v:[VECTOR_RANGE 0.5 $b]"));
  // Under Or, as under Not in the next check, a document can match without meeting the range, so
  // the query as a whole is not bound to it and none is reported.
  EXPECT_FALSE(range_of("@tags:{a} | @v:[VECTOR_RANGE 0.5 $b]"));
  EXPECT_FALSE(range_of("@tags:{a} -@v:[VECTOR_RANGE 0.5 $b]"));
  // Tags, numbers, vector ranges and the wildcard do not count as text. The two checks below show
  // that the search for text, unlike the one for a range, also goes through Not and Optional.
  EXPECT_FALSE(text_of("@tags:{a} @price:[1 2] @v:[VECTOR_RANGE 0.5 $b] *"));
  EXPECT_TRUE(text_of("@tags:{a} -hello"));
  EXPECT_TRUE(text_of("~\"a phrase\""));
}

}  // namespace
}  // namespace query_parse_test
