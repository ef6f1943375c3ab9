// The series option parser and the sample timestamp grammar, live and
// replayed.
#include <gtest/gtest.h>

#include <limits>

#include "commands/ts/ts.h"

using namespace velmor;
using commands::ts::OptionForm;
using commands::ts::parse_ts_options;
using commands::ts::TsOptions;
using types::DuplicatePolicy;

namespace {

using Words = std::vector<std::string_view>;
using Labels = std::vector<std::pair<std::string, std::string>>;

// The error text of a refused option list ("" when accepted).
std::string error_of(const Words& w, OptionForm form, bool live) {
  auto r = parse_ts_options(w, form, live);
  if (r.ok()) return "";
  // The reply is wire text, so the leading "-" and the closing CRLF are cut off: "-ERR syntax
  // error\r\n" has 19 characters, and substr(1, 16) leaves "ERR syntax error".
  std::string e = r.error_reply();
  return e.substr(1, e.size() - 3);
}

// A refusal is recorded as a non-fatal failure and default options come back, so the calling test
// runs on.
TsOptions parsed(const Words& w, OptionForm form = OptionForm::Create, bool live = true) {
  auto r = parse_ts_options(w, form, live);
  EXPECT_TRUE(r.ok()) << r.error_reply();
  return r.ok() ? r.value() : TsOptions{};
}

// An empty expected text means the list is accepted. Replay lets through chunk size 47 and
// encoding foo, which live parsing refuses, but both refuse a value that cannot be read, such as
// chunk size x.
TEST(TsOptions, ErrorsLiveAndReplayed) {
  struct Case {
    Words words;
    OptionForm form;
    std::string live_error;
    std::string replay_error;
  };
  // The three sizes refused with this text break different limits: 47 is below 48, 1048584 is a
  // multiple of 8 but 8 past the top, and 100 is in range but leaves 4 when divided by 8.
  const std::string chunk_range = "TSDB: CHUNK_SIZE value must be a multiple of 8 in the range [48 .. 1048576]";
  // Two numbers sit on type limits. 18446744073709551616 is 2^64, one more than a uint64_t holds;
  // 9223372036854775808 is 2^63, one past the signed maximum, so it fails live and passes on
  // replay.
  const Case cases[] = {
      {{"RETENTION"}, OptionForm::Create, "ERR syntax error", "ERR syntax error"},
      {{"RETENTION", "-5"}, OptionForm::Create, "ERR invalid RETENTION value", "ERR invalid RETENTION value"},
      {{"RETENTION", "1e3"}, OptionForm::Create, "ERR invalid RETENTION value", "ERR invalid RETENTION value"},
      {{"RETENTION", "18446744073709551616"}, OptionForm::Alter, "ERR invalid RETENTION value",
       "ERR invalid RETENTION value"},
      // The word after an option name is its value, whatever it is.
      {{"RETENTION", "LABELS", "a", "1"}, OptionForm::Create, "ERR invalid RETENTION value",
       "ERR invalid RETENTION value"},
      {{"CHUNK_SIZE", "47"}, OptionForm::Create, chunk_range, ""},
      {{"CHUNK_SIZE", "1048584"}, OptionForm::Create, chunk_range, ""},
      {{"CHUNK_SIZE", "100"}, OptionForm::Add, chunk_range, ""},
      {{"CHUNK_SIZE", "x"}, OptionForm::Add, "TSDB: Couldn't parse CHUNK_SIZE", "TSDB: Couldn't parse CHUNK_SIZE"},
      {{"ENCODING", "foo"}, OptionForm::Create, "TSDB: unknown ENCODING parameter", ""},
      {{"ENCODING"}, OptionForm::Create, "ERR syntax error", "ERR syntax error"},
      {{"IGNORE", "10", "0.5"}, OptionForm::Incrby, "TSDB: IGNORE is not supported", ""},
      {{"DUPLICATE_POLICY", "oldest"}, OptionForm::Create, "ERR invalid DUPLICATE POLICY",
       "ERR invalid DUPLICATE POLICY"},
      {{"ON", "DUPLICATE"}, OptionForm::Create, "ERR syntax error", "ERR syntax error"},
      {{"TIMESTAMP", "-1"}, OptionForm::Incrby, "ERR invalid TIMESTAMP", "ERR invalid TIMESTAMP"},
      {{"TIMESTAMP", "9223372036854775808"}, OptionForm::Incrby, "ERR invalid TIMESTAMP", ""},
      // Words that name no option for the form are skipped.
      {{"ON_DUPLICATE", "SUM"}, OptionForm::Create, "", ""},
      {{"TIMESTAMP", "x"}, OptionForm::Add, "", ""},
      {{"CHUNK"}, OptionForm::Create, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    EXPECT_EQ(error_of(c.words, c.form, true), c.live_error);
    EXPECT_EQ(error_of(c.words, c.form, false), c.replay_error);
  }
}

TEST(TsOptions, LastOccurrenceWinsAndUnknownWordsAreSkipped) {
  TsOptions o = parsed({"FOO", "RETENTION", "100", "BAR", "RETENTION", "+200"});
  EXPECT_EQ(o.retention, 200u);
  EXPECT_FALSE(o.labels.has_value());
  // In the Create form the two words ON DUPLICATE set duplicate_policy as well, so the later "max"
  // wins and on_duplicate stays empty. Written as one word, ON_DUPLICATE fills its own field in
  // the Add form below.
  o = parsed({"DUPLICATE_POLICY", "min", "ON", "DUPLICATE", "max"});
  EXPECT_EQ(o.duplicate_policy, DuplicatePolicy::MAX);
  EXPECT_FALSE(o.on_duplicate.has_value());
  o = parsed({"duplicate", "policy", "sum", "chunk", "size", "48"});
  EXPECT_EQ(o.duplicate_policy, DuplicatePolicy::SUM);
  EXPECT_EQ(o.chunk_size, 48u);
  o = parsed({"ON_DUPLICATE", "first"}, OptionForm::Add);
  EXPECT_EQ(o.on_duplicate, DuplicatePolicy::FIRST);
  EXPECT_FALSE(o.duplicate_policy.has_value());
  o = parsed({});
  EXPECT_FALSE(o.retention || o.chunk_size || o.timestamp || o.labels || o.duplicate_policy || o.on_duplicate);
  EXPECT_TRUE(o.timestamp_positions.empty());
}

TEST(TsOptions, LabelListsEndAtStopWords) {
  struct Case {
    Words words;
    OptionForm form;
    Labels labels;
    std::optional<uint64_t> retention;
  };
  // In the second row "retention" stops the list before any pair, then is read as an option with
  // value 10. LABELS is no stop word: in "a 1 labels b 2" it becomes a name paired with "b", and
  // the "2" left without a partner is dropped.
  const Case cases[] = {
      {{"LABELS", "a", "1", "b", "2", "RETENTION", "10"}, OptionForm::Create, {{"a", "1"}, {"b", "2"}}, 10},
      {{"LABELS", "retention", "10"}, OptionForm::Create, {}, 10},
      {{"LABELS", "a", "1", "labels", "b", "2"}, OptionForm::Create, {{"a", "1"}, {"labels", "b"}}, {}},
      {{"LABELS"}, OptionForm::Create, {}, {}},
      {{"LABELS", "a"}, OptionForm::Create, {}, {}},
      {{"LABELS", "x", "1", "LABELS", "y", "2"}, OptionForm::Create, {{"x", "1"}, {"LABELS", "y"}}, {}},
      // TIMESTAMP stops a list in the INCRBY form only.
      {{"LABELS", "a", "1", "TIMESTAMP", "5"}, OptionForm::Create, {{"a", "1"}, {"TIMESTAMP", "5"}}, {}},
      {{"LABELS", "on", "duplicate", "sum"}, OptionForm::Create, {}, {}},
      {{"LABELS", "c", "COMPRESSED"}, OptionForm::Create, {{"c", "COMPRESSED"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    TsOptions o = parsed(c.words, c.form);
    // LABELS without a full pair still yields a present but empty list, unlike options with no
    // LABELS word, where the field has no value.
    ASSERT_TRUE(o.labels.has_value());
    EXPECT_EQ(*o.labels, c.labels);
    EXPECT_EQ(o.retention, c.retention);
  }
  // Two LABELS options: the second list replaces the first.
  TsOptions o = parsed({"LABELS", "a", "1", "RETENTION", "5", "LABELS", "b", "2"});
  // RETENTION ended the first list, so the second LABELS is read as an option here and not as a
  // label name.
  EXPECT_EQ(*o.labels, (Labels{{"b", "2"}}));
  // Text that is not UTF-8 becomes the empty text.
  o = parsed({"LABELS", std::string_view("\xff", 1), "v"});
  EXPECT_EQ(*o.labels, (Labels{{"", "v"}}));
}

TEST(TsOptions, TimestampPositionsForTheReplicationFeed) {
  TsOptions o = parsed({"TIMESTAMP", "10", "RETENTION", "5", "timestamp", "20"}, OptionForm::Incrby);
  EXPECT_EQ(o.timestamp, 20u);
  // Positions count words from the start of the option list and point at the TIMESTAMP word, not
  // its value; the overridden first one is recorded too.
  EXPECT_EQ(o.timestamp_positions, (std::vector<std::size_t>{0, 4}));
  o = parsed({"TIMESTAMP", "18446744073709551615"}, OptionForm::Incrby, false);
  EXPECT_EQ(o.timestamp, std::numeric_limits<uint64_t>::max());
}

// Live text is read as a signed number that must not be negative, so "-0" gives 0 and 2^63 - 1 is
// the top. Replayed text is read as unsigned, so a minus sign is refused even before 0 and the top
// is 2^64 - 1.
TEST(SampleTime, SignedAndUnsignedGrammars) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> live, replay;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"+0", 0, 0},
      {"-0", 0, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"+", std::nullopt, std::nullopt},
      {"-", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"1.5", std::nullopt, std::nullopt},
      {" 1", std::nullopt, std::nullopt},
      {"9223372036854775807", 9223372036854775807ull, 9223372036854775807ull},
      {"9223372036854775808", std::nullopt, 9223372036854775808ull},
      {"18446744073709551615", std::nullopt, 18446744073709551615ull},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"*", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(commands::ts::sample_time(c.text, true), c.live);
    EXPECT_EQ(commands::ts::sample_time(c.text, false), c.replay);
  }
}

}  // namespace
