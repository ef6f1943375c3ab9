// Stream family behaviour the end-to-end tests cannot reach: RESP3 replies (no
// HELLO yet), the effects that replicas and the log receive instead of the
// commands, the entries-read bookkeeping of group reads, and the range-bound
// and deadline arithmetic.
#include <gtest/gtest.h>

#include "fixture.h"

namespace streams_test {
namespace {

using commands::streams::id_interval;
using commands::streams::Interval;
using types::StreamId;

// The largest 64-bit unsigned number, the highest value either part of an ID can take.
constexpr std::string_view MAXS = "18446744073709551615";

TEST(StreamsResp3, MultiStreamRepliesAreMapsAndNullsAreResp3) {
  Streams f;
  f.protocol = 3;
  f.run({"XADD", "a", "1-0", "f", "v"});
  f.run({"XADD", "b", "2-0", "g", "w"});
  const std::string a1 = entry("1-0", {"f", "v"}), b2 = entry("2-0", {"g", "w"});
  EXPECT_EQ(f.run({"XREAD", "STREAMS", "a", "b", "0", "0"}),
            "%2\r\n" + bulk("a") + "*1\r\n" + a1 + bulk("b") + "*1\r\n" + b2);
  EXPECT_EQ(f.run({"XREAD", "STREAMS", "a", "$"}), "*-1\r\n");
  EXPECT_EQ(f.run({"XGROUP", "CREATE", "a", "g", "0"}), OK);
  EXPECT_EQ(f.run({"XPENDING", "a", "g"}), "*4\r\n:0\r\n_\r\n_\r\n*0\r\n");
  EXPECT_EQ(f.run({"XREADGROUP", "GROUP", "g", "c", "STREAMS", "a", ">"}), "%1\r\n" + bulk("a") + "*1\r\n" + a1);
  EXPECT_EQ(f.run({"XDEL", "a", "1-0"}), integer(1));
  // A history read shows a deleted pending entry as its ID and a null (and
  // the entry leaves the pending list).
  EXPECT_EQ(f.run({"XREADGROUP", "GROUP", "g", "c", "STREAMS", "a", "0"}),
            "%1\r\n" + bulk("a") + "*1\r\n*2\r\n" + bulk("1-0") + "_\r\n");
  EXPECT_EQ(f.run({"XREADGROUP", "GROUP", "g", "c", "STREAMS", "a", ">"}), "*-1\r\n");
  // Pending is 0 because the history read above dropped the deleted 1-0. The position stays at 1-0
  // with one entry read of one ever added, so the lag is 0.
  EXPECT_EQ(f.run({"XINFO", "GROUPS", "a"}),
            "*1\r\n%6\r\n" + bulk("name") + bulk("g") + bulk("consumers") + integer(1) + bulk("pending") +
                integer(0) + bulk("last-delivered-id") + bulk("1-0") + bulk("entries-read") + integer(1) + bulk("lag") +
                integer(0));
  const std::string info = f.run({"XINFO", "STREAM", "a"});
  EXPECT_EQ(info.substr(0, 4), "%16\r");
  // Stream a lost its one entry but still exists, so both ends are null.
  EXPECT_NE(info.find(bulk("first-entry") + "_\r\n" + bulk("last-entry") + "_\r\n"), std::string::npos);
  const std::string full = f.run({"XINFO", "STREAM", "a", "FULL"});
  EXPECT_EQ(full.substr(0, 5), "%15\r\n");
  EXPECT_NE(full.find(bulk("groups") + "*1\r\n%8\r\n"), std::string::npos);
  EXPECT_NE(full.find(bulk("consumers") + "*1\r\n%5\r\n"), std::string::npos);
  const std::string consumers = f.run({"XINFO", "CONSUMERS", "a", "g"});
  // The 16 characters are the array and map headers, 4 each, and the first key with its length
  // line, 8.
  EXPECT_EQ(consumers.substr(0, 16), "*1\r\n%4\r\n" + std::string("$4\r\nname"));
}

TEST(StreamsResp3, EntryRepliesAreTheSameInBothProtocols) {
  Streams f;
  f.run({"XADD", "s", "1-1", "a", "1", "b", "22"});
  // The fields stay a flat array under RESP3 too, so one expected string serves both protocols.
  const std::string want = "*1\r\n" + entry("1-1", {"a", "1", "b", "22"});
  EXPECT_EQ(f.run({"XRANGE", "s", "-", "+"}), want);
  f.protocol = 3;
  EXPECT_EQ(f.run({"XRANGE", "s", "-", "+"}), want);
  // The stream exists here and just the group is missing; the error names both in either case.
  EXPECT_EQ(f.run({"XCLAIM", "s", "g", "c", "0", "1-1"}), err("NOGROUP No such key 's' or consumer group 'g'"));
}

TEST(StreamsEffects, XaddWritesItsIdAndExactTrim) {
  Streams f;
  const std::string id = f.run({"XADD", "s", "*", "f", "v"});
  // The reply is a bulk string, so the ID starts after the first newline. Subtracting 3 from the
  // difference accounts for that newline and the closing "\r\n".
  const std::string text = id.substr(id.find('\n') + 1, id.size() - id.find('\n') - 3);
  EXPECT_EQ(f.effects(), (Effects{{"XADD", "s", text, "f", "v"}}));
  for (int i = 0; i < 150; ++i) f.run({"XADD", "t", "MAXLEN", "1000", "*", "f", "v"});
  // The new entry is the 151st and is counted before the trim. The first node of 100 goes, leaving
  // 51, and dropping the second would leave fewer than 20, so replicas get "= 51" without the
  // LIMIT. The explicit ID lies far above the clock-based ones, so it is accepted.
  f.run({"XADD", "t", "MAXLEN", "~", "20", "LIMIT", "500", "99999999999999-0", "f", "v"});
  EXPECT_EQ(f.effects(), (Effects{{"XADD", "t", "MAXLEN", "=", "51", "99999999999999-0", "f", "v"}}));
  // A duplicate of an idempotent producer adds nothing, so nothing is sent.
  f.run({"XADD", "s", "IDMP", "p", "1", "*", "f", "v"});
  EXPECT_EQ(f.effects().size(), 1u);
  f.run({"XADD", "s", "IDMP", "p", "1", "*", "f", "v"});
  EXPECT_TRUE(f.effects().empty());
  f.run({"XADD", "none", "NOMKSTREAM", "*", "f", "v"});
  EXPECT_TRUE(f.effects().empty());
}

TEST(StreamsEffects, XtrimSendsExactArgumentsOnlyWhenItRemoved) {
  Streams f;
  for (int i = 1; i <= 250; ++i) f.run({"XADD", "s", std::to_string(i) + "-0", "f", "v"});
  EXPECT_EQ(f.run({"XTRIM", "s", "MINID", "~", "150", "LIMIT", "1000"}), integer(100));
  // 150-0 lies inside the second node, so only the first was removed. Sending the threshold as
  // typed but exact would make a replica drop 101-0 to 149-0 as well.
  EXPECT_EQ(f.effects(), (Effects{{"XTRIM", "s", "MINID", "=", "101-0"}}));
  // Of the 150 entries left, the oldest node holds 100; removing it would leave 50, below 140, so
  // nothing goes.
  EXPECT_EQ(f.run({"XTRIM", "s", "MAXLEN", "~", "140"}), integer(0));
  EXPECT_TRUE(f.effects().empty());
  EXPECT_EQ(f.run({"XTRIM", "s", "MAXLEN", "140"}), integer(10));
  // An exact trim already says what it removes, so its words are sent as they came.
  EXPECT_EQ(f.effects(), (Effects{{"XTRIM", "s", "MAXLEN", "140"}}));
}

TEST(StreamsEffects, GroupReadsBecomeConsumerClaimsAndPositions) {
  Streams f;
  for (int i = 1; i <= 3; ++i) f.run({"XADD", "s", std::to_string(i) + "-0", "f", "v"});
  f.run({"XGROUP", "CREATE", "s", "g", "0"});
  f.run({"XREADGROUP", "GROUP", "g", "c", "COUNT", "2", "STREAMS", "s", ">"});
  const Effects got = f.effects();
  // One effect creates the consumer, two record the deliveries and the last one moves the group.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (std::vector<std::string>{"XGROUP", "CREATECONSUMER", "s", "g", "c"}));
  for (int k = 1; k <= 2; ++k) {
    EXPECT_EQ(got[k][0], "XCLAIM");
    EXPECT_EQ(got[k][5], std::to_string(k) + "-0");
    // The comparison starts at word 8 because words 6 and 7 are TIME and the delivery time, which
    // depends on the clock.
    EXPECT_EQ(std::vector<std::string>(got[k].begin() + 8, got[k].end()),
              (std::vector<std::string>{"RETRYCOUNT", "1", "FORCE", "JUSTID"}));
  }
  EXPECT_EQ(got[3], (std::vector<std::string>{"XGROUP", "SETID", "s", "g", "2-0", "ENTRIESREAD", "2"}));
  EXPECT_TRUE(f.changed());
  // NOACK moves the position only.
  f.run({"XREADGROUP", "GROUP", "g", "c", "NOACK", "STREAMS", "s", ">"});
  EXPECT_EQ(f.effects(), (Effects{{"XGROUP", "SETID", "s", "g", "3-0", "ENTRIESREAD", "3"}}));
  // A history read re-delivers with new counts, without counting as a change.
  f.run({"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", "0"});
  // 3-0 was read with NOACK and never became pending, so the history holds just 1-0 and 2-0. Word
  // 9 of a claim is its delivery count.
  ASSERT_EQ(f.effects().size(), 2u);
  EXPECT_EQ(f.effects()[1][9], "2");
  EXPECT_FALSE(f.changed());
  // A consumer created by a read that delivers nothing is still propagated.
  EXPECT_EQ(f.run({"XREADGROUP", "GROUP", "g", "d", "BLOCK", "1", "STREAMS", "s", ">"}), "*-1\r\n");
  EXPECT_EQ(f.effects(), (Effects{{"XGROUP", "CREATECONSUMER", "s", "g", "d"}}));
}

// Entries 1-0 to 3-0 of stream s, all pending for `consumer` of group g.
void all_delivered_to(Streams& f, std::string_view consumer) {
  // The IDs are explicit and must rise, so the helper needs a store in which s has no entries yet.
  for (int i = 1; i <= 3; ++i) f.run({"XADD", "s", std::to_string(i) + "-0", "f", "v"});
  f.run({"XGROUP", "CREATE", "s", "g", "0"});
  f.run({"XREADGROUP", "GROUP", "g", consumer, "STREAMS", "s", ">"});
}

TEST(StreamsEffects, HistoryReadsAcknowledgeTheEntriesTheStreamLost) {
  Streams f;
  all_delivered_to(f, "c");
  // The trim takes 1-0 and 2-0 out of the stream but leaves their pending records, which the
  // history read then finds without entries.
  f.run({"XTRIM", "s", "MAXLEN", "1"});
  EXPECT_EQ(f.run({"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", "0"}),
            "*1\r\n*2\r\n" + bulk("s") + "*3\r\n*2\r\n" + bulk("1-0") + "$-1\r\n*2\r\n" + bulk("2-0") +
                "$-1\r\n" + entry("3-0", {"f", "v"}));
  const Effects got = f.effects();
  ASSERT_EQ(got.size(), 2u);
  // The surviving entry is claimed with its second delivery, and the two lost ones share a single
  // XACK.
  EXPECT_EQ(got[0][5], "3-0");
  EXPECT_EQ(got[0][9], "2");
  EXPECT_EQ(got[1], (std::vector<std::string>{"XACK", "s", "g", "1-0", "2-0"}));
  // Dropping pending records counts as a change, unlike the plain re-delivery in the second
  // history read below.
  EXPECT_TRUE(f.changed());
  // The summary gives the number pending, the lowest and highest pending ID, here both 3-0, and a
  // count per consumer as a string.
  EXPECT_EQ(f.run({"XPENDING", "s", "g"}),
            "*4\r\n" + integer(1) + bulk("3-0") + bulk("3-0") + "*1\r\n*2\r\n" + bulk("c") + bulk("1"));
  // Found no more, they are neither reported nor acknowledged again.
  EXPECT_EQ(f.run({"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", "0"}),
            "*1\r\n*2\r\n" + bulk("s") + "*1\r\n" + entry("3-0", {"f", "v"}));
  ASSERT_EQ(f.effects().size(), 1u);
  EXPECT_FALSE(f.changed());
}

TEST(StreamsEffects, ClaimsAcknowledgeDroppedEntriesAndRaiseTheLastId) {
  Streams f;
  all_delivered_to(f, "a");
  f.run({"XDEL", "s", "2-0", "3-0"});
  // 9-0 is ahead of the group's position 3-0, so the position moves. 2-0 is no longer in the
  // stream, so it is dropped from the pending list instead of being claimed. 3-0 is gone as well
  // but is not named here, so it stays pending until the XAUTOCLAIM below meets it.
  EXPECT_EQ(f.run({"XCLAIM", "s", "g", "b", "0", "1-0", "2-0", "TIME", "7", "RETRYCOUNT", "5", "LASTID", "9-0"}),
            "*1\r\n" + entry("1-0", {"f", "v"}));
  // The position comes first, then the claim with the time and count as given, then the
  // acknowledgement of the dropped entry.
  EXPECT_EQ(f.effects(), (Effects{{"XCLAIM", "s", "g", "b", "0", "LASTID", "9-0", "JUSTID"},
                                  {"XCLAIM", "s", "g", "b", "0", "1-0", "TIME", "7", "RETRYCOUNT", "5", "FORCE", "JUSTID"},
                                  {"XACK", "s", "g", "2-0"}}));
  // A position that does not move is not sent.
  f.run({"XCLAIM", "s", "g", "b", "0", "LASTID", "4-0"});
  EXPECT_TRUE(f.effects().empty());
  // The scan from 0 hands 1-0 from b to c and reports the deleted 3-0 in the third list. The
  // cursor 0-0 says that it reached the end of the pending entries.
  EXPECT_EQ(f.run({"XAUTOCLAIM", "s", "g", "c", "0", "0", "JUSTID"}),
            "*3\r\n" + bulk("0-0") + array({"1-0"}) + array({"3-0"}));
  const Effects got = f.effects();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0][5], "1-0");
  EXPECT_EQ(got[0][9], "5");  // JUSTID keeps the count
  EXPECT_EQ(got[1], (std::vector<std::string>{"XACK", "s", "g", "3-0"}));
}

