// The cluster-wide FT.SEARCH: the request each master runs, and the merge of
// recorded shard answers into the client's page.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/peer_link.h"
#include "cluster/search_fanout.h"
#include "commands/search/coordinate.h"
#include "commands/search/ft_search.h"
#include "commands/search/search.h"
#include "family_harness.h"
#include "search/catalogue/catalogue.h"
#include "search/settings/settings.h"

namespace coordinate_test {
namespace {

namespace cs = velmor::commands::search;
using velmor::cluster::search::Reply;
using Strings = std::vector<std::string>;

// Parses the words into the options the coordinator works from. A parse error is recorded as a
// test failure, but the caller still gets default options and runs on, because a fatal ASSERT
// cannot be used in a function that returns a value.
cs::SearchArgs args_of(const Strings& words) {
  const std::vector<std::string_view> views(words.begin(), words.end());
  auto parsed = cs::parse_search_args(views);
  if (const auto* e = std::get_if<std::string>(&parsed)) ADD_FAILURE() << *e;
  return std::get_if<cs::SearchArgs>(&parsed) ? std::get<cs::SearchArgs>(parsed) : cs::SearchArgs{};
}

// Hands shard_request the raw words as well as the options parsed from them, since the request
// keeps most of the client's words in their order and needs the parsed offset and count for its
// own LIMIT. The views point into words, which must outlive the call.
Strings request_of(const Strings& words) {
  const std::vector<std::string_view> views(words.begin(), words.end());
  return cs::shard_request(views, args_of(words));
}

TEST(ShardRequest, DropsPagingAndReplyOptionsOnlyWhereTheyAreOptions) {
  struct Case {
    const char* name;
    Strings client;
    Strings shard;
    bool scores_matter;  // what the shards are told with the request
  };
  // LIMIT 10 5 turns into LIMIT 0 15 because one master may hold the whole first 15 of the merged
  // list; skipping 10 on each master would lose hits. Without a LIMIT the page is 0 10. For LIMIT
  // 5000000 10 the sum 5000010 is cut to 1000000.
  const Case cases[] = {
      {"each master is asked for offset + limit",
       {"FT.SEARCH", "idx", "q", "LIMIT", "10", "5"},
       {"FT.SEARCH", "idx", "q", "WITHSCORES", "LIMIT", "0", "15"}, true},
      {"reply options go, whatever their case; the rest stays in order",
       {"FT.SEARCH", "idx", "q", "withscores", "NOCONTENT", "WithPayloads", "WITHSORTKEYS", "VERBATIM"},
       {"FT.SEARCH", "idx", "q", "NOCONTENT", "VERBATIM", "WITHSCORES", "LIMIT", "0", "10"}, true},
      {"a RETURN field named like options stays",
       {"FT.SEARCH", "idx", "q", "RETURN", "3", "limit", "withscores", "title", "LIMIT", "0", "3"},
       {"FT.SEARCH", "idx", "q", "RETURN", "3", "limit", "withscores", "title", "WITHSCORES", "LIMIT", "0", "3"}, true},
      {"PARAMS values, FILTER bounds and INKEYS keys named like options stay",
       {"FT.SEARCH", "idx", "q", "PARAMS", "2", "a", "LIMIT", "FILTER", "price", "(1", "limit", "INKEYS", "1",
        "WITHSORTKEYS"},
       {"FT.SEARCH", "idx", "q", "PARAMS", "2", "a", "LIMIT", "FILTER", "price", "(1", "limit", "INKEYS", "1",
             "WITHSORTKEYS", "WITHSCORES", "LIMIT", "0", "10"}, true},
      {"a query spelt like an option stays",
       {"FT.SEARCH", "idx", "LIMIT", "LIMIT", "2", "3"},
       {"FT.SEARCH", "idx", "LIMIT", "WITHSCORES", "LIMIT", "0", "5"}, true},
      {"SORTBY asks for sort keys, and scores matter only when asked for",
       {"FT.SEARCH", "idx", "q", "SORTBY", "price", "DESC"},
       {"FT.SEARCH", "idx", "q", "SORTBY", "price", "DESC", "WITHSCORES", "WITHSORTKEYS", "LIMIT", "0", "10"}, false},
      {"SORTBY with WITHSCORES",
       {"FT.SEARCH", "idx", "q", "SORTBY", "price", "WITHSCORES"},
       {"FT.SEARCH", "idx", "q", "SORTBY", "price", "WITHSCORES", "WITHSORTKEYS", "LIMIT", "0", "10"}, true},
      {"a page past MAXSEARCHRESULTS asks for no more than the masters accept",
       {"FT.SEARCH", "idx", "q", "LIMIT", "5000000", "10"},
       {"FT.SEARCH", "idx", "q", "WITHSCORES", "LIMIT", "0", "1000000"}, true},
      {"a count of 0 makes scores not matter",
       {"FT.SEARCH", "idx", "q", "LIMIT", "0", "0"},
       {"FT.SEARCH", "idx", "q", "WITHSCORES", "LIMIT", "0", "0"}, false},
  };
  for (const Case& c : cases) {
    // The client's words and the paging options: what the coordinator adds
    // besides goes as marks, never as words a client could have written.
    EXPECT_EQ(request_of(c.client), c.shard) << c.name;
    // The marks come from the parsed options alone. WITHSCORES is in each expected request, so the
    // words cannot tell a master whether the client needs scores; scores_matter carries that.
    const velmor::clients::PeerMarks marks = cs::shard_marks(args_of(c.client));
    EXPECT_EQ(marks.scores_matter, c.scores_matter) << c.name;
    EXPECT_TRUE(marks.timeout_flag) << c.name;
  }
}

// A shard's answer as it arrives: RESP bytes read back into a Reply.
Reply shard(const std::string& bytes) {
  velmor::cluster::peer_link::MemoryReader reader(bytes);
  auto parsed = velmor::cluster::search::read_reply_within(reader, 0);
  // Bytes that do not parse fail the test here and yield an empty Reply, so a typo in a recorded
  // answer is not mistaken for a refusal by read_shard.
  if (const auto* e = std::get_if<std::string>(&parsed)) ADD_FAILURE() << *e;
  return std::get_if<Reply>(&parsed) ? std::get<Reply>(parsed) : Reply{};
}

// The length counts bytes, so keys that are not valid text are framed correctly. The copy into
// std::string is there because a string_view cannot be appended with + to a string.
std::string bulk(std::string_view s) { return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n"; }

// A page of (key, score) entries with NOCONTENT, wrapped with its flag.
std::string page(int64_t total, const std::vector<std::pair<std::string, std::string>>& hits, int timed_out = 0) {
  // The element count is the total plus a key and a score per hit: two hits give *5. The total is
  // passed separately since a master may match more documents than it sends.
  std::string out = "*" + std::to_string(1 + 2 * hits.size()) + "\r\n:" + std::to_string(total) + "\r\n";
  for (const auto& [key, score] : hits) out += bulk(key) + bulk(score);
  // The outer pair holds the page and then the timeout flag as an integer, the shape read_shard
  // expects of a master.
  return "*2\r\n" + out + ":" + std::to_string(timed_out) + "\r\n";
}

// The parts of a finished merge that the tests compare; scores and fields are left out.
struct Merged {
  std::vector<std::string> keys;
  uint64_t total = 0;
  bool timed_out = false;
};

// Runs the coordinator's two steps without a cluster: read_shard adds each answer to one shared
// Merge, then finish orders and cuts the hits. An answer that is refused fails the test, and the
// remaining ones are still read.
Merged merged(const Strings& client, const std::vector<std::string>& answers, bool by_distance, bool has_knn = false,
             uint64_t k = 0) {
  const cs::SearchArgs options = args_of(client);
  cs::Merge m;
  for (const std::string& a : answers) {
    if (auto e = cs::read_shard(shard(a), options, m)) ADD_FAILURE() << *e;
  }
  Merged out;
  for (const cs::PageHit& h : cs::finish(m, options, by_distance, has_knn, k)) out.keys.push_back(h.key);
  // Read after finish, which lowers the total for KNN: the summed 4 + 5 + 1 = 10 becomes 3 when k
  // is 3. Taking it before the loop above would give 10.
  out.total = m.total;
  out.timed_out = m.timed_out;
  return out;
}

TEST(Coordinate, MergesThreeShardsByScoreOrDistanceThenPages) {
  // The totals add up to 10 although five hits are sent, so a merge that counted hits would show.
  // a:2 and b:2 tie at score 1 to exercise the key order, and "inf" has to be read as a number.
  const std::vector<std::string> three = {
      page(4, {{"a:1", "3"}, {"a:2", "1"}}),
      page(5, {{"b:1", "2.5"}, {"b:2", "1"}}),
      page(1, {{"c:1", "inf"}}),
  };
  struct Case {
    const char* name;
    Strings client;
    bool by_distance;
    bool has_knn;
    uint64_t k;
    Strings keys;
    uint64_t total;
  };
  // The merged order is c:1, a:1, b:1, a:2, b:2, so LIMIT 1 2 leaves a:1 and b:1. By distance the
  // order turns round, but the tied a:2 and b:2 stay in key order. The KNN case asks for 100 hits
  // so that k, not the page, does the cutting.
  const Case cases[] = {
      {"descending score, equal scores in key order",
       {"FT.SEARCH", "idx", "q", "NOCONTENT"}, false, false, 0, {"c:1", "a:1", "b:1", "a:2", "b:2"}, 10},
      {"the client's offset and count cut the merged list",
       {"FT.SEARCH", "idx", "q", "NOCONTENT", "LIMIT", "1", "2"}, false, false, 0, {"a:1", "b:1"}, 10},
      {"ascending distance", {"FT.SEARCH", "idx", "q", "NOCONTENT"}, true, false, 0,
       {"a:2", "b:2", "b:1", "a:1", "c:1"}, 10},
      {"KNN keeps the k nearest overall and caps the total",
       {"FT.SEARCH", "idx", "q", "NOCONTENT", "LIMIT", "0", "100"}, true, true, 3, {"a:2", "b:2", "b:1"}, 3},
      {"LIMIT 0 0 is an empty page with the summed total",
       {"FT.SEARCH", "idx", "q", "NOCONTENT", "LIMIT", "0", "0"}, false, false, 0, {}, 10},
      {"an offset past the end", {"FT.SEARCH", "idx", "q", "NOCONTENT", "LIMIT", "7", "2"}, false, false, 0, {}, 10},
  };
  for (const Case& c : cases) {
    const Merged m = merged(c.client, three, c.by_distance, c.has_knn, c.k);
    EXPECT_EQ(m.keys, c.keys) << c.name;
    EXPECT_EQ(m.total, c.total) << c.name;
    EXPECT_FALSE(m.timed_out) << c.name;
  }
}

TEST(Coordinate, SortsBySortKeysWithMissingOnesLast) {
  // key, score, sort key, then fields (content is wanted).
  auto hit = [](std::string_view key, std::string sort) {
    // An empty sort argument becomes a null bulk, the form of a document without the sort field.
    // The score is the same for each hit and so cannot influence the order.
    return bulk(key) + bulk("1") + (sort.empty() ? "$-1\r\n" : bulk(sort)) + "*2\r\n" + bulk("f") + bulk(key);
  };
  // Each hit takes four elements, so two hits and the total make *9. A sort key starts with # for
  // a number or $ for text; "%bad" has neither and is expected to rank with the missing ones.
  const std::vector<std::string> answers = {
      "*9\r\n:2\r\n" + hit("a", "#10") + hit("b", ""),
      "*9\r\n:2\r\n" + hit("c", "$abc") + hit("d", "#2"),
      "*9\r\n:2\r\n" + hit("e", "#10") + hit("f", "%bad"),
  };
  // Numbers come before text, and 2 before 10 shows they are compared as numbers, since as text
  // "10" would come first. The equal keys of a and e, and the missing ones of b and f, fall back
  // to key order.
  EXPECT_EQ(merged({"FT.SEARCH", "idx", "*", "SORTBY", "price"}, answers, false).keys,
            (Strings{"d", "a", "e", "c", "b", "f"}));
  // DESC reverses the sort keys but neither the key order within a tie nor the place of missing
  // keys, so b and f still come last.
  EXPECT_EQ(merged({"FT.SEARCH", "idx", "*", "SORTBY", "price", "DESC"}, answers, false).keys,
            (Strings{"c", "a", "e", "d", "b", "f"}));

  // The fields come through as pairs, values as their bytes.
  const cs::SearchArgs options = args_of({"FT.SEARCH", "idx", "*", "SORTBY", "price"});
  // A Merge that finish has not touched, to look at the hits just as read_shard stores them.
  cs::Merge m;
  // read_shard returns an error text or nothing, so false means the answer was accepted.
  ASSERT_FALSE(cs::read_shard(shard(answers[0]), options, m));
  ASSERT_EQ(m.hits.size(), 2u);
  EXPECT_EQ(m.hits[0].fields, (cs::FieldList{{"f", "a"}}));
  EXPECT_EQ(m.hits[0].sort_key.kind, cs::SortKey::Kind::Number);
  EXPECT_EQ(m.hits[0].sort_key.number, 10);
}

TEST(Coordinate, KnnKeepsTheNearestBeforeSortByOrdersThem) {
  // Each master sends its k nearest even when the page is shorter.
  const Strings client = {"FT.SEARCH", "idx", "*=>[KNN 2 @v $b]", "SORTBY", "price", "LIMIT", "0", "1"};
  const std::vector<std::string_view> views(client.begin(), client.end());
  // The third argument is the query's k. The client's page needs one hit, yet LIMIT 0 2 is asked
  // for: a master that sent just its cheapest document could hold back one of the two nearest.
  EXPECT_EQ(cs::shard_request(views, args_of(client), 2),
            (Strings{"FT.SEARCH", "idx", "*=>[KNN 2 @v $b]", "SORTBY", "price", "WITHSCORES", "WITHSORTKEYS", "LIMIT",
                     "0", "2"}));
  EXPECT_EQ(cs::shard_marks(args_of(client)).scores_matter, false);

  // Distances as scores; the far documents sort first by price.
  auto hit = [](std::string_view key, std::string_view distance, std::string_view price) {
    // The score element carries the distance here, and the empty array stands for a document whose
    // fields were wanted but not found.
    return bulk(key) + bulk(distance) + bulk(price) + "*0\r\n";
  };
  const std::vector<std::string> answers = {
      "*9\r\n:2\r\n" + hit("far:1", "9", "#1") + hit("near:1", "1", "#30"),
      "*9\r\n:2\r\n" + hit("far:2", "8", "#2") + hit("near:2", "2", "#20"),
  };
  // Of the distances 9, 1, 8 and 2 the merge keeps 1 and 2, and then orders those by price, 20
  // before 30. Sorting by price first would have kept far:1 and far:2 instead. The summed total 4
  // is capped to k = 2.
  const Merged m = merged({"FT.SEARCH", "idx", "*=>[KNN 2 @v $b]", "SORTBY", "price"}, answers, true, true, 2);
  EXPECT_EQ(m.keys, (Strings{"near:2", "near:1"}));
  EXPECT_EQ(m.total, 2u);
}

TEST(Coordinate, AShardThatTimedOutMarksTheMerge) {
  // Just the second answer carries the flag. Its hit and its total still count, giving 1 + 2 = 3,
  // so a late master's partial page is merged and not dropped.
  const Merged m = merged({"FT.SEARCH", "idx", "q", "NOCONTENT"},
                         {page(1, {{"a", "1"}}), page(2, {{"b", "2"}}, 1)}, false);
  EXPECT_EQ(m.keys, (Strings{"b", "a"}));
  EXPECT_EQ(m.total, 3u);
  EXPECT_TRUE(m.timed_out);
}

TEST(Coordinate, AnswersOfAnotherShapeAreRefused) {
  const cs::SearchArgs options = args_of({"FT.SEARCH", "idx", "q"});
  // An error, a bare integer, an empty array, an array without a flag, and a pair whose flag is a
  // bulk string instead of an integer. The last one differs from a valid answer in that type
  // alone.
  for (const char* bytes : {"-ERR no\r\n", ":3\r\n", "*0\r\n", "*1\r\n$1\r\nx\r\n", "*2\r\n*1\r\n:1\r\n$1\r\n1\r\n"}) {
    cs::Merge m;
    // The same text is expected for each shape, so a master's own error, "ERR no" here, does not
    // reach the client through this path.
    EXPECT_EQ(cs::read_shard(shard(bytes), options, m), "ERR a master answered the search with something else")
        << bytes;
  }
}

// The whole command on one node with cluster mode off: no other master, so
// the page is the local share's, read back and written with the client's
// own options; the share saw the shard request in RESP2.
std::vector<std::string> seen_words;
// The share is handed to coordinate by its address and has no object of its own to record into, so
// it leaves what it saw in these globals for the test to read after the call.
uint8_t seen_protocol = 0;
bool seen_local_share = false;
// Held by value because the context's pointer to the marks is null again once coordinate has
// returned.
velmor::clients::PeerMarks seen_marks;
bool seen_marked = false;
const velmor::search::IndexDef* seen_index = nullptr;
// Stands in for the search on this node: it notes the context it was called with and answers with
// a fixed page.
std::variant<std::string, cs::SearchError> recorded_share(velmor::command_context::CommandContext& ctx,
                                                          const cs::NamedIndex& index) {
  // Copied into owned strings, since ctx.argv holds views and coordinate puts the client's words
  // back before it returns.
  seen_words.assign(ctx.argv.begin(), ctx.argv.end());
  seen_index = index.def;
  seen_protocol = ctx.protocol;
  seen_local_share = cs::LOCAL_LEG;
  seen_marked = ctx.peer_marks != nullptr;
  if (seen_marked) seen_marks = *ctx.peer_marks;
  // Total 2, then the key k\xff with score 2 and k2 with score 1, then a flag of 0. Two hits are
  // sent although the client wants one, so the coordinator's own cut is visible.
  return std::string("*2\r\n*5\r\n:2\r\n$2\r\nk\xff\r\n$1\r\n2\r\n$2\r\nk2\r\n$1\r\n1\r\n:0\r\n");
}
std::variant<std::string, cs::SearchError> failing_share(velmor::command_context::CommandContext&,
                                                         const cs::NamedIndex&) {
  return cs::SearchError{"Syntax error"};
}
// Answers with one usable hit and the flag set, so whether that hit reaches the client depends on
// the timeout policy.
std::variant<std::string, cs::SearchError> late_share(velmor::command_context::CommandContext&,
                                                      const cs::NamedIndex&) {
  return std::string("*2\r\n*3\r\n:1\r\n$1\r\na\r\n$1\r\n1\r\n:1\r\n");
}

TEST(Coordinate, RunsTheLocalShareAsAShardAndAnswersWithTheClientsOptions) {
  test_support::FamilyHarness h({&cs::handle}, 1);
  const Strings client = {"FT.SEARCH", "idx", "q", "NOCONTENT", "WITHSCORES", "LIMIT", "0", "1"};
  const std::vector<std::string_view> argv(client.begin(), client.end());
  uint64_t db = 0;
  // The client speaks RESP3, so the 2 the share records must have been set by coordinate.
  velmor::command_context::CommandContext ctx{.argv = argv, .db = db, .client_id = 1, .user = "default",
                                              .peer_addr = "127.0.0.1:1", .protocol = 3, .services = *h.services};
  const cs::SearchArgs options = args_of(client);
  const velmor::search::IndexDef def = velmor::search::into_def({});
  const cs::NamedIndex index{"idx", &def};

  // The share is passed in, which lets the test replace the real search while the request, the
  // merge and the encoding remain the real ones.
  const auto a = cs::coordinate(ctx, index, client, options, false, false, 0, &recorded_share);
  ASSERT_TRUE(std::holds_alternative<std::string>(a)) << std::get<cs::SearchError>(a).text;
  EXPECT_EQ(seen_words, request_of(client));
  EXPECT_EQ(seen_index, &def);
  EXPECT_EQ(seen_protocol, 2);
  EXPECT_TRUE(seen_local_share);
  // True inside the share and false again here: the mark covers the local share's run and must not
  // leak into the next command.
  EXPECT_FALSE(cs::LOCAL_LEG);
  // The share is asked as every other master's is, with the same marks.
  EXPECT_TRUE(seen_marked);
  EXPECT_EQ(seen_marks, cs::shard_marks(options));
  EXPECT_EQ(ctx.peer_marks, nullptr);
  // The key's bytes come back as they were sent.
  const std::string& reply = std::get<std::string>(a);
  // LIMIT 0 1 leaves the hit with score 2 while the total stays 2. The merged key is in its text
  // form, where U+F7FF stands for the byte 0xFF.
  EXPECT_EQ(reply, cs::encode_page(3, std::vector<cs::PageHit>{{"k\xef\x9f\xbf", {}, {}, 2}}, 2, options, true,
                                     false));
  // Checked against literal bytes as well, because the expected page above comes from the same
  // encoder as the reply.
  EXPECT_NE(reply.find("$2\r\nk\xff\r\n"), std::string::npos);
  // Comparing the pointers shows that the context has the caller's own array back, not an equal
  // copy.
  EXPECT_EQ(ctx.argv.data(), argv.data());
  EXPECT_EQ(ctx.protocol, 3);

  // An error from the share takes another way out of coordinate; the words and the protocol must
  // be restored there too, and the error text passes through unchanged.
  const auto failed = cs::coordinate(ctx, index, client, options, false, false, 0, &failing_share);
  ASSERT_TRUE(std::holds_alternative<cs::SearchError>(failed));
  EXPECT_EQ(std::get<cs::SearchError>(failed).text, "Syntax error");
  EXPECT_EQ(ctx.argv.data(), argv.data());
  EXPECT_EQ(ctx.protocol, 3);
}

TEST(Coordinate, ALateShardFailsTheSearchOnlyUnderAFailingPolicy) {
  test_support::FamilyHarness h({&cs::handle}, 1);
  const Strings client = {"FT.SEARCH", "idx", "q", "NOCONTENT"};
  const std::vector<std::string_view> argv(client.begin(), client.end());
  uint64_t db = 0;
  velmor::command_context::CommandContext ctx{.argv = argv, .db = db, .client_id = 1, .user = "default",
                                              .peer_addr = "127.0.0.1:1", .protocol = 3, .services = *h.services};
  const cs::SearchArgs options = args_of(client);
  const velmor::search::IndexDef def = velmor::search::into_def({});
  const cs::NamedIndex index{"idx", &def};
  namespace settings = velmor::search::settings;
  // The setting is shared beyond this test, so the old value is kept here and put back at the end.
  const std::string before = settings::config_value("ON_TIMEOUT");

  ASSERT_TRUE(settings::set_config("ON_TIMEOUT", "return"));
  const auto returned = cs::coordinate(ctx, index, client, options, false, false, 0, &late_share);
  ASSERT_TRUE(std::holds_alternative<std::string>(returned));
  // Under "return" the hit is delivered and the timeout shows as a warning inside the RESP3 reply.
  EXPECT_NE(std::get<std::string>(returned).find("Timeout limit was reached"), std::string::npos);

  ASSERT_TRUE(settings::set_config("ON_TIMEOUT", "fail"));
  // The same share and options as before, so the policy alone turns the page into an error.
  const auto failed = cs::coordinate(ctx, index, client, options, false, false, 0, &late_share);
  ASSERT_TRUE(std::holds_alternative<cs::SearchError>(failed));
  EXPECT_EQ(std::get<cs::SearchError>(failed).text, "Timeout limit was reached");
  settings::set_config("ON_TIMEOUT", before);
}

}  // namespace
}  // namespace coordinate_test
