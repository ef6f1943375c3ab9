// A replica's full sync: the guard's decisions and the payload loader (native
// images and RDB files into a staged store, the live one untouched).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "command_context/context.h"
#include "config/settings_in_force.h"
#include "mem/movable_pages.h"
#include "persistence/snapshot/freeze.h"
#include "pipeline/handler.h"
#include "replication/digest.h"
#include "replica_client/guard.h"
#include "replica_client/payload_load.h"
#include "store/store.h"
#include "sync/write_gate.h"
#include "snapshot_image.h"
#include "process/services.h"

using namespace velmor;
namespace rc = velmor::replica_client;

namespace {

TEST(FullSyncGuard, DecisionsByModeRatioAndOrigin) {
  // Written for 10 keys at the master against 1000 here, so the cases that expect it must use
  // these numbers and a ratio of 50.
  const std::string restarted =
      "the master restarted without the stream this replica's dataset is from, and holds 10 keys, fewer than 50% "
      "of the 1000 this replica holds";
  struct Case {
    const char* name;
    // 0 is off, 1 "empty" and 2 "shrink", as in the names of the cases.
    uint8_t mode;
    uint64_t ratio, local, master;
    // Whether an origin is expected, meaning that the master is known to have restarted without
    // the stream this dataset came from.
    bool origin;
    std::optional<std::string> reason;
  };
  // An empty replica or mode 0 accepts everything. Next, a master without keys is refused, even at
  // ratio 0. Then the ratio counts, in mode 2 or with an expected origin, and the origin's reason
  // wins when both apply. The comparison is strict: 499 * 100 = 49'900 is below 1000 * 50 = 50'000
  // and refused, while 500 * 100 is equal and accepted. The last case needs products wider than 64
  // bits, since wrapped ones could turn the decision round.
  const Case cases[] = {
      {"an empty replica accepts an empty master (off)", 0, 50, 0, 0, false, std::nullopt},
      {"an empty replica accepts an empty master (empty)", 1, 50, 0, 0, false, std::nullopt},
      {"an empty replica accepts an empty master (shrink)", 2, 50, 0, 0, true, std::nullopt},
      {"off accepts an empty master", 0, 50, 10, 0, true, std::nullopt},
      {"empty refuses an empty master", 1, 50, 10, 0, false, "the master has no keys, and this replica holds 10"},
      {"shrink refuses an empty master with the same reason", 2, 0, 10, 0, false,
       "the master has no keys, and this replica holds 10"},
      {"empty accepts a smaller master", 1, 50, 1000, 10, false, std::nullopt},
      {"shrink refuses just below the ratio", 2, 50, 1000, 499, false,
       "the master holds 499 keys, fewer than 50% of the 1000 this replica holds"},
      {"shrink accepts exactly the ratio", 2, 50, 1000, 500, false, std::nullopt},
      {"a restarted origin is refused in the empty mode too", 1, 50, 1000, 10, true, restarted},
      {"the restarted rule comes before the shrink rule", 2, 50, 1000, 10, true, restarted},
      {"ratio 0 never refuses a smaller master", 2, 0, 1000, 1, true, std::nullopt},
      {"products do not overflow", 2, 100, UINT64_MAX, UINT64_MAX - 1, false,
       "the master holds 18446744073709551614 keys, fewer than 100% of the 18446744073709551615 this replica holds"},
  };
  for (const Case& c : cases) {
    // Everything the decision depends on is an argument, so the table needs no settings. The next
    // test covers the reading of them.
    EXPECT_EQ(rc::guard_reason(c.mode, c.ratio, c.local, c.master, c.origin), c.reason) << c.name;
  }
}

TEST(FullSyncGuard, SettingsInForceAndTheTakeOver) {
  auto& repl = config::in_force::shared_services().repl;
  // Both settings are shared by the process, and the old values are put back in the last two lines
  // of the test.
  const uint8_t mode = repl.full_sync_guard.load();
  const uint64_t ratio = repl.replica_full_sync_guard_ratio.load();
  repl.full_sync_guard.store(2);
  repl.replica_full_sync_guard_ratio.store(50);

  // 600 of 1000 is above the 50% set here, so nothing is refused. The 100 in the next call is
  // below it.
  EXPECT_FALSE(rc::guard_full_sync(1000, 600, std::nullopt));
  std::optional<rc::GuardRefusal> r = rc::guard_full_sync(1000, 100, std::nullopt);
  ASSERT_TRUE(r);
  // No take-over function is passed, so the refusal stands by itself.
  EXPECT_FALSE(r->taken_over);
  EXPECT_EQ(r->reason, "the master holds 100 keys, fewer than 50% of the 1000 this replica holds");

  // With an origin, the cluster layer may take over; without one it is never asked.
  std::vector<std::string> asked;
  // Captures by reference: `asked` collects across the calls, and its size later shows whether a
  // call reached the cluster layer at all.
  auto yes = [&](const std::string& origin, const std::string& why) {
    asked.push_back(origin + "|" + why);
    return true;
  };
  r = rc::guard_full_sync(1000, 100, std::string("node-a"), yes);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->taken_over);
  // With an origin the reason changes to the restarted wording, although mode 2 would refuse by
  // the ratio as well. The ending after the semicolon is there because the take-over was agreed.
  EXPECT_EQ(r->reason,
            "the master restarted without the stream this replica's dataset is from, and holds 100 keys, fewer than "
            "50% of the 1000 this replica holds; taking over from it");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].substr(0, 7), "node-a|");
  r = rc::guard_full_sync(1000, 100, std::nullopt, yes);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->taken_over);
  // Still one entry from the call before: the function was passed again, but without an origin
  // there is nobody to take over from.
  EXPECT_EQ(asked.size(), 1u);
  // A declined take-over leaves the refusal in place and only changes taken_over.
  r = rc::guard_full_sync(1000, 100, std::string("node-a"), [](const std::string&, const std::string&) { return false; });
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->taken_over);

  // The mode is read at each call, so the change works at once, and even a master with 0 keys is
  // accepted.
  repl.full_sync_guard.store(0);
  EXPECT_FALSE(rc::guard_full_sync(1000, 0, std::nullopt));
  repl.full_sync_guard.store(mode);
  repl.replica_full_sync_guard_ratio.store(ratio);
}

