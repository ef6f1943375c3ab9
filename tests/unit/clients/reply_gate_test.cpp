/*
 * Checks how a gate drops or keeps command replies in a shared output batch. For a gated command,
 * begin_gated notes the batch length in mark before the reply is appended, and settle_open then
 * cuts back to that mark or leaves the reply and moves the mode on. The gate carries its mode from
 * one command to the next, so each test's result depends on the order of its calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/registry.h"

using namespace velmor;

namespace velmor::clients {
namespace {

using Argv = std::vector<std::string>;

// One command as the connection runs it: gate, append the reply, settle.
void run(ReplyGate& gate, std::string& batch, const Argv& argv, const std::string& reply) {
  // This has to come before the append: mark is the batch length at this moment, and everything
  // after it counts as the reply.
  gate.begin_gated(argv, batch);
  batch += reply;
  if (gate.open) gate.settle_open(batch);
}

// CLIENT REPLY changes the mode in begin_gated, before its own reply exists. That is why ON is
// answered even from kOff, while OFF and SKIP silence themselves. SKIP sent during kSkipping stays
// there, so it does not arm a further skip.
TEST(ReplyGate, ModeTableForEachCommand) {
  struct Case {
    uint8_t from;
    const char* third;
    uint8_t to;
    bool gated;  // only CLIENT REPLY ON is answered
  };
  const std::vector<Case> cases = {
      {ReplyGate::kOn, "on", ReplyGate::kOn, false},
      {ReplyGate::kOn, "off", ReplyGate::kOff, true},
      {ReplyGate::kOn, "skip", ReplyGate::kSkipRequested, true},
      {ReplyGate::kOff, "on", ReplyGate::kOn, false},
      {ReplyGate::kOff, "off", ReplyGate::kOff, true},
      {ReplyGate::kOff, "skip", ReplyGate::kOff, true},
      {ReplyGate::kSkipRequested, "on", ReplyGate::kOn, false},
      {ReplyGate::kSkipRequested, "OFF", ReplyGate::kOff, true},
      {ReplyGate::kSkipRequested, "skip", ReplyGate::kSkipRequested, true},
      {ReplyGate::kSkipping, "On", ReplyGate::kOn, false},
      {ReplyGate::kSkipping, "off", ReplyGate::kOff, true},
      {ReplyGate::kSkipping, "SKIP", ReplyGate::kSkipping, true},
  };
  for (const Case& c : cases) {
    ReplyGate gate;
    gate.mode = c.from;
    // Four bytes already waiting make the expected mark 4, which a mark left at zero could not
    // pass for.
    std::string batch = "+X\r\n";
    gate.begin_gated(Argv{"Client", "REPLY", c.third}, batch);
    EXPECT_EQ(gate.mode, c.to) << int(c.from) << " " << c.third;
    EXPECT_EQ(gate.open, c.gated) << int(c.from) << " " << c.third;
    if (c.gated) {
      EXPECT_EQ(gate.mark, 4u);
      EXPECT_FALSE(gate.keep);
    }
  }
}

// One skip takes two settles: the first, after SKIP itself, gives kSkipping, and the second, after
// the skipped command, gives kOn.
TEST(ReplyGate, SettleAdvancesSkipAndKeepsOtherModes) {
  const std::vector<std::pair<uint8_t, uint8_t>> cases = {
      {ReplyGate::kOn, ReplyGate::kOn},
      {ReplyGate::kOff, ReplyGate::kOff},
      {ReplyGate::kSkipRequested, ReplyGate::kSkipping},
      {ReplyGate::kSkipping, ReplyGate::kOn},
  };
  for (auto [from, to] : cases) {
    ReplyGate gate;
    gate.mode = from;
    gate.open = true;
    std::string batch;
    gate.settle_open(batch);
    EXPECT_EQ(gate.mode, to) << int(from);
    EXPECT_FALSE(gate.open);
  }
}

TEST(ReplyGate, OffDropsRepliesButNotSubscribeFamilyOrPushFrames) {
  ReplyGate gate;
  std::string batch = "+EARLIER\r\n";
  run(gate, batch, {"CLIENT", "REPLY", "OFF"}, "+OK\r\n");
  run(gate, batch, {"GET", "k"}, "$1\r\nv\r\n");
  run(gate, batch, {"subscribe", "ch"}, "*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n");
  // The command is an ordinary PING; what saves these bytes is the leading > of a push frame, not
  // the command name.
  run(gate, batch, {"PING"}, ">2\r\n$10\r\ninvalidate\r\n*0\r\n");
  run(gate, batch, {"INCR", "n"}, ":1\r\n");
  run(gate, batch, {"client", "reply", "on"}, "+OK\r\n");
  run(gate, batch, {"GET", "k"}, "$1\r\nv\r\n");
  EXPECT_EQ(batch,
            "+EARLIER\r\n"
            "*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n"
            ">2\r\n$10\r\ninvalidate\r\n*0\r\n"
            "+OK\r\n"
            "$1\r\nv\r\n");
}

TEST(ReplyGate, SkipDropsExactlyTheNextReply) {
  ReplyGate gate;
  std::string batch;
  // SKIP loses its own +OK and settles to kSkipping, GET a is dropped and settles to kOn, so GET b
  // is the first reply kept.
  run(gate, batch, {"CLIENT", "REPLY", "SKIP"}, "+OK\r\n");
  run(gate, batch, {"GET", "a"}, "$1\r\na\r\n");
  run(gate, batch, {"GET", "b"}, "$1\r\nb\r\n");
  run(gate, batch, {"GET", "c"}, "$1\r\nc\r\n");
  EXPECT_EQ(batch, "$1\r\nb\r\n$1\r\nc\r\n");
  EXPECT_EQ(gate.mode, ReplyGate::kOn);
}

TEST(ReplyGate, SkipWhileOffStaysOff) {
  ReplyGate gate;
  std::string batch;
  run(gate, batch, {"CLIENT", "REPLY", "OFF"}, "+OK\r\n");
  run(gate, batch, {"CLIENT", "REPLY", "SKIP"}, "+OK\r\n");
  run(gate, batch, {"GET", "a"}, "$1\r\na\r\n");
  run(gate, batch, {"GET", "b"}, "$1\r\nb\r\n");
  EXPECT_EQ(batch, "");
  EXPECT_EQ(gate.mode, ReplyGate::kOff);
}

TEST(ReplyGate, OtherReplyArgumentsAreOrdinaryCommands) {
  ReplyGate gate;
  std::string batch;
  run(gate, batch, {"CLIENT", "REPLY", "MAYBE"}, "-ERR syntax error\r\n");
  EXPECT_EQ(batch, "-ERR syntax error\r\n");
  // With only two words there is no third argument to compare, so the length must be known before
  // it is read.
  run(gate, batch, {"CLIENT", "REPLY"}, "-ERR wrong number\r\n");
  EXPECT_EQ(batch, "-ERR syntax error\r\n-ERR wrong number\r\n");
  // Under OFF the same malformed command is silenced like any other.
  run(gate, batch, {"CLIENT", "REPLY", "OFF"}, "+OK\r\n");
  run(gate, batch, {"CLIENT", "REPLY", "MAYBE"}, "-ERR syntax error\r\n");
  EXPECT_EQ(batch, "-ERR syntax error\r\n-ERR wrong number\r\n");
}

TEST(ReplyGate, ShortNamesEndingInSubscribeAreNotKept) {
  ReplyGate gate;
  gate.mode = ReplyGate::kOff;
  std::string batch;
  // As long as SUBSCRIBE, nine letters, but without its ending, so the reply goes; the two names
  // below do end in it, in either case.
  run(gate, batch, {"XSUBSCRIB"}, "+x\r\n");
  run(gate, batch, {"PUNSUBSCRIBE"}, "+p\r\n");
  run(gate, batch, {"SSubscribe", "c"}, "+s\r\n");
  EXPECT_EQ(batch, "+p\r\n+s\r\n");
}

TEST(ReplyGate, UnsettledGateIsSettledBeforeTheNextCommand) {
  ReplyGate gate;
  std::string batch = "+A\r\n";
  gate.begin_gated(Argv{"CLIENT", "REPLY", "OFF"}, batch);
  batch += "+OK\r\n";
  // The connection did not settle; the next command does it first.
  gate.begin_gated(Argv{"GET", "k"}, batch);
  EXPECT_EQ(batch, "+A\r\n");
  EXPECT_TRUE(gate.open);
  EXPECT_EQ(gate.mark, 4u);
}

}  // namespace
}  // namespace velmor::clients
