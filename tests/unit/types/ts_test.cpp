// Time-series values: duplicate policies, retention trimming, the last
// timestamp, keyword parsing and copy independence.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "types/ts.h"

using namespace velmor;

namespace velmor::types {

// gtest finds PrintTo through the argument's namespace, so these stand outside the unnamed
// namespace below; failures then show the keyword instead of raw bytes.
void PrintTo(DuplicatePolicy p, std::ostream* os) { *os << p.keyword(); }
void PrintTo(TsAggregation a, std::ostream* os) { *os << a.keyword(); }

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

std::vector<uint64_t> timestamps(const TsInner& ts) {
  std::vector<uint64_t> out;
  for (const auto& [t, v] : ts.samples) out.push_back(t);
  return out;
}

// One write of new_value over old_value at the same timestamp. When refused is true, stored
// repeats the old value, as the series must be left as it was.
struct DuplicateCase {
  const char* name;
  DuplicatePolicy policy;
  double old_value;
  double new_value;
  bool refused;
  double stored;  // NaN: a NaN is expected
};

TEST(TsDuplicatePolicy, SampleAtExistingTimestamp) {
  const DuplicateCase cases[] = {
      {"block refuses", DuplicatePolicy::BLOCK, 2, 7, true, 2},
      {"first keeps the old value", DuplicatePolicy::FIRST, 2, 7, false, 2},
      {"last replaces", DuplicatePolicy::LAST, 2, 7, false, 7},
      {"min keeps the smaller", DuplicatePolicy::MIN, 2, 7, false, 2},
      {"min takes a smaller new value", DuplicatePolicy::MIN, 2, -7, false, -7},
      {"max takes the larger", DuplicatePolicy::MAX, 2, 7, false, 7},
      {"max keeps a larger old value", DuplicatePolicy::MAX, 9, 7, false, 9},
      {"sum adds", DuplicatePolicy::SUM, 2, 1.5, false, 3.5},
      {"min ignores a NaN new value", DuplicatePolicy::MIN, 2, NaN, false, 2},
      {"min ignores a NaN old value", DuplicatePolicy::MIN, NaN, 5, false, 5},
      {"max ignores a NaN new value", DuplicatePolicy::MAX, 2, NaN, false, 2},
      {"max ignores a NaN old value", DuplicatePolicy::MAX, NaN, 5, false, 5},
      {"min of two NaN is NaN", DuplicatePolicy::MIN, NaN, NaN, false, NaN},
      {"max of two NaN is NaN", DuplicatePolicy::MAX, NaN, NaN, false, NaN},
      {"sum with NaN is NaN", DuplicatePolicy::SUM, 2, NaN, false, NaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TsInner ts;
    ASSERT_TRUE(ts.add_sample_as(10, DuplicatePolicy::LAST, 1).ok());
    ASSERT_TRUE(ts.add_sample_as(20, DuplicatePolicy::LAST, c.old_value).ok());
    TsAdded r = ts.add_sample_as(20, c.policy, c.new_value);
    if (c.refused) {
      // The full text is spelled out here, while the refusal test further down compares with the
      // constant, so rewording the message fails this line.
      EXPECT_EQ(r.error, "TSDB: Duplicate sample in BLOCK policy");
    } else {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(r.timestamp, 20u);
    }
    ASSERT_EQ(ts.samples.size(), 2u);
    // NaN compares unequal to itself, so EXPECT_EQ could not confirm it. SUM of 2 and NaN comes
    // this way, while MIN and MAX do so just when both sides are NaN: MIN of 2 and NaN stores 2.
    if (std::isnan(c.stored)) {
      EXPECT_TRUE(std::isnan(ts.samples.at(20)));
    } else {
      EXPECT_EQ(ts.samples.at(20), c.stored);
    }
    EXPECT_EQ(ts.samples.at(10), 1);
    EXPECT_EQ(ts.last_timestamp, 20u);
  }
}

TEST(TsDuplicatePolicy, EveryPolicyInsertsANewTimestamp) {
  for (uint8_t tag = 0; tag < DuplicatePolicy::COUNT; ++tag) {
    DuplicatePolicy p = DuplicatePolicy::of_byte(tag);
    SCOPED_TRACE(std::string(p.keyword()));
    TsInner ts;
    TsAdded r = ts.add_sample_as(5, p, 4.25);
    // BLOCK must accept too: the policy has no say until a timestamp repeats. SUM stores 4.25 as
    // it is, with nothing to add to.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.timestamp, 5u);
    EXPECT_EQ(ts.samples.at(5), 4.25);
    r = ts.add_sample_as(6, p, 1);
    ASSERT_TRUE(r.ok());
    EXPECT_THAT(timestamps(ts), ElementsAre(5, 6));
  }
}

TEST(TsDuplicatePolicy, BlockRefusalChangesNothingNotEvenRetention) {
  TsInner ts;
  for (uint64_t t : {10, 50, 200}) ASSERT_TRUE(ts.add_sample_as(t, DuplicatePolicy::LAST, 1).ok());
  ts.retention_ms = 100;  // an accepted sample at 200 would now drop 10 and 50
  TsAdded r = ts.add_sample_as(200, DuplicatePolicy::BLOCK, 9);
  // The duplicate check has to come before trimming. With the cutoff at 200 - 100 = 100, trimming
  // first would drop 10 and 50 although the sample was refused.
  EXPECT_EQ(r.error, TS_DUPLICATE_BLOCKED);
  EXPECT_THAT(timestamps(ts), ElementsAre(10, 50, 200));
  EXPECT_EQ(ts.samples.at(200), 1);
  EXPECT_EQ(ts.last_timestamp, 200u);
}

TEST(TsDuplicatePolicy, BlockAcceptsANewTimestamp) {
  TsInner ts;
  ASSERT_TRUE(ts.add_sample_as(7, DuplicatePolicy::BLOCK, 1).ok());
  ASSERT_TRUE(ts.add_sample_as(8, DuplicatePolicy::BLOCK, 2).ok());
  // By now 7 is no longer the newest sample, so a duplicate must also be found earlier in the
  // series, not just by comparing with last_timestamp.
  EXPECT_FALSE(ts.add_sample_as(7, DuplicatePolicy::BLOCK, 3).ok());
  EXPECT_EQ(ts.samples.at(7), 1);
}

struct RetentionCase {
  const char* name;
  uint64_t retention;
  std::vector<uint64_t> before;
  uint64_t t;
  std::vector<uint64_t> after;
};

// The cutoff is t - R with t the sample being added, not the newest one held, and a sample at the
// cutoff goes too. With R = 100, adding 120 to {10, 50, 200} cuts at 20 and drops 10; cutting from
// 200 would also have dropped 50. With t below R nothing is cut: 999 - 1000 in uint64_t would wrap
// to a huge cutoff and drop samples that are still wanted.
TEST(TsRetention, TrimsFromTheNewSample) {
  const RetentionCase cases[] = {
      {"newest sample trims everything at or below t - R", 100, {10, 50, 200}, 250, {200, 250}},
      {"older sample trims less and is kept", 100, {10, 50, 200}, 120, {50, 120, 200}},
      {"sample exactly at t - R is dropped", 100, {50, 51}, 150, {51, 150}},
      {"t equal to R trims timestamp 0", 100, {0, 1}, 100, {1, 100}},
      {"retention 0 keeps everything", 0, {1, 2, 3}, 1'000'000'000, {1, 2, 3, 1'000'000'000}},
      {"t below R never trims", 1000, {5, 500}, 999, {5, 500, 999}},
      {"nothing old enough: nothing dropped", 100, {60, 70}, 150, {60, 70, 150}},
      {"existing timestamp still trims", 100, {10, 50, 200}, 200, {200}},
      {"everything dropped but the new one", 10, {1, 2, 3}, 1000, {1000}},
      {"largest timestamp", 5, {std::numeric_limits<uint64_t>::max() - 6},
       std::numeric_limits<uint64_t>::max(), {std::numeric_limits<uint64_t>::max()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TsInner ts;
    for (uint64_t t : c.before) ASSERT_TRUE(ts.add_sample_as(t, DuplicatePolicy::LAST, 1.0).ok());
    // Set after the first samples are in, as they would otherwise trim one another: adding 200
    // would already remove 10 and 50 before the case starts.
    ts.retention_ms = c.retention;
    TsAdded r = ts.add_sample_as(c.t, DuplicatePolicy::LAST, 2.0);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.timestamp, c.t);
    EXPECT_THAT(timestamps(ts), ElementsAreArray(c.after));
    EXPECT_EQ(ts.samples.at(c.t), 2.0);
  }
}

// The first sample of a series, anywhere in the timestamp range, is the only
// one it holds; the samples after it, later or earlier, land in order.
TEST(TsFirstSample, HoldsOnlyWhatWasAdded) {
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    uint64_t first;
    std::vector<uint64_t> then;
    std::vector<uint64_t> held;
  };
  const Case cases[] = {
      {"zero", 0, {1, 2}, {0, 1, 2}},
      {"later samples follow", 1000, {1001, 1014, 1015, 5000}, {1000, 1001, 1014, 1015, 5000}},
      {"earlier samples go before", 1000, {999, 1, 1002}, {1, 999, 1000, 1002}},
      {"repeat of the first", 1000, {1000}, {1000}},
      {"near the top of the range", MAX - 14, {MAX - 13, MAX}, {MAX - 14, MAX - 13, MAX}},
      {"one below that", MAX - 13, {MAX - 20, MAX}, {MAX - 20, MAX - 13, MAX}},
      {"the largest", MAX, {0}, {0, MAX}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TsInner ts;
    TsAdded r = ts.add_sample_as(c.first, DuplicatePolicy::LAST, 7.5);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.timestamp, c.first);
    EXPECT_THAT(timestamps(ts), ElementsAre(c.first));
    EXPECT_EQ(ts.element_count(), 1u);
    EXPECT_EQ(ts.last_timestamp, c.first);
    // SUM makes a repeat of the first timestamp visible, as 7.5 + 1.0 gives 8.5; at a new
    // timestamp the policy plays no part and 1.0 is stored.
    for (uint64_t t : c.then) ASSERT_TRUE(ts.add_sample_as(t, DuplicatePolicy::SUM, 1.0).ok());
    EXPECT_THAT(timestamps(ts), ElementsAreArray(c.held));
    EXPECT_EQ(ts.samples.at(c.first), c.then.end() == std::find(c.then.begin(), c.then.end(), c.first) ? 7.5 : 8.5);
    // The held list is in rising order, so its last entry is the highest timestamp, even where the
    // first sample was the highest and 0 came later.
    EXPECT_EQ(ts.last_timestamp, c.held.back());
  }
}

TEST(TsLastTimestamp, OnlyRises) {
  TsInner ts;
  // No sample yet is nullopt and not 0, since 0 is a valid timestamp.
  EXPECT_EQ(ts.last_timestamp, std::nullopt);
  ts.add_sample_as(100, DuplicatePolicy::LAST, 1);
  EXPECT_EQ(ts.last_timestamp, 100u);
  ts.add_sample_as(40, DuplicatePolicy::LAST, 1);
  EXPECT_EQ(ts.last_timestamp, 100u);
  ts.add_sample_as(100, DuplicatePolicy::FIRST, 1);  // FIRST keeping the old value still counts
  EXPECT_EQ(ts.last_timestamp, 100u);
  ts.add_sample_as(0, DuplicatePolicy::LAST, 1);
  EXPECT_EQ(ts.last_timestamp, 100u);
  ts.add_sample_as(101, DuplicatePolicy::LAST, 1);
  EXPECT_EQ(ts.last_timestamp, 101u);
}

TEST(TsInnerNew, DefaultsIgnoreTheServerDefaultPolicy) {
  uint8_t saved = DEFAULT_DUPLICATE_POLICY.load();
  EXPECT_EQ(saved, DuplicatePolicy::LAST);
  DEFAULT_DUPLICATE_POLICY.store(DuplicatePolicy::SUM);
  TsInner ts;
  // Put back right after construction and before the checks, since the default is shared by the
  // whole process and other tests would inherit SUM.
  DEFAULT_DUPLICATE_POLICY.store(saved);
  EXPECT_EQ(ts.duplicate_policy, DuplicatePolicy::LAST);
  EXPECT_EQ(ts.retention_ms, 0u);
  EXPECT_EQ(ts.chunk_size, 4096u);
  EXPECT_THAT(ts.samples, IsEmpty());
  EXPECT_THAT(ts.labels, IsEmpty());
  EXPECT_THAT(ts.rules, IsEmpty());
  EXPECT_EQ(ts.source_key, std::nullopt);
  EXPECT_EQ(ts.last_timestamp, std::nullopt);
  EXPECT_EQ(ts.element_count(), 0u);
}

TEST(TsParse, DuplicatePolicyKeywords) {
  struct Case {
    // The row with the NUL byte passes its length of 4; made from the bare literal, the view would
    // end at "LA" and test something else.
    std::string_view in;
    std::optional<DuplicatePolicy::Tag> out;
  };
  const Case cases[] = {
      {"last", DuplicatePolicy::LAST}, {"Last", DuplicatePolicy::LAST},
      {"LAST", DuplicatePolicy::LAST}, {"block", DuplicatePolicy::BLOCK},
      {"FiRsT", DuplicatePolicy::FIRST}, {"min", DuplicatePolicy::MIN},
      {"MAX", DuplicatePolicy::MAX},   {"sum", DuplicatePolicy::SUM},
      {"LAST ", std::nullopt},         {" LAST", std::nullopt},
      {"", std::nullopt},              {"LAS", std::nullopt},
      {"LASTS", std::nullopt},         {"avg", std::nullopt},
      {std::string_view("LA\0T", 4), std::nullopt},
      // Only a-z fold: the byte that a Latin-1 lower-casing would map is not a letter here.
      {"l\xC1st", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto p = DuplicatePolicy::parse(c.in);
    ASSERT_EQ(p.has_value(), c.out.has_value());
    if (p) {
      EXPECT_EQ(p->tag, *c.out);
    }
  }
}

// The dot belongs to the keyword: "std.p" parses, "STDP" and "std_p" do not. "block" is a
// duplicate policy and no aggregation, though names such as "min" and "last" exist in both.
TEST(TsParse, AggregationKeywords) {
  struct Case {
    std::string_view in;
    std::optional<TsAggregation::Tag> out;
  };
  const Case cases[] = {
      {"avg", TsAggregation::AVG},          {"First", TsAggregation::FIRST},
      {"LAST", TsAggregation::LAST},        {"min", TsAggregation::MIN},
      {"max", TsAggregation::MAX},          {"sum", TsAggregation::SUM},
      {"range", TsAggregation::RANGE},      {"count", TsAggregation::COUNT},
      {"countnan", TsAggregation::COUNTNAN}, {"CountAll", TsAggregation::COUNTALL},
      {"std.p", TsAggregation::STD_P},      {"STD.S", TsAggregation::STD_S},
      {"var.p", TsAggregation::VAR_P},      {"Var.S", TsAggregation::VAR_S},
      {"twa", TsAggregation::TWA},          {"STDP", std::nullopt},
      {"std_p", std::nullopt},              {"varp", std::nullopt},
      {"", std::nullopt},                   {"avg ", std::nullopt},
      {"block", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    auto a = TsAggregation::parse(c.in);
    ASSERT_EQ(a.has_value(), c.out.has_value());
    if (a) {
      EXPECT_EQ(a->tag, *c.out);
    }
  }
}

// The name arrays follow tag order and need one entry per tag: a tag added without a name would be
// read past the end of the array, and reordered tags fail the name check.
TEST(TsParse, NamesRoundTripThroughTheirTags) {
  const char* policy_names[] = {"Block", "First", "Last", "Min", "Max", "Sum"};
  for (uint8_t tag = 0; tag < DuplicatePolicy::COUNT; ++tag) {
    DuplicatePolicy p = DuplicatePolicy::of_byte(tag);
    EXPECT_EQ(p.display_name(), policy_names[tag]);
    EXPECT_EQ(DuplicatePolicy::parse(p.keyword()), p);
    EXPECT_EQ(DuplicatePolicy::parse(p.display_name()), p);
  }
  // 10 % 6 is 4, the tag of MAX in the list above.
  EXPECT_EQ(DuplicatePolicy::of_byte(10), DuplicatePolicy::MAX);  // stored bytes wrap modulo 6
  const char* agg_names[] = {"Avg",   "First",    "Last", "Min",  "Max",  "Sum",  "Range", "Count",
                             "CountNan", "CountAll", "StdP", "StdS", "VarP", "VarS", "Twa"};
  // The bound is TAGS because COUNT is itself an aggregation tag here, unlike in DuplicatePolicy,
  // where it is the number of tags.
  for (uint8_t tag = 0; tag < TsAggregation::TAGS; ++tag) {
    TsAggregation a{TsAggregation::Tag(tag)};
    EXPECT_EQ(a.display_name(), agg_names[tag]);
    // Just the keyword is parsed back, since display names such as "StdP" lack the dot and are
    // refused.
    EXPECT_EQ(TsAggregation::parse(a.keyword()), a);
  }
}

// Two readings of the same clock enclose the tested one. Rounded down to whole milliseconds they
// may all be equal, hence the inclusive comparisons.
TEST(TsNow, ReadsTheWallClockInMilliseconds) {
  auto wall = [] {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
  };
  uint64_t before = wall();
  uint64_t now = TsInner::now_ms();
  uint64_t after = wall();
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

TEST(TsDeepClone, CopyAndSourceAreIndependent) {
  TsInner src;
  // Longer than the highest timestamp used, 201, so no add below trims anything and the sample
  // counts hold.
  src.retention_ms = 5000;
  src.chunk_size = 128;
  src.duplicate_policy = DuplicatePolicy::MIN;
  for (uint64_t t = 1; t <= 200; ++t) src.add_sample_as(t, DuplicatePolicy::LAST, double(t));
  for (int i = 0; i < 40; ++i) src.labels.emplace("name" + std::to_string(i), "v" + std::to_string(i));
  src.rules.push_back({"dest:a", 60000, 0, TsAggregation::AVG});
  src.rules.push_back({"dest:b", 1000, 500, TsAggregation::STD_P});
  src.source_key = "origin";

  TsInner copy = src.deep_clone();
  EXPECT_EQ(copy.samples, src.samples);
  EXPECT_EQ(copy.last_timestamp, 200u);
  EXPECT_EQ(copy.retention_ms, 5000u);
  EXPECT_EQ(copy.chunk_size, 128u);
  EXPECT_EQ(copy.duplicate_policy, DuplicatePolicy::MIN);
  EXPECT_EQ(copy.rules, src.rules);
  EXPECT_EQ(copy.source_key, "origin");
  EXPECT_EQ(copy.element_count(), 200u);
  EXPECT_EQ(copy.labels, src.labels);

  copy.add_sample_as(201, DuplicatePolicy::LAST, 1);
  // In the copy 5 + 100 = 105 replaces the value at 5; if the two shared storage, src would show
  // 105 below. The SUM passed in is used here, not the copy's own MIN.
  copy.add_sample_as(5, DuplicatePolicy::SUM, 100);
  copy.labels["name0"] = "changed";
  copy.labels.erase("name1");
  copy.rules[0].dest_key = "dest:z";
  copy.rules.pop_back();
  copy.source_key.reset();
  EXPECT_EQ(src.samples.size(), 200u);
  EXPECT_EQ(src.samples.at(5), 5);
  EXPECT_EQ(src.last_timestamp, 200u);
  EXPECT_EQ(src.labels.at("name0"), "v0");
  EXPECT_EQ(src.labels.at("name1"), "v1");
  ASSERT_EQ(src.rules.size(), 2u);
  EXPECT_EQ(src.rules[0].dest_key, "dest:a");
  EXPECT_EQ(src.source_key, "origin");

  // And the other way round.
  src.samples.clear();
  src.labels.clear();
  // 200 copied samples plus the one at 201; the write at 5 hit an existing timestamp and adds
  // none.
  EXPECT_EQ(copy.samples.size(), 201u);
  EXPECT_EQ(copy.labels.size(), 39u);
}

TEST(TsLabels, SeriesGetTheirOwnHashKeys) {
  TsInner a, b;
  // The seed sits in the hash object of each label map. Two series built the same way must still
  // differ in it, so a fixed or shared seed fails here.
  EXPECT_NE(a.labels.hash_function().seed, b.labels.hash_function().seed);
}

}  // namespace
}  // namespace velmor::types