using Words = std::vector<std::string>;

// A dataset filled by running commands, and its native image.
struct Filled {
  std::shared_ptr<command_context::Services> services = process::new_services(store::new_store(16, 4));
  uint64_t db = 0;
  void run(const Words& words, uint64_t database = 0) {
    db = database;
    // Views into `words`, which outlives the command.
    std::vector<std::string_view> argv(words.begin(), words.end());
    command_context::CommandContext ctx{.argv = argv, .db = db, .user = "default", .services = *services};
    pipeline::execute_command(ctx);
  }
  std::string image() { return testing_support::image_of(services->store); }
};

// Lowest byte first, the order in which an RDB file holds a millisecond deadline and its checksum.
// The value 258 gives the bytes 2, 1 and six zeros; the cast keeps the low eight bits of each
// shift.
std::string u64le(uint64_t v) {
  std::string s;
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  return s;
}

TEST(FullSyncLoad, NativeImageIsStagedWithItsDeadlines) {
  Filled master;
  master.run({"SET", "a", "1"});
  master.run({"HSET", "h", "f", "v"});
  master.run({"RPUSH", "l", "x", "y"});
  master.run({"SET", "gone", "x", "PX", "1"}, 3);  // past its deadline by the time it loads
  master.run({"SET", "later", "x", "EX", "1000"}, 3);
  const std::string image = master.image();
  // The loader picks its reader by the start of the payload, so this makes sure that the native
  // path is the one tested.
  ASSERT_TRUE(rc::is_native_image(image));

  // Reads the image through without handing back a store. The result is either the number of keys
  // or the text of the error.
  std::variant<uint64_t, std::string> verified = rc::verify_snapshot(image);
  ASSERT_TRUE(std::holds_alternative<uint64_t>(verified)) << std::get<std::string>(verified);
  // "a", "h" and "l" in database 0, "gone" and "later" in database 3.
  EXPECT_EQ(std::get<uint64_t>(verified), 5u);

  auto loaded = rc::load_full_sync_payload(image, 16);
  ASSERT_TRUE(std::holds_alternative<rc::StagedSync>(loaded)) << std::get<rc::LoadFailure>(loaded).text;
  const rc::StagedSync& staged = std::get<rc::StagedSync>(loaded);
  // The key past its deadline is loaded with it: the replica's expiry removes
  // it once the dataset is live, as the master does.
  EXPECT_EQ(staged.keys, 5u);
  // "gone" and "later". A deadline that has passed still counts as one.
  EXPECT_EQ(staged.with_deadline, 2u);
  EXPECT_EQ(rc::count_keys(staged.store), 5u);
  // Compares the contents as well, across both databases, where the counts above would miss a
  // wrong value.
  EXPECT_EQ(replication::digest::dataset_digest(staged.store),
            replication::digest::dataset_digest(master.services->store));
}

