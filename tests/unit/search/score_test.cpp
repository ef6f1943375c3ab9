// Relevance scoring: scorer names, the single-precision BM25 constants to the
// last digit, term and tag frequencies, the proximity divisor, the document
// score, and what each query node contributes.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <cstdio>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "search/postings/postings_lock.h"
#include "search/query/doc_fields.h"
#include "search/query/tree.h"
#include "search/score/score.h"
#include "search/text/stem.h"
#include "search/text/text_write.h"
#include "search/text/tokenize.h"

namespace score_test {
namespace {

namespace s = velmor::search;
namespace q = velmor::search::query;
namespace t = velmor::search::text;
namespace p = velmor::search::postings;
namespace sc = velmor::search::score;
using sc::Scorer;

std::string g15(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// ---- the query side's decisions, as far as these tests need them ----------------

bool eval(const q::Filter& f, const q::DocFields& doc) {
  if (const auto* n = f.as<q::Numeric>()) {
    const auto v = doc.value(n->field);
    if (!v) return false;
    const double x = std::stod(std::string(*v));
    return (n->min_exclusive ? x > n->min : x >= n->min) && (n->max_exclusive ? x < n->max : x <= n->max);
  }
  if (const auto* tx = f.as<q::Text>()) {
    const auto* e = std::get_if<q::Exact>(&tx->term);
    for (const std::string& field : tx->fields) {
      const auto v = doc.value(field);
      if (!v || !e) continue;
      for (const std::string& token : t::tokens(*v))
        if (token == e->word) return true;
    }
    return false;
  }
  if (const auto* a = f.as<q::And>()) return eval(*a->left, doc) && eval(*a->right, doc);
  if (const auto* o = f.as<q::Or>()) return eval(*o->left, doc) || eval(*o->right, doc);
  if (const auto* n = f.as<q::Not>()) return !eval(*n->child, doc);
  return f.is<q::All>() || f.is<q::Optional>();
}

bool matches(const q::TextMatch& m, std::string_view w) {
  if (const auto* x = std::get_if<q::Exact>(&m)) return w == x->word;
  if (const auto* x = std::get_if<q::Prefix>(&m)) return w.substr(0, x->word.size()) == x->word;
  if (const auto* x = std::get_if<q::Suffix>(&m))
    return w.size() >= x->word.size() && w.substr(w.size() - x->word.size()) == x->word;
  if (const auto* x = std::get_if<q::Infix>(&m)) return w.find(x->word) != std::string_view::npos;
  return false;
}

sc::Checks checks() { return {eval, matches}; }

// ---- query builders --------------------------------------------------------------------

q::Filter word(std::string w, std::vector<std::string> fields = {"body"}) {
  return q::Filter{q::Text{std::move(fields), q::Exact{std::move(w)}}};
}
q::Filter text(q::TextMatch m, std::vector<std::string> fields = {"body"}) {
  return q::Filter{q::Text{std::move(fields), std::move(m)}};
}
q::Filter and_(q::Filter a, q::Filter b) { return q::Filter{q::And{q::box(std::move(a)), q::box(std::move(b))}}; }
q::Filter or_(q::Filter a, q::Filter b) { return q::Filter{q::Or{q::box(std::move(a)), q::box(std::move(b))}}; }
q::Filter numeric(std::string field, double lo, double hi) { return q::Filter{q::Numeric{std::move(field), lo, hi}}; }
q::Filter tag(std::string field, std::vector<std::string> values, std::vector<std::string> prefixes = {}) {
  return q::Filter{q::Tag{std::move(field), std::move(values), std::move(prefixes), ",", false}};
}

// ---- an index with documents -----------------------------------------------------------

s::SchemaField field(std::string name, s::FieldType type, double weight = 1) {
  s::SchemaField f;
  f.identifier = std::move(name);
  f.type = type;
  f.options.weight = weight;
  return f;
}

struct Fixture {
  s::IndexSchema schema;
  sc::Index index;
  std::map<std::string, q::FieldList> docs;

  explicit Fixture(std::vector<s::SchemaField> fields) {
    schema.fields = std::move(fields);
    index.schema = &schema;
    index.text = t::make_text_index();
    index.postings = p::PostingsLock::make(schema.fields);
  }

  // Indexes a document as the indexing hooks do: TAG and NUMERIC values to
  // the postings, TEXT values analysed and written under the id they get.
  void add(const std::string& key, std::vector<std::pair<std::string, std::string>> values) {
    std::vector<p::FieldValue> posted;
    std::vector<t::FieldWords> words;
    q::FieldList list;
    for (const auto& [name, value] : values) list.add(name, value);
    uint16_t number = 0;
    for (const s::SchemaField& f : schema.fields) {
      const auto v = list.value(f.identifier);
      if (f.type == s::FieldType::Text) {
        if (v) words.emplace_back(number, t::index_words(nullptr, {true}, t::Language::English, *v));
        ++number;
      } else if (v) {
        posted.push_back({f.identifier, *v});
      }
    }
    t::TextWrite write{{}, std::move(words), t::text_units(schema.fields), index.text};
    index.postings->submit_write(key, posted, true, std::move(write));
    // A write meeting a busy lock (the tidier's) is queued; scoring gathers
    // the text statistics without applying the queue, so apply it here.
    (void)index.postings->read();
    docs[key] = std::move(list);
  }

  std::optional<uint32_t> id(const std::string& key) { return index.postings->read()->key_ids().get(key); }

  double score(const q::Filter& query, Scorer scorer, const std::string& key) {
    const sc::Scoring scoring = sc::Scoring::make(index, query, scorer, checks());
    return scoring.score_id(index, id(key), docs[key], nullptr);
  }

  // The root result of the walk over one document.
  std::optional<sc::Res> root(const q::Filter& query, Scorer scorer, const std::string& key) {
    const sc::Scoring scoring = sc::Scoring::make(index, query, scorer, checks());
    velmor::types::ReadGuard g(index.text->lock);
    const sc::DocTerms terms = sc::DocTerms::read(scoring, &index.text->index, id(key));
    return scoring.node(index, &*index.postings->read(), &index.text->index, query, terms, docs[key]);
  }
};

// ---- scorers ------------------------------------------------------------------------------

TEST(Scorers, NamesIgnoreAsciiCaseOnly) {
  EXPECT_EQ(sc::parse_scorer("tfidf.docnorm"), Scorer::TfidfDocnorm);
  EXPECT_EQ(sc::parse_scorer("bm25std.tanh"), Scorer::Bm25StdTanh);
  EXPECT_EQ(sc::parse_scorer("HAMMING"), Scorer::Hamming);
  for (const char* bad : {"TFIDF.DOCNOR", "BM25 ", " BM25", "", "BM25STD.TANH2"}) EXPECT_FALSE(sc::parse_scorer(bad)) << bad;
  EXPECT_EQ(sc::scorer_from_setting("nonsense"), Scorer::Bm25Std);
  EXPECT_EQ(sc::scorer_from_setting("dismax"), Scorer::Dismax);
  EXPECT_EQ(sc::default_scorer(), Scorer::Bm25Std);
}

// No TEXT field: no average length, N = the postings' keys, and a tag held
// by 1 of 4 documents scores ln(3.5 / 1.5 + 1) x 2.2f / (1 + 0.3f).
TEST(Scoring, Bm25StdOfATagQueryToTheLastDigit) {
  Fixture fx({field("g", s::FieldType::Tag)});
  fx.add("d1", {{"g", "red"}});
  fx.add("d2", {{"g", "blue"}});
  fx.add("d3", {{"g", "blue"}});
  fx.add("d4", {{"g", "green"}});
  const q::Filter query = tag("g", {"red"});
  EXPECT_EQ(g15(fx.score(query, Scorer::Bm25Std, "d1")), "2.03749246356781");
  EXPECT_EQ(fx.score(query, Scorer::Bm25Std, "d2"), 0.0);
  const sc::Scoring scoring = sc::Scoring::make(fx.index, query, Scorer::Bm25Std, checks());
  EXPECT_EQ(scoring.corpus_docs(), 4u);
  EXPECT_EQ(scoring.avg_len(), 0.0);
}

TEST(Scoring, TagValuesPresentScoreAsAUnion) {
  Fixture fx({field("g", s::FieldType::Tag)});
  fx.add("d1", {{"g", "red, blue, green"}});
  fx.add("d2", {{"g", "red"}});
  auto one = fx.root(tag("g", {"red", "pink"}), Scorer::Bm25Std, "d1");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->kind, sc::Res::Word);
  auto two = fx.root(tag("g", {"red", "blue"}), Scorer::Bm25Std, "d1");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->kind, sc::Res::Union);
  EXPECT_EQ(two->children.size(), 2u);
  // A prefix gives one result for the smallest piece it begins.
  auto prefixed = fx.root(tag("g", {}, {"gr", "bl"}), Scorer::Dismax, "d1");
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(prefixed->kind, sc::Res::Union);
  EXPECT_EQ(prefixed->score, 1.0);  // DISMAX: the best branch
  EXPECT_FALSE(fx.root(tag("g", {"pink"}), Scorer::Bm25Std, "d2"));
}

TEST(Scoring, WordsOfNoDocumentFrequencyStayFinite) {
  Fixture fx({field("body", s::FieldType::Text)});
  fx.add("d1", {{"body", "alpha"}});
  fx.add("d2", {{"body", "beta"}});
  const q::Filter query = word("alpha");
  const sc::Scoring scoring = sc::Scoring::make(fx.index, query, Scorer::Bm25Std, checks());
  sc::DocTerm occurrence{0, {1}, 1, 1};
  // df 0: idf = ln(2N + 2); the length part is 1.2 (0.25 + 0.75 x 1 / 1).
  const double k = static_cast<double>(1.2f) * (static_cast<double>(1.0f * 0.75f) / 1.0 + 0.25);
  const double bm25std = std::log(2.0 * 2 + 2) * 1 * static_cast<double>(2.2f) / (k + 1);
  EXPECT_DOUBLE_EQ(scoring.word(nullptr, 0, 0, occurrence, 1).score, bm25std);
  // df above N: the numerator stays at 0.5, never negative.
  EXPECT_DOUBLE_EQ(scoring.word(nullptr, 0, 5, occurrence, 1).score,
                   std::log(0.5 / 5.5 + 1) * static_cast<double>(2.2f) / (k + 1));
  // Classic BM25 and TF-IDF count df 0 as 1: floor(log2(3 / 1 + 1)) = 2.
  const sc::Scoring tfidf = sc::Scoring::make(fx.index, query, Scorer::Tfidf, checks());
  EXPECT_EQ(tfidf.word(nullptr, 0, 0, occurrence, 1).score, 2.0);
}

// Positions 3 and 10: the words' distance 7 divides the classic BM25 score;
// adjacent words divide by 1. Both documents have the same words and length.
TEST(Scoring, ProximityDividesClassicBm25) {
  Fixture fx({field("body", s::FieldType::Text)});
  fx.add("far", {{"body", "x y alpha p q r s t u beta"}});
  fx.add("near", {{"body", "x y alpha beta p q r s t u"}});
  const q::Filter query = and_(word("alpha"), word("beta"));
  const auto far = fx.root(query, Scorer::Bm25, "far");
  ASSERT_TRUE(far);
  EXPECT_EQ(far->positions, (std::vector<uint32_t>{3, 10}));
  EXPECT_EQ(sc::slop(*far), 7u);
  EXPECT_EQ(sc::slop(*fx.root(query, Scorer::Bm25, "near")), 1u);
  EXPECT_DOUBLE_EQ(fx.score(query, Scorer::Bm25, "far") * 7, fx.score(query, Scorer::Bm25, "near"));
  // BM25STD has no proximity part.
  EXPECT_EQ(fx.score(query, Scorer::Bm25Std, "far"), fx.score(query, Scorer::Bm25Std, "near"));
}

TEST(Slop, ConditionsAndExpansionsTakeNoPart) {
  Fixture fx({field("body", s::FieldType::Text), field("n", s::FieldType::Numeric)});
  fx.add("d", {{"body", "running fast"}, {"n", "5"}});
  // A word and a condition: 2 - 1; with a second condition 3 - 1.
  EXPECT_EQ(sc::slop(*fx.root(and_(word("fast"), numeric("n", 0, 9)), Scorer::Bm25, "d")), 1u);
  EXPECT_EQ(sc::slop(*fx.root(and_(and_(word("fast"), numeric("n", 0, 9)), numeric("n", 5, 5)), Scorer::Bm25, "d")),
            2u);
  // A word with its stem alternative: both at one position, distance 0.
  const q::Filter expanded = or_(word("running"), text(q::Stemmed{"run", {}, std::nullopt, t::Language::English}));
  const auto r = fx.root(expanded, Scorer::Bm25, "d");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->children.size(), 2u);
  EXPECT_EQ(sc::slop(*r), 1u);
}

