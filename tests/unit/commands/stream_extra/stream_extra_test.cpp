// The node model and trimming walks, the exact rewrite of "~" trims, the
// reference policies, idempotent-producer records and the small readers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/stream_extra/stream_extra.h"
#include "config/settings_in_force.h"

using namespace velmor;
using namespace velmor::commands::stream_extra;
using types::StreamEntry;

namespace {

// Appends entries ms-0 for ms in [from, to] with the given pairs.
void append(StreamInner& s, uint64_t from, uint64_t to, std::vector<std::string_view> items = {"f", "v"}) {
  for (uint64_t ms = from; ms <= to; ++ms) {
    // The node bookkeeping sees the pairs before the entry is stored and counted; the tests expect
    // the first node to start at 0, the count before its first entry.
    record_append(s, items);
    s.entries.emplace(StreamId{ms, 0}, StreamEntry::pack(items));
    s.entries_added += 1;
    s.last_id = {ms, 0};
  }
}

// Builds entries 1-0 to n-0 and a group g placed at `delivered`, with the pending IDs owned by
// consumer c. The IDs are not compared with the entries or the position, so the caller keeps them
// consistent.
StreamInner with_group_at(StreamId delivered, std::vector<StreamId> pending, uint64_t n) {
  StreamInner s;
  append(s, 1, n);
  auto& g = s.groups[types::key_bytes::KeyBytes(std::string_view("g"))];
  g.last_delivered_id = delivered;
  for (StreamId id : pending) g.pending[id] = types::PelEntry{types::key_bytes::KeyBytes(std::string_view("c")), 1, 1};
  return s;
}

TEST(NodeModel, NodesOpenEveryHundredEntriesAndAtTheByteBudget) {
  StreamInner s;
  append(s, 1, 250);
  // Nodes are listed by the number of entries added before them, and node_entries counts the
  // newest node alone: 250 - 200 = 50.
  EXPECT_EQ(std::vector<uint64_t>(s.nodes.begin(), s.nodes.end()), (std::vector<uint64_t>{0, 100, 200}));
  EXPECT_EQ(s.node_entries, 50u);

  // Budget 60: the first entry costs F + V + 19 = 25 (fields "f", values of
  // 1 byte), each next one V + 6 = 9: 25 + 3 x 9 = 52, a fifth would make 61.
  config::in_force::STREAM_NODE_MAX_BYTES.store(61);
  StreamInner b;
  append(b, 1, 5);
  EXPECT_EQ(std::vector<uint64_t>(b.nodes.begin(), b.nodes.end()), (std::vector<uint64_t>{0, 4}));
  // Other field names cost their names once more plus one.
  StreamInner d;
  append(d, 1, 1);
  append(d, 2, 2, {"other", "v"});
  // A one-byte string counts as 3 (19 + 3 + 3 = 25), so "other" counts as 7, and with the extra
  // one the differing name adds 8.
  EXPECT_EQ(d.node_bytes, 25u + 9u + 8u);
  // The setting outlives the test, and later tests count on nodes of a hundred small entries.
  config::in_force::STREAM_NODE_MAX_BYTES.store(4096);
}

TEST(Trimming, ApproximateTrimsRemoveWholeNodesOnly) {
  StreamInner s;
  append(s, 1, 250);
  // Dropping the first node leaves 150 entries. Dropping the second would leave 50, fewer than the
  // 120 to keep, so the walk stops. With 10 to keep, the second node can go too, but not the last
  // 50.
  EXPECT_EQ(trim_stream_approx(s, Criterion{true, 120, {}}, TrimRefs::KeepRef, 0, 100), 100u);
  EXPECT_EQ(trim_stream_approx(s, Criterion{true, 10, {}}, TrimRefs::KeepRef, 0, 100), 100u);
  EXPECT_EQ(s.entries.size(), 50u);
  EXPECT_EQ(trim_stream_approx(s, Criterion{true, 0, {}}, TrimRefs::KeepRef, 49, 100), 0u);  // the limit
  // A limit of 0 means no limit, so the last node goes, whereas a limit of 49 was one short of its
  // 50 entries.
  EXPECT_EQ(trim_stream_approx(s, Criterion{true, 0, {}}, TrimRefs::KeepRef, 0, 100), 50u);
  // Trims leave the counters and the last ID alone.
  EXPECT_EQ(s.entries_added, 250u);
  EXPECT_EQ(s.last_id, (StreamId{250, 0}));

  StreamInner m;
  append(m, 1, 250);
  // The node with 101-0 to 200-0 still holds entries at or above 150-0 and stays whole.
  EXPECT_EQ(trim_stream_approx(m, Criterion{false, 0, {150, 0}}, TrimRefs::KeepRef, 0, 100), 100u);
  EXPECT_EQ(m.entries.begin()->first, (StreamId{101, 0}));
}

TEST(Trimming, PoliciesDecideWhatReferencedEntriesDo) {
  // Group read up to 3-0 with 2-0 still pending.
  StreamInner acked = with_group_at({3, 0}, {{2, 0}}, 6);
  EXPECT_EQ(trim_walk(acked, Criterion{true, 0, {}}, TrimRefs::Acked, 0), 2u);  // 1-0, 3-0
  // 2-0 is still pending, and 4-0 to 6-0 have not been delivered, so these four stay although the
  // criterion asks for an empty stream.
  EXPECT_EQ(acked.entries.begin()->first, (StreamId{2, 0}));
  EXPECT_EQ(acked.entries.size(), 4u);
  // "~" with a policy walks entry by entry.
  StreamInner approx = with_group_at({3, 0}, {{2, 0}}, 6);
  // Below 5-0, 1-0 and 3-0 are delivered and acknowledged, so they go; 2-0 and 4-0 stay. A trim by
  // whole nodes would remove nothing here, because the six entries share one node.
  EXPECT_EQ(trim_stream_approx(approx, Criterion{false, 0, {5, 0}}, TrimRefs::Acked, 0, 100), 2u);

  StreamInner delref = with_group_at({3, 0}, {{2, 0}}, 6);
  // The threshold itself is kept, so 1-0 and 2-0 go, and the pending record of 2-0 goes with its
  // entry.
  EXPECT_EQ(trim_walk(delref, Criterion{false, 0, {3, 0}}, TrimRefs::DelRef, 0), 2u);
  EXPECT_TRUE(delref.groups.begin()->second.pending.empty());
  StreamInner keep = with_group_at({3, 0}, {{2, 0}}, 6);
  EXPECT_EQ(trim_walk(keep, Criterion{false, 0, {3, 0}}, TrimRefs::KeepRef, 1), 1u);  // the limit
  EXPECT_EQ(keep.groups.begin()->second.pending.size(), 1u);

  StreamInner del = with_group_at({3, 0}, {{2, 0}}, 6);
  EXPECT_FALSE(delete_entry(del, {2, 0}, TrimRefs::Acked));
  EXPECT_FALSE(delete_entry(del, {5, 0}, TrimRefs::Acked));  // not delivered yet
  EXPECT_TRUE(delete_entry(del, {1, 0}, TrimRefs::Acked));
  // The result tells whether the policy allows the deletion, not whether an entry was there: 9-0
  // does not exist, and max_deleted_id stays at 1-0.
  EXPECT_TRUE(delete_entry(del, {9, 0}, TrimRefs::DelRef));
  EXPECT_EQ(del.max_deleted_id, (StreamId{1, 0}));
}

TEST(Trimming, ExactArgumentsReproduceTheRemovals) {
  StreamInner s;
  append(s, 1, 250);
  trim_stream_approx(s, Criterion{true, 120, {}}, TrimRefs::KeepRef, 0, 100);
  std::vector<std::string> args{"XTRIM", "s", "MAXLEN", "~", "120", "LIMIT", "5", "KEEPREF"};
  std::size_t end = args.size();
  // The new threshold comes from the stream after the trim, so this call must follow it: 150
  // entries are left, hence "= 150". The LIMIT pair is dropped, which moves end from 8 to 6.
  exact_trim_args(args, end, s, TrimRefs::KeepRef);
  EXPECT_EQ(args, (std::vector<std::string>{"XTRIM", "s", "MAXLEN", "=", "150", "KEEPREF"}));
  EXPECT_EQ(end, 6u);
  args = {"XADD", "s", "minid", "~", "200", "LIMIT", "0", "*", "f", "v"};
  // end marks where the trim options stop, just before "*", so the ID and the fields behind it are
  // left as they are. The first entry left is 101-0; sending 200 as an exact threshold would
  // remove 99 entries that are still here.
  end = 7;
  exact_trim_args(args, end, s, TrimRefs::KeepRef);
  EXPECT_EQ(args, (std::vector<std::string>{"XADD", "s", "minid", "=", "101-0", "*", "f", "v"}));
  // ACKED: the first unreferenced entry below the threshold.
  StreamInner a = with_group_at({3, 0}, {{1, 0}}, 6);
  args = {"XTRIM", "a", "MINID", "~", "5", "ACKED"};
  end = args.size();
  exact_trim_args(args, end, a, TrimRefs::Acked);
  // 1-0 is pending and stays, while 2-0 can go under this policy but is still in the stream. An
  // exact trim below 2-0 meets just 1-0 and removes nothing, as happened here.
  EXPECT_EQ(args[4], "2-0");
}

TEST(Readers, StrictIntegersAndPolicyLists) {
  const std::pair<std::string_view, std::optional<int64_t>> ints[] = {
      {"0", 0}, {"7", 7}, {"-7", -7}, {"9223372036854775807", INT64_MAX}, {"+7", std::nullopt},
      {"007", std::nullopt}, {"-0", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},
      {"1x", std::nullopt}, {"9223372036854775808", std::nullopt}};
  // Text is accepted only in the form in which the number would be printed, so a plus sign,
  // leading zeros and "-0" are refused.
  for (const auto& [text, want] : ints) EXPECT_EQ(strict_integer(text), want) << text;

  auto parse = [](std::vector<std::string_view> t, bool bare) { return parse_policy_and_ids(t, bare); };
  auto ok = std::get<PolicyAndIds>(parse({"ref", "IDS", "2", "1-1", "2"}, false));
  EXPECT_EQ(ok.policy, TrimRefs::Acked);
  // An ID without a sequence part reads as sequence 0, so "2" becomes 2-0.
  EXPECT_EQ(ok.ids, (std::vector<StreamId>{{1, 1}, {2, 0}}));
  auto bare = std::get<PolicyAndIds>(parse({"1-1", "2-2"}, true));
  EXPECT_EQ(bare.policy, TrimRefs::KeepRef);
  EXPECT_EQ(bare.ids.size(), 2u);
  const std::pair<std::vector<std::string_view>, std::string_view> errors[] = {
      {{"KEEPREF", "DELREF", "IDS", "1", "1-1"}, "ERR syntax error"},
      {{"IDS", "1", "1-1", "IDS", "1", "1-1"}, "ERR syntax error"},
      {{"KEEPREF"}, "ERR syntax error"},
      {{"KEEPREF", "1-1"}, "ERR syntax error"},
      {{"IDS", "0", "1-1"}, "ERR Number of IDs must be a positive integer"},
      {{"IDS", "-1", "1-1"}, "ERR Number of IDs must be a positive integer"},
      {{"IDS"}, "ERR Number of IDs must be a positive integer"},
      {{"IDS", "3", "1-1"}, "ERR The `numids` parameter must match the number of arguments"},
      {{"IDS", "1", "x"}, "ERR Invalid stream ID specified as stream command argument"},
  };
  // A missing count gives the same error as one that is not positive, and a count above the number
  // of IDs present is refused.
  for (const auto& [tokens, want] : errors) EXPECT_EQ(std::get<std::string>(parse(tokens, false)), want);
}

TEST(Idmp, RecordsAreEvictedBySizeAndByAge) {
  StreamInner s;
  s.idmp_maxsize = 2;
  idmp_record(s, "p", "x", {1, 0}, 1000, 100);
  idmp_record(s, "p", "y", {2, 0}, 1000, 100);
  idmp_record(s, "p", "z", {3, 0}, 1000, 100);
  // With room for two records, z pushed out x, the oldest. The failed lookup is not counted as a
  // duplicate, but the hit on y is.
  EXPECT_EQ(idmp_lookup(s, "p", "x", 1000, 100), std::nullopt);
  EXPECT_EQ(idmp_lookup(s, "p", "y", 1000, 100), (StreamId{2, 0}));
  EXPECT_EQ(s.iids_added, 3u);
  EXPECT_EQ(s.iids_duplicates, 1u);
  // Recording a known iid moves it to the back with its new entry.
  idmp_record(s, "p", "y", {4, 0}, 1000, 100);
  // y was moved behind z, so z is now the oldest and makes room for w.
  idmp_record(s, "p", "w", {5, 0}, 1000, 100);
  EXPECT_EQ(idmp_lookup(s, "p", "y", 1000, 100), (StreamId{4, 0}));
  EXPECT_EQ(idmp_lookup(s, "p", "z", 1000, 100), std::nullopt);
  // Age: duration 0 means one second; the producer goes with its last record.
  s.idmp_duration = 0;
  EXPECT_EQ(idmp_tracked(s, 100, 1500), (std::pair<uint64_t, uint64_t>{1, 2}));
  // At 1500 the two records are 500 ms old and still count. At 2001 they are 1001 ms old, past the
  // window of 1000, and the lookup itself evicts them.
  EXPECT_EQ(idmp_lookup(s, "p", "w", 2001, 100), std::nullopt);
  EXPECT_TRUE(s.producers.empty());
  // The duration is capped at 86400 seconds, and the size is kept between 1 and 10000.
  EXPECT_EQ(idmp_window_ms(100000), 86400000u);
  EXPECT_EQ(idmp_size_in_use(0), 1u);
  EXPECT_EQ(idmp_size_in_use(20000), 10000u);
}

TEST(Idmp, AutomaticIdsIgnorePairOrderButNotPairBounds) {
  const std::vector<std::string_view> ab{"a", "1", "b", "2"}, ba{"b", "2", "a", "1"};
  EXPECT_EQ(idmp_auto_id(ab), idmp_auto_id(ba));
  EXPECT_EQ(idmp_auto_id(ab).size(), 16u);
  // Both pairs join to "abc", so the ID has to depend on where the name ends.
  const std::vector<std::string_view> x{"ab", "c"}, y{"a", "bc"};
  EXPECT_NE(idmp_auto_id(x), idmp_auto_id(y));
}

TEST(Claims, EffectFormAndNackStamps) {
  // Time and count are sent as absolute values. A minimum idle time of 0 and FORCE let the claim
  // apply whatever the receiver's pending list holds.
  EXPECT_EQ(claim_effect("k", "g", "c", {5, 1}, 99, 3),
            (std::vector<std::string>{"XCLAIM", "k", "g", "c", "0", "5-1", "TIME", "99", "RETRYCOUNT", "3", "FORCE",
                                      "JUSTID"}));
  nack_time::NEXT.store(NACK_STAMP_LIMIT - 1);
  EXPECT_EQ(nack_time::take(), NACK_STAMP_LIMIT - 1);
  EXPECT_EQ(nack_time::take(), 0u);  // kept to 40 bits
  EXPECT_EQ(nack_time::take(), 1u);
  // NEXT is shared by the process, so it is put back for the tests that follow.
  nack_time::NEXT.store(1);
}

TEST(StreamEntry, PacksItemsOfAnySize) {
  const std::string big(300, 'x');
  // The length of 300 does not fit in one byte. The last view needs an explicit length, because a
  // plain literal would end at its leading NUL byte.
  const std::vector<std::string_view> items{"", "v", big, std::string_view("\0z", 2)};
  const StreamEntry e = StreamEntry::pack(items);
  EXPECT_EQ(e.items(), items);
  EXPECT_EQ(e.pair_count(), 2u);
  const StreamEntry copy = e;
  EXPECT_EQ(copy.items(), items);
  EXPECT_EQ(StreamEntry().items().size(), 0u);
}

}  // namespace
