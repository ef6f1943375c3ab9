// FT.AGGREGATE's pure parts: the merge of recorded shard row replies, the
// fields a request can read, and the rows a leading LIMIT can use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/peer_link.h"
#include "cluster/search_fanout.h"
#include "commands/search/aggregate.h"

namespace aggregate_test {
namespace {

namespace cs = velmor::commands::search;
namespace agg = velmor::search::aggregate;
using velmor::cluster::search::Reply;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// A shard's answer as the wire carries it, read back as the coordinator does.
Reply wire(const std::vector<Pairs>& rows, std::optional<bool> timed_out) {
  const std::string bytes = velmor::cluster::search::encode_rows(rows, timed_out);
  velmor::cluster::peer_link::MemoryReader reader(bytes);
  auto parsed = velmor::cluster::search::read_reply_within(reader, 0);
  EXPECT_TRUE(std::holds_alternative<Reply>(parsed));
  return std::get<Reply>(parsed);
}

agg::Row row(const Pairs& pairs) {
  agg::Row r;
  for (const auto& [n, v] : pairs) r[n] = v;
  return r;
}

std::vector<std::string> keys(const agg::Rows& rows) {
  std::vector<std::string> out;
  for (const agg::Row& r : rows) out.push_back(r.contains("__key") ? r.at("__key") : "-");
  return out;
}

TEST(MergeShardRows, AppendsInReplyOrderAndOrsTheFlags) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::vector<std::string> keys;
    bool timed_out;
  };
  const std::vector<Case> cases = {
      {"no other master", {}, {"l"}, false},
      {"flags absent", {wire({{{"__key", "a"}}}, std::nullopt), wire({{{"__key", "b"}}, {{"__key", "c"}}}, std::nullopt)},
       {"l", "a", "b", "c"}, false},
      {"one late shard", {wire({{{"__key", "a"}}}, false), wire({}, true)}, {"l", "a"}, true},
      {"a reply of another shape adds nothing", {Reply::of_simple("OK"), wire({{{"__key", "a"}}}, false)},
       {"l", "a"}, false},
  };
  for (const Case& c : cases) {
    agg::Rows rows{row({{"__key", "l"}})};
    bool timed_out = false;
    cs::merge_shard_rows(rows, timed_out, c.replies, std::nullopt);
    EXPECT_EQ(keys(rows), c.keys) << c.name;
    EXPECT_EQ(timed_out, c.timed_out) << c.name;
  }
}

TEST(MergeShardRows, KnnKeepsTheNearestOfAllMasters) {
  agg::Rows rows{row({{"__key", "l1"}, {"d", "4"}}), row({{"__key", "l2"}, {"d", "0.5"}})};
  bool timed_out = false;
  const std::vector<Reply> replies = {
      wire({{{"__key", "a"}, {"d", "0.25"}}, {{"__key", "b"}, {"d", "x"}}}, false),
      wire({{{"__key", "c"}, {"d", "4"}}, {{"__key", "e"}}, {{"__key", "f"}, {"d", "-1"}}}, false),
  };
  cs::merge_shard_rows(rows, timed_out, replies, cs::KnnCut{"d", 4});
  // Equal distances keep their merged order; missing and non-numeric last.
  EXPECT_EQ(keys(rows), (std::vector<std::string>{"f", "a", "l2", "l1"}));
  agg::Rows all = rows;
  cs::merge_shard_rows(all, timed_out, {}, cs::KnnCut{"d", 10});
  EXPECT_EQ(all.size(), 4u);
}

std::vector<std::string_view> words(std::initializer_list<std::string_view> w) { return w; }