TEST(Slop, SumsOfSquaresAndTheirWrapping) {
  auto w = [](std::vector<uint32_t> positions) {
    sc::Res r;
    r.positions = std::move(positions);
    return r;
  };
  sc::Res root;
  root.kind = sc::Res::Intersection;
  root.children = {w({1, 20}), w({9, 22}), w({40})};
  // Closest pairs: (20, 22) gives 2, then (22, 40) gives 18: sqrt(4 + 324).
  EXPECT_EQ(sc::slop(root), 18u);
  // The sum is 32 bits and wraps: 50000^2 reads as negative (1); twice that
  // wraps round to 705032704 (its root, 26552).
  root.children = {w({1}), w({50001})};
  EXPECT_EQ(sc::slop(root), 1u);
  root.children = {w({1}), w({50001}), w({100001})};
  EXPECT_EQ(sc::slop(root), 26552u);
  sc::Res word = w({4});
  EXPECT_EQ(sc::slop(word), 1u);  // not an aggregate
}

TEST(Scoring, StemEntriesWeighAFifthAndAddNoLength) {
  Fixture fx({field("body", s::FieldType::Text, 10)});
  fx.add("d", {{"body", "running dogs"}});
  const q::Filter query = or_(word("running"), text(q::Stemmed{"run", {}, std::nullopt, t::Language::English}));
  const sc::Scoring scoring = sc::Scoring::make(fx.index, query, Scorer::Dismax, checks());
  EXPECT_EQ(scoring.units()[0], (std::pair<uint32_t, uint32_t>{10, 2}));
  velmor::types::ReadGuard g(fx.index.text->lock);
  const sc::DocTerms terms = sc::DocTerms::read(scoring, &fx.index.text->index, fx.id("d"));
  EXPECT_EQ(terms.doc_len, 20u);
  ASSERT_EQ(terms.groups.size(), 2u);
  EXPECT_EQ(terms.groups[0].tf, 10u);  // running
  EXPECT_EQ(terms.groups[1].tf, 2u);   // +run
  EXPECT_EQ(terms.groups[1].positions, std::vector<uint32_t>{1});
}

