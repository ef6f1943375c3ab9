/*
 * Checks the multi-key string commands and the ones that read or write part of a value. Tables of
 * commands and exact replies cover argument errors and results, while tests that need the protocol
 * version or a stored deadline use a Family directly. State carries over from one command to the
 * next on the same Family, so the order of the calls is part of each check. The last test holds
 * values of about 512 MiB in memory.
 */
#include <gtest/gtest.h>

#include <string>

#include "scenarios.h"

using namespace velmor;

namespace strings_test {
namespace {

TEST(StringsMulti, MgetMsetMsetnx) {
  // A key repeated in one MSET takes its last value, so a ends as 3. MGET gives a null element for
  // a missing key and for a list alike, not a type error. MSETNX writes nothing when one key
  // exists: the list at l blocks a as well. In the same way MSETEX with NX refuses a and c
  // together because a exists, and the closing MGET shows c still missing.
  run_scenarios({
      {"MSET then MGET with missing and other kinds",
       {{{"MSET", "a", "1", "b", "2", "a", "3"}, OK},
        {{"MGET", "a", "b", "c", "l"}, "*4\r\n" + bulk("3") + bulk("2") + NIL + NIL}},
       list_at_l},
      {"MSET replaces another kind", {{{"MSET", "l", "x"}, OK}, {{"GET", "l"}, bulk("x")}}, list_at_l},
      {"MSETNX refuses when any key exists",
       {{{"MSETNX", "a", "1", "l", "2"}, integer(0)}, {{"GET", "a"}, NIL}, {{"MSETNX", "a", "1", "b", "2"}, integer(1)},
        {{"MGET", "a", "b"}, "*2\r\n" + bulk("1") + bulk("2")}},
       list_at_l},
      {"argument counts",
       {{{"MSET", "a"}, err("ERR wrong number of arguments for 'mset' command")},
        {{"MSET", "a", "1", "b"}, err("ERR wrong number of arguments for 'mset' command")},
        {{"MSETNX", "a", "1", "b"}, err("ERR wrong number of arguments for 'msetnx' command")},
        {{"MGET"}, err("ERR wrong number of arguments for 'mget' command")}}},
      {"MSETEX",
       {{{"MSETEX", "0", "k", "v"}, err("ERR invalid numkeys value")},
        {{"MSETEX", "x", "k", "v"}, err("ERR invalid numkeys value")},
        {{"MSETEX", "2", "k", "v"}, err("ERR wrong number of key-value pairs")},
        {{"MSETEX", "1", "k", "v", "NX", "XX"}, err("ERR NX and XX options are mutually exclusive")},
        {{"MSETEX", "1", "k", "v", "EX", "10", "PX", "500"}, SYNTAX},
        {{"MSETEX", "1", "k", "v", "KEEPTTL", "EX", "10"}, SYNTAX},
        {{"MSETEX", "1", "k", "v", "EX", "0"}, err("ERR invalid expire time in 'msetex' command")},
        {{"MSETEX", "1", "k", "v", "FOO"}, SYNTAX},
        {{"MSETEX", "1", "k"}, err("ERR wrong number of arguments for 'msetex' command")},
        {{"MSETEX", "2", "a", "1", "b", "2", "XX"}, integer(0)},
        {{"MSETEX", "2", "a", "1", "b", "2", "NX", "EX", "10"}, integer(1)},
        {{"MSETEX", "2", "a", "5", "c", "2", "NX"}, integer(0)},
        {{"MSETEX", "1", "a", "9", "XX", "xx"}, integer(1)},
        {{"MGET", "a", "b", "c"}, "*3\r\n" + bulk("9") + bulk("2") + NIL}}},
  });
}

TEST(StringsMulti, MgetNullElementFollowsProtocol) {
  Family f;
  // Family copies this field into the context of each command it runs, so it has to be set before
  // the commands it should affect.
  f.protocol = 3;
  f.put_list("l");
  EXPECT_EQ(f.run({"SET", "a", "1"}), OK);
  // The list at l and the missing zz both come back as the RESP3 null, an underscore, instead of
  // the $-1 form.
  EXPECT_EQ(f.run({"MGET", "a", "l", "zz"}), "*3\r\n" + bulk("1") + "_\r\n_\r\n");
  // A whole null is the family's RESP2 form; the pipeline turns it into a
  // RESP3 client's null.
  EXPECT_EQ(f.run({"GET", "zz"}), NIL);
}

TEST(StringsMulti, DeadlinesOfMultiWrites) {
  Family f;
  EXPECT_EQ(f.run({"SET", "a", "1", "EX", "100"}), OK);
  EXPECT_EQ(f.run({"MSET", "a", "2"}), OK);
  // MSET replaces the value together with its deadline, so the 100 seconds set above are gone.
  EXPECT_FALSE(f.deadline("a").has_value());
  // Giving EX twice is accepted, whereas EX together with PX is a syntax error.
  EXPECT_EQ(f.run({"MSETEX", "1", "a", "3", "EX", "10", "EX", "20"}), integer(1));
  // Kept before the next write so that KEEPTTL can be held to the exact millisecond rather than to
  // the mere presence of a deadline.
  const uint64_t d = *f.deadline("a");
  EXPECT_EQ(f.run({"MSETEX", "1", "a", "4", "KEEPTTL"}), integer(1));
  EXPECT_EQ(f.deadline("a"), d);
  EXPECT_EQ(f.run({"MSETEX", "1", "a", "5"}), integer(1));
  EXPECT_FALSE(f.deadline("a").has_value());
  // MSETNX treats a due key as absent.
  EXPECT_EQ(f.run({"SET", "due", "x", "PXAT", "1"}), OK);
  // PXAT 1 lies one millisecond after the Unix epoch, so the key is due as soon as it is written
  // and must not block this write.
  EXPECT_EQ(f.run({"MSETNX", "due", "y"}), integer(1));
  EXPECT_EQ(f.run({"GET", "due"}), bulk("y"));
}

TEST(StringsMulti, ManyKeysAcrossAllShards) {
  // More keys than shards: every shard is locked once, whatever the repeats.
  Family f;
  // The command name takes slot 0, since run reads the name from the first word.
  std::vector<std::string> mset{"MSET"}, mget{"MGET"};
  std::string want = "*200\r\n";
  for (int i = 0; i < 100; ++i) {
    mset.push_back(std::string("key:").append(std::to_string(i)));
    mset.push_back(std::string("v").append(std::to_string(i)));
  }
  for (int i = 0; i < 200; ++i) {
    // The modulo asks for each of the 100 keys twice, for example key:0 at positions 0 and 100.
    // Both places must be filled, in request order.
    mget.push_back(std::string("key:").append(std::to_string(i % 100)));
    want += bulk(std::string("v").append(std::to_string(i % 100)));
  }
  EXPECT_EQ(f.run(mset), OK);
  EXPECT_EQ(f.run(mget), want);
}

TEST(StringsRange, AppendStrlenGetrangeSetrange) {
  // Built by count because a plain literal would end at its first zero byte when converted to a
  // string.
  const std::string zeros5(5, '\0');
  // On the 11 bytes of Hello World, -3 becomes 8, so -3 to -1 reads bytes 8 to 10; -100 is clamped
  // to 0 and 100 to the last byte. Indexes are parsed before the key is looked up, so a bad one
  // fails even on a missing key. SETRANGE at 5 on a missing key pads with five zero bytes and
  // returns 6. An empty value creates no key and leaves an existing length alone, even at offset
  // 536870911.
  run_scenarios({
      {"APPEND and STRLEN",
       {{{"APPEND", "k", "ab"}, integer(2)}, {{"APPEND", "k", "cd"}, integer(4)}, {{"STRLEN", "k"}, integer(4)},
        {{"GET", "k"}, bulk("abcd")}, {{"STRLEN", "nope"}, integer(0)}, {{"STRLEN", "l"}, WRONGTYPE},
        {{"APPEND", "l", "x"}, WRONGTYPE}},
       list_at_l},
      {"GETRANGE indexes",
       {{{"SET", "k", "Hello World"}, OK}, {{"GETRANGE", "k", "0", "-1"}, bulk("Hello World")},
        {{"GETRANGE", "k", "-3", "-1"}, bulk("rld")}, {{"GETRANGE", "k", "5", "2"}, bulk("")},
        {{"GETRANGE", "k", "-1", "-5"}, bulk("")}, {{"GETRANGE", "k", "0", "100"}, bulk("Hello World")},
        {{"GETRANGE", "k", "-100", "1"}, bulk("He")}, {{"SUBSTR", "k", "6", "6"}, bulk("W")},
        {{"GETRANGE", "nope", "a", "1"}, NOT_INT}, {{"GETRANGE", "nope", "0", "1"}, bulk("")},
        {{"GETRANGE", "k", "+", "1"}, NOT_INT}, {{"GETRANGE", "l", "0", "1"}, WRONGTYPE},
        {{"SUBSTR", "k", "0"}, err("ERR wrong number of arguments for 'getrange' command")}},
       list_at_l},
      {"SETRANGE",
       {{{"SETRANGE", "k", "5", "x"}, integer(6)}, {{"GET", "k"}, bulk(zeros5 + "x")},
        {{"SETRANGE", "k", "0", "ab"}, integer(6)}, {{"GET", "k"}, bulk("ab" + std::string(3, '\0') + "x")},
        {{"SETRANGE", "m", "0", ""}, integer(0)}, {{"EXISTS", "m"}, integer(0)},
        {{"SETRANGE", "l", "0", ""}, WRONGTYPE}, {{"SETRANGE", "k", "-1", "x"}, err("ERR offset is out of range")},
        {{"SETRANGE", "k", "536870912", "x"},
         err("ERR string exceeds maximum allowed size (proto-max-bulk-len)")},
        {{"SETRANGE", "k", "536870911", ""}, integer(6)}, {{"SETRANGE", "k", "z", "x"}, NOT_INT}},
       list_at_l},
  });
}

TEST(StringsRange, AppendAndSetrangeKeepDeadline) {
  Family f;
  EXPECT_EQ(f.run({"SET", "k", "v", "EX", "100"}), OK);
  EXPECT_EQ(f.run({"APPEND", "k", std::string(100, 'x')}), integer(101));
  EXPECT_TRUE(f.deadline("k").has_value());
  // Offset 200 lies past the 101 bytes stored so far, so the value is padded and ends at 201
  // bytes, still with its deadline.
  EXPECT_EQ(f.run({"SETRANGE", "k", "200", "y"}), integer(201));
  EXPECT_TRUE(f.deadline("k").has_value());
  EXPECT_EQ(f.run({"APPEND", "new", "z"}), integer(1));
  EXPECT_FALSE(f.deadline("new").has_value());
}

TEST(StringsRange, AppendStopsAtTheSizeLimit) {
  Family f;
  // One byte below the limit of 536870912 (512 MiB), so the next append lands exactly on it.
  const std::string big(536870912 - 1, 'a');
  EXPECT_EQ(f.run({"SET", "k", big}), OK);
  // The limit is inclusive: a value of exactly this size is accepted.
  EXPECT_EQ(f.run({"APPEND", "k", "b"}), integer(536870912));
  EXPECT_EQ(f.run({"APPEND", "k", "c"}), err("ERR string exceeds maximum allowed size (proto-max-bulk-len)"));
  // The refused append must leave the value as it was.
  EXPECT_EQ(f.run({"STRLEN", "k"}), integer(536870912));
}

}  // namespace
}  // namespace strings_test