// A payload received into a movable block: its long strings take the
// block's pages. Strings start at every kind of offset in a page (the keys'
// lengths shift them), end on a page or inside one, and sit beside short
// values and collections read from the same block afterwards.
TEST(FullSyncLoad, LongStringsTakeThePagesOfTheirBlock) {
  Filled master;
  std::string bytes(9 << 20, '\0');
  // A scattered pattern instead of one repeated byte, so that a string built from the wrong page
  // or shifted by a few bytes does not compare equal.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  // Exactly 4 MiB, one byte over, three short of 8 MiB, 9 MiB, and 4 MiB with one byte less than a
  // further 4096. The ends therefore fall on and around multiples of 4096.
  const std::size_t lengths[] = {4 << 20, (4 << 20) + 1, (8 << 20) - 3, 9 << 20, (4 << 20) + 4095};
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < std::size(lengths); ++i) {
    // With the digit added, the keys are 2, 5, 8, 11 and 14 bytes long, which moves the start of
    // the value behind them.
    keys.push_back(std::string(1 + i * 3, 'k') + std::to_string(i));
    // Each value starts 7 bytes further into the pattern, so no two are alike. The 9 MiB one
    // starts at 21 and is cut by substr to 9 MiB less 21 bytes; the check below cuts its view in
    // the same way.
    master.run({"SET", keys.back(), bytes.substr(i * 7, lengths[i])});
    master.run({"SET", "small" + std::to_string(i), "v"});
    // A 3000-byte element, far shorter than the long strings, has to be read correctly right after
    // one of them.
    master.run({"RPUSH", "list" + std::to_string(i), "a", bytes.substr(0, 3000)});
  }
  // Long elements too, among short ones, in each kind of collection.
  master.run({"RPUSH", "biglist", "a", bytes.substr(3, 5 << 20), "c", bytes.substr(1, (4 << 20) + 9), "e"});
  master.run({"HSET", "bighash", "f", bytes.substr(11, 6 << 20), "g", "small"});
  master.run({"SADD", "bigset", bytes.substr(17, 4 << 20), "m"});
  master.run({"ZADD", "bigzset", "1.5", bytes.substr(5, (4 << 20) + 1), "2", "a"});
  const std::string image = master.image();
  const uint64_t digest = replication::digest::dataset_digest(master.services->store);

  {
    // The block is mapped with the image's size, and the same size is needed to unmap it.
    char* block = mem::map_movable(image.size());
    std::memcpy(block, image.data(), image.size());
    auto loaded = rc::load_full_sync_block(std::string_view(block, image.size()), 16);
    // Unmapped before the staged store is looked at. The checks below therefore also show that the
    // loaded strings do not depend on the block any more.
    mem::unmap_movable(block, image.size());
    ASSERT_TRUE(std::holds_alternative<rc::StagedSync>(loaded)) << std::get<rc::LoadFailure>(loaded).text;
    const rc::StagedSync& staged = std::get<rc::StagedSync>(loaded);
    // Three keys in each of the five rounds and the four collections with long elements: 19.
    EXPECT_EQ(staged.keys, 3 * std::size(lengths) + 4);
    EXPECT_EQ(replication::digest::dataset_digest(staged.store), digest);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      store::ShardRead rd = store::shard_for(staged.store, 0, keys[i]).read();
      auto v = rd.map().peek_expiring(keys[i]);
      ASSERT_TRUE(v) << keys[i];
      // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of bytes on
      // a failure.
      EXPECT_TRUE(v->first.as_str().view() == std::string_view(bytes).substr(i * 7, lengths[i])) << keys[i];
      // Its own block of whole pages, not a heap copy.
      EXPECT_EQ(v->first.value().shared_string().footprint() % mem::PAGE, 0u) << keys[i];
    }
  }
  // Damaged on the way: refused once read, whatever was taken given back.
  std::string damaged = image;
  // One bit in the very last byte, so the long strings before it are intact and the loader has met
  // them by the time the checksum fails.
  damaged[damaged.size() - 1] ^= 0x20;
  char* block = mem::map_movable(damaged.size());
  std::memcpy(block, damaged.data(), damaged.size());
  auto refused = rc::load_full_sync_block(std::string_view(block, damaged.size()), 16);
  // The whole range is given back by the caller after a failed load too, just as after a good one.
  mem::unmap_movable(block, damaged.size());
  ASSERT_TRUE(std::holds_alternative<rc::LoadFailure>(refused));
  EXPECT_EQ(std::get<rc::LoadFailure>(refused).text,
            "full-sync payload is not a valid VMR image: its checksum does not match its contents: it was damaged "
            "after it was written");
}