TEST(Scoring, DismaxTakesTheBestBranchOfAnOrAndSumsAnAnd) {
  Fixture fx({field("body", s::FieldType::Text)});
  fx.add("d", {{"body", "apple apple apple pear"}});
  EXPECT_EQ(fx.score(or_(word("apple"), word("pear")), Scorer::Dismax, "d"), 3.0);
  EXPECT_EQ(fx.score(and_(word("apple"), word("pear")), Scorer::Dismax, "d"), 4.0);
}

TEST(Scoring, NumericConditionsScoreByScorer) {
  Fixture fx({field("body", s::FieldType::Text), field("n", s::FieldType::Numeric)});
  fx.add("words", {{"body", "a b b c"}, {"n", "5"}});  // "a" is a stopword: b twice is the top tf
  fx.add("bare", {{"n", "5"}});
  const q::Filter query = numeric("n", 0, 10);
  EXPECT_EQ(fx.score(query, Scorer::Bm25Std, "words"), 0.0);
  EXPECT_EQ(fx.score(query, Scorer::Tfidf, "words"), 1.0 / 2);
  EXPECT_EQ(fx.score(query, Scorer::Tfidf, "bare"), 0.0);
  EXPECT_EQ(fx.score(numeric("n", 6, 10), Scorer::Tfidf, "words"), 0.0);
}

