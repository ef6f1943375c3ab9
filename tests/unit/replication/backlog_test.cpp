/*
 * Checks the buffer of recent stream bytes from which a replica can continue, and the parsing of
 * the full-sync guard setting. An offset counts stream bytes, so a backlog of L bytes ending at E
 * holds bytes E-L+1 to E, and a reader at offset N needs those from N+1 on. The capacity comes
 * with each append, and restart has to come first, because an inactive backlog discards what it is
 * given.
 */
#include "replication/backlog.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "replication/cut_guard.h"

using namespace velmor::replication;

namespace {

TEST(Backlog, CapacityHasAFloor) {
  EXPECT_EQ(backlog_capacity(0), 16384u);
  EXPECT_EQ(backlog_capacity(1000), 16384u);
  EXPECT_EQ(backlog_capacity(16385), 16385u);
}

TEST(Backlog, InactiveHoldsNothingAndRestartMovesTheEnd) {
  Backlog b;
  b.append("abc", 16384);
  EXPECT_FALSE(b.active());
  EXPECT_EQ(b.end(), 0u);
  EXPECT_EQ(b.first_offset(), 0u);
  EXPECT_TRUE(b.restart(100));
  EXPECT_FALSE(b.restart(100));  // already active and ending there
  b.append("abc", 16384);
  EXPECT_EQ(b.end(), 103u);
  EXPECT_EQ(b.first_offset(), 101u);
  // Another offset starts an active backlog over: the 3 bytes held are dropped and the end moves
  // back from 103 to 50.
  EXPECT_TRUE(b.restart(50));
  EXPECT_EQ(b.length(), 0u);
  EXPECT_EQ(b.end(), 50u);
  b.release();
  EXPECT_FALSE(b.active());
  EXPECT_EQ(b.end(), 50u);  // the end offset stays
  EXPECT_EQ(b.length(), 0u);
}

TEST(Backlog, ContinuationRangeEdges) {
  Backlog b;
  b.restart(0);
  for (int i = 0; i < 5; ++i) b.append(std::string(5000, char('a' + i)), 16384);
  // 25000 bytes written, 16384 kept: offsets 8617 .. 25000.
  EXPECT_EQ(b.end(), 25000u);
  EXPECT_EQ(b.length(), 16384u);
  EXPECT_TRUE(b.holds_after(25000));             // caught up: nothing to send
  EXPECT_EQ(b.copy_after(25000), "");
  EXPECT_TRUE(b.holds_after(25000 - 16384));      // the whole backlog
  EXPECT_EQ(b.copy_after(25000 - 16384).size(), 16384u);
  // A reader at 8615 needs byte 8616 next, which has just been overwritten; one at 8616 needs
  // 8617, the oldest kept.
  EXPECT_FALSE(b.holds_after(25000 - 16384 - 1));
  EXPECT_FALSE(b.holds_after(25001));
  EXPECT_EQ(b.copy_after(24990), std::string(10, 'e'));
}

TEST(Backlog, OversizedChunkKeepsItsTail) {
  Backlog b;
  b.restart(0);
  b.append("xyz", 16384);
  std::string big(20000, 'q');
  big[19999] = 'Z';
  // Index 3616 is the first of the last 16384 bytes, so 'A' must become the oldest byte kept, with
  // "xyz" and everything before it pushed out.
  big[20000 - 16384] = 'A';
  b.append(big, 16384);
  EXPECT_EQ(b.length(), 16384u);
  EXPECT_EQ(b.end(), 20003u);
  const std::string all = b.copy_after(b.end() - b.length());
  EXPECT_EQ(all.front(), 'A');
  EXPECT_EQ(all.back(), 'Z');
}

// Random appends and capacity changes against a plain string model: small
// rings, and rings of several MiB that wrap across their resident steps.
TEST(Backlog, MatchesAModelUnderRandomAppends) {
  struct Case {
    uint64_t cap_a, cap_b, max_chunk;
    int steps;
  };
  for (const Case& c : {Case{16384, 20000, 3000, 3000}, Case{(3u << 20) + 5, 2u << 20, 400000, 200}}) {
    std::mt19937 rng(7);
    Backlog b;
    b.restart(1000);
    std::string model;
    uint64_t cap = c.cap_a;
    for (int step = 0; step < c.steps; ++step) {
      // Switches capacity six times per case, so both growing and shrinking happen with data
      // already held.
      if (step % (c.steps / 6) == c.steps / 6 - 1) cap = cap == c.cap_a ? c.cap_b : c.cap_a;
      std::string chunk(rng() % c.max_chunk, '\0');
      for (char& ch : chunk) ch = static_cast<char>('a' + rng() % 26);
      b.append(chunk, cap);
      model += chunk;
      if (model.size() > cap) model.erase(0, model.size() - cap);
      ASSERT_EQ(b.length(), model.size());
      // Ranges from 0 to the full length inclusive, so both the empty copy and the whole backlog
      // can come up.
      const uint64_t back = rng() % (model.size() + 1);
      ASSERT_EQ(b.copy_after(b.end() - back), model.substr(model.size() - back)) << c.cap_a << " step " << step;
    }
    // Released and started again, it holds only what came after.
    b.release();
    // Release keeps the end offset, so restarting there continues the numbering with no old bytes.
    b.restart(b.end());
    b.append("tail", cap);
    EXPECT_EQ(b.copy_after(b.end() - 4), "tail");
  }
}

TEST(FullSyncGuardParse, SpellingsAndRefusals) {
  EXPECT_EQ(FullSyncGuard::parse("off"), FullSyncGuard::Off);
  EXPECT_EQ(FullSyncGuard::parse("No"), FullSyncGuard::Off);
  EXPECT_EQ(FullSyncGuard::parse("EMPTY"), FullSyncGuard::Empty);
  EXPECT_EQ(FullSyncGuard::parse("Shrink"), FullSyncGuard::Shrink);
  // Matching ignores case but does not trim, hence the refusal of "shrink " with its trailing
  // space.
  for (std::string_view bad : {"", "none", "0", "yes", "shrink "}) EXPECT_FALSE(FullSyncGuard::parse(bad)) << bad;
  EXPECT_EQ(FullSyncGuard::name(*FullSyncGuard::parse("no")), "off");
}

}  // namespace
