/*
 * Exercises the shared MOVING record of key batches on the move: add_batch enters a batch and
 * returns its id, the query and wait functions compare keys against it, and let_go removes the
 * batch by that id. Adding and letting go also update the caller's pause_word, which carries a
 * flag and a change count. MOVING outlives a single test, so each test has to let go what it added
 * before it ends.
 */
#include "sync/key_moves.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lock_test_util.h"

using namespace velmor;

namespace {

using V = std::vector<std::string_view>;
using locks_test::eventually;

class KeyMoves : public ::testing::Test {
 protected:
  void TearDown() override {
    base::MutexLock g(sync::key_moves::MOVING.mutex);
    EXPECT_TRUE(sync::key_moves::MOVING.batches.empty());
  }
  // A fresh fixture is built for each test, so the word starts at 0 and exact values can be
  // checked.
  std::atomic<uint64_t> pause_word{0};
};

TEST_F(KeyMoves, BatchesAreMatchedByDatabaseAndWholeKey) {
  const uint64_t id = sync::key_moves::add_batch(0, V{"k1", "k2"}, pause_word);
  EXPECT_TRUE(sync::key_moves::names_a_moving_key(0, V{"x", "k2"}));
  EXPECT_FALSE(sync::key_moves::names_a_moving_key(1, V{"k1"})) << "another database";
  // Matching is on whole keys, byte for byte: "k" is shorter than the moving "k1", "k10" is
  // longer, and "K1" differs only in case.
  EXPECT_FALSE(sync::key_moves::names_a_moving_key(0, V{"k", "k10", "K1"})) << "prefixes and case differ";
  EXPECT_FALSE(sync::key_moves::names_a_moving_key(0, V{}));
  sync::key_moves::let_go(id, pause_word);
  EXPECT_FALSE(sync::key_moves::names_a_moving_key(0, V{"k1"}));
}

TEST_F(KeyMoves, MovingFlagFollowsTheBatchesAndEveryChangeCounts) {
  const uint64_t a = sync::key_moves::add_batch(0, V{"a"}, pause_word);
  EXPECT_EQ(pause_word.load(), sync::key_moves::MOVING_FLAG + sync::key_moves::CHANGE_STEP);
  const uint64_t b = sync::key_moves::add_batch(2, V{"b"}, pause_word);
  // Compared with a, not with a constant, so the check holds whatever id the first batch was
  // given.
  EXPECT_EQ(b, a + 1);
  const uint64_t c = sync::key_moves::add_batch(0, V{"c"}, pause_word);
  sync::key_moves::let_go(b, pause_word);
  {
    base::MutexLock g(sync::key_moves::MOVING.mutex);
    ASSERT_EQ(sync::key_moves::MOVING.batches.size(), 2u);
    EXPECT_EQ(sync::key_moves::MOVING.batches[0].id, a) << "the others keep their order";
    EXPECT_EQ(sync::key_moves::MOVING.batches[1].id, c);
  }
  EXPECT_TRUE(pause_word.load() & sync::key_moves::MOVING_FLAG);
  sync::key_moves::let_go(a, pause_word);
  sync::key_moves::let_go(c, pause_word);
  EXPECT_EQ(pause_word.load() & sync::key_moves::MOVING_FLAG, 0u);
  // Three adds and three let_gos make 6 changes; the division drops the bits below CHANGE_STEP.
  EXPECT_EQ(pause_word.load() / sync::key_moves::CHANGE_STEP, 6u);
  // Bits this module does not own are left alone.
  pause_word |= 1;
  sync::key_moves::let_go(sync::key_moves::add_batch(0, V{"d"}, pause_word), pause_word);
  EXPECT_EQ(pause_word.load() & 7, 1u);
}

TEST_F(KeyMoves, WaitEndsWhenTheBatchIsLetGo) {
  const uint64_t id = sync::key_moves::add_batch(3, V{"hot"}, pause_word);
  const uint64_t other = sync::key_moves::add_batch(3, V{"cold"}, pause_word);
  std::atomic<bool> done{false}, unrelated_done{false};
  std::thread waiter([&] {
    sync::key_moves::wait_until_moved(3, V{"hot"});
    done = true;
  });
  std::thread unrelated([&] {
    sync::key_moves::wait_until_moved(4, V{"hot", "cold"});  // other database: no wait
    unrelated_done = true;
  });
  // Both batches are still in place here, so this join would hang if the wait ignored the database
  // number.
  unrelated.join();
  EXPECT_TRUE(unrelated_done.load());
  sync::key_moves::let_go(other, pause_word);
  EXPECT_FALSE(done.load()) << "letting go another batch must not end the wait";
  // The waiter ends whether it began waiting before or after this call, so the join needs no
  // timing.
  sync::key_moves::let_go(id, pause_word);
  waiter.join();
  EXPECT_TRUE(done.load());
}

TEST_F(KeyMoves, QueuedCommandNamesAreMadeValidAndUpperCased) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // A hex escape in a literal runs on over following hex digits, so a new case with a letter from
  // a to f after an escape must split the literal.
  const Case cases[] = {
      {"set", "SET"},
      {"Get", "GET"},
      {"s\xc3\xa9t", "S\xc3\xa9T"},           // valid UTF-8 kept, only ASCII upper-cased
      {"se\xfft", "SE\xef\xbf\xbdT"},         // an invalid byte
      {"x\xe2\x82", "X\xef\xbf\xbd"},         // a truncated sequence is one replacement
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},  // overlong form: each byte replaced
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(sync::key_moves::queued_command_name(c.in), c.out);
}

TEST_F(KeyMoves, TransactionQueueIsScannedWithItsCommandsKeys) {
  // Stand-in key positions: SET and GET name argv[1]; others no key.
  auto keys_of = [](std::string_view name, std::span<const std::string_view> args,
                    std::vector<std::string_view>& out) {
    // Names are compared in upper case, so the queued "get" yields its key only if the scan
    // upper-cases it first.
    if ((name == "SET" || name == "GET") && args.size() >= 2) out.push_back(args[1]);
  };
  // The moving key sits in the last command, behind an empty one, so the scan has to pass over
  // both an empty command and a key that is not moving.
  const std::vector<std::vector<std::string>> queue{{"ping"}, {}, {"get", "a"}, {"set", "moving", "1"}};
  // Here "moving" is only an argument of ECHO, for which keys_of reports no key.
  const std::vector<std::vector<std::string>> unrelated{{"echo", "moving"}, {"get", "a"}};
  const uint64_t id = sync::key_moves::add_batch(0, V{"moving"}, pause_word);
  EXPECT_TRUE(sync::key_moves::queue_names_a_moving_key(0, queue, keys_of));
  EXPECT_FALSE(sync::key_moves::queue_names_a_moving_key(0, unrelated, keys_of));
  EXPECT_FALSE(sync::key_moves::queue_names_a_moving_key(1, queue, keys_of));
  sync::key_moves::let_go(id, pause_word);
}

}  // namespace