TEST(Scoring, DocumentScoreFromTheScoreField) {
  Fixture fx({field("body", s::FieldType::Text)});
  fx.schema.score = 0.5;
  fx.schema.score_field = "rank";
  fx.add("ranked", {{"body", "nothing here"}, {"rank", "7.25"}});
  fx.add("letters", {{"body", "x"}, {"rank", "high"}});
  fx.add("nan", {{"body", "x"}, {"rank", "nan"}});
  fx.add("plain", {{"body", "x"}});
  const q::Filter query = word("absent");
  EXPECT_EQ(fx.score(query, Scorer::Docscore, "ranked"), 7.25);
  EXPECT_EQ(fx.score(query, Scorer::Docscore, "letters"), 0.5);
  EXPECT_EQ(fx.score(query, Scorer::Docscore, "nan"), 0.5);
  EXPECT_EQ(fx.score(query, Scorer::Docscore, "plain"), 0.5);
  EXPECT_EQ(fx.score(query, Scorer::Hamming, "ranked"), 0.0);
  // The document score multiplies BM25STD, rounded to single precision.
  fx.schema.score_field = std::nullopt;
  fx.schema.score = 0.1;
  const double at_one = [&] {
    fx.schema.score = 1;
    return fx.score(word("nothing"), Scorer::Bm25Std, "ranked");
  }();
  fx.schema.score = 0.1;
  EXPECT_EQ(fx.score(word("nothing"), Scorer::Bm25Std, "ranked"), static_cast<double>(0.1f) * at_one);
}

