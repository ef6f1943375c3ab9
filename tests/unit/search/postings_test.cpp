// The postings of an index: id sets, tag and numeric postings, document ids
// with their key order, the tidier's steps, and the whole against a naive
// model under random writes, removals, tidier steps and reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "cluster/slot.h"
#include "search/postings/postings.h"

namespace postings_test {
namespace {

namespace p = velmor::search::postings;
namespace s = velmor::search;
using Ids = std::vector<uint32_t>;
constexpr double INF = std::numeric_limits<double>::infinity();

// ---- id sets -------------------------------------------------------------------

TEST(Bits, GrowsToTheWordsItNeeds) {
  p::Bits b;
  b.set(200);
  EXPECT_EQ(b.words().size(), 4u);
  EXPECT_EQ(b.ids(), Ids{200});
  p::Bits c;
  c.set(3);
  const uint64_t three[] = {1, 2, 4};
  c.or_with(three);
  EXPECT_EQ(c.words().size(), 3u);
  EXPECT_EQ(c.ids(), (Ids{0, 3, 65, 130}));
  c.clear(65);
  c.clear(100000);  // past the end: nothing
  EXPECT_EQ(c.ids(), (Ids{0, 3, 130}));
}

TEST(IdSet, OrsIntoTargetsInEitherForm) {
  p::IdSet sparse;
  sparse.insert(700);
  sparse.insert(3);
  sparse.insert(3);
  EXPECT_EQ(sparse.size(), 2u);
  p::Bits target;
  sparse.or_into(target);
  EXPECT_EQ(target.words().size(), 11u);
  EXPECT_EQ(target.ids(), (Ids{3, 700}));

  p::IdSet dense;
  dense.insert(1);
  dense.insert(100);
  dense.make_dense();
  EXPECT_EQ(dense.size(), 2u);
  p::Bits wide;
  wide.set(300);  // 5 words
  dense.or_into(wide);
  EXPECT_EQ(wide.words().size(), 5u);
  EXPECT_EQ(wide.ids(), (Ids{1, 100, 300}));
  dense.make_sparse();
  EXPECT_EQ(dense.ids(), (Ids{1, 100}));
}

// ---- tag postings -------------------------------------------------------------------

TEST(TagPostings, SplitsTrimsAndFoldsValues) {
  const struct {
    std::string value, separator;
    bool case_sensitive;
    std::vector<std::string> pieces;
  } cases[] = {
      {" red ,, BLUE ", ",", false, {"red", "blue"}},
      {" red ,, BLUE ", ",", true, {"red", "BLUE"}},
      {"a;b,c", ";", false, {"a", "b,c"}},
      {"x→y\u00A0→ z", "→", false, {"x", "y", "z"}},  // a multi-byte separator splits whole
      {" , ,\u3000", ",", false, {}},
      {"ÉCOLE", ",", false, {"école"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(p::TagPostings::pieces(c.value, c.separator, c.case_sensitive), c.pieces) << c.value;
}

TEST(TagPostings, ValuesComeAndGoWithTheirDocuments) {
  p::TagPostings tags(",", false);
  tags.set(0, "red, red ,blue", 10);
  EXPECT_EQ(tags.doc_tags(0).size(), 2u);  // a tag named twice counts once
  EXPECT_EQ(tags.docs_of("red"), 1u);
  tags.set(1, "Red", 10);
  EXPECT_EQ(tags.docs_of("red"), 2u);
  const uint32_t blue = *tags.find("blue");
  tags.set(0, " , ", 10);  // only separators and blanks: no tags left
  EXPECT_TRUE(tags.doc_tags(0).empty());
  EXPECT_FALSE(tags.find("blue"));
  EXPECT_EQ(tags.value_count(), 1u);
  tags.set(2, "green", 10);
  EXPECT_EQ(tags.find("green"), blue);  // took over the freed entry
  tags.set(2, std::string_view("gr\xffn"), 10);  // not UTF-8: no tags
  EXPECT_FALSE(tags.find("green"));
  tags.set(1, std::nullopt, 10);
  EXPECT_EQ(tags.value_count(), 0u);
}

TEST(TagPostings, SetsTurnDenseAndSparseAtTheirThresholds) {
  auto is_dense = [](const p::TagPostings& t) { return t.values()[*t.find("v")].docs.is_dense(); };
  {
    p::TagPostings tags(",", false);
    for (uint32_t id = 0; id < 312; ++id) tags.set(id, "v", 10000);
    EXPECT_FALSE(is_dense(tags));
    tags.set(312, "v", 10000);
    EXPECT_TRUE(is_dense(tags));
    for (uint32_t id = 312; id >= 157; --id) tags.set(id, std::nullopt, 10000);
    EXPECT_TRUE(is_dense(tags));  // 157 left: 64 x 157 is not below 10000
    tags.set(156, std::nullopt, 10000);
    EXPECT_FALSE(is_dense(tags));
    EXPECT_EQ(tags.docs_of("v"), 156u);
  }
  {
    p::TagPostings tags(",", false);
    for (uint32_t id = 0; id < 64; ++id) tags.set(id, "v", 2048);
    EXPECT_FALSE(is_dense(tags));
    tags.set(64, "v", 2048);
    EXPECT_TRUE(is_dense(tags));
    for (uint32_t id = 64; id >= 32; --id) tags.set(id, std::nullopt, 2048);
    EXPECT_TRUE(is_dense(tags));
    tags.set(31, std::nullopt, 2048);
    EXPECT_FALSE(is_dense(tags));
  }
}

// ---- numeric postings -------------------------------------------------------------------

Ids range(const p::NumericPostings& n, double lo, double hi, bool lo_ex = false, bool hi_ex = false) {
  p::Bits b;
  n.range(lo_ex, hi_ex, b, lo, hi);
  return b.ids();
}

TEST(NumericPostings, CodesKeepTheOrderOfValues) {
  const double values[] = {-INF, -1e300, -1, -1e-300, -0.0, 0.0, 1e-300, 1, 1e300, INF};
  for (std::size_t i = 0; i + 1 < std::size(values); ++i) {
    EXPECT_LE(p::value_code(values[i]), p::value_code(values[i + 1])) << values[i];
    EXPECT_EQ(p::value_of_code(p::value_code(values[i])), values[i] == 0 ? 0.0 : values[i]);
  }
  EXPECT_EQ(p::value_code(-0.0), p::value_code(0.0));
}

TEST(NumericPostings, ParsesDecimalTextOnly) {
  const struct {
    std::string text;
    std::optional<double> value;
  } cases[] = {{" 12.5 ", 12.5}, {"4.2e1", 42}, {"+3", 3}, {"-inf", -INF}, {"Infinity", INF},
               {"12abc", {}},   {"0x2A", {}},  {"", {}},  {"+-1", {}},    {"1 2", {}}, {"1e999", INF}};
  for (const auto& c : cases) EXPECT_EQ(p::parse_number(c.text), c.value) << c.text;
  EXPECT_TRUE(std::isnan(*p::parse_number("nan")));
}

TEST(NumericPostings, RangesAndValues) {
  p::NumericPostings n;
  n.set(0, "-0");
  n.set(1, "0");
  n.set(2, " 12.5 ");
  n.set(3, "inf");
  n.set(4, "nan");
  n.set(5, "-inf");
  EXPECT_EQ(range(n, 0, 0), (Ids{0, 1}));
  EXPECT_EQ(range(n, -INF, INF), (Ids{0, 1, 2, 3, 5}));
  EXPECT_EQ(range(n, -INF, INF, true, true), (Ids{0, 1, 2}));
  EXPECT_EQ(range(n, 12.5, 100, true, false), Ids{});
  EXPECT_EQ(range(n, 12.5, 100), Ids{2});
  EXPECT_EQ(range(n, NAN, 100), Ids{});
  EXPECT_EQ(range(n, 5, 1), Ids{});
  EXPECT_TRUE(n.present(4));  // NaN: a value no range reaches, not counted
  EXPECT_EQ(n.value_count(), 5u);
  n.set(2, "12abc");  // no value, and the old one is gone
  EXPECT_FALSE(n.present(2));
  EXPECT_EQ(range(n, 12.5, 12.5), Ids{});
  n.set(1, "7");
  n.set(1, "7");
  std::vector<p::Entry> walked;
  for (auto w = n.walk(false); auto e = w.next();) walked.push_back(*e);
  EXPECT_EQ(walked.size(), 4u);  // each document once
}

TEST(NumericPostings, WalksEqualValuesByIdInBothDirections) {
  p::NumericPostings n;
  std::vector<p::NumericGarbage> garbage;
  n.set(4, "1");
  n.set(2, "1");
  n.set(9, "0");
  n.set_settle();
  while (n.tidy_step(garbage)) {
  }
  n.set(3, "1");  // recent, beside the merged ones
  auto order = [&](bool descending) {
    Ids ids;
    for (auto w = n.walk(descending); auto e = w.next();) ids.push_back(e->id);
    return ids;
  };
  EXPECT_EQ(order(false), (Ids{9, 2, 3, 4}));
  EXPECT_EQ(order(true), (Ids{4, 3, 2, 9}));
  auto w = n.walk(false);
  EXPECT_EQ(w.nth(2)->id, 3u);
  EXPECT_TRUE(w.skip(1));
  EXPECT_FALSE(w.next());
}

TEST(NumericPostings, MergesPastTheLimitAndKeepsClearedValuesOut) {
  p::NumericPostings n;
  std::vector<p::NumericGarbage> garbage;
  for (uint32_t id = 0; id < 1024; ++id) n.set(id, std::to_string(id));
  EXPECT_FALSE(n.wants_upkeep());
  EXPECT_FALSE(n.tidy_step(garbage));
  n.set(1024, "1024");
  ASSERT_TRUE(n.tidy_step(garbage));  // the merge starts
  ASSERT_TRUE(n.merge().has_value());
  EXPECT_EQ(n.frozen().size(), 1025u);
  // Cleared while its entry is frozen, then written anew: the merge leaves
  // the old entry out and the new one waits in recent.
  n.set(5, "-5");
  n.clear(6);
  ASSERT_TRUE(n.tidy_step(garbage));  // 2048 entries: the whole merge
  EXPECT_FALSE(n.merge().has_value());
  EXPECT_EQ(n.sorted().size(), 1023u);
  EXPECT_EQ(range(n, -INF, INF).size(), 1024u);
  EXPECT_EQ(range(n, 5, 6), Ids{});
  EXPECT_EQ(range(n, -5, -5), Ids{5});
  EXPECT_EQ(garbage.size(), 1u);
  // With settle set, even one recent value is merged.
  n.set_settle();
  EXPECT_TRUE(n.wants_upkeep());
  while (n.tidy_step(garbage)) {
  }
  EXPECT_TRUE(n.recent().empty());
  EXPECT_EQ(n.sorted().size(), 1024u);
}

// ---- postings ----------------------------------------------------------------------------

std::vector<s::SchemaField> schema() {
  std::vector<s::SchemaField> f(3);
  f[0].identifier = "tags";
  f[0].type = s::FieldType::Tag;
  f[1].identifier = "n";
  f[1].type = s::FieldType::Numeric;
  f[2].identifier = "body";  // TEXT: no postings
  return f;
}

Ids tag_ids(const p::Postings& ps, std::string_view value) {
  const p::TagPostings* t = ps.fields()[0].tag();
  const auto index = t->find(value);
  return index ? t->values()[*index].docs.ids() : Ids{};
}

TEST(Postings, IdsAreDenseAndReusedLastFreedFirst) {
  p::Postings ps;
  ps.add_fields(schema());
  EXPECT_EQ(ps.fields().size(), 2u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(ps.ensure("k" + std::to_string(i)), static_cast<uint32_t>(i));
  p::remove_with(ps, "k3", {});
  p::remove_with(ps, "k7", {});
  EXPECT_EQ(ps.ensure("new1"), 7u);
  EXPECT_EQ(ps.ensure("new2"), 3u);
  EXPECT_EQ(ps.ensure("new3"), 10u);
  EXPECT_EQ(ps.key_count(), 11u);
  EXPECT_EQ(ps.slots()[3], velmor::cluster::key_hash_slot("new2"));
  EXPECT_EQ(ps.key_ids().get("new2"), 3u);
  EXPECT_FALSE(ps.key_ids().get("k3"));
}

TEST(Postings, WholeAndPartialWrites) {
  p::Postings ps;
  ps.add_fields(schema());
  const p::FieldValue both[] = {{"tags", "a,b"}, {"n", "5"}, {"body", "ignored"}};
  const uint32_t id = ps.write("doc", both, true);
  EXPECT_EQ(ps.write("doc", both, true), id);
  EXPECT_EQ(ps.key_count(), 1u);
  EXPECT_EQ(ps.writes(), 2u);
  const p::FieldValue tag_only[] = {{"tags", "c"}};
  ps.write("doc", tag_only, false);  // partial: the number stays
  EXPECT_EQ(tag_ids(ps, "c"), Ids{id});
  EXPECT_TRUE(ps.fields()[1].numeric()->present(id));
  ps.write("doc", tag_only, true);  // whole: the number goes
  EXPECT_FALSE(ps.fields()[1].numeric()->present(id));
  ps.write("doc", {}, false);
  EXPECT_EQ(tag_ids(ps, "c"), Ids{id});
  ps.write("doc", {}, true);  // no values at all: every value goes, the id stays
  EXPECT_EQ(tag_ids(ps, "c"), Ids{});
  EXPECT_EQ(ps.key_ids().get("doc"), id);
}

TEST(Postings, RemovalCallsBackWithTheIdFirst) {
  p::Postings ps;
  ps.add_fields(schema());
  const p::FieldValue v[] = {{"tags", "x"}, {"n", "1"}};
  const uint32_t id = ps.write("doc", v, true);
  bool called = false;
  p::remove_with(ps, "never", [&](uint32_t) { called = true; });
  EXPECT_FALSE(called);
  uint32_t seen = p::NO_ID;
  bool present_then = false;
  p::remove_with(ps, "doc", [&](uint32_t got) {
    seen = got;
    present_then = ps.live().test(got);
  });
  EXPECT_EQ(seen, id);
  EXPECT_TRUE(present_then);
  EXPECT_EQ(ps.tag_docs("tags", "x"), 0u);
  EXPECT_FALSE(ps.live().test(id));
  EXPECT_EQ(ps.key_count(), 0u);
  EXPECT_EQ(ps.key_order().place_of(id), p::NOT_PLACED);
}

// Ids of every live key, in key order, read as a search pages through them.
std::vector<std::string> key_ordered(const p::Postings& ps) {
  p::Deadline deadline;
  p::Budget budget{~static_cast<unsigned __int128>(0)};
  const auto lists = ps.key_order().first(ps.keys(), ps.live(), 1u << 30, deadline, budget);
  std::vector<std::string> keys;
  for (const Ids& list : lists) {
    for (std::size_t i = 1; i < list.size(); ++i)
      EXPECT_LT(p::compare_keys(p::key_of(ps.keys(), list[i - 1]), p::key_of(ps.keys(), list[i])), 0);
    for (uint32_t id : list) keys.emplace_back(p::key_of(ps.keys(), id));
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

bool step(p::Postings& ps) {
  std::optional<std::vector<int32_t>> scratch;
  if (ps.full_merge_next()) scratch.emplace(ps.id_count(), p::NOT_PLACED);
  p::TidyGarbage garbage;
  return ps.tidy_step_with(scratch, garbage);
}

void tidy_all(p::Postings& ps) {
  for (int guard = 0; guard < 1000000 && step(ps); ++guard) {
  }
}

std::string key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "key:%06d", i);
  return buf;
}

TEST(Tidier, BatchesOf512AreDueAtOnceSmallerOnesAfterQuiet) {
  p::Postings ps;
  for (int i = 0; i < 511; ++i) ps.ensure(key(i));
  EXPECT_FALSE(ps.upkeep_due());
  EXPECT_FALSE(step(ps));
  ps.ensure(key(511));
  EXPECT_TRUE(ps.upkeep_due());
  EXPECT_TRUE(step(ps));
  EXPECT_EQ(ps.key_order().runs.size(), 1u);
  EXPECT_TRUE(ps.key_order().unplaced.empty());
  ps.ensure(key(512));
  EXPECT_FALSE(ps.upkeep_due());
  ps.mark_quiet();
  EXPECT_TRUE(ps.upkeep_due());
  tidy_all(ps);
  EXPECT_TRUE(ps.settled());
  EXPECT_EQ(ps.key_order().main.size(), 513u);
  EXPECT_EQ(key_ordered(ps).size(), 513u);
}

TEST(Tidier, EightRunsOfALevelMergeIntoOne) {
  p::Postings ps;
  // A main of 80000 keeps full merges away (limit 40000).
  for (int i = 0; i < 80000; ++i) ps.ensure(key(i));
  ps.mark_quiet();
  tidy_all(ps);
  ASSERT_EQ(ps.key_order().main.size(), 80000u);
  int next = 80000;
  for (int batch = 0; batch < 8; ++batch) {
    for (int i = 0; i < 512; ++i) ps.ensure(key(next++));
    ASSERT_TRUE(step(ps));  // placed
  }
  ASSERT_EQ(ps.key_order().runs.size(), 8u);
  ASSERT_TRUE(ps.upkeep_due());
  tidy_all(ps);
  ASSERT_EQ(ps.key_order().runs.size(), 1u);
  EXPECT_EQ(ps.key_order().runs[0].level, 1u);
  EXPECT_EQ(ps.key_order().runs[0].ids.size(), 4096u);
  for (int round = 1; round < 8; ++round) {
    for (int batch = 0; batch < 8; ++batch) {
      for (int i = 0; i < 512; ++i) ps.ensure(key(next++));
      step(ps);
    }
    tidy_all(ps);
  }
  ASSERT_EQ(ps.key_order().runs.size(), 1u);
  EXPECT_EQ(ps.key_order().runs[0].level, 2u);
  EXPECT_EQ(key_ordered(ps).size(), static_cast<std::size_t>(next));
}

TEST(Tidier, FullMergeLimits) {
  p::KeyOrder k;
  k.runs.push_back(p::Run{Ids(4096), -5, 0});
  EXPECT_EQ(k.full_merge_limit(), 4096u);
  EXPECT_FALSE(k.runs_length() > k.full_merge_limit());
  k.runs.push_back(p::Run{Ids(1), -4, 1});
  EXPECT_TRUE(k.runs_length() > k.full_merge_limit());
  k.main.resize(10000);
  EXPECT_EQ(k.full_merge_limit(), 5000u);
  k.main.resize(8192);
  EXPECT_EQ(k.full_merge_limit(), 4096u);
}

TEST(Tidier, RemovedDocumentsNeverShowInKeyOrder) {
  p::Postings ps;
  for (int i = 0; i < 600; ++i) ps.ensure(key(i));
  p::remove_with(ps, key(5), {});  // while it waits in `unplaced`
  tidy_all(ps);
  for (const p::Run& r : ps.key_order().runs)
    EXPECT_EQ(std::count(r.ids.begin(), r.ids.end(), 5u), 0);
  ps.mark_quiet();
  // Into a full merge, then remove a key half way.
  while (!ps.key_order().merge || !ps.key_order().merge->full) ASSERT_TRUE(step(ps));
  p::remove_with(ps, key(100), {});
  auto keys = key_ordered(ps);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), key(100)), 0);
  tidy_all(ps);
  keys = key_ordered(ps);
  EXPECT_EQ(keys.size(), 598u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), key(100)), 0);
}

TEST(KeyOrder, ADeadlineInThePastIsNoticedAfter1024Entries) {
  p::Postings ps;
  for (int i = 0; i < 3000; ++i) ps.ensure(key(i));
  ps.mark_quiet();
  tidy_all(ps);
  p::Deadline deadline{velmor::base::clock::mono_us() - 1};
  p::Budget budget{1u << 20};
  const auto lists = ps.key_order().first(ps.keys(), ps.live(), 5000, deadline, budget);
  EXPECT_TRUE(deadline.timed_out);
  EXPECT_EQ(lists[0].size(), 1023u);
  EXPECT_EQ(budget.left, (1u << 20) - 1023);
  p::Deadline none;
  p::Budget small{10};
  const auto few = ps.key_order().first(ps.keys(), ps.live(), 5000, none, small);
  EXPECT_TRUE(small.exhausted);
  EXPECT_EQ(few[0].size(), 10u);
}

// ---- against a model ---------------------------------------------------------------------

struct ModelDoc {
  std::set<std::string> tags;
  std::optional<double> number;
};

void check(const p::Postings& ps, const std::map<std::string, ModelDoc>& model) {
  ASSERT_EQ(ps.key_count(), model.size());
  std::map<std::string, std::set<std::string>> by_tag;
  for (const auto& [k, d] : model) {
    const auto id = ps.key_ids().get(k);
    ASSERT_TRUE(id.has_value()) << k;
    ASSERT_EQ(p::key_of(ps.keys(), *id), k);
    ASSERT_TRUE(ps.live().test(*id));
    for (const std::string& t : d.tags) by_tag[t].insert(k);
  }
  ASSERT_EQ(ps.live().count(), model.size());
  const p::TagPostings* tags = ps.fields()[0].tag();
  ASSERT_EQ(tags->value_count(), by_tag.size());
  for (const auto& [t, keys] : by_tag) {
    std::set<std::string> got;
    for (uint32_t id : tag_ids(ps, t)) got.insert(std::string(p::key_of(ps.keys(), id)));
    ASSERT_EQ(got, keys) << t;
  }
  const p::NumericPostings* num = ps.fields()[1].numeric();
  for (const auto& [lo, hi] : std::vector<std::pair<double, double>>{{-INF, INF}, {10, 20}, {0, 0}, {55, 99}}) {
    std::set<std::string> want, got;
    for (const auto& [k, d] : model)
      if (d.number && *d.number >= lo && *d.number <= hi) want.insert(k);
    for (uint32_t id : range(*num, lo, hi)) got.insert(std::string(p::key_of(ps.keys(), id)));
    ASSERT_EQ(got, want) << lo << ".." << hi;
  }
  std::vector<std::pair<double, std::string>> by_value, walked;
  for (const auto& [k, d] : model)
    if (d.number && !std::isnan(*d.number)) by_value.emplace_back(*d.number == 0 ? 0.0 : *d.number, k);
  for (auto w = num->walk(false); auto e = w.next();)
    walked.emplace_back(p::value_of_code(e->code), std::string(p::key_of(ps.keys(), e->id)));
  ASSERT_EQ(walked.size(), by_value.size());
  for (std::size_t i = 1; i < walked.size(); ++i) ASSERT_LE(walked[i - 1].first, walked[i].first);
  std::sort(by_value.begin(), by_value.end());
  std::sort(walked.begin(), walked.end());
  ASSERT_EQ(walked, by_value);
  std::vector<std::string> keys;
  for (const auto& [k, d] : model) keys.push_back(k);
  ASSERT_EQ(key_ordered(ps), keys);
}

TEST(Postings, FollowNaiveModelThroughWritesRemovalsAndTidying) {
  std::mt19937 rng(28120);
  const std::vector<std::string> tag_words = {"red", "Red ", "blue", "green", "x", "y", "z"};
  for (int run = 0; run < 3; ++run) {
    p::Postings ps;
    ps.add_fields(schema());
    std::map<std::string, ModelDoc> model;
    const int keyspace = run == 0 ? 50 : 3000;
    for (int op = 0; op < 40000; ++op) {
      const int r = static_cast<int>(rng() % 100);
      // Keys of several lengths and shared 16-byte prefixes.
      const std::string k = "user:0000000000:" + std::to_string(rng() % keyspace) + (rng() % 4 ? "" : "/x");
      if (r < 55) {
        std::string tags;
        for (int i = static_cast<int>(rng() % 3); i > 0; --i) tags += tag_words[rng() % tag_words.size()] + ",";
        const int n = static_cast<int>(rng() % 120) - 10;
        const std::string number = rng() % 10 == 0 ? "junk" : std::to_string(n);
        const bool replace = rng() % 3 != 0;
        std::vector<p::FieldValue> values;
        if (rng() % 4) values.push_back({"tags", tags});
        if (rng() % 4) values.push_back({"n", number});
        ps.write(k, values, replace);
        ModelDoc& d = model[k];
        const bool has_tags = std::any_of(values.begin(), values.end(), [](auto& v) { return v.name == "tags"; });
        const bool has_n = std::any_of(values.begin(), values.end(), [](auto& v) { return v.name == "n"; });
        if (has_tags || replace) {
          d.tags.clear();
          if (has_tags)
            for (std::string& piece : p::TagPostings::pieces(tags, ",", false)) d.tags.insert(piece);
        }
        if (has_n || replace) d.number = has_n ? p::parse_number(number) : std::nullopt;
      } else if (r < 75) {
        p::remove_with(ps, k, {});
        model.erase(k);
      } else if (r < 98) {
        step(ps);
      } else {
        ps.mark_quiet();
      }
      if (op % 2000 == 1999) {
        ASSERT_NO_FATAL_FAILURE(check(ps, model)) << "run " << run << " op " << op;
      }
    }
    ps.mark_quiet();
    tidy_all(ps);
    EXPECT_TRUE(ps.settled());
    ASSERT_NO_FATAL_FAILURE(check(ps, model));
  }
}

}  // namespace
}  // namespace postings_test
