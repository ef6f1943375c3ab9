/*
 * Checks the single-key string commands: SET with its options, the older set and get variants, and
 * how deadlines are kept, replaced or cleared. Tables compare exact replies, and tests on a plain
 * Family also read the stored deadline, which replies do not reveal. A deadline in the past serves
 * to make a key due at once, so no test has to sleep.
 */
#include <gtest/gtest.h>

#include "scenarios.h"
#include "store/shard_map.h"

using namespace velmor;

namespace strings_test {
namespace {

TEST(StringsSet, OptionsAndConditions) {
  // An EX amount is turned into milliseconds: 9223372036854776 x 1000 exceeds the signed 64-bit
  // maximum of 9223372036854775807, so it is an invalid expire time and not a parse error.
  // Repeating NX is fine, but mixing NX, XX and IF conditions is a syntax error. With GET the
  // reply is the old value whether or not the write happened. A digest of the wrong length is an
  // error on an existing string, yet on a missing key IFDEQ just answers nil. The 'get' arity
  // error says args where the others say arguments.
  run_scenarios({
      {"plain set then get", {{{"SET", "k", "v"}, OK}, {{"GET", "k"}, bulk("v")}, {{"GET", "nope"}, NIL}}},
      {"NX and XX exclude each other",
       {{{"SET", "k", "v", "NX", "XX"}, SYNTAX}, {{"SET", "k", "v", "XX", "NX"}, SYNTAX},
        {{"SET", "k", "v", "NX", "NX"}, OK}, {{"GET", "k"}, bulk("v")}}},
      {"NX only when absent, XX only when present",
       {{{"SET", "k", "v", "XX"}, NIL}, {{"GET", "k"}, NIL}, {{"SET", "k", "a", "nx"}, OK},
        {{"SET", "k", "b", "NX"}, NIL}, {{"SET", "k", "c", "XX"}, OK}, {{"GET", "k"}, bulk("c")}}},
      {"GET flag returns the old value",
       {{{"SET", "k", "v", "GET"}, NIL}, {{"SET", "k", "w", "GET"}, bulk("v")},
        {{"SET", "k", "x", "NX", "GET"}, bulk("w")}, {{"GET", "k"}, bulk("w")}}},
      {"time option errors",
       {{{"SET", "k", "v", "EX", "0"}, err("ERR invalid expire time in 'set' command")},
        {{"SET", "k", "v", "EX", "-5"}, err("ERR invalid expire time in 'set' command")},
        {{"SET", "k", "v", "EX", "abc"}, NOT_INT},
        {{"SET", "k", "v", "EX", "9223372036854776"}, err("ERR invalid expire time in 'set' command")},
        {{"SET", "k", "v", "EX", "10", "PX", "100"}, SYNTAX},
        {{"SET", "k", "v", "KEEPTTL", "EX", "10"}, SYNTAX},
        {{"SET", "k", "v", "EX", "10", "KEEPTTL"}, SYNTAX},
        {{"SET", "k", "v", "EX"}, SYNTAX},
        {{"SET", "k", "v", "BOGUS"}, SYNTAX},
        {{"SET", "k", "v", "IFEQ"}, SYNTAX},
        {{"SET", "k", "v", "NX", "IFEQ", "x"}, SYNTAX},
        {{"SET", "k", "v", "IFEQ", "x", "XX"}, SYNTAX},
        {{"GET", "k"}, NIL}}},
      {"PXAT in the past leaves a key already due", {{{"SET", "k", "v", "PXAT", "1"}, OK}, {{"GET", "k"}, NIL}}},
      {"IF conditions on a missing key",
       {{{"SET", "k", "v", "IFEQ", "old"}, NIL}, {{"GET", "k"}, NIL}, {{"SET", "k", "v", "IFNE", "old"}, OK},
        {{"SET", "k2", "v", "IFDEQ", "123"}, NIL}, {{"SET", "k2", "v", "IFDNE", "0000000000000000"}, OK}}},
      {"IF conditions on a string",
       {{{"SET", "k", "old"}, OK}, {{"SET", "k", "x", "IFEQ", "OLD"}, NIL}, {{"SET", "k", "x", "IFEQ", "old"}, OK},
        {{"SET", "k", "y", "IFNE", "x"}, NIL}, {{"SET", "k", "y", "IFNE", "z", "GET"}, bulk("x")},
        {{"SET", "k", "z", "IFDEQ", "123456789012345"}, err("ERR must be exactly 16 hexadecimal characters")},
        {{"GET", "k"}, bulk("y")}}},
      {"wrong kind",
       {{{"SET", "l", "v", "GET"}, WRONGTYPE}, {{"SET", "l", "v", "NX"}, NIL},
        {{"SET", "l", "v", "IFEQ", "v"}, WRONGTYPE}, {{"GET", "l"}, WRONGTYPE}, {{"SET", "l", "v", "XX"}, OK},
        {{"GET", "l"}, bulk("v")}},
       list_at_l},
      {"plain SET replaces another kind", {{{"SET", "l", "v"}, OK}, {{"GET", "l"}, bulk("v")}}, list_at_l},
      {"argument counts",
       {{{"GET"}, err("ERR wrong number of args for 'get' command")},
        {{"GET", "a", "b"}, err("ERR wrong number of args for 'get' command")},
        {{"SET", "k"}, err("ERR wrong number of arguments for 'set' command")},
        {{"SETNX", "k"}, err("ERR wrong number of arguments for 'setnx' command")},
        {{"SETEX", "k", "1"}, err("ERR wrong number of arguments for 'setex' command")},
        {{"PSETEX", "k", "1"}, err("ERR wrong number of arguments for 'psetex' command")},
        {{"GETSET", "k"}, err("ERR wrong number of arguments for 'getset' command")},
        {{"GETEX"}, err("ERR wrong number of arguments for 'getex' command")},
        {{"GETDEL", "a", "b"}, err("ERR wrong number of arguments for 'getdel' command")},
        {{"EXISTS"}, err("ERR wrong number of arguments for 'exists' command")}}},
  });
}

TEST(StringsSet, DeadlinesKeptClearedAndSet) {
  Family f;
  // Read before the first SET, so the deadline cannot be earlier than this time plus the requested
  // amount.
  const uint64_t now = store::shard_map::wall_ms();
  EXPECT_EQ(f.run({"SET", "k", "v", "EX", "100"}), OK);
  auto d = f.deadline("k");
  ASSERT_TRUE(d.has_value());
  EXPECT_GE(*d, now + 100000);
  // The extra 1000 ms allow for time passing between reading the clock and running the command.
  EXPECT_LE(*d, now + 101000);
  // A repeated kind replaces the amount.
  EXPECT_EQ(f.run({"SET", "k", "v", "EX", "10", "EX", "20"}), OK);
  // If the first amount had been kept, the deadline would lie near now + 10000 and fail this
  // bound.
  EXPECT_GE(*f.deadline("k"), now + 20000);
  EXPECT_EQ(f.run({"SET", "k", "w", "KEEPTTL"}), OK);
  EXPECT_TRUE(f.deadline("k").has_value());
  // GETSET returns the old value but, unlike SET with KEEPTTL, drops the deadline.
  EXPECT_EQ(f.run({"GETSET", "k", "x"}), bulk("w"));
  EXPECT_FALSE(f.deadline("k").has_value());
  EXPECT_EQ(f.run({"SET", "k", "y", "PXAT", "99999999999999"}), OK);
  // PXAT is already an absolute time in milliseconds and is stored unchanged.
  EXPECT_EQ(*f.deadline("k"), 99999999999999u);
  EXPECT_EQ(f.run({"SET", "k", "z"}), OK);
  EXPECT_FALSE(f.deadline("k").has_value());
  EXPECT_EQ(f.run({"SET", "k", "z", "EXAT", "99999999999"}), OK);
  // EXAT is an absolute time in seconds, so 99999999999 is stored as 99999999999000 ms.
  EXPECT_EQ(*f.deadline("k"), 99999999999000u);
}

TEST(StringsSet, ReplicatedApplyAcceptsMixedTimeKinds) {
  Family f;
  // Family passes this flag into each context; with it set, SET follows looser rules for its time
  // options than it does for an ordinary client.
  f.replicated = true;
  // Two kinds of time option in one SET are a syntax error for an ordinary client, as with EX and
  // PX. Here the later one decides, so the stored deadline is the PXAT value.
  EXPECT_EQ(f.run({"SET", "k", "v", "EX", "10", "PXAT", "99999999999999"}), OK);
  EXPECT_EQ(*f.deadline("k"), 99999999999999u);
  // A time of 0 is accepted on this path, while EX 0 from an ordinary client is refused.
  EXPECT_EQ(f.run({"SET", "k", "v", "PXAT", "0"}), OK);
}

TEST(StringsSingleKey, SetnxSetexGetexGetdelExists) {
  // SETNX answers 0 for a list instead of a type error, since any existing key blocks it. GETEX
  // looks the key up before parsing the amount: EX abc gives nil on a missing key and an integer
  // error once k exists. GETEX with PXAT 1 still returns the value, and the next GET finds
  // nothing. A GETDEL refused for its type leaves the list in place. EXISTS counts k twice and l
  // once, giving 3. The <not ours> reply comes from Family when the handler returns no reply.
  run_scenarios({
      {"SETNX",
       {{{"SETNX", "k", "a"}, integer(1)}, {{"SETNX", "k", "b"}, integer(0)}, {{"GET", "k"}, bulk("a")},
        {{"SETNX", "l", "b"}, integer(0)}},
       list_at_l},
      {"SETEX and PSETEX",
       {{{"SETEX", "k", "0", "v"}, err("ERR invalid expire time in 'setex' command")},
        {{"PSETEX", "k", "-1", "v"}, err("ERR invalid expire time in 'psetex' command")},
        {{"SETEX", "k", "x", "v"}, NOT_INT}, {{"SETEX", "k", "100", "v"}, OK}, {{"PSETEX", "l", "100000", "v"}, OK},
        {{"GET", "l"}, bulk("v")}},
       list_at_l},
      {"GETEX options",
       {{{"GETEX", "k", "EX", "10"}, NIL}, {{"GETEX", "k", "EX", "abc"}, NIL}, {{"SET", "k", "v"}, OK},
        {{"GETEX", "k", "EX", "abc"}, NOT_INT}, {{"GETEX", "k", "PERSIST", "PERSIST"}, bulk("v")},
        {{"GETEX", "k", "PERSIST", "EX", "1"}, SYNTAX}, {{"GETEX", "k", "EX", "1", "PERSIST"}, SYNTAX},
        {{"GETEX", "k", "EX", "1", "PX", "1"}, SYNTAX}, {{"GETEX", "k", "EX"}, SYNTAX},
        {{"GETEX", "k", "FOO"}, SYNTAX}, {{"GETEX", "k", "EX", "0"}, err("ERR invalid expire time in 'getex' command")},
        {{"GETEX", "k", "PXAT", "1"}, bulk("v")}, {{"GET", "k"}, NIL}, {{"GETEX", "l"}, WRONGTYPE}},
       list_at_l},
      {"GETDEL",
       {{{"GETDEL", "k"}, NIL}, {{"SET", "k", "v"}, OK}, {{"GETDEL", "k"}, bulk("v")}, {{"GET", "k"}, NIL},
        {{"GETDEL", "l"}, WRONGTYPE}, {{"EXISTS", "l"}, integer(1)}},
       list_at_l},
      {"EXISTS counts repeats",
       {{{"SET", "k", "v"}, OK}, {{"EXISTS", "k", "k", "nope", "l"}, integer(3)}}, list_at_l},
      {"not this family's commands", {{{"EXPIRE", "k", "10"}, "<not ours>"}, {{"GETX", "k"}, "<not ours>"}}},
  });
}

TEST(StringsSingleKey, GetexSetsAndRemovesDeadline) {
  Family f;
  EXPECT_EQ(f.run({"SET", "k", "v"}), OK);
  // A relative amount of 100 seconds keeps the key alive for the PERSIST step that follows.
  EXPECT_EQ(f.run({"GETEX", "k", "PX", "100000"}), bulk("v"));
  EXPECT_TRUE(f.deadline("k").has_value());
  EXPECT_EQ(f.run({"GETEX", "k", "PERSIST"}), bulk("v"));
  EXPECT_FALSE(f.deadline("k").has_value());
}

TEST(StringsSingleKey, DueKeyIsAbsentToReadsAndWrites) {
  Family f;
  // The key is written with a deadline long past, so it is due before the next command runs.
  EXPECT_EQ(f.run({"SET", "k", "v", "PXAT", "1"}), OK);
  EXPECT_EQ(f.run({"EXISTS", "k"}), integer(0));
  // The old value v must not leak out: a due key gives nil, as a missing one does.
  EXPECT_EQ(f.run({"GETSET", "k", "n"}), NIL);
  EXPECT_EQ(f.run({"GET", "k"}), bulk("n"));
  // The new value must not inherit the old deadline, or it would be due at once as well.
  EXPECT_FALSE(f.deadline("k").has_value());
  EXPECT_EQ(f.run({"SET", "j", "v", "PXAT", "1"}), OK);
  // No command has touched j since it became due, so SETNX itself has to treat it as absent.
  EXPECT_EQ(f.run({"SETNX", "j", "w"}), integer(1));
  EXPECT_EQ(f.run({"GET", "j"}), bulk("w"));
}

}  // namespace
}  // namespace strings_test