TEST(Scoring, JsonScoreFieldTakesTheFirstNumber) {
  Fixture fx({field("$.body", s::FieldType::Text)});
  fx.schema.kind = s::DocKind::Json;
  fx.schema.score_field = "$.rank";
  fx.add("d", {{"$.body", "word"}});
  const sc::Scoring scoring = sc::Scoring::make(fx.index, word("word", {"$.body"}), Scorer::Docscore, checks());
  const auto doc = nlohmann::ordered_json::parse(R"({"rank": 3.5, "body": "word"})");
  EXPECT_EQ(scoring.score_id(fx.index, std::nullopt, fx.docs["d"], &doc), 3.5);
  const auto text_rank = nlohmann::ordered_json::parse(R"({"rank": "3.5"})");
  EXPECT_EQ(scoring.score_id(fx.index, std::nullopt, fx.docs["d"], &text_rank), 1.0);
  EXPECT_EQ(scoring.score_id(fx.index, std::nullopt, fx.docs["d"], nullptr), 1.0);
}

TEST(Scoring, NegationOptionalPhraseAndPatterns) {
  Fixture fx({field("body", s::FieldType::Text), field("title", s::FieldType::Text)});
  fx.add("d", {{"body", "the quick brown fox"}, {"title", "brownies"}});
  // NOT of an absent word: a blank result; of a present one: nothing.
  auto blank = fx.root(q::Filter{q::Not{q::box(word("wolf"))}}, Scorer::Bm25Std, "d");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->kind, sc::Res::Blank);
  EXPECT_FALSE(fx.root(q::Filter{q::Not{q::box(word("fox"))}}, Scorer::Bm25Std, "d"));
  EXPECT_TRUE(fx.root(q::Filter{q::Optional{q::box(word("wolf"))}}, Scorer::Bm25Std, "d"));
  // A phrase skips its stopwords; every other word must be there.
  auto phrase = fx.root(q::Filter{q::Phrase{{"body"}, {"the", "quick", "brown"}}}, Scorer::Bm25Std, "d");
  ASSERT_TRUE(phrase);
  EXPECT_EQ(phrase->children.size(), 2u);
  EXPECT_FALSE(fx.root(q::Filter{q::Phrase{{"body"}, {"quick", "wolf"}}}, Scorer::Bm25Std, "d"));
  // A word counts only in the fields the node names.
  EXPECT_FALSE(fx.root(word("fox", {"title"}), Scorer::Bm25Std, "d"));
  EXPECT_TRUE(fx.root(word("fox", {"title", "body"}), Scorer::Bm25Std, "d"));
  // A prefix scores the smallest matching word of the document.
  auto prefix = fx.root(text(q::Prefix{"brown"}, {"body", "title"}), Scorer::Tfidf, "d");
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->kind, sc::Res::Union);
  EXPECT_EQ(prefix->children[0].positions, std::vector<uint32_t>{2});  // "brown" ("the" takes none), not "brownies"
  EXPECT_FALSE(fx.root(text(q::Prefix{"zz"}), Scorer::Tfidf, "d"));
  EXPECT_FALSE(fx.root(q::Filter{q::Nothing{}}, Scorer::Bm25Std, "d"));
}