TEST(StreamsGroups, EntriesReadIsEstimatedAcrossDeletions) {
  Streams f;
  for (int i = 1; i <= 3; ++i) f.run({"XADD", "s", std::to_string(i) + "-0", "f", "v"});
  f.run({"XDEL", "s", "2-0"});
  f.run({"XGROUP", "CREATE", "s", "g", "0"});
  f.run({"XREADGROUP", "GROUP", "g", "c", "COUNT", "1", "STREAMS", "s", ">"});
  // The deleted 2-0 lies ahead of position 1-0, so the number of entries read is unknown and is
  // sent as -1.
  EXPECT_EQ(f.effects().back(), (std::vector<std::string>{"XGROUP", "SETID", "s", "g", "1-0", "ENTRIESREAD", "-1"}));
  f.run({"XREADGROUP", "GROUP", "g", "c", "COUNT", "1", "STREAMS", "s", ">"});
  // 3-0 is the last ID of the stream, so the group has passed the 3 entries ever added and the
  // number is known again.
  EXPECT_EQ(f.effects().back(), (std::vector<std::string>{"XGROUP", "SETID", "s", "g", "3-0", "ENTRIESREAD", "3"}));
  // Without deletions every delivery counts one.
  for (int i = 1; i <= 5; ++i) f.run({"XADD", "t", std::to_string(i) + "-0", "f", "v"});
  f.run({"XGROUP", "CREATE", "t", "g", "0"});
  for (int i = 1; i <= 5; ++i) {
    f.run({"XREADGROUP", "GROUP", "g", "c", "COUNT", "1", "STREAMS", "t", ">"});
    EXPECT_EQ(f.effects().back().back(), std::to_string(i));
  }
}

