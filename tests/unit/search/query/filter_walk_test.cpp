// The candidate walk: its sources (planner, text postings, INKEYS, full
// scan), what it skips, when it trusts the postings, and its deadline.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "base/clock.h"
#include "keyspace/expiry.h"
#include "search/query/filter_walk.h"
#include "search/query/fixture.h"
#include "store/shard_map.h"
#include "types/shared_bytes.h"

namespace filter_walk_test {
namespace {

using namespace query_fixture;
using Keys = std::vector<std::string>;

// The outcome of one walk in a form that can be compared whole: keys[i] and titles[i] belong to
// the same document, and the order in which the walk visited them is lost.
struct Walked {
  Keys keys;       // sorted
  Keys titles;     // the title each callback saw, in key order
  bool timed_out = false;
};

// Walks database 0, where the fixture keeps its documents by default. A null in_keys sets no key
// limit and an empty deadline sets no time limit.
Walked walk(Keyspace& k, const q::Filter& f, const q::InKeys* in_keys = nullptr,
            std::optional<int64_t> deadline = std::nullopt) {
  std::vector<std::pair<std::string, std::string>> seen;
  Walked w;
  w.timed_out = q::filter_each(k.store, 0, k.def, f, in_keys, deadline,
                               [&](std::string_view key, const q::DocFields& fields, const nlohmann::ordered_json*) {
                                 // Key and title are copied into owned strings so they outlast the
                                 // callback. A document without a title is recorded with an empty
                                 // one.
                                 seen.emplace_back(key, std::string(fields.value("title").value_or("")));
                               });
  // Sorting the pairs, not the keys alone, keeps each title beside its key and frees the
  // expectations from the order of the walk.
  std::sort(seen.begin(), seen.end());
  for (auto& [key, title] : seen) {
    w.keys.push_back(key);
    w.titles.push_back(title);
  }
  return w;
}

// A fuzzy word has no postings answer: the INKEYS keys or a scan are walked.
q::Filter fuzzy(std::string word) { return q::Filter{q::Text{{"title"}, q::Fuzzy{std::move(word), 1}}}; }

velmor::types::VelmorValue string_value(std::string_view s) {
  return velmor::types::VelmorValue::from_string(velmor::types::shared_bytes::SharedBytes::make(s));
}

// A text-only index (no planner): the text postings or a scan answer.
struct Texts : Keyspace {
  // Two of the three titles hold "apple". The tests below count on this when they make single
  // documents stale.
  Texts() : Keyspace({field("title", s::FieldType::Text)}) {
    put("doc:1", {{"title", "apple pie"}});
    put("doc:2", {{"title", "apple tart"}});
    put("doc:3", {{"title", "pear"}});
  }
};

TEST(FilterEach, ExactPostingsAreTrustedExceptForWatchedHashes) {
  Texts k;
  // One hour ahead in milliseconds, so the title field of doc:4 stays live for the whole test and
  // only its changed text can rule it out.
  const uint64_t later = velmor::store::shard_map::wall_ms() + 3600000;
  // put_expiring also registers the key with the field-expiry watch, which is what sets doc:4
  // apart from doc:2 below.
  k.put_expiring("doc:4", {{"title", "apple crumble"}}, {{"title", later}});
  // Both documents lose the word without the index being told.
  velmor::types::FieldMap pear;
  pear.insert("title", velmor::types::ElemBytes("pear"));
  // The value changes in the store only. The postings still list doc:2 under "apple" though its
  // title is now "pear".
  k.overwrite_quietly("doc:2", velmor::types::VelmorValue::from_hash(std::move(pear)));
  velmor::types::HashInner pear4;
  pear4.fields.insert("title", velmor::types::ElemBytes("pear"));
  pear4.expiries.insert("title", later);
  k.overwrite_quietly("doc:4", velmor::types::VelmorValue::from_expiring_hash(std::move(pear4)));

  const Walked exact = walk(k, k.parse("apple"));
  EXPECT_EQ(exact.keys, (Keys{"doc:1", "doc:2"}));  // doc:2 accepted unread, doc:4 re-evaluated
  // The title of doc:2 is the stored "pear", not the indexed "apple tart": the callback is given
  // the document as it is now, even when the match rests on the postings.
  EXPECT_EQ(exact.titles, (Keys{"apple pie", "pear"}));
  // A prefix is exact too; a fuzzy term has no postings answer: every
  // document is scanned and evaluated.
  EXPECT_EQ(walk(k, k.parse("app*")).keys, (Keys{"doc:1", "doc:2"}));
  // Evaluation reads the stored titles, where only doc:1 still has a word within one edit of
  // "apple", so the stale doc:2 drops out.
  EXPECT_EQ(walk(k, fuzzy("apple")).keys, (Keys{"doc:1"}));
  // The call takes no store, so the watch it clears does not end with k. Without it the entry for
  // doc:4 could reach later tests.
  velmor::keyspace::field_expiry::clear_watch_for_tests();
}

TEST(FilterEach, SkipsWhatIsGoneExpiredOfAnotherKindOrOutsideThePrefixes) {
  Texts k;
  const uint64_t past = velmor::store::shard_map::wall_ms() - 1000;
  // Indexed like any other document although its deadline has already passed, so the postings do
  // offer doc:5 for "apple" and the walk itself has to drop it.
  k.put("doc:5", {{"title", "apple old"}}, past);
  k.overwrite_quietly("doc:2", string_value("apple"));  // a string under the prefix
  k.drop_quietly("doc:3");
  // Not under the prefix: never indexed, never matched, even named in INKEYS.
  k.overwrite_quietly("other:1", string_value("x"));
  {
    // A hash whose title would match, so the prefix is the only ground for leaving other:2 out.
    velmor::types::FieldMap m;
    m.insert("title", velmor::types::ElemBytes("apple"));
    k.overwrite_quietly("other:2", velmor::types::VelmorValue::from_hash(std::move(m)));
  }
  // Besides doc:1, each name here fails for a different reason: doc:2 is a string, doc:5 is past
  // its deadline, and other:2 lies outside the prefix.
  const q::InKeys named{"doc:1", "doc:2", "doc:5", "other:2"};
  // A pointer to an empty set admits no key at all, unlike a null pointer, which admits every key.
  const q::InKeys empty;
  const struct {
    const char* name;
    q::Filter filter;
    const q::InKeys* in_keys;
    Keys keys;
  } cases[] = {
      {"postings", k.parse("apple"), nullptr, {"doc:1"}},
      {"postings cut by INKEYS", k.parse("apple"), &named, {"doc:1"}},
      {"INKEYS source", fuzzy("apple"), &named, {"doc:1"}},
      {"full scan", fuzzy("apple"), nullptr, {"doc:1"}},
      {"empty INKEYS, postings", k.parse("apple"), &empty, {}},
      {"empty INKEYS, INKEYS source", fuzzy("apple"), &empty, {}},
  };
  // This loop has to run before the hold below, under which doc:5 would join some of the results.
  for (const auto& c : cases) EXPECT_EQ(walk(k, c.filter, c.in_keys).keys, c.keys) << c.name;

  velmor::keyspace::expiry::HoldScope hold;  // replay: nothing is due, except to the full scan
  EXPECT_EQ(walk(k, k.parse("apple")).keys, (Keys{"doc:1", "doc:5"}));
  EXPECT_EQ(walk(k, fuzzy("apple"), &named).keys, (Keys{"doc:1", "doc:5"}));
  EXPECT_EQ(walk(k, fuzzy("apple")).keys, (Keys{"doc:1"}));
}

TEST(FilterEach, PlannedWalkNeedsNoPrefixTestAndHonoursInKeys) {
  Keyspace k({field("title", s::FieldType::Text), field("n", s::FieldType::Numeric)});
  // Each n equals the number in its key, so the expected keys can be read straight off a range: [2
  // 5] gives doc:2 to doc:5, and its negation leaves doc:1 and doc:6.
  for (int i = 1; i <= 6; ++i) k.put("doc:" + std::to_string(i), {{"title", "t"}, {"n", std::to_string(i)}});
  // doc:9 is never stored; naming it must not add a result.
  const q::InKeys named{"doc:2", "doc:5", "doc:9"};
  EXPECT_EQ(walk(k, k.parse("@n:[2 5]")).keys, (Keys{"doc:2", "doc:3", "doc:4", "doc:5"}));
  EXPECT_EQ(walk(k, k.parse("@n:[2 5]"), &named).keys, (Keys{"doc:2", "doc:5"}));
  EXPECT_EQ(walk(k, k.parse("-@n:[2 5]")).keys, (Keys{"doc:1", "doc:6"}));
}

TEST(FilterEach, JsonDocumentsAreSeenThroughTheirProjection) {
  s::SchemaField title = field("$.title", s::FieldType::Text);
  // The attribute is the name used in query text, while the identifier stays the JSON path. This
  // is why "@n" below finds "$.n".
  title.options.attribute = "title";
  s::SchemaField n = field("$.n", s::FieldType::Numeric);
  n.options.attribute = "n";
  Keyspace k({title, n}, {"doc:"}, 0, s::DocKind::Json);
  k.put_json("doc:1", R"({"title": "apple pie", "n": 1})");
  k.put_json("doc:2", R"({"title": "pear", "n": 2})");
  // Without an n, this document can match by its text but not by a numeric range.
  k.put_json("doc:3", R"({"title": "apple tart"})");
  // A hash under the prefix is not a document of a JSON index.
  k.overwrite_quietly("doc:4", velmor::types::VelmorValue::new_hash());

  // In the planned case the range narrows the candidates to doc:1, and the fuzzy word still has to
  // be checked against the document. The full scan filter is built by hand, without the parser, so
  // it names the path "$.title" itself.
  const struct {
    const char* name;
    q::Filter filter;
    Keys keys;
  } cases[] = {
      {"text postings", k.parse("apple"), {"doc:1", "doc:3"}},
      {"planned superset", k.parse("@n:[1 1] %aple%"), {"doc:1"}},
      {"full scan", q::Filter{q::Text{{"$.title"}, q::Fuzzy{"apple", 1}}}, {"doc:1", "doc:3"}},
  };
  for (const auto& c : cases) {
    Keys seen;
    // Called directly because walk() ignores the JSON pointer and looks the title up as "title",
    // whereas here the field goes by its path.
    q::filter_each(k.store, 0, k.def, c.filter, nullptr, std::nullopt,
                   [&](std::string_view key, const q::DocFields& fields, const nlohmann::ordered_json* json) {
                     // A fatal assertion returns from this lambda only: it prevents the null
                     // dereference below, while the walk goes on and the missing key shows in the
                     // comparison.
                     ASSERT_NE(json, nullptr);
                     EXPECT_EQ(fields.value("$.title"), (*json)["title"].get<std::string>());
                     seen.emplace_back(key);
                   });
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.keys) << c.name;
  }
}

TEST(FilterEach, APassedDeadlineStopsAfterOneClockPeriod) {
  Keyspace k({field("title", s::FieldType::Text), field("n", s::FieldType::Numeric)});
  // 1500 documents exceed one clock period of 1024 steps, and all of them match both filters,
  // since "t" is one edit from "tt".
  for (int i = 0; i < 1500; ++i) k.put("doc:" + std::to_string(i), {{"title", "t"}, {"n", "1"}});
  // Already past when the walk starts, so the first reading of the clock ends it.
  const int64_t passed = velmor::base::clock::mono_us() - 1;
  const struct {
    const char* name;
    q::Filter filter;
    // The two sources stop one document apart: planned candidates end before the 1024th is
    // reported, the scan after it.
    std::size_t visited;
  } cases[] = {
      {"planned candidates", k.parse("@n:[1 1]"), 1023},
      {"full scan visits one run", fuzzy("tt"), 1024},
  };
  for (const auto& c : cases) {
    const Walked w = walk(k, c.filter, nullptr, passed);
    EXPECT_TRUE(w.timed_out) << c.name;
    EXPECT_EQ(w.keys.size(), c.visited) << c.name;
    // The same filter without a deadline reaches all 1500, which shows that the short count above
    // comes from the clock and not from the filter.
    const Walked free = walk(k, c.filter);
    EXPECT_FALSE(free.timed_out) << c.name;
    EXPECT_EQ(free.keys.size(), 1500u) << c.name;
  }
}

TEST(FilterEach, ExpiredInListsOnlyDueKeys) {
  Texts k;
  const uint64_t now = velmor::store::shard_map::wall_ms();
  k.put("doc:old", {{"title", "x"}}, now - 1000);
  k.put("doc:new", {{"title", "x"}}, now + 3600000);
  q::TextSet due;
  // Which shard holds a key is not assumed: every shard of database 0 is asked and the answers are
  // merged into one set.
  for (const auto& shard : *(*k.store)[0]) {
    // The guard is a named variable so that it outlives the loop over the map it gives access to.
    velmor::store::ShardRead r = shard->read();
    for (const std::string& key : q::expired_in(r.map())) due.insert(key);
  }
  EXPECT_EQ(due, (q::TextSet{"doc:old"}));
}

TEST(FilterEach, ShapesOfTheTree) {
  auto mk = [](auto node) { return q::Filter{std::move(node)}; };
  // Only the type of kind is used, through decltype; the empty q::Or{} or q::And{} passed in is
  // discarded and a new node is built around the boxed children.
  auto pair = [](auto kind, q::Filter l, q::Filter r) { return q::Filter{decltype(kind){q::box(std::move(l)), q::box(std::move(r))}}; };
  auto word_ = [] { return q::Filter{q::Text{{"b"}, q::Exact{"w"}}}; };
  auto tag1 = [] { return q::Filter{q::Tag{"t", {"a"}, {}, ",", false}}; };
  auto num = [] { return q::Filter{q::Numeric{"n", 0, 1}}; };
  const struct {
    const char* name;
    q::Filter filter;
    // The last two are the expected answers of every_match_scores_the_same for true and false as
    // its second argument. A single tag value is uniform only for false, and a second value or a
    // prefix takes that away too.
    bool words, same_with_text, same_without_text;
  } cases[] = {
      {"word", word_(), true, false, false},
      {"word under or", pair(q::Or{}, num(), word_()), true, false, false},
      {"word under not", mk(q::Not{q::box(word_())}), false, true, true},
      {"word under optional", mk(q::Optional{q::box(word_())}), false, false, false},
      {"phrase", mk(q::Phrase{{"b"}, {"x", "y"}}), false, false, false},
      {"numbers and negations", pair(q::And{}, num(), mk(q::NumericNot{"n", 1})), false, true, true},
      {"one tag value", tag1(), false, false, true},
      {"two tag values", mk(q::Tag{"t", {"a", "b"}, {}, ",", false}), false, false, false},
      {"tag prefix", mk(q::Tag{"t", {"a"}, {"p"}, ",", false}), false, false, false},
      {"wildcard", mk(q::All{}), false, false, true},
      {"and of tag and number", pair(q::And{}, tag1(), num()), false, false, true},
      {"nothing", mk(q::Nothing{}), false, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(q::has_words(c.filter), c.words) << c.name;
    EXPECT_EQ(q::every_match_scores_the_same(c.filter, true), c.same_with_text) << c.name;
    EXPECT_EQ(q::every_match_scores_the_same(c.filter, false), c.same_without_text) << c.name;
  }
}

}  // namespace
}  // namespace filter_walk_test