// A pattern is matched against every term of the dictionary before any
// document is read; with a deadline already past that pass stops and says
// so, while no deadline or a distant one gathers the same statistics.
TEST(Scoring, PatternPassOverTheDictionaryStopsAtThePassedDeadline) {
  Fixture fx({field("body", s::FieldType::Text)});
  for (int i = 0; i < 3000; ++i) fx.add("d" + std::to_string(i), {{"body", "w" + std::to_string(i)}});
  const q::Filter query = text(q::Prefix{"w1"});
  const int64_t far = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    std::optional<int64_t> deadline;
    bool timed_out;
  } cases[] = {{"no deadline", std::nullopt, false}, {"distant deadline", far, false}, {"passed deadline", 0, true}};
  const double expected = fx.score(query, Scorer::Bm25Std, "d1999");
  ASSERT_GT(expected, 0.0);
  for (const Case& c : cases) {
    const sc::Scoring scoring = sc::Scoring::make(fx.index, query, Scorer::Bm25Std, checks(), c.deadline);
    EXPECT_EQ(scoring.timed_out(), c.timed_out) << c.name;
    if (!c.timed_out) {
      EXPECT_EQ(scoring.score_id(fx.index, fx.id("d1999"), fx.docs["d1999"], nullptr), expected) << c.name;
    }
  }
}

// A query of words, phrases, AND, OR, OPTIONAL and wildcards is compiled and
// scored in one pass over the record; the tree walk is the reference. Random
// queries over random documents (two weighted fields, stems, repeated words,
// words of neither field, documents without text) must give the same bits
// from score_id and score_ids, in every scorer the compiled form serves.
TEST(Scoring, CompiledQueriesScoreTheBitsOfTheTreeWalk) {
  Fixture fx({field("body", s::FieldType::Text, 1), field("title", s::FieldType::Text, 10)});
  const std::vector<std::string> words = {"apple", "pear", "plum", "fig", "running", "runs", "the", "kiwi"};
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  auto prose = [&](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += words[pick(words.size())] + " ";
    return out;
  };
  std::vector<std::string> keys;
  for (int d = 0; d < 60; ++d) {
    const std::string key = "d" + std::to_string(d);
    std::vector<std::pair<std::string, std::string>> values;
    if (d % 7 != 0) values.emplace_back("body", prose(1 + pick(12)));
    if (d % 3 == 0) values.emplace_back("title", prose(1 + pick(4)));
    fx.add(key, std::move(values));
    keys.push_back(key);
  }
  keys.push_back("unindexed");
  const std::vector<std::vector<std::string>> scopes = {{"body"}, {"title"}, {"body", "title"}, {"nofield"}};
  std::function<q::Filter(int)> random_query = [&](int depth) -> q::Filter {
    const std::size_t kind = depth == 0 ? pick(3) : pick(8);
    switch (kind) {
      case 0:
        return word(pick(9) == 8 ? "absent" : words[pick(words.size())], scopes[pick(scopes.size())]);
      case 1:
        return text(q::Stemmed{"run", {}, std::nullopt, t::Language::English}, scopes[pick(3)]);
      case 2:
        return q::Filter{q::Phrase{scopes[pick(3)], {words[pick(words.size())], words[pick(words.size())]}}};
      case 3:
      case 4:
        return and_(random_query(depth - 1), random_query(depth - 1));
      case 5:
      case 6:
        return or_(random_query(depth - 1), random_query(depth - 1));
      default:
        return pick(2) ? q::Filter{q::Optional{q::box(random_query(depth - 1))}} : q::Filter{q::All{}};
    }
  };
  int compared = 0;
  for (int round = 0; round < 300; ++round) {
    const q::Filter query = random_query(3);
    for (const Scorer scorer : {Scorer::Bm25Std, Scorer::Bm25StdTanh, Scorer::Dismax}) {
      const sc::Scoring scoring = sc::Scoring::make(fx.index, query, scorer, checks());
      std::vector<uint32_t> ids;
      std::vector<double> expected;
      for (const std::string& key : keys) {
        const std::optional<uint32_t> id = fx.id(key);
        // The reference: the tree walk over the document's terms.
        const std::optional<sc::Res> r = fx.root(query, scorer, key);
        double want = 0.0;
        if (r && scorer == Scorer::Bm25Std) want = r->score;
        if (r && scorer == Scorer::Bm25StdTanh) want = std::tanh(r->score / scoring.tanh_factor());
        if (r && scorer == Scorer::Dismax) want = r->score;
        const double got = scoring.score_id(fx.index, id, fx.docs[key], nullptr);
        ASSERT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(want))
            << "round " << round << " scorer " << sc::scorer_name(scorer) << " key " << key;
        if (id) {
          ids.push_back(*id);
          expected.push_back(want);
        }
        ++compared;
      }
      ASSERT_TRUE(scoring.scores_from_index());
      std::vector<double> batch(ids.size());
      scoring.score_ids(fx.index, ids, batch);
      for (std::size_t i = 0; i < ids.size(); ++i)
        ASSERT_EQ(std::bit_cast<uint64_t>(batch[i]), std::bit_cast<uint64_t>(expected[i])) << "round " << round;
    }
  }
  EXPECT_GT(compared, 0);
}