TEST(FullSyncLoad, BrokenPayloadsAreRefusedWithTheirKind) {
  Filled master;
  master.run({"SET", "a", "1"});
  std::string image = master.image();
  std::string cut_short = image.substr(0, image.size() - 3);
  // One bit of the value "1" changed on the way: the image still reads.
  std::string flipped = image;
  // Looks for the value's length, 1 in four bytes with the lowest first, followed by its text. The
  // literal is in two pieces because a digit right after \x00 would be read as part of the escape,
  // and the 5 keeps the zero bytes in.
  const std::size_t value_at = flipped.find(std::string("\x01\x00\x00\x00" "1", 5));
  ASSERT_NE(value_at, std::string::npos);
  // Turns the character '1' into '0'. The length still fits and the image parses, so the checksum
  // is the one thing that can tell.
  flipped[value_at + 4] ^= 0x01;
  const std::string damaged = "full-sync payload is not a valid VMR image: its checksum does not match its contents";

  struct Case {
    const char* name;
    std::string payload;
    // True when the payload holds something this server has no equivalent for, false when it is
    // damaged. The install turns the first into NotFollowing and the second into a Link error.
    bool not_following;
    std::string text_prefix;
  };
  // The native reader is chosen by the full eight-byte start, "VELMOR01". Seven bytes of it are
  // not enough, and neither is an empty payload, so both go to the RDB reader and fail there.
  const Case cases[] = {
      {"a seven-byte payload is read as RDB", "VELMOR0", false, "full-sync payload is not a valid RDB: "},
      {"an empty payload is read as RDB", "", false, "full-sync payload is not a valid RDB: "},
      {"a damaged native image is a link error", cut_short, false, "full-sync payload is not a valid VMR image: "},
      {"a native magic over garbage", "VELMOR01garbage", false, "full-sync payload is not a valid VMR image: "},
      {"a flipped bit is a link error", flipped, false, damaged},
      {"an RDB value this server cannot hold is not followed", std::string("REDIS0009") + char(200), true,
       "full-sync payload is not a valid RDB: "},
  };
  for (const Case& c : cases) {
    auto r = rc::load_full_sync_payload(c.payload, 16);
    ASSERT_TRUE(std::holds_alternative<rc::LoadFailure>(r)) << c.name;
    const rc::LoadFailure& f = std::get<rc::LoadFailure>(r);
    EXPECT_EQ(f.not_following, c.not_following) << c.name << ": " << f.text;
    EXPECT_EQ(f.text.substr(0, c.text_prefix.size()), c.text_prefix) << c.name << ": " << f.text;
    // The text must go on after the prefix, so that the error names what was wrong and not just
    // which format.
    EXPECT_GT(f.text.size(), c.text_prefix.size()) << c.name;
  }
  // The check-only reading refuses what the load refuses.
  EXPECT_TRUE(std::holds_alternative<std::string>(rc::verify_snapshot(cut_short)));
  EXPECT_TRUE(std::holds_alternative<std::string>(rc::verify_snapshot("VELMOR01garbage")));
  // Asserted first, because std::get on the other alternative would throw.
  ASSERT_TRUE(std::holds_alternative<std::string>(rc::verify_snapshot(flipped)));
  // Here the text comes without the "full-sync payload is not a valid VMR image" part, which the
  // loader puts in front.
  EXPECT_EQ(std::get<std::string>(rc::verify_snapshot(flipped)),
            "its checksum does not match its contents: it was damaged after it was written");
}

