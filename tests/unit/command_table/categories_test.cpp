// ACL categories: member counts, the derived lists and a command's categories.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "command_table/categories.h"

using namespace velmor::command_table::categories;

namespace {

// Counts are pinned exactly, so moving one command between categories fails this test until the
// numbers here are changed with it.
TEST(Categories, MemberCounts) {
  const std::map<std::string_view, std::size_t> want = {
      {"admin", 59},  {"array", 18},      {"bitmap", 7},      {"blocking", 14}, {"cluster", 4},
      {"connection", 14}, {"dangerous", 68}, {"fast", 85},     {"generic", 27},  {"geo", 10},
      {"hash", 29},   {"hyperloglog", 5}, {"json", 24},       {"keyspace", 27}, {"list", 24},
      {"pubsub", 10}, {"read", 146},      {"scripting", 8},   {"search", 25},   {"server", 31},
      {"set", 19},    {"slow", 284},      {"sortedset", 35},  {"stream", 20},   {"string", 26},
      {"timeseries", 21}, {"transaction", 5}, {"vector", 13}, {"write", 164},
  };
  // at() throws for a name that want lacks, so a category added to CATEGORY_NAMES cannot pass
  // without a count.
  for (std::string_view c : CATEGORY_NAMES) EXPECT_EQ(members(c)->size(), want.at(c)) << c;
  // Both spellings must give the same members in the same order, not merely the same number.
  EXPECT_EQ(*members("sorted_set"), *members("sortedset"));
  EXPECT_EQ(*members("transactions"), *members("transaction"));
  // Lookup is exact: a capital letter makes a name unknown, and "all" is no category with a member
  // list.
  EXPECT_FALSE(members("String"));
  EXPECT_FALSE(members("all"));
}

TEST(Categories, ReadAndWriteNeverShareAMember) {
  const auto r = *members("read");
  const auto writes = *members("write");
  // One direction is enough: a name in both lists is found whichever list is walked.
  for (std::string_view w : writes)
    EXPECT_EQ(std::find(r.begin(), r.end(), w), r.end()) << w;
  EXPECT_NE(std::find(r.begin(), r.end(), "GEORADIUS_RO"), r.end());
  EXPECT_EQ(std::find(r.begin(), r.end(), "SELECT"), r.end());
}

TEST(Categories, OfACommandSkipServerClusterAndGeneric) {
  const auto cats = command_categories();
  using V = std::vector<std::string_view>;
  // The vectors compare element by element, so the alphabetical order of the categories is part of
  // what is expected.
  EXPECT_EQ(cats.at("GET"), (V{"fast", "read", "string"}));
  EXPECT_EQ(cats.at("SET"), (V{"slow", "string", "write"}));
  EXPECT_EQ(cats.at("SELECT"), (V{"connection", "fast"}));
  EXPECT_EQ(cats.at("CLUSTER"), (V{"slow"}));
  EXPECT_EQ(cats.at("KEYS"), (V{"dangerous", "keyspace", "read", "slow"}));
  EXPECT_EQ(cats.at("CLIENT"), (V{"connection", "slow"}));
}

}  // namespace