// Ranking straight from the index is only for scores that no field value
// changes; such queries under the other scorers still rank by the tree walk.
TEST(Scoring, OnlyFieldFreeScoresRankFromTheIndex) {
  Fixture fx({field("body", s::FieldType::Text), field("n", s::FieldType::Numeric), field("g", s::FieldType::Tag)});
  fx.add("d1", {{"body", "apple pear apple"}, {"n", "3"}, {"g", "red"}});
  fx.add("d2", {{"body", "pear"}, {"n", "4"}});
  struct Case {
    const char* name;
    q::Filter query;
    bool from_index;
  };
  Case cases[] = {
      {"words", or_(word("apple"), word("pear")), true},
      {"pattern", text(q::Prefix{"ap"}), true},
      {"numeric condition", and_(word("apple"), numeric("n", 0, 5)), false},
      {"tag", tag("g", {"red"}), false},
      {"negation", q::Filter{q::Not{q::box(word("apple"))}}, false},
  };
  for (const Case& c : cases) {
    for (const Scorer scorer : {Scorer::Bm25Std, Scorer::Bm25, Scorer::Tfidf}) {
      const sc::Scoring scoring = sc::Scoring::make(fx.index, c.query, scorer, checks());
      EXPECT_EQ(scoring.scores_from_index(), c.from_index) << c.name;
      if (!c.from_index) continue;
      const std::vector<uint32_t> ids = {*fx.id("d1"), *fx.id("d2")};
      std::vector<double> out(2);
      scoring.score_ids(fx.index, ids, out);
      EXPECT_EQ(out[0], fx.score(c.query, scorer, "d1")) << c.name;
      EXPECT_EQ(out[1], fx.score(c.query, scorer, "d2")) << c.name;
    }
  }
  fx.schema.score_field = "rank";
  EXPECT_FALSE(sc::Scoring::make(fx.index, word("apple"), Scorer::Bm25Std, checks()).scores_from_index());
}

TEST(Operands, AndChainsFlattenLeftOrChainsWithExpansionsFlattenRight) {
  const q::Filter chain = and_(and_(word("a"), word("b")), and_(word("c"), word("d")));
  std::vector<const q::Filter*> ops;
  sc::operands::walk(chain, true, false, ops);
  EXPECT_EQ(ops.size(), 3u);  // a, b, and the right AND whole
  const q::Filter expansions =
      or_(or_(word("x"), word("y")), or_(word("z"), text(q::Stem{"zz"})));
  ops.clear();
  sc::operands::walk(expansions, false, true, ops);
  EXPECT_EQ(ops.size(), 4u);
  ops.clear();
  const q::Filter branches = or_(or_(word("x"), word("y")), or_(word("z"), text(q::Stem{"zz"})));
  sc::operands::walk(branches, false, false, ops);
  EXPECT_EQ(ops.size(), 3u);  // x, y, and the word with its expansion as one
}

}  // namespace
}  // namespace score_test