TEST(FieldsRead, NamesEveryWordAndEveryFieldReference) {
  struct Case {
    std::vector<std::string_view> args;
    bool all;
    std::vector<std::string> present;
    bool steps_all_run = true;
  };
  const std::vector<Case> cases = {
      {words({"FT.AGGREGATE", "i", "*", "LOAD", "1", "@price"}), false, {"price"}},
      {words({"FT.AGGREGATE", "i", "*", "APPLY", "upper(@a) + @b-c", "AS", "x"}), false, {"a", "b-c", "x"}},
      {words({"FT.AGGREGATE", "i", "*", "FILTER", "@@n > 1"}), false, {"n"}},
      {words({"FT.AGGREGATE", "i", "*", "LOAD", "*"}), true, {}},
      // Group rows are what whole-row output shows once GROUPBY has run.
      {words({"FT.AGGREGATE", "i", "*", "GROUPBY", "1", "@t", "REDUCE", "SUM", "1", "@p", "AS", "s"}), false,
       {"t", "p"}},
      {words({"FT.AGGREGATE", "i", "*", "GROUPBY", "1", "@t"}), true, {}, false},
      // A GROUPBY word that is no step leaves document rows in the reply:
      // an APPLY alias, the expression of an APPLY that does not parse.
      {words({"FT.AGGREGATE", "i", "*", "APPLY", "@a", "AS", "GROUPBY"}), true, {}},
      {words({"FT.AGGREGATE", "i", "*", "APPLY", "(((", "GROUPBY", "1", "@t"}), false, {"t"}},
      // A sort key spelt GROUPBY is neither a step nor whole-row output.
      {words({"FT.AGGREGATE", "i", "*", "SORTBY", "2", "@a", "GROUPBY"}), false, {"a"}},
      {words({"FT.AGGREGATE", "i", "*", "TOLIST", "GROUPBY", "1", "@t"}), false, {"t"}},
      // A LOAD field spelt GROUPBY groups nothing: only the field is read.
      {words({"FT.AGGREGATE", "i", "*", "LOAD", "1", "GROUPBY"}), false, {"GROUPBY"}},
      {words({"FT.AGGREGATE", "i", "*", "SORTBY", "1", "@a", "APPLY", "collect", "AS", "z"}), true, {}},
  };
  for (const Case& c : cases) {
    const cs::RowFields f = cs::fields_read(c.args, c.steps_all_run);
    EXPECT_EQ(f.all, c.all) << c.args[3];
    for (const std::string& name : c.present) EXPECT_TRUE(f.wants(name)) << name;
    if (!c.all) { EXPECT_FALSE(f.wants("never_named")) << c.args[3]; }
  }
}

TEST(RowsWanted, OnlyALeadingLimitBoundsTheRows) {
  struct Case {
    std::vector<std::string_view> args;
    std::optional<uint64_t> wanted;
  };
  const std::vector<Case> cases = {
      {words({"FT.AGGREGATE", "i", "*", "LOAD", "1", "@p", "LIMIT", "0", "10"}), 10},
      {words({"FT.AGGREGATE", "i", "*", "LIMIT", "5", "3", "SORTBY", "1", "@p"}), 8},
      {words({"FT.AGGREGATE", "i", "*", "WITHCURSOR", "COUNT", "2", "ADDSCORES", "limit", "1", "1"}), 2},
      {words({"FT.AGGREGATE", "i", "*", "LOAD", "2", "LIMIT", "SORTBY", "LIMIT", "0", "1"}), 1},
      {words({"FT.AGGREGATE", "i", "*", "SORTBY", "1", "@p", "LIMIT", "0", "10"}), std::nullopt},
      {words({"FT.AGGREGATE", "i", "*", "FILTER", "@p", "LIMIT", "0", "10"}), std::nullopt},
      {words({"FT.AGGREGATE", "i", "*", "LIMIT", "0"}), std::nullopt},
      {words({"FT.AGGREGATE", "i", "*", "LIMIT", "1", "18446744073709551615"}), UINT64_MAX},
      {words({"FT.AGGREGATE", "i", "*"}), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cs::rows_wanted(c.args), c.wanted) << c.args.size();
}

}  // namespace
}  // namespace aggregate_test
