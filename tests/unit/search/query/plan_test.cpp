// Planning against real postings: exact, superset and no plan, the density
// rule, INKEYS, the planning switch, hashes with field deadlines, and the
// small services beside the planner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyspace/expiry.h"
#include "search/catalogue/project.h"
#include "search/query/fixture.h"
#include "search/query/plan.h"
#include "store/shard_map.h"

namespace plan_test {
namespace {

using namespace query_fixture;
using Ids = std::vector<uint32_t>;
namespace p = velmor::search::postings;

// Keeps "no plan" (nullopt) apart from a plan with no candidates (an empty list), which the tables
// below expect in different cases.
std::optional<Ids> ids_of(const std::optional<q::QueryPlan>& plan) {
  if (!plan) return std::nullopt;
  return plan->ids.ids();
}

// These helpers build the nodes directly, so a tree reaches the planner exactly as written,
// without the folding of wildcards that Filter::and_ does.
q::Filter and_(q::Filter l, q::Filter r) { return q::Filter{q::And{q::box(std::move(l)), q::box(std::move(r))}}; }
q::Filter or_(q::Filter l, q::Filter r) { return q::Filter{q::Or{q::box(std::move(l)), q::box(std::move(r))}}; }
q::Filter not_(q::Filter f) { return q::Filter{q::Not{q::box(std::move(f))}}; }
// A condition the postings cannot answer. Under And it leaves the other side's ids as a superset;
// under Or it rules a plan out, since any document might match through it.
q::Filter vector_range() { return q::Filter{q::VectorRange{"v", {1.0f}, std::nullopt, 1.0}}; }

// Four documents, ids 0 to 3 in this order.
struct Four : Keyspace {
  // The expected id lists depend on this order of insertion: doc:1 is id 0 and doc:4 is id 3. The
  // tag of doc:3 splits into two values, and "bl" in doc:4 is at once a whole value and a prefix
  // of both.
  Four() : Keyspace({field("title", s::FieldType::Text), field("t", s::FieldType::Tag), field("n", s::FieldType::Numeric)}) {
    put("doc:1", {{"title", "red apple"}, {"t", "red"}, {"n", "1"}});
    put("doc:2", {{"title", "green apple"}, {"t", "green"}, {"n", "2"}});
    put("doc:3", {{"title", "blue sky"}, {"t", "blue,bluegrass"}, {"n", "3"}});
    put("doc:4", {{"title", "the end"}, {"t", "bl"}, {"n", "4"}});
  }
  std::optional<q::QueryPlan> plan(const q::Filter& f, const q::InKeys* in_keys = nullptr, uint64_t db = 0) {
    return q::plan(store, db, def, f, in_keys);
  }
};

TEST(Plan, ExactSupersetOrNone) {
  Four k;
  // Where ids is nullopt no plan is expected and the exact column is not read. In the range [2 (4]
  // the 2 is included and the 4 is not, which leaves n = 2 and 3, ids 1 and 2. A negation needs an
  // exact child: the complement of a superset could leave out real matches. A tag node whose
  // separator or case rule differs from the schema's gets no plan, as the postings were split and
  // folded by the schema's rules.
  const struct {
    const char* name;
    q::Filter filter;
    std::optional<Ids> ids;
    bool exact;
  } cases[] = {
      {"wildcard", q::Filter{q::All{}}, Ids{0, 1, 2, 3}, true},
      {"nothing", q::Filter{q::Nothing{}}, Ids{}, true},
      {"tag value", k.parse("@t:{green}"), Ids{1}, true},
      {"tag prefix takes the equal value", k.parse("@t:{bl*}"), Ids{2, 3}, true},
      {"numeric range", k.parse("@n:[2 (4]"), Ids{1, 2}, true},
      {"numeric not equal", q::Filter{q::NumericNot{"n", 2}}, Ids{0, 2, 3}, true},
      {"not of a tag", not_(k.parse("@t:{red}")), Ids{1, 2, 3}, true},
      {"not of a phrase", not_(q::Filter{q::Phrase{{"title"}, {"red", "apple"}}}), std::nullopt, false},
      {"word", k.parse("@title:apple"), Ids{0, 1}, true},
      {"word and tag", k.parse("@title:apple @t:{red}"), Ids{0}, true},
      {"stopword: not indexed, so only a superset", q::Filter{q::Text{{"title"}, q::Exact{"the"}}}, Ids{}, false},
      {"fuzzy cannot narrow", q::Filter{q::Text{{"title"}, q::Fuzzy{"aple", 1}}}, std::nullopt, false},
      {"or with a vector range", or_(k.parse("@t:{red}"), vector_range()), std::nullopt, false},
      {"and with a vector range", and_(k.parse("@t:{red}"), vector_range()), Ids{0}, false},
      {"tag of another separator",
       q::Filter{q::Tag{"t", {"red"}, {}, ";", false}}, std::nullopt, false},
      {"tag of another case sensitivity",
       q::Filter{q::Tag{"t", {"red"}, {}, ",", true}}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const std::optional<q::QueryPlan> plan = k.plan(c.filter);
    EXPECT_EQ(ids_of(plan), c.ids) << c.name;
    if (plan) {
      EXPECT_EQ(plan->exact, c.exact) << c.name;
    }
  }
}

TEST(Plan, NoPlanForTextOnlyIndexesOtherDatabasesOrTheSwitch) {
  Keyspace text_only({field("title", s::FieldType::Text)});
  text_only.put("doc:1", {{"title", "apple"}});
  EXPECT_FALSE(q::plan(text_only.store, 0, text_only.def, text_only.parse("apple"), nullptr));

  Four k;
  EXPECT_FALSE(k.plan(q::Filter{q::All{}}, nullptr, 1));
  // The switch sits in the index's shared postings, so it has to be put back; the plan that
  // returns afterwards shows that the postings survived being switched off.
  k.def.postings->write()->postings_off = true;
  EXPECT_FALSE(k.plan(q::Filter{q::All{}}));
  k.def.postings->write()->postings_off = false;
  EXPECT_TRUE(k.plan(q::Filter{q::All{}}));
}

TEST(Plan, SupersetOfMoreThanHalfTheDocumentsIsNoPlan) {
  Four k;
  // And with a vector range keeps the tag's ids as a superset.
  EXPECT_EQ(ids_of(k.plan(and_(k.parse("@t:{red|green}"), vector_range()))), (Ids{0, 1}));
  // Three of four ids is more than half, while the two of four above are exactly half and still
  // accepted.
  EXPECT_FALSE(k.plan(and_(k.parse("@t:{red|green|bl}"), vector_range())));
  // An exact plan is never refused for its size.
  EXPECT_EQ(ids_of(k.plan(k.parse("@t:{red|green|bl}"))), (Ids{0, 1, 3}));
}

TEST(Plan, InKeysCutsTheCandidates) {
  Four k;
  const q::InKeys some{"doc:2", "doc:4", "other:9"};
  const q::InKeys outside{"other:1"};
  // An empty list is not the same as a null pointer: null leaves the candidates uncut, while an
  // empty list lets no key through.
  const q::InKeys none;
  // The range gives ids 0, 1 and 2 and the list names ids 1 and 3, so only id 1 is in both. The
  // key other:9 has no document here and adds nothing. Cutting by key keeps an exact plan exact.
  const std::optional<q::QueryPlan> cut = k.plan(k.parse("@n:[1 3]"), &some);
  EXPECT_EQ(ids_of(cut), (Ids{1}));
  EXPECT_TRUE(cut->exact);
  EXPECT_EQ(ids_of(k.plan(q::Filter{q::All{}}, &outside)), Ids{});
  EXPECT_EQ(ids_of(k.plan(q::Filter{q::All{}}, &none)), Ids{});
}

TEST(Plan, HashesWithFieldDeadlinesAreCheckedAsTheyAreNow) {
  // Read once, so that all deadlines are relative to one moment. One second back is already due
  // and one hour ahead cannot fall due while the test runs.
  const uint64_t now = velmor::store::shard_map::wall_ms();
  Keyspace k({field("t", s::FieldType::Tag)});
  k.put("doc:1", {{"t", "red"}});                                   // id 0
  k.put_expiring("doc:gone", {{"t", "red"}}, {{"t", now - 1000}});  // id 1: its only field is due
  k.put_expiring("doc:live", {{"t", "red"}}, {{"t", now + 3600000}});  // id 2: watched, still red
  k.put_expiring("doc:dead", {{"t", "red"}}, {{"t", now + 3600000}}, now - 1000);  // id 3: key past its deadline

  const std::optional<q::QueryPlan> exact = q::plan(k.store, 0, k.def, k.parse("@t:{red}"), nullptr);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->exact);
  EXPECT_TRUE(exact->watched);
  // All four documents are red in the postings. The plan drops id 1 because its tag has expired
  // and id 3 because its key has, although neither was removed from the index.
  EXPECT_EQ(exact->ids.ids(), (Ids{0, 2}));

  {
    // The hold ends with this block, so the plans after it see the deadlines again.
    velmor::keyspace::expiry::HoldScope hold;  // replay: nothing is due
    EXPECT_EQ(ids_of(q::plan(k.store, 0, k.def, k.parse("@t:{red}"), nullptr)), (Ids{0, 1, 2, 3}));
  }

  // Not red is empty by the postings; the expired field can make doc:gone
  // match, so every watched document joins the superset for evaluation.
  const std::optional<q::QueryPlan> superset =
      q::plan(k.store, 0, k.def, and_(not_(k.parse("@t:{red}")), vector_range()), nullptr);
  ASSERT_TRUE(superset);
  EXPECT_FALSE(superset->exact);
  // Three of four documents would be too many for a superset, yet the plan stands: the watched ids
  // that were added do not count against the density limit. Id 0 has no deadline and stays out.
  EXPECT_EQ(superset->ids.ids(), (Ids{1, 2, 3}));

  const q::InKeys only_live{"doc:live"};
  const std::optional<q::QueryPlan> cut = q::plan(k.store, 0, k.def, k.parse("@t:{red}"), &only_live);
  EXPECT_EQ(ids_of(cut), (Ids{2}));
  EXPECT_TRUE(cut->watched);
  // The watch is not part of the Keyspace, so without this call the entries made here would remain
  // for tests that run later in the same process.
  velmor::keyspace::field_expiry::clear_watch_for_tests();
}

TEST(Plan, CoversByPrefix) {
  // An index without prefixes covers every key. With prefixes, a key equal to one is covered, but
  // one shorter than the prefix is not.
  const std::vector<std::string> none;
  const std::vector<std::string> ab{"a:", "b:"};
  EXPECT_TRUE(q::covers(none, "anything"));
  EXPECT_TRUE(q::covers(ab, "a:1"));
  EXPECT_TRUE(q::covers(ab, "b:"));
  EXPECT_FALSE(q::covers(ab, "c:1"));
  EXPECT_FALSE(q::covers(ab, "a"));
  // Key texts carry invalid bytes as private-use characters; the prefix is
  // compared with the key's bytes.
  const std::vector<std::string> raw{"\xFF:"};
  const std::string text(velmor::types::key_bytes::text_of("\xFF:1").view());
  // Guards the next check: if the text were the same as the raw bytes, a plain comparison would
  // pass too and prove nothing.
  EXPECT_NE(text, "\xFF:1");
  EXPECT_TRUE(q::covers(raw, text));
}

TEST(Plan, KeysOfSkipsFreedIds) {
  Four k;
  // Frees id 1 while it stays set in the bits below; id 70 was never given out. Both must be
  // skipped rather than yield an empty key.
  s::unindex_from(k.def, "doc:2");
  p::Bits all;
  for (uint32_t id : {0u, 1u, 2u, 3u, 70u}) all.set(id);
  std::vector<std::string> keys;
  for (const auto& key : q::keys_of(k.def, all)) keys.emplace_back(key.view());
  EXPECT_EQ(keys, (std::vector<std::string>{"doc:1", "doc:3", "doc:4"}));
}

TEST(Plan, QueryTermsSkipNegations) {
  q::Stemmed stemmed;
  stemmed.stem = "run";
  const q::Filter tree = and_(or_(q::Filter{q::Text{{"b"}, q::Exact{"alpha"}}}, q::Filter{q::Text{{"b"}, stemmed}}),
                              and_(not_(q::Filter{q::Text{{"b"}, q::Exact{"hidden"}}}),
                                   and_(q::Filter{q::Optional{q::box(q::Filter{q::Phrase{{"b"}, {"x", "y"}}})}},
                                        q::Filter{q::Text{{"b"}, q::Stem{"walk"}}})));
  q::TextSet terms;
  q::query_terms(tree, terms);
  // "hidden" is missing because it stands under Not, whereas the words of the optional phrase are
  // kept. A Stemmed term is entered with a leading "+", so it cannot be confused with the plain
  // word; a Stem term is entered bare.
  EXPECT_EQ(terms, (q::TextSet{"alpha", "+run", "x", "y", "walk"}));
}

}  // namespace
}  // namespace plan_test
