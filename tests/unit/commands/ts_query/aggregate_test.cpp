// The aggregations, bucketing with its options, the range option words and the
// reply text of values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "commands/ts_query/ts_query.h"

using namespace velmor;
namespace q = commands::ts_query;
using types::TsAggregation;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

types::TsInner series_of(std::initializer_list<std::pair<uint64_t, double>> samples) {
  types::TsInner s;
  for (auto [t, v] : samples) s.add_sample_as(t, types::DuplicatePolicy::LAST, v);
  return s;
}

// Equal as doubles, NaN equal to NaN.
void expect_same(double got, double want) {
  // NaN compares unequal to itself, so EXPECT_EQ would fail on two NaNs. The plain comparison also
  // treats 0 and -0 as equal, so the sign of zero goes unchecked here.
  if (std::isnan(want)) {
    EXPECT_TRUE(std::isnan(got)) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

// The parse result is dereferenced without a check, so the name must be a known aggregation.
TsAggregation agg(std::string_view name) { return *TsAggregation::parse(name); }

TEST(ReduceValues, EveryKindWithNaNs) {
  const std::vector<double> v = {2, NaN, 4, 9};
  struct Case {
    std::string_view name;
    double want;
  };
  // The numeric kinds skip the NaN and see 2, 4 and 9: sum 15, mean 5, squared deviations 9 + 1 +
  // 16 = 26. That gives 26 / 3 for var.p and 26 / 2 = 13 for var.s. The three counts split the
  // list into 3 numbers, 1 NaN and 4 in all.
  const Case cases[] = {
      {"avg", 5},        {"first", 2},     {"last", 9},      {"min", 2},       {"max", 9},
      {"sum", 15},       {"range", 7},     {"count", 3},     {"countnan", 1},  {"countall", 4},
      {"var.p", 26.0 / 3}, {"var.s", 13},  {"std.p", std::sqrt(26.0 / 3)},   {"std.s", std::sqrt(13.0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    expect_same(q::reduce_values(agg(c.name), v, false), c.want);
  }
}

TEST(ReduceValues, NoNumbersAndSingleValues) {
  const std::vector<double> nans = {NaN, NaN};
  expect_same(q::reduce_values(agg("sum"), nans, false), 0);
  // The last argument decides what a sum without any numbers gives: 0 when false, NaN when true.
  // The counts below stay plain numbers even when it is true.
  expect_same(q::reduce_values(agg("sum"), nans, true), NaN);
  expect_same(q::reduce_values(agg("count"), nans, true), 0);
  expect_same(q::reduce_values(agg("countnan"), nans, true), 2);
  expect_same(q::reduce_values(agg("avg"), nans, false), NaN);
  const std::vector<double> one = {7};
  // With one value the sample forms would divide by n - 1 = 0, and 0 is expected in place of NaN.
  for (std::string_view k : {"std.s", "var.s", "std.p", "var.p"}) expect_same(q::reduce_values(agg(k), one, false), 0);
}

TEST(AggregateBucket, EmptyBucketsAndLast) {
  types::TsInner s = series_of({{1, 5}, {2, NaN}, {20, 9}});
  struct Case {
    std::string_view name;
    double want;
  };
  // The empty bucket [10, 15): LAST is the newest earlier number.
  const Case cases[] = {{"count", 0}, {"countnan", 0}, {"countall", 0}, {"sum", 0},
                        {"last", 5},  {"avg", NaN},    {"max", NaN}};
  // For "last" the search goes back from time 10, passes over the NaN at 2 and finds the 5 at 1;
  // the 9 at 20 is later and must not be used.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    expect_same(q::aggregate_bucket(agg(c.name), {}, s, 10, 15), c.want);
  }
  // The bucket [0, 1) ends before the first sample at 1, so there is no earlier number to carry.
  expect_same(q::aggregate_bucket(agg("last"), {}, s, 0, 1), NaN);
}

TEST(AggregateBucket, TimeWeightedAverage) {
  // Between neighbours (0, 0) and (20, 20): the line's mean over [5, 10).
  types::TsInner line = series_of({{0, 0}, {20, 20}});
  // The line reads 5 at time 5 and 10 at time 10, and the mean of the two is 7.5 although the
  // bucket holds no sample.
  expect_same(q::aggregate_bucket(agg("twa"), {}, line, 5, 10), 7.5);
  // One sample, no neighbours: its value.
  types::TsInner lone = series_of({{12, 3}});
  const q::Sample only[] = {{12, 3}};
  expect_same(q::aggregate_bucket(agg("twa"), only, lone, 10, 20), 3);
  // Samples (10, 0) and (15, 10) with neighbours interpolated at 10 and 20:
  // points (10,0) (15,10) (20, 10 + 5*(30-10)/15): the trapezoids over 10 ms.
  types::TsInner s = series_of({{10, 0}, {15, 10}, {30, 30}});
  const q::Sample bucket[] = {{10, 0}, {15, 10}};
  const double at20 = 10 + 5.0 * (30 - 10) / 15;
  // The value at 20 is about 16.67. The first 5 ms average 5 and add 25, the next 5 ms average
  // about 13.33 and add about 66.67, so the result is about 91.67 / 10 = 9.17.
  expect_same(q::aggregate_bucket(agg("twa"), bucket, s, 10, 20), (5 * 5.0 + 5 * ((10 + at20) * 0.5)) / 10);
}

TEST(BucketStart, EuclideanBelowZero) {
  EXPECT_TRUE(q::bucket_start(12, 3, 10) == 3);
  // Time 2 lies before the alignment point 3, so the division must round down: (2 - 3) / 10
  // becomes -1 and the start is 3 - 10 = -7. Rounding toward zero would give 3, after the sample
  // itself.
  EXPECT_TRUE(q::bucket_start(2, 3, 10) == -7);
  EXPECT_TRUE(q::bucket_start(5, 10, 100) == -90);
  EXPECT_TRUE(q::bucket_start(0, 0, 7) == 0);
}

// A comma follows each value and a space each row, so expected texts end in ", " and a result with
// no rows is the empty string.
std::string rows_text(const std::vector<q::Row>& rows) {
  std::string out;
  for (const q::Row& r : rows) {
    out += std::to_string(r.t) + ":";
    for (double v : r.values) out += q::value_text(v) + ",";
    out += " ";
  }
  return out;
}

std::string run_query(const types::TsInner& s, std::vector<std::string_view> words, std::optional<uint64_t> from,
                      std::optional<uint64_t> to) {
  q::RangeOptions o;
  for (std::size_t i = 0; i < words.size();) {
    // One call may consume several words, so the loop moves on to p.next. An untaken word is
    // handled before the error, and an error comes back as the full reply line.
    auto p = o.parse_at(words, i, 1);
    if (!p.taken) return "not an option";
    if (p.error) return *p.error;
    i = p.next;
  }
  // The first aggregator entry can carry several kinds, as "avg,count" does; a null pointer asks
  // for the raw samples.
  auto rows = q::query_series(s, o, o.aggregators.empty() ? nullptr : &o.aggregators[0], from, to, std::nullopt);
  if (!rows.ok()) return rows.error_reply();
  return rows_text(rows.value());
}

TEST(QuerySeries, OptionsTable) {
  types::TsInner s = series_of({{1, 2}, {12, 6}, {25, NaN}, {31, 1}});
  struct Case {
    std::vector<std::string_view> words;
    std::optional<uint64_t> from, to;
    std::string want;
  };
  const std::optional<uint64_t> open;
  // ALIGN 10 with buckets of 100 puts time 1 in a bucket starting at -90, which is reported as 0.
  // FILTER_BY_VALUE 5 7 leaves just the 6 at 12, yet EMPTY still lists buckets 0 to 30, the span
  // of the unfiltered samples. COUNT 1 is parsed but not applied by query_series, so two rows come
  // back.
  const Case cases[] = {
      {{}, open, open, "1:2, 12:6, 25:NaN, 31:1, "},
      {{"EMPTY", "AGGREGATION", "last", "5"}, open, 12, "0:2, 5:2, 10:6, "},
      {{"AGGREGATION", "avg,count", "10"}, open, open, "0:2,1, 10:6,1, 20:NaN,0, 30:1,1, "},
      {{"AGGREGATION", "sum", "10", "BUCKETTIMESTAMP", "end"}, 0, 20, "10:2, 20:6, "},
      {{"AGGREGATION", "sum", "10", "BUCKETTIMESTAMP", "mid", "ALIGN", "5"}, open, open,
       "0:2, 10:6, 30:1, "},
      {{"ALIGN", "10", "AGGREGATION", "max", "100", "BUCKETTIMESTAMP", "~"}, open, 5, "0:2, "},
      {{"FILTER_BY_TS", "12", "31", "COUNT", "1"}, open, open, "12:6, 31:1, "},
      {{"FILTER_BY_VALUE", "1", "2"}, open, open, "1:2, 31:1, "},
      {{"FILTER_BY_VALUE", "5", "1"}, open, open, ""},
      {{"EMPTY", "AGGREGATION", "count", "10", "FILTER_BY_VALUE", "5", "7"}, open, open,
       "0:0, 10:1, 20:0, 30:0, "},
      {{}, 20, 10, ""},
      {{"ALIGN", "start", "AGGREGATION", "avg", "10"}, 20, 10, ""},
      {{"ALIGN", "start", "AGGREGATION", "avg", "10"}, open, open,
       "-TSDB: start alignment can only be used with explicit start timestamp\r\n"},
      {{"ALIGN", "+", "AGGREGATION", "avg", "10"}, open, open,
       "-TSDB: end alignment can only be used with explicit end timestamp\r\n"},
      {{"ALIGN", "end", "AGGREGATION", "sum", "10"}, 0, 31, "1:2, 11:6, 21:0, 31:1, "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(run_query(s, c.words, c.from, c.to), c.want);
  }
  // EMPTY stops past a million buckets.
  types::TsInner wide = series_of({{0, 1}, {1000000, 1}});
  // Buckets of 1 from 0 to 1000000 inclusive number 1000001, one past the limit.
  EXPECT_EQ(run_query(wide, {"EMPTY", "AGGREGATION", "sum", "1"}, std::nullopt, std::nullopt),
            "-TSDB: EMPTY would report too many buckets; narrow the range or use a longer bucketDuration\r\n");
}

TEST(RangeOptions, WordErrors) {
  struct Case {
    std::vector<std::string_view> words;
    std::string want;
  };
  // Aggregation names are matched exactly between commas, so the space in "avg, max" and the empty
  // piece after "avg," are both unknown types. WITHLABELS is left to the caller as a word this
  // parser does not take.
  const Case cases[] = {
      {{"COUNT"}, "-TSDB: Couldn't parse COUNT\r\n"},
      {{"COUNT", "-1"}, "-TSDB: Couldn't parse COUNT\r\n"},
      {{"ALIGN"}, "-ERR syntax error\r\n"},
      {{"ALIGN", "middle"}, "-TSDB: unknown ALIGN parameter\r\n"},
      {{"AGGREGATION"}, "-TSDB: wrong number of aggregators for the number of keys\r\n"},
      {{"AGGREGATION", "avg, max", "10"}, "-TSDB: Unknown aggregation type\r\n"},
      {{"AGGREGATION", "avg,", "10"}, "-TSDB: Unknown aggregation type\r\n"},
      {{"AGGREGATION", "avg", "0"}, "-TSDB: Couldn't parse bucketDuration\r\n"},
      {{"AGGREGATION", "avg"}, "-TSDB: Couldn't parse bucketDuration\r\n"},
      {{"FILTER_BY_TS"}, "-TSDB: FILTER_BY_TS one or more arguments are missing\r\n"},
      {{"FILTER_BY_TS", "x"}, "-TSDB: FILTER_BY_TS one or more arguments are missing\r\n"},
      {{"FILTER_BY_VALUE", "1"}, "-TSDB: Couldn't parse MIN or MAX\r\n"},
      {{"FILTER_BY_VALUE", "nan", "1"}, "-TSDB: Couldn't parse MIN or MAX\r\n"},
      {{"BUCKETTIMESTAMP", "late"}, "-TSDB: unknown BUCKETTIMESTAMP parameter\r\n"},
      {{"BUCKETTIMESTAMP"}, "-ERR syntax error\r\n"},
      {{"WITHLABELS"}, "not an option"},
  };
  types::TsInner s;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(run_query(s, c.words, std::nullopt, std::nullopt), c.want);
  }
}

TEST(ValueText, PositionalShortestDecimal) {
  struct Case {
    double v;
    std::string_view text;
  };
  const Case cases[] = {
      {2.5, "2.5"},   {100, "100"},        {0.001, "0.001"}, {1e21, "1000000000000000000000"},
      {-0.0, "-0"},   {0.0, "0"},          {NaN, "NaN"},     {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},    {0.1, "0.1"},
      {-3, "-3"},     {1.0 / 3, "0.3333333333333333"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(q::value_text(c.v), c.text);
  }
  std::string out;
  // value_text keeps the sign and gives "-0", while the protocol 3 reply drops it.
  q::append_value(out, 3, -0.0);
  EXPECT_EQ(out, ",0\r\n");
}

}  // namespace