namespace filter_walk_while_test {
namespace {

using namespace query_fixture;

// A caller that has what it needs ends the walk, on every road, without
// the timed-out flag; the fields each match lists are the document's own.
TEST(FilterEachWhile, EndsWhenTheCallerWantsNoMore) {
  // Texts lives in an unnamed namespace, so it can be reached from here only within the same
  // translation unit.
  filter_walk_test::Texts k;
  struct Case {
    const char* name;
    q::Filter filter;
    std::size_t matches;  // with no limit
  };
  std::vector<Case> cases;
  cases.push_back({"text postings", k.parse("apple"), 2});
  // "pears" is one edit from "pear", so only doc:3 matches.
  cases.push_back({"full scan", q::Filter{q::Text{{"title"}, q::Fuzzy{"pears", 1}}}, 1});
  cases.push_back({"every document", q::Filter{q::All{}}, 3});
  for (const Case& c : cases) {
    // Zero stops before the first match, one stops partway or exactly at the end, and five exceeds
    // every match count, so that the walk ends by itself.
    for (std::size_t want : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
      // Fresh for every run, because the stop condition below counts its entries.
      std::vector<std::vector<std::pair<std::string, std::string>>> seen;
      const bool timed_out = q::filter_each_while(
          k.store, 0, k.def, c.filter, nullptr, std::nullopt,
          [&](std::string_view, const q::DocFields& fields, const nlohmann::ordered_json*) {
            std::vector<std::pair<std::string, std::string>> listed;
            fields.each([&](std::string_view n, std::string_view v) { listed.emplace_back(n, v); });
            seen.push_back(std::move(listed));
          },
          [&] { return seen.size() < want; });
      EXPECT_FALSE(timed_out) << c.name;
      // For the three matches of "every document", the limits 0, 1 and 5 give 0, 1 and 3.
      EXPECT_EQ(seen.size(), std::min(want, c.matches)) << c.name << " " << want;
      for (const auto& listed : seen) {
        ASSERT_EQ(listed.size(), 1u) << c.name;
        EXPECT_EQ(listed[0].first, "title") << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace filter_walk_while_test