TEST(FullSyncLoad, RdbPayloadIsStaged) {
  // REDIS0009, SELECTDB 2, a string "k" = "v" with a deadline far ahead, a
  // plain string "p" = "q", the end, and no checksum.
  std::string rdb = "REDIS0009";
  // Selects the database given by the next byte, 2. Both keys belong to it, since no other
  // selection follows.
  rdb += '\xFE';
  rdb += '\x02';
  // Announces a deadline in milliseconds for the next key. It applies to "k" alone, so "p" stays
  // without one and with_deadline is 1.
  rdb += '\xFC';
  rdb += u64le(4102444800000ull);
  // The explicit length keeps the zero byte at the start, which is the type of a string value.
  rdb += std::string("\x00\x01k\x01v", 5);
  rdb += std::string("\x00\x01p\x01q", 5);
  rdb += '\xFF';
  rdb += u64le(0);
  ASSERT_FALSE(rc::is_native_image(rdb));
  auto r = rc::load_full_sync_payload(rdb, 16);
  ASSERT_TRUE(std::holds_alternative<rc::StagedSync>(r)) << std::get<rc::LoadFailure>(r).text;
  const rc::StagedSync& staged = std::get<rc::StagedSync>(r);
  EXPECT_EQ(staged.keys, 2u);
  EXPECT_EQ(staged.with_deadline, 1u);
  // Looked up in database 2, which shows that the selection in the file was followed; in database
  // 0 the key would not be found.
  store::ShardRead rd = store::shard_for(staged.store, 2, "k").read();
  auto v = rd.map().peek_expiring("k");
  ASSERT_TRUE(v);
  // The deadline is an absolute time and has to come through unchanged, not be counted again from
  // the moment of loading.
  EXPECT_EQ(v->second, std::optional<uint64_t>(4102444800000ull));
}

TEST(FullSyncLoad, LoadDelayHookParse) {
  struct Case {
    const char* value;
    std::optional<uint64_t> delay;
  };
  // Digits with at most a leading plus are accepted. A value one above the 64-bit maximum is
  // refused and not clamped, and blanks, a minus, a fraction or a lone plus give no delay. "0" is
  // a valid delay of zero and differs from having none.
  const Case cases[] = {
      {"250", 250},         {"+250", 250}, {"0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-1", std::nullopt}, {" 250", std::nullopt}, {"250 ", std::nullopt},
      {"", std::nullopt},   {"+", std::nullopt},     {"2.5", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(rc::parse_load_delay(c.value), c.delay) << c.value;
  // Null is what getenv returns for a variable that is not set, so it has to mean no delay and
  // must not be read as text.
  EXPECT_EQ(rc::parse_load_delay(nullptr), std::nullopt);
}

}  // namespace
