// The rewriting of writes for the replication stream: the feeds on their own
// (a table of write and reply → words), then real commands through the
// pipeline with a recording log sink standing for the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "command_context/context.h"
#include "persistence/aof/sink.h"
#include "pipeline/handler.h"
#include "replication/script_feed.h"
#include "store/store.h"
#include "recording_sink.h"
#include "process/services.h"

using namespace velmor;
using replication_test::RecordingSink;
using namespace velmor::replication::script_feed;

namespace {

using Args = std::vector<std::string_view>;
using Words = std::vector<std::string>;

// --- The feeds on their own -------------------------------------------------------

struct FeedCase {
  std::string_view what;
  // A feed takes the words of the write and the raw reply and returns the commands to send on; an
  // empty list means that nothing is sent. A plain function pointer cannot carry further
  // arguments, so feeds that need some get a small wrapper below.
  CommandList (*feed)(std::span<const std::string_view>, std::string_view);
  Args argv;
  std::string_view reply;
  // Compared word for word, so the order of the words and the case of the names count as well.
  CommandList expected;
};

// The name is given in upper case here while argv keeps the client's spelling, as in the row with
// a lower-case blmpop.
CommandList blpop(std::span<const std::string_view> a, std::string_view r) { return blocking_pop_feed("BLPOP", a, r); }
CommandList bzpopmax(std::span<const std::string_view> a, std::string_view r) {
  return blocking_pop_feed("BZPOPMAX", a, r);
}
CommandList blmpop(std::span<const std::string_view> a, std::string_view r) { return blocking_pop_feed("BLMPOP", a, r); }
CommandList bzmpop(std::span<const std::string_view> a, std::string_view r) { return blocking_pop_feed("BZMPOP", a, r); }
// The number matches the place of the timeout, counting the name as word 0: word 3 in BRPOPLPUSH a
// b 5, word 5 in BLMOVE a b LEFT RIGHT 0. The timeout is the word missing from what goes out.
CommandList brpoplpush(std::span<const std::string_view> a, std::string_view r) {
  return blocking_move_feed(a, r, "RPOPLPUSH", 3);
}
CommandList blmove(std::span<const std::string_view> a, std::string_view r) {
  return blocking_move_feed(a, r, "LMOVE", 5);
}
// Both moves share one feed. BLMOVEM loses its name's B and the timeout, or goes nowhere if
// nothing moved; LMOVEM keeps every word, even its lower-case name.
CommandList blmovem(std::span<const std::string_view> a, std::string_view r) { return lmovem_feed("BLMOVEM", a, r); }
CommandList lmovem(std::span<const std::string_view> a, std::string_view r) { return lmovem_feed("LMOVEM", a, r); }

// The reply decides what is sent. A blocking pop becomes its plain form on the key that served it,
// because whoever replays the stream must not wait or choose another key. A reply the feed cannot
// read is handled per feed: BLPOP and TS.DECRBY go out as sent, SPOP and INCRBYFLOAT send nothing.
TEST(RewriteFeeds, ReplyDrivenRows) {
  // Counts are those of the elements taken, not those asked for: BLMPOP with COUNT 10 whose reply
  // lists three elements becomes RPOP b 3. For SPOP one truncated member voids the whole list,
  // even the member a read before it. TS.MADD drops the samples that failed and takes each
  // timestamp from the reply, so +007 leaves as 7.
  const std::vector<FeedCase> cases = {
      {"BLPOP served from the second key", blpop, {"BLPOP", "a", "b", "0"}, "*2\r\n$1\r\nb\r\n$1\r\nx\r\n",
       {{"LPOP", "b"}}},
      {"BLPOP timed out (RESP2)", blpop, {"BLPOP", "a", "0"}, "*-1\r\n", {}},
      {"BLPOP timed out (RESP3)", blpop, {"BLPOP", "a", "0"}, "_\r\n", {}},
      {"BLPOP with an unreadable reply", blpop, {"BLPOP", "a", "0"}, "+what\r\n", {{"BLPOP", "a", "0"}}},
      {"BZPOPMAX", bzpopmax, {"BZPOPMAX", "z", "5"}, "*3\r\n$1\r\nz\r\n$1\r\nm\r\n$1\r\n1\r\n", {{"ZPOPMAX", "z"}}},
      {"BLMPOP RIGHT COUNT 10 took three", blmpop, {"BLMPOP", "0", "2", "a", "b", "RIGHT", "COUNT", "10"},
       "*2\r\n$1\r\nb\r\n*3\r\n$1\r\nx\r\n$1\r\ny\r\n$1\r\nz\r\n", {{"RPOP", "b", "3"}}},
      {"BLMPOP left, lower case", blmpop, {"blmpop", "0", "1", "a", "left"}, "*2\r\n$1\r\na\r\n*1\r\n$1\r\nx\r\n",
       {{"LPOP", "a", "1"}}},
      {"BLMPOP with a direction it cannot read", blmpop, {"BLMPOP", "0", "1", "a", "UP"},
       "*2\r\n$1\r\na\r\n*1\r\n$1\r\nx\r\n", {{"BLMPOP", "0", "1", "a", "UP"}}},
      {"BLMPOP whose numkeys runs past the end", blmpop, {"BLMPOP", "0", "5", "a", "LEFT"},
       "*2\r\n$1\r\na\r\n*1\r\n$1\r\nx\r\n", {{"BLMPOP", "0", "5", "a", "LEFT"}}},
      {"BZMPOP timed out", bzmpop, {"BZMPOP", "1", "1", "z", "MIN"}, "*-1\r\n", {}},
      {"BZMPOP timed out (RESP3)", bzmpop, {"BZMPOP", "1", "1", "z", "MIN"}, "_\r\n", {}},
      {"BZMPOP MAX (RESP3 pairs)", bzmpop, {"BZMPOP", "1", "1", "z", "MAX", "COUNT", "2"},
       "*2\r\n$1\r\nz\r\n*2\r\n*2\r\n$1\r\na\r\n,1\r\n*2\r\n$1\r\nb\r\n,2\r\n", {{"ZPOPMAX", "z", "2"}}},
      {"BRPOPLPUSH moved x", brpoplpush, {"BRPOPLPUSH", "a", "b", "5"}, "$1\r\nx\r\n", {{"RPOPLPUSH", "a", "b"}}},
      {"BRPOPLPUSH timed out", brpoplpush, {"BRPOPLPUSH", "a", "b", "5"}, "$-1\r\n", {}},
      {"BLMOVE", blmove, {"BLMOVE", "a", "b", "LEFT", "RIGHT", "0"}, "$1\r\nx\r\n",
       {{"LMOVE", "a", "b", "LEFT", "RIGHT"}}},
      {"BLMOVEM moved some", blmovem, {"BLMOVEM", "a", "b", "LEFT", "RIGHT", "5", "COUNT", "3"},
       "*1\r\n$1\r\nx\r\n", {{"LMOVEM", "a", "b", "LEFT", "RIGHT", "COUNT", "3"}}},
      {"BLMOVEM moved none", blmovem, {"BLMOVEM", "a", "b", "LEFT", "RIGHT", "5"}, "*0\r\n", {}},
      {"BLMOVEM timed out", blmovem, {"BLMOVEM", "a", "b", "LEFT", "RIGHT", "5"}, "*-1\r\n", {}},
      {"LMOVEM goes as sent", lmovem, {"lmovem", "a", "b", "LEFT", "RIGHT"}, "*1\r\n$1\r\nx\r\n",
       {{"lmovem", "a", "b", "LEFT", "RIGHT"}}},
      {"SPOP one member", spop_feed, {"SPOP", "s"}, "$1\r\nm\r\n", {{"SREM", "s", "m"}}},
      {"SPOP on a missing set", spop_feed, {"SPOP", "s"}, "$-1\r\n", {}},
      {"SPOP 3 took two", spop_feed, {"SPOP", "s", "3"}, "*2\r\n$1\r\na\r\n$1\r\nb\r\n", {{"SREM", "s", "a", "b"}}},
      {"SPOP 3 took two (RESP3 set)", spop_feed, {"SPOP", "s", "3"}, "~2\r\n$1\r\na\r\n$1\r\nb\r\n",
       {{"SREM", "s", "a", "b"}}},
      {"SPOP 3 took none", spop_feed, {"SPOP", "s", "3"}, "*0\r\n", {}},
      {"SPOP with a truncated member", spop_feed, {"SPOP", "s", "3"}, "*2\r\n$1\r\na\r\n$5\r\nb\r\n", {}},
      {"INCRBYFLOAT (bulk)", incrbyfloat_feed, {"INCRBYFLOAT", "k", "0.1"}, "$4\r\n10.6\r\n",
       {{"SET", "k", "10.6", "KEEPTTL"}}},
      {"INCRBYFLOAT (RESP3 double)", incrbyfloat_feed, {"INCRBYFLOAT", "k", "0.1"}, ",10.6\r\n",
       {{"SET", "k", "10.6", "KEEPTTL"}}},
      {"INCRBYFLOAT with an odd reply", incrbyfloat_feed, {"INCRBYFLOAT", "k", "0.1"}, ":10\r\n", {}},
      {"TS.ADD with *", ts_add_feed, {"TS.ADD", "t", "*", "1.5"}, ":42\r\n", {{"TS.ADD", "t", "42", "1.5"}}},
      {"TS.ADD with a timestamp", ts_add_feed, {"TS.ADD", "t", "40", "1.5"}, ":40\r\n",
       {{"TS.ADD", "t", "40", "1.5"}}},
      {"TS.MADD, the second sample failed", ts_madd_feed, {"TS.MADD", "a", "*", "1", "b", "*", "2"},
       "*2\r\n:10\r\n-ERR TSDB: the key does not exist\r\n", {{"TS.MADD", "a", "10", "1"}}},
      {"TS.MADD, every sample failed", ts_madd_feed, {"TS.MADD", "a", "*", "1", "b", "*", "2"},
       "*2\r\n-ERR x\r\n-ERR y\r\n", {}},
      {"TS.MADD keeps the stored timestamp", ts_madd_feed, {"TS.MADD", "a", "+007", "1"}, "*1\r\n:7\r\n",
       {{"TS.MADD", "a", "7", "1"}}},
      {"TS.INCRBY writes the timestamp in", ts_incrby_feed, {"TS.INCRBY", "t", "5"}, ":42\r\n",
       {{"TS.INCRBY", "t", "5", "timestamp", "42"}}},
      {"TS.DECRBY with an unreadable reply", ts_incrby_feed, {"TS.DECRBY", "t", "5"}, "-ERR x\r\n",
       {{"TS.DECRBY", "t", "5"}}},
  };
  for (const FeedCase& c : cases) EXPECT_EQ(c.feed(c.argv, c.reply), c.expected) << c.what;
}

struct TtlCase {
  std::string_view what;
  Args argv;
  Words expected;
};

// The relative forms read the stored deadline, so the key is given one; the
// absolute forms never look at the keyspace.
TEST(RewriteFeeds, ExpiryOptionsOfSetBecomeOnePxatAtTheEnd) {
  const store::Store st = store::new_store(1, 4);
  {
    // The write guard ends with this block, before absolute_ttl_options looks up the same key.
    auto w = store::shard_for(st, 0, "k").write();
    // Far from anything the table's amounts give when added to its clock: 1'000 plus EX 10 would
    // be 11'000. A row that ends in this number therefore proves that the stored deadline was
    // read.
    w.map().insert_str_expiring("k", "old", uint64_t{1'900'000'000'000});
  }
  // Options that take a value of their own, which has to be stepped over. In IFEQ EX EX 10 the
  // first EX is the value compared with and stays; only the second is an expiry option.
  static constexpr std::string_view VALUED[] = {"IFEQ", "IFNE", "IFDEQ", "IFDNE"};
  // All expiry options with their amounts are taken out and a single PXAT goes to the end, while
  // NX, GET and KEEPTTL keep their places. EXAT counts seconds, so 7 becomes 7000. If an amount is
  // missing or is no number, the words come back unchanged.
  const std::vector<TtlCase> cases = {
      {"EX reads the stored deadline", {"SET", "k", "v", "EX", "10"}, {"SET", "k", "v", "PXAT", "1900000000000"}},
      {"EX then PX: both go", {"SET", "k", "v", "EX", "10", "PX", "500"}, {"SET", "k", "v", "PXAT", "1900000000000"}},
      {"PXAT moves to the end", {"SET", "k", "v", "PXAT", "5", "NX"}, {"SET", "k", "v", "NX", "PXAT", "5"}},
      {"EXAT becomes milliseconds", {"SET", "k", "v", "GET", "exat", "7"}, {"SET", "k", "v", "GET", "PXAT", "7000"}},
      {"the value of IFEQ is not an option", {"SET", "k", "v", "IFEQ", "EX", "EX", "10"},
       {"SET", "k", "v", "IFEQ", "EX", "PXAT", "1900000000000"}},
      {"KEEPTTL stays", {"SET", "k", "v", "KEEPTTL"}, {"SET", "k", "v", "KEEPTTL"}},
      {"an unreadable amount leaves it as sent", {"SET", "k", "v", "EX", "ten"}, {"SET", "k", "v", "EX", "ten"}},
      {"a missing amount leaves it as sent", {"SET", "k", "v", "EX"}, {"SET", "k", "v", "EX"}},
  };
  // The options start at word 3, after SET k v; argv[1] is the key whose deadline is looked up,
  // and 1'000 is the clock in milliseconds.
  for (const TtlCase& c : cases)
    EXPECT_EQ(absolute_ttl_options(st, 0, c.argv, 3, VALUED, c.argv[1], 1'000), c.expected) << c.what;
  // Without a stored deadline the relative time counts from now (saturating).
  const Args fresh = {"SET", "n", "v", "PX", "250"};
  // The key n holds nothing, so the result is 1'000 + 250 = 1250.
  EXPECT_EQ(absolute_ttl_options(st, 0, fresh, 3, VALUED, fresh[1], 1'000),
            (Words{"SET", "n", "v", "PXAT", "1250"}));
  // As milliseconds this many seconds no longer fits in 64 bits. The deadline stops at the largest
  // signed value; a wrapped one could lie in the past and delete the key.
  const Args huge = {"SET", "n", "v", "EX", "9223372036854775807"};
  EXPECT_EQ(absolute_ttl_options(st, 0, huge, 3, VALUED, huge[1], 1'000),
            (Words{"SET", "n", "v", "PXAT", "9223372036854775807"}));
}

TEST(RewriteFeeds, SetexAndRestore) {
  const store::Store st = store::new_store(1, 4);
  {
    auto w = store::shard_for(st, 0, "k").write();
    w.map().insert_str_expiring("k", "v", uint64_t{1'900'000'000'000});
  }
  // The flag tells the unit: false for the seconds of SETEX, true for the milliseconds of PSETEX.
  // Here the amount 10 plays no part, since k has a stored deadline.
  EXPECT_EQ(setex_feed(st, 0, Args{"SETEX", "k", "10", "v"}, false, 5),
            (CommandList{{"SET", "k", "v", "PXAT", "1900000000000"}}));
  // Nothing is stored under n, so the clock counts: 5 + 1500 = 1505.
  EXPECT_EQ(setex_feed(st, 0, Args{"PSETEX", "n", "1500", "v"}, true, 5),
            (CommandList{{"SET", "n", "v", "PXAT", "1505"}}));
  // The amount x is no number, so the command is passed on untouched.
  EXPECT_EQ(setex_feed(st, 0, Args{"SETEX", "n", "x", "v"}, false, 5), (CommandList{{"SETEX", "n", "x", "v"}}));

  // A TTL of 0 means no expiry, so the deadline stored for k must not be written in.
  EXPECT_EQ(restore_feed(st, 0, Args{"RESTORE", "k", "0", "p"}, 5), (CommandList{{"RESTORE", "k", "0", "p"}}));
  // ABSTTL has to come with the new number: without it the receiver would take 1900000000000 as a
  // duration.
  EXPECT_EQ(restore_feed(st, 0, Args{"RESTORE", "k", "500", "p", "REPLACE"}, 5),
            (CommandList{{"RESTORE", "k", "1900000000000", "p", "REPLACE", "ABSTTL"}}));
  // Again without a stored deadline: 5 + 500 = 505.
  EXPECT_EQ(restore_feed(st, 0, Args{"RESTORE", "n", "500", "p"}, 5),
            (CommandList{{"RESTORE", "n", "505", "p", "ABSTTL"}}));
  // Already absolute, with the option recognised in lower case, so 9 stays although k has another
  // deadline stored.
  EXPECT_EQ(restore_feed(st, 0, Args{"RESTORE", "k", "9", "p", "absttl"}, 5),
            (CommandList{{"RESTORE", "k", "9", "p", "absttl"}}));
}

// --- Real commands through the pipeline, the log sink standing for the stream ---

// The words of one RESP array of bulk strings.
Words decode(std::string_view r) {
  Words out;
  const auto h = array_header(r);
  // A failure comes back as a marker word that equals no real command, so the comparison in the
  // test fails and prints it.
  if (!h) return {"<not an array>"};
  r.remove_prefix(h->length);
  for (uint64_t i = 0; i < h->count; ++i) {
    const BulkRead b = parse_bulk(r);
    if (b.kind != BulkRead::Kind::bulk) return {"<bad bulk>"};
    // The bytes are a view into the record; the copy lets the words outlive the next clearing of
    // the sink.
    out.emplace_back(b.bytes);
    // The two closing bytes are part of used, so the next round starts at the next element's
    // header.
    r.remove_prefix(b.used);
  }
  return out;
}

// Runs whole commands against a store of its own and turns what reaches the sink back into words.
// Each test gets a new fixture, so keys carry over from step to step within a test but not between
// tests. Expected deadlines are read back from the store, not worked out from the clock, so the
// time a command takes cannot upset a comparison.
class StreamRewrite : public ::testing::Test {
 protected:
  std::string run(const Words& words, uint8_t protocol = 2) {
    // Only views: the strings in words have to live until the command has run, which they do as
    // the caller's argument.
    std::vector<std::string_view> argv(words.begin(), words.end());
    // The context is new for every command, while the services and the sink belong to the fixture,
    // so the effects of earlier commands stay.
    command_context::CommandContext ctx{
        .argv = argv,
        .db = db,
        .client_id = 9,
        .user = "default",
        .peer_addr = "127.0.0.1:5000",
        .protocol = protocol,
        .services = *services,
        .aof = &sink,
        .logs = true,
    };
    // Lives until run returns, so the log is on for the whole command and the earlier setting
    // comes back afterwards.
    const replication_test::LogSwitchedOn log_on;
    return pipeline::execute_command(ctx).reply;
  }
  // The commands the write `words` put on the stream (the SELECTs the stream
  // puts in front of them are its own business, not the rewriting's).
  std::vector<Words> stream_of(const Words& words, uint8_t protocol = 2) {
    // Commands sent through run for set-up leave records too; they must not count as the stream of
    // this write.
    sink.records.clear();
    // Kept for tests that need a value the server chose, such as a stream id or a timestamp.
    last_reply = run(words, protocol);
    std::vector<Words> out;
    for (std::string_view r : sink.records) {
      // One record may hold several commands back to back, for instance a SELECT and the write, so
      // it is walked until nothing is left.
      while (!r.empty()) {
        const auto h = array_header(r);
        if (!h) {
          out.push_back({"<not an array>"});
          // Without a header there is no length to step over, so the rest of this record is given
          // up.
          break;
        }
        std::size_t used = h->length;
        // Finds the end of this command by adding up its parts: a lone PING has 4 header bytes and
        // an element of 4 + 4 + 2, so 14 in all.
        for (uint64_t i = 0; i < h->count; ++i) used += parse_bulk(r.substr(used)).used;
        Words w = decode(r.substr(0, used));
        // An empty array gives no words, so emptiness is tested before w[0] is read.
        if (w.empty() || w[0] != "SELECT") out.push_back(std::move(w));
        r.remove_prefix(used);
      }
    }
    return out;
  }
  std::string deadline_of(std::string_view key) {
    const auto d = expiry_ms(services->store, db, key);
    // The text for a missing deadline can match no number on the stream, so a lost expiry shows up
    // as a failed comparison.
    return d ? std::to_string(*d) : "<none>";
  }

  std::shared_ptr<command_context::Services> services = process::new_services(store::new_store(16, 8));
  RecordingSink sink;
  uint64_t db = 0;
  std::string last_reply;
};

TEST_F(StreamRewrite, RelativeDeadlinesLeaveAsTheStoredAbsoluteOnes) {
  // The write is a statement of its own, ahead of the comparison. The arguments of one call are
  // evaluated in no fixed order, so deadline_of might otherwise read the key before the write.
  auto s = stream_of({"SET", "k", "v", "EX", "100"});
  EXPECT_EQ(s, (std::vector<Words>{{"SET", "k", "v", "PXAT", deadline_of("k")}}));
  // The lower-case name stays as sent; only px and its amount go, and PXAT comes after GET.
  s = stream_of({"set", "k", "v", "px", "100000", "GET"});
  EXPECT_EQ(s, (std::vector<Words>{{"set", "k", "v", "GET", "PXAT", deadline_of("k")}}));
  // Sent without an expiry, it leaves unchanged, and it gives the EXPIRE steps below a key with no
  // deadline yet.
  s = stream_of({"SET", "p", "v"});
  EXPECT_EQ(s, (std::vector<Words>{{"SET", "p", "v"}}));
  s = stream_of({"SETEX", "k", "10", "v"});
  EXPECT_EQ(s, (std::vector<Words>{{"SET", "k", "v", "PXAT", deadline_of("k")}}));
  s = stream_of({"PSETEX", "k", "1500", "v"});
  EXPECT_EQ(s, (std::vector<Words>{{"SET", "k", "v", "PXAT", deadline_of("k")}}));
  // One PXAT serves both keys, so the deadline of a is enough to compare with.
  s = stream_of({"MSETEX", "2", "a", "1", "b", "2", "EX", "5"});
  EXPECT_EQ(s, (std::vector<Words>{{"MSETEX", "2", "a", "1", "b", "2", "PXAT", deadline_of("a")}}));

  // The EXPIRE family: the deadline set, a deletion, or nothing.
  s = stream_of({"EXPIRE", "p", "100"});
  EXPECT_EQ(s, (std::vector<Words>{{"PEXPIREAT", "p", deadline_of("p")}}));
  // 999999999 ms is more than eleven days, later than the 100 seconds set before, so GT lets it
  // through.
  s = stream_of({"PEXPIRE", "p", "999999999", "GT"});
  EXPECT_EQ(s, (std::vector<Words>{{"PEXPIREAT", "p", deadline_of("p")}}));
  EXPECT_EQ(stream_of({"EXPIRE", "p", "1", "GT"}), std::vector<Words>{});  // refused: 0
  EXPECT_EQ(stream_of({"EXPIRE", "missing", "100"}), std::vector<Words>{});
  // One second after the epoch is long past: the key is deleted at once, and a deletion is what
  // has to be sent.
  EXPECT_EQ(stream_of({"EXPIREAT", "p", "1"}), (std::vector<Words>{{"DEL", "p"}}));
  // The key went with the step before and is needed again for the negative time.
  run({"SET", "p", "v"});
  EXPECT_EQ(stream_of({"EXPIRE", "p", "-1"}), (std::vector<Words>{{"DEL", "p"}}));

  // GETEX.
  run({"SET", "g", "v"});
  // Without an option GETEX only reads. With one, just its effect on the deadline is sent, as
  // PEXPIREAT, PERSIST or DEL, because the value it returns is of no use on the stream.
  s = stream_of({"GETEX", "g"});
  EXPECT_EQ(s, std::vector<Words>{});
  s = stream_of({"GETEX", "g", "EX", "10"});
  EXPECT_EQ(s, (std::vector<Words>{{"PEXPIREAT", "g", deadline_of("g")}}));
  EXPECT_EQ(stream_of({"GETEX", "g", "persist"}), (std::vector<Words>{{"PERSIST", "g"}}));
  EXPECT_EQ(stream_of({"GETEX", "nothing", "EX", "10"}), std::vector<Words>{});
  EXPECT_EQ(stream_of({"GETEX", "g", "PXAT", "1"}), (std::vector<Words>{{"DEL", "g"}}));
}

TEST_F(StreamRewrite, RestoreGetsAnAbsoluteTtl) {
  run({"RPUSH", "l", "a", "b"});
  const std::string dump = run({"DUMP", "l"});
  const BulkRead payload = parse_bulk(dump);
  ASSERT_EQ(payload.kind, BulkRead::Kind::bulk) << dump;
  // The payload is a view into dump. The copy is the raw serialized value without the bulk header
  // and closing bytes, as RESTORE expects it.
  const std::string bytes(payload.bytes);
  auto s = stream_of({"RESTORE", "r", "500000", bytes});
  EXPECT_EQ(s, (std::vector<Words>{{"RESTORE", "r", deadline_of("r"), bytes, "ABSTTL"}})) << last_reply;
  // The step before created r, so REPLACE is needed for this one to succeed. Its TTL of 0 goes out
  // as it is.
  EXPECT_EQ(stream_of({"RESTORE", "r", "0", bytes, "REPLACE"}), (std::vector<Words>{{"RESTORE", "r", "0", bytes, "REPLACE"}}));
}

TEST_F(StreamRewrite, ResultsAndChoicesComeFromTheReply) {
  run({"SET", "f", "10.5"});
  // The result 10.5 + 0.1 = 10.6 is sent, not the sum to be done again, so rounding cannot make
  // the copies differ. KEEPTTL is there because a bare SET would clear a deadline the key may
  // have.
  EXPECT_EQ(stream_of({"INCRBYFLOAT", "f", "0.1"}), (std::vector<Words>{{"SET", "f", "10.6", "KEEPTTL"}}));
  // The same under protocol 3, whose reply is a double and not a bulk string; 10.6 + 0.1 gives
  // 10.7.
  EXPECT_EQ(stream_of({"INCRBYFLOAT", "f", "0.1"}, 3), (std::vector<Words>{{"SET", "f", "10.7", "KEEPTTL"}}));

  run({"SADD", "s", "a", "b", "c"});
  auto s = stream_of({"SPOP", "s", "2"});
  ASSERT_EQ(s.size(), 1u);
  // Which members SPOP takes is random, so only the shape is checked: SREM, the key and two
  // members make four words.
  ASSERT_EQ(s[0].size(), 4u);
  EXPECT_EQ(s[0][0], "SREM");
  EXPECT_EQ(s[0][1], "s");
  s = stream_of({"SPOP", "s"});
  ASSERT_EQ(s.size(), 1u);
  // Three words now: SREM, the key and the one member that was left.
  EXPECT_EQ(s[0].size(), 3u);
  EXPECT_EQ(stream_of({"SPOP", "s", "3"}), std::vector<Words>{});  // empty by now

  run({"RPUSH", "l", "a", "b", "c"});
  // This takes a, the first of a, b, c, and leaves two elements for the next step.
  EXPECT_EQ(stream_of({"BLPOP", "none", "l", "0"}), (std::vector<Words>{{"LPOP", "l"}}));
  // COUNT allows 10 but only b and c are left, so the count sent is 2.
  EXPECT_EQ(stream_of({"BLMPOP", "0", "2", "none", "l", "RIGHT", "COUNT", "10"}),
            (std::vector<Words>{{"RPOP", "l", "2"}}));
  // The list was emptied above; without a new element the next pop would wait for its timeout of
  // five seconds.
  run({"RPUSH", "l", "x"});
  EXPECT_EQ(stream_of({"BRPOPLPUSH", "l", "m", "5"}), (std::vector<Words>{{"RPOPLPUSH", "l", "m"}}));

  s = stream_of({"XADD", "x", "*", "f", "v"});
  // The id was made up by the server for the *. It has to be sent literally, or a replay would
  // give the entry another id.
  const BulkRead id = parse_bulk(last_reply);
  ASSERT_EQ(id.kind, BulkRead::Kind::bulk) << last_reply;
  EXPECT_EQ(s, (std::vector<Words>{{"XADD", "x", std::string(id.bytes), "f", "v"}}));
  // NOMKSTREAM on a missing stream adds no entry, so there is nothing to send.
  EXPECT_EQ(stream_of({"XADD", "nox", "NOMKSTREAM", "*", "f", "v"}), std::vector<Words>{});
  // An exact trim goes as sent; an approximate one as the exact trim it did.
  for (int i = 2; i < 6; ++i) run({"XADD", "x", std::to_string(i) + "-0", "f", "v"});
  EXPECT_EQ(stream_of({"XTRIM", "x", "MAXLEN", "4"}), (std::vector<Words>{{"XTRIM", "x", "MAXLEN", "4"}}));
  s = stream_of({"XTRIM", "x", "MAXLEN", "~", "0", "LIMIT", "0"});
  ASSERT_EQ(last_reply.substr(0, 1), ":");
  // An approximate trim may remove nothing at all, so both outcomes are accepted: silence after a
  // reply of 0, otherwise a trim command.
  if (last_reply == ":0\r\n") {
    EXPECT_EQ(s, std::vector<Words>{});
  } else {
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0][0], "XTRIM");
    // With a ~ left in, the receiver could keep a different number of entries.
    EXPECT_EQ(std::find(s[0].begin(), s[0].end(), "~"), s[0].end());
  }

  s = stream_of({"TS.ADD", "t", "*", "1.5"});
  // The reply holds the timestamp put in for the *, and the stream must name that same one.
  const auto stamp = parse_resp_integer(last_reply);
  ASSERT_TRUE(stamp) << last_reply;
  EXPECT_EQ(s, (std::vector<Words>{{"TS.ADD", "t", std::to_string(*stamp), "1.5"}}));
  s = stream_of({"TS.INCRBY", "u", "5", "TIMESTAMP", "*"});
  const auto at = parse_resp_integer(last_reply);
  ASSERT_TRUE(at) << last_reply;
  const std::string t = std::to_string(*at);
  // Two pairs go out: one written in behind the amount, and the client's own with its * replaced.
  // Both carry the timestamp from the reply, so they cannot disagree.
  EXPECT_EQ(s, (std::vector<Words>{{"TS.INCRBY", "u", "5", "timestamp", t, "TIMESTAMP", t}}));
}

TEST_F(StreamRewrite, IncrexPropagatesWhatItStored) {
  // The key is new, so the count starts from 0 and 5 is stored. What goes out is the result as a
  // SET, not the increment.
  EXPECT_EQ(stream_of({"INCREX", "c", "BYINT", "5"}), (std::vector<Words>{{"SET", "c", "5", "KEEPTTL"}}));
  auto s = stream_of({"INCREX", "c", "BYINT", "5", "EX", "100"});
  // 5 + 5 = 10. The new deadline takes the place of KEEPTTL.
  EXPECT_EQ(s, (std::vector<Words>{{"SET", "c", "10", "PXAT", deadline_of("c")}}));
  // With no amount given the step is 1, so 11. A bare SET clears the deadline at the receiver,
  // which is just what PERSIST asks for.
  EXPECT_EQ(stream_of({"INCREX", "c", "PERSIST"}), (std::vector<Words>{{"SET", "c", "11"}}));
  // Refused at the bound without SATURATE: nothing changed, nothing sent.
  EXPECT_EQ(stream_of({"INCREX", "c", "UBOUND", "11"}), std::vector<Words>{});
  // With SATURATE the value stays at the bound of 11, yet the command counts as done and its SET
  // is sent.
  EXPECT_EQ(stream_of({"INCREX", "c", "UBOUND", "11", "SATURATE"}),
            (std::vector<Words>{{"SET", "c", "11", "KEEPTTL"}}));
  EXPECT_EQ(stream_of({"INCREX", "c", "PXAT", "1"}), (std::vector<Words>{{"UNLINK", "c"}}));  // lazyfree-lazy-expire yes
  EXPECT_EQ(stream_of({"INCREX", "c", "PXAT", "1"}), std::vector<Words>{});  // absent: nothing
}

TEST_F(StreamRewrite, FieldDeadlinesTravelAsRecordedEffects) {
  // Only f gets a deadline below, and g stays as a field without one.
  run({"HSET", "h", "f", "v", "g", "w"});
  auto s = stream_of({"HEXPIRE", "h", "100", "FIELDS", "1", "f"});
  ASSERT_EQ(s.size(), 1u);
  // The size is checked before the words are indexed. Only the name and the key are compared; the
  // rest of the command is left open.
  ASSERT_GE(s[0].size(), 3u);
  EXPECT_EQ(s[0][0], "HPEXPIREAT");
  EXPECT_EQ(s[0][1], "h");
  // A refused condition changes nothing: nothing reaches the stream.
  EXPECT_EQ(stream_of({"HEXPIRE", "h", "1", "NX", "FIELDS", "1", "f"}), std::vector<Words>{});
}

TEST_F(StreamRewrite, NotPropagatedAtAll) {
  // A deletion that removed nothing changed nothing, so it is not sent.
  EXPECT_EQ(stream_of({"DEL", "missing"}), std::vector<Words>{});
  EXPECT_EQ(stream_of({"INCR", "k", "extra"}), std::vector<Words>{});  // an error
  EXPECT_EQ(stream_of({"GET", "k"}), std::vector<Words>{});
  // Writes of other databases are the stream's business (SELECT), not ours:
  // the command itself goes out unchanged.
  EXPECT_EQ(stream_of({"LPUSH", "q", "a"}), (std::vector<Words>{{"LPUSH", "q", "a"}}));
}

}  // namespace
