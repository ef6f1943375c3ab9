// Stream identifiers (text form and parser), consumer sightings, a new stream.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "types/stream.h"

using namespace velmor;

namespace velmor::types {
namespace {

types::key_bytes::KeyBytes K(std::string_view s) { return types::key_bytes::KeyBytes(s); }

// The accepted form is one or two decimal numbers joined by a single '-'. A missing second number
// reads as 0, so "5" gives {5, 0}; each number may carry one '+' and leading zeros, so "007-08" is
// {7, 8}. A number above UINT64_MAX is refused instead of wrapping: "18446744073709551616" gives
// nullopt, not {0, 0}.
TEST(StreamIdParse, AcceptAndRefuseTable) {
  struct Case {
    // Held as std::string so that the last row can carry a NUL: its explicit length of 2 keeps the
    // byte, where a plain literal would shrink to "1" and be accepted.
    std::string text;
    std::optional<StreamId> want;
  };
  const StreamId MAX{UINT64_MAX, UINT64_MAX};
  const Case cases[] = {
      {"0", StreamId{0, 0}},
      {"5", StreamId{5, 0}},
      {"5-3", StreamId{5, 3}},
      {"+5-+3", StreamId{5, 3}},
      {"007-08", StreamId{7, 8}},
      {"18446744073709551615-18446744073709551615", MAX},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"1-", std::nullopt},
      {"-1", std::nullopt},
      {"1-2-3", std::nullopt},
      {"1--2", std::nullopt},
      {"++1", std::nullopt},
      {"1-+", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1-18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"*", std::nullopt},
      {"$", std::nullopt},
      {">", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(StreamId::parse(c.text), c.want) << '"' << c.text << '"';
}

TEST(StreamId, TextFormAndOrder) {
  EXPECT_EQ((StreamId{0, 1}).to_string(), "0-1");
  EXPECT_EQ((StreamId{5, 3}).to_string(), "5-3");
  EXPECT_EQ((StreamId{UINT64_MAX, UINT64_MAX}).to_string(),
            "18446744073709551615-18446744073709551615");
  // The first number decides before the second is looked at, so even the largest second number
  // under 1 sorts below {2, 0}.
  EXPECT_LT((StreamId{1, UINT64_MAX}), (StreamId{2, 0}));
  EXPECT_LT((StreamId{2, 0}), (StreamId{2, 1}));
  for (StreamId id : {StreamId{0, 0}, StreamId{123, 456}, StreamId{UINT64_MAX, 0}})
    EXPECT_EQ(StreamId::parse(id.to_string()), id);
}

TEST(ConsumerGroup, SeenCreatesConsumerAndActiveSetsBothTimes) {
  ConsumerGroup g;
  g.record_seen("alice", 100, false);
  EXPECT_EQ(g.seen.size(), 1u);
  EXPECT_EQ(g.seen.at(K("alice")), 100u);
  EXPECT_TRUE(g.active.empty());
  g.record_seen("alice", 150, true);
  EXPECT_EQ(g.seen.size(), 1u);
  EXPECT_EQ(g.seen.at(K("alice")), 150u);
  EXPECT_EQ(g.active.at(K("alice")), 150u);
  g.record_seen("alice", 200, false);  // active time stays
  EXPECT_EQ(g.active.at(K("alice")), 150u);
  std::string long_name(40, 'c');  // heap form of KeyBytes
  g.record_seen(long_name, 300, true);
  EXPECT_EQ(g.seen.size(), 2u);
  // The lookup key is built afresh, so a 40-byte name must be found by its bytes and not by where
  // they are stored.
  EXPECT_EQ(g.active.at(K(long_name)), 300u);
}

TEST(StreamInner, NewStreamIsEmptyAtZero) {
  StreamInner s;
  EXPECT_EQ(s.last_id, (StreamId{0, 0}));
  EXPECT_EQ(s.max_deleted_id, (StreamId{0, 0}));
  EXPECT_TRUE(s.entries.empty());
  EXPECT_TRUE(s.groups.empty());
  EXPECT_TRUE(s.producers.empty());
  EXPECT_TRUE(s.nodes.empty());
  EXPECT_FALSE(s.idmp_duration || s.idmp_maxsize || s.aux);
  // Six counters are checked through one sum, so a failure shows the total and not which counter
  // was off.
  EXPECT_EQ(s.entries_added + s.iids_added + s.iids_duplicates + s.node_entries + s.node_bytes +
                s.node_fields_hash,
            0u);
}

}  // namespace
}  // namespace velmor::types