TEST(StreamsGroups, LagFollowsTheGroupPositionAndDeletions) {
  Streams f;
  for (int i = 1; i <= 5; ++i) f.run({"XADD", "s", std::to_string(i) + "-0", "f", "v"});
  f.run({"XGROUP", "CREATE", "s", "g", "0"});
  auto lag = [&] {
    const std::string r = f.run({"XINFO", "GROUPS", "s"});
    // Lag is the last field of the reply, so what follows its name, 5 characters with the line
    // end, is the bare value. This holds while the stream has one group.
    return r.substr(r.find("lag\r\n") + 5);
  };
  EXPECT_EQ(lag(), integer(5));
  f.run({"XDEL", "s", "2-0"});
  // The deleted 2-0 lies ahead of the group's position, so a difference of counters could be wrong
  // and the lag is null.
  EXPECT_EQ(lag(), NIL);
  f.run({"XGROUP", "SETID", "s", "g", "$"});
  EXPECT_EQ(lag(), integer(0));
  f.run({"XGROUP", "SETID", "s", "g", "0", "ENTRIESREAD", "3"});
  EXPECT_EQ(lag(), NIL);  // a deletion after the group's position
  f.run({"XGROUP", "SETID", "s", "g", "3-0", "ENTRIESREAD", "3"});
  // The position is now past the deleted 2-0, so the counters can be used again: 5 added - 3 read
  // = 2.
  EXPECT_EQ(lag(), integer(2));
}

