/*
 * Checks which pub/sub messages a key event turns into, first through the functions that return
 * messages or argument positions directly, then through a Publisher with a subscriber attached.
 * The Raised fixture subscribes one client to the pattern `*`, so published events land in frames_
 * as protocol text, and seen() turns them back into channel and message pairs. What gets published
 * depends on the shared KS_FLAGS, so each fixture test stores its own flags before notifying and
 * TearDown clears them.
 */
#include "events/keyspace_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pubsub/subscriptions.h"

namespace velmor::events {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST(SubkeyMessages, ChannelsAndMessagesPerFlag) {
  const std::vector<std::string_view> fields = {"a", "bb"};
  // Names carry their length: `1:k|1:a,2:bb` is the key k, then the fields a and bb, so a key or
  // field that itself holds `|` or `,` can still be split by a reader.
  EXPECT_EQ(subkey_messages(SUBKEYEVENT, 0, "hset", "k", fields), (Pairs{{"__subkeyevent@0__:hset", "1:k|1:a,2:bb"}}));
  // This form sends one message per field, with the field after a newline in the channel; the
  // other forms put all fields in one message.
  EXPECT_EQ(subkey_messages(SUBKEYSPACEITEM, 0, "hset", "k", fields),
            (Pairs{{"__subkeyspaceitem@0__:k\na", "hset"}, {"__subkeyspaceitem@0__:k\nbb", "hset"}}));
  EXPECT_EQ(subkey_messages(SUBKEYSPACE | SUBKEYSPACEEVENT, 2, "hdel", "k", fields),
            (Pairs{{"__subkeyspace@2__:k", "hdel|1:a,2:bb"}, {"__subkeyspaceevent@2__:hdel|k", "1:a,2:bb"}}));
  // "|" in the event name: no S or V message; a newline in the key: no I.
  EXPECT_TRUE(subkey_messages(SUBKEYSPACE | SUBKEYSPACEEVENT, 0, "a|b", "k", fields).empty());
  // With the newline as separator, `k\nx` would read as key k with field x.
  EXPECT_TRUE(subkey_messages(SUBKEYSPACEITEM, 0, "hset", "k\nx", fields).empty());
  // No fields means no message, whichever of the masked flags is set.
  EXPECT_TRUE(subkey_messages(SUBKEY_MASK, 0, "hset", "k", {}).empty());
}

TEST(WholeValueTargets, ByCommand) {
  struct Case {
    // Positions in argv, with the command name at 0, not ordinals among the keys.
    std::string_view name;
    std::vector<std::string_view> argv;
    std::vector<std::size_t> indexes;
    std::optional<uint64_t> db;
  };
  // MSETEX has its key count at 1, so its pairs start at 2: a count of 2 gives 2 and 4 and leaves
  // EX alone, and a count that is no number gives no targets. RENAME and COPY list the destination
  // only.
  const std::vector<Case> cases = {
      {"SET", {"SET", "k", "v"}, {1}, std::nullopt},
      {"MSET", {"MSET", "a", "1", "b", "2"}, {1, 3}, std::nullopt},
      {"MSETEX", {"MSETEX", "2", "a", "1", "b", "2", "EX", "5"}, {2, 4}, std::nullopt},
      {"MSETEX", {"MSETEX", "x", "a", "1"}, {}, std::nullopt},
      {"RENAME", {"RENAME", "a", "b"}, {2}, std::nullopt},
      {"COPY", {"COPY", "a", "b", "db", "2", "REPLACE"}, {2}, 2},
      {"SORT", {"SORT", "l", "store", "dst"}, {3}, std::nullopt},
      {"GEORADIUS", {"GEORADIUS", "g", "0", "0", "1", "km", "STORE", "s", "STOREDIST", "d"}, {7, 9}, std::nullopt},
      {"HIMPORT", {"HIMPORT", "set", "h"}, {2}, std::nullopt},
      {"LPUSH", {"LPUSH", "l", "a"}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::vector<Target> got = whole_value_targets(c.name, c.argv);
    std::vector<std::size_t> idx;
    for (const Target& t : got) {
      idx.push_back(t.index);
      // Checked per returned target, so a row with no indexes says nothing about db.
      EXPECT_EQ(t.db, c.db) << c.name;
    }
    EXPECT_EQ(idx, c.indexes) << c.name;
  }
  EXPECT_TRUE(raises_unheld("RENAMENX"));
  EXPECT_FALSE(raises_unheld("SET"));
}

TEST(JsonChangedNothing, NullsAndArraysOfNulls) {
  EXPECT_TRUE(json_changed_nothing("JSON.SET", "$-1\r\n"));
  EXPECT_TRUE(json_changed_nothing("JSON.SET", "_\r\n"));
  // An array counts as unchanged when it is empty or holds nothing but nulls; one integer in it is
  // enough for a change.
  EXPECT_TRUE(json_changed_nothing("JSON.ARRAPPEND", "*0\r\n"));
  EXPECT_TRUE(json_changed_nothing("JSON.ARRAPPEND", "*2\r\n_\r\n$-1\r\n"));
  EXPECT_FALSE(json_changed_nothing("JSON.ARRAPPEND", "*2\r\n_\r\n:1\r\n"));
  // Here the array is JSON text inside a bulk string, 13 bytes with its blanks, so the nulls are
  // found in the text and not in protocol elements.
  EXPECT_TRUE(json_changed_nothing("JSON.NUMINCRBY", "$13\r\n[null, null ]\r\n"));
  EXPECT_FALSE(json_changed_nothing("JSON.NUMINCRBY", "$8\r\n[null,3]\r\n"));
  EXPECT_FALSE(json_changed_nothing("JSON.SET", "+OK\r\n"));
}

// Events through a real hub, read back as the subscriber's frames.
class Raised : public ::testing::Test {
 protected:
  void SetUp() override {
    sub_ = std::make_shared<pubsub::Subscriber>(
        1, [this](std::string f) { frames_.push_back(std::move(f)); return true; }, [] {});
    subs_.emplace(pub_.hub, sub_);
    const std::vector<std::string_view> argv = {"PSUBSCRIBE", "*"};
    // `*` matches whatever channel is used, so an event on an unexpected channel shows up in
    // seen() too.
    subs_->handle(argv, 2, false);
  }
  void TearDown() override { KS_FLAGS.store(0); }
  // channel and message of each frame, in order
  Pairs seen() {
    Pairs out;
    for (std::string f : frames_) {
      EXPECT_TRUE(sub_->accept(f));
      // *4 pmessage * channel message
      std::vector<std::string> parts;
      // Skips the `*4` header. For `$8\r\npmessage\r\n`, len is 8, the text starts at eol + 2 and
      // the next element at eol + 2 + 8 + 2. Going by length keeps a line break inside a key
      // intact.
      std::size_t pos = f.find("\r\n") + 2;
      while (pos < f.size()) {
        const std::size_t eol = f.find("\r\n", pos);
        const std::size_t len = std::stoul(f.substr(pos + 1, eol - pos - 1));
        parts.push_back(f.substr(eol + 2, len));
        pos = eol + 2 + len + 2;
      }
      out.emplace_back(parts[2], parts[3]);
    }
    // Each call returns only what arrived since the one before.
    frames_.clear();
    return out;
  }
  Publisher pub_;
  std::shared_ptr<pubsub::Subscriber> sub_;
  std::optional<pubsub::Subscriptions> subs_;
  std::vector<std::string> frames_;
};

TEST_F(Raised, ClassesAndChannels) {
  // An event needs both a channel flag and its class flag: GENERIC is not set here, so `del` stays
  // silent, and further down EXPIRED without a channel flag publishes nothing.
  KS_FLAGS.store(KEYSPACE | EXPIRED);
  notify(&pub_, 0, EXPIRED, "expired", "k");
  notify(&pub_, 0, GENERIC, "del", "k");
  EXPECT_EQ(seen(), (Pairs{{"__keyspace@0__:k", "expired"}}));
  KS_FLAGS.store(KEYEVENT | EXPIRED);
  notify(&pub_, 5, EXPIRED, "expired", "a b");
  EXPECT_EQ(seen(), (Pairs{{"__keyevent@5__:expired", "a b"}}));
  KS_FLAGS.store(EXPIRED);
  notify(&pub_, 0, EXPIRED, "expired", "k");
  EXPECT_TRUE(seen().empty());
}

TEST_F(Raised, HeldEventsWaitUntilTheEndOfTheCommand) {
  KS_FLAGS.store(KEYEVENT | STRING | OVERWRITTEN);
  begin_holding();
  notify(&pub_, 0, STRING, "set", "k");
  EXPECT_TRUE(seen().empty());
  // Per-field notifications are never held.
  KS_FLAGS.store(KEYEVENT | STRING | SUBKEYEVENT);
  const std::vector<std::string_view> fields = {"f"};
  notify_subkeys(&pub_, 0, "hset", "h", fields);
  EXPECT_EQ(seen(), (Pairs{{"__subkeyevent@0__:hset", "1:h|1:f"}}));
  // The held event comes back from end_holding as a channel and message pair; it had not reached
  // the subscriber.
  EXPECT_EQ(end_holding(), (Pairs{{"__keyevent@0__:set", "k"}}));
  EXPECT_FALSE(holding());
}

TEST_F(Raised, DerivedEvents) {
  KS_FLAGS.store(KEYEVENT | GENERIC | STRING | ZSET);
  auto run = [&](std::vector<std::string_view> argv, std::string_view reply) {
    std::string name(argv[0]);
    // No command is executed: the events follow from the arguments and the canned reply alone.
    command_events(&pub_, 0, name, argv, reply);
  };
  // The destination is argv[2]. A reply of 0 is an empty result and raises `del`; 3 raises `set`.
  run({"BITOP", "AND", "d", "a"}, ":0\r\n");
  run({"BITOP", "AND", "d", "a"}, ":3\r\n");
  run({"PFADD", "h", "x"}, ":0\r\n");
  run({"PFMERGE", "h", "x"}, "+OK\r\n");
  run({"SETRANGE", "s", "0", ""}, ":0\r\n");
  run({"BITFIELD", "b", "get", "u8", "0"}, "*1\r\n:0\r\n");
  run({"BITFIELD", "b", "incrby", "u8", "0", "1"}, "*1\r\n:1\r\n");
  // Both GEOADD runs reply 0 but just one `zadd` is expected, so the option matters as well as the
  // reply.
  run({"GEOADD", "g", "1", "2", "m"}, ":0\r\n");
  run({"GEOADD", "g", "XX", "1", "2", "m"}, ":0\r\n");
  // A successful MOVE raises two events in two databases, the second in the one named by argv[2].
  run({"MOVE", "k", "3"}, ":1\r\n");
  run({"MOVE", "k", "3"}, ":0\r\n");
  EXPECT_EQ(seen(), (Pairs{{"__keyevent@0__:del", "d"},
                           {"__keyevent@0__:set", "d"},
                           {"__keyevent@0__:pfadd", "h"},
                           {"__keyevent@0__:setbit", "b"},
                           {"__keyevent@0__:zadd", "g"},
                           {"__keyevent@0__:move_from", "k"},
                           {"__keyevent@3__:move_to", "k"}}));
}

}  // namespace
}  // namespace velmor::events