TEST(StreamsRanges, IntervalsWithExclusiveBounds) {
  struct Case {
    std::string start, end;
    std::optional<Interval> want;  // nothing: an error
  };
  const StreamId MAX{UINT64_MAX, UINT64_MAX};
  // A bare "5" means 5-0 as a start and 5 with the highest sequence as an end. An exclusive bound
  // moves one step inwards: "(5" starts at 5-1, "(6" ends one below the highest sequence, and a
  // start at the highest sequence of 5 carries over to 6-0. Bounds that cross, as in "(1-0" with
  // "(1-1", give an empty interval and not an error.
  const Case cases[] = {
      {"-", "+", Interval{false, {0, 0}, MAX}},
      {"5", "5", Interval{false, {5, 0}, {5, UINT64_MAX}}},
      {"(5", "(6", Interval{false, {5, 1}, {6, UINT64_MAX - 1}}},
      {"(5-" + std::string(MAXS), "+", Interval{false, {6, 0}, MAX}},
      {"+5", "+7", Interval{false, {5, 0}, {7, UINT64_MAX}}},
      {"(1-0", "(1-1", Interval{true, {1, 1}, {1, 0}}},
      {"+", "-", Interval{true, MAX, {0, 0}}},
      {"(+", "+", std::nullopt},
      {"-", "(-", std::nullopt},
      {"-", "", std::nullopt},
      {"", "+", std::nullopt},
      {"5-", "+", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = id_interval(c.start, c.end);
    // An error comes back as a ready reply in place of an interval, so the variant has to be
    // tested before the fields are read.
    if (!c.want) {
      EXPECT_TRUE(std::holds_alternative<command_context::Reply>(got)) << c.start << " " << c.end;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<Interval>(got)) << c.start << " " << c.end;
    const Interval& i = std::get<Interval>(got);
    EXPECT_EQ(i.empty, c.want->empty) << c.start << " " << c.end;
    EXPECT_EQ(i.start, c.want->start) << c.start;
    EXPECT_EQ(i.end, c.want->end) << c.end;
  }
  const std::string max_start = "(" + std::string(MAXS) + "-" + std::string(MAXS);
  // Nothing follows the largest ID and nothing precedes 0-0, so an exclusive bound there cannot be
  // moved and the error names the side at fault.
  EXPECT_EQ(std::get<command_context::Reply>(id_interval(max_start, "+")), err("ERR invalid start ID for the interval"));
  EXPECT_EQ(std::get<command_context::Reply>(id_interval("-", "(0-0")), err("ERR invalid end ID for the interval"));
}

TEST(StreamsBlocking, DeadlineArithmeticSaturates) {
  using commands::streams::block_deadline_us;
  // A timeout of 0 means waiting without a deadline. Otherwise milliseconds are added to a time in
  // microseconds: 1000 + 5 x 1000 = 6000.
  EXPECT_EQ(block_deadline_us(1000, 0), std::nullopt);
  EXPECT_EQ(block_deadline_us(1000, 5), 6000);
  EXPECT_EQ(block_deadline_us(1000, UINT64_MAX), INT64_MAX);
  // Here the product, 1000, fits, but the sum does not; the next line takes the smallest timeout
  // whose product alone is too large.
  EXPECT_EQ(block_deadline_us(INT64_MAX - 10, 1), INT64_MAX);
  EXPECT_EQ(block_deadline_us(0, static_cast<uint64_t>(INT64_MAX) / 1000 + 1), INT64_MAX);
}

TEST(StreamsErrors, NamesInErrorsStopAtTheirFirstNulByte) {
  Streams f;
  // The explicit lengths keep the NUL byte and the letter behind it in the names.
  const std::string key("k\0x", 3), group("g\0y", 3);
  EXPECT_EQ(f.run_views({"XREADGROUP", "GROUP", group, "c", "STREAMS", key, ">"}),
            err("NOGROUP No such key 'k' or consumer group 'g' in XREADGROUP with GROUP option"));
  EXPECT_EQ(f.run_views({"XCLAIM", key, group, "c", "0", "1-0"}), err("NOGROUP No such key 'k' or consumer group 'g'"));
  EXPECT_EQ(f.run_views({"XNACK", key, group, "FAIL", "IDS", "1", "1-0"}),
            err("NOGROUP No such key 'k' or consumer group 'g'"));
  f.run_views({"XADD", key, "1-0", "f", "v"});
  // The error changes from a missing key to a missing group because the stream now exists under
  // the full three-byte key; the cut affects just the text shown.
  EXPECT_EQ(f.run_views({"XGROUP", "SETID", key, group, "0"}), err("NOGROUP No such consumer group 'g' for key name 'k'"));
  // Subcommands that are not UTF-8 are shown with the replacement character.
  EXPECT_EQ(f.run({"XGROUP", "\xff"}), err("ERR unknown subcommand '\xEF\xBF\xBD'. Try XGROUP HELP."));
  EXPECT_EQ(f.run({"XINFO", "\xff", "k"}), err("ERR unknown subcommand '\xEF\xBF\xBD'. Try XINFO HELP."));
}

TEST(StreamsXnack, StampsAreLogicalAndModesSetCounts) {
  Streams f;
  f.run({"XADD", "s", "1-0", "f", "v"});
  f.run({"XADD", "s", "2-0", "f", "v"});
  f.run({"XGROUP", "CREATE", "s", "g", "0"});
  f.run({"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"});
  // This sets the count of 1-0 to 0, so that the XNACK below has to lower a count already at its
  // floor. 2-0 keeps the 1 from its delivery.
  f.run({"XCLAIM", "s", "g", "c", "0", "1-0", "RETRYCOUNT", "0", "JUSTID"});
  // The reply counts the IDs as named, so the repeated 2-0 counts twice, while nacked-count below
  // holds it once.
  EXPECT_EQ(f.run({"XNACK", "s", "g", "SILENT", "IDS", "3", "1-0", "2-0", "2-0"}), integer(3));
  const std::string full = f.run({"XINFO", "STREAM", "s", "FULL"});
  // Count 0 stays 0; the entry named twice lost two deliveries; stamps read as 0.
  EXPECT_NE(full.find("*4\r\n" + bulk("1-0") + bulk("") + ":0\r\n:0\r\n"), std::string::npos);
  // The empty string is the consumer: a nacked entry stays in the group's pending list without an
  // owner.
  EXPECT_NE(full.find("*4\r\n" + bulk("2-0") + bulk("") + ":0\r\n:0\r\n"), std::string::npos);
  EXPECT_NE(full.find(bulk("nacked-count") + integer(2)), std::string::npos);
  // The counter is shared by the process, so the test compares it with its value just before the
  // command: one nacked ID takes one stamp.
  const uint64_t before = commands::stream_extra::nack_time::NEXT.load();
  f.run({"XNACK", "s", "g", "FAIL", "IDS", "1", "1-0"});
  EXPECT_EQ(commands::stream_extra::nack_time::NEXT.load(), before + 1);
}

}  // namespace
}  // namespace streams_test
