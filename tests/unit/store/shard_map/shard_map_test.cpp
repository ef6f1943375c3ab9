// Shard map: table growth and tombstones, liveness, expired-key queueing,
// access stamping, put_back, due, clear and the memory accounting of entries
// that leave the map while held.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "keyspace/expiry.h"
#include "mem/memory_use.h"
#include "stats/stats.h"
#include "store/access.h"
#include "store/shard_map.h"
#include "store/shard_map/fixture.h"
#include "types/hash.h"

using namespace velmor;

namespace {

using store::entry::Entry;
using store::entry::EntryRef;
using store::entry::Taken;
using store::shard_map::ShardMap;
using store_map_test::MapTest;
using store_map_test::NOW;
using store_map_test::StampScope;
using store_map_test::str_of;

std::string key_of(int i) {
  // Lengths 0..299, so short, 254/255-byte and long-form keys all occur.
  std::string k = store_map_test::numbered("key:", i);
  // The cut may drop the number from the prefix, so it is appended again to keep keys apart. For i
  // = 300 nothing of the prefix is left and the key is "300"; for i = 299 the padded prefix gives
  // 299 bytes and the key has 302.
  k.resize(static_cast<std::size_t>(i % 300), '#');
  return k + std::to_string(i);
}

TEST(ShardMapTable, GrowsAndFindsEveryKeyOfEveryLength) {
  ShardMap m;
  // A default map owns no buckets until its first insert.
  EXPECT_EQ(m.bucket_count(), 0u);
  const int n = 40000;
  // insert_str returns the entry it replaced, so an empty result also proves that the generated
  // keys are distinct.
  for (int i = 0; i < n; ++i) ASSERT_FALSE(m.insert_str(key_of(i), std::to_string(i)).has_value());
  EXPECT_EQ(m.len(), static_cast<std::size_t>(n));
  // Growth by half: the table holds every key and stays at least 7/12 full.
  EXPECT_GE(m.capacity(), static_cast<std::size_t>(n));
  // Growing a table that is 7/8 full by half leaves it 7/12 full, hence buckets * 7 <= keys * 12.
  // The extra 16 * 12 allows for rounding of the bucket count.
  EXPECT_LE(m.bucket_count() * 7, static_cast<std::size_t>(n) * 12 + 16 * 12);
  for (int i = 0; i < n; ++i) {
    auto v = m.peek(key_of(i));
    ASSERT_TRUE(v.has_value()) << i;
    EXPECT_EQ(v->as_str().view(), std::to_string(i));
  }
  EXPECT_FALSE(m.peek("absent").has_value());
  // Removing every second key leaves gaps inside probe chains; the odd keys must still be found
  // past them, and the removed ones must not reappear.
  for (int i = 0; i < n; i += 2) ASSERT_TRUE(m.remove(key_of(i)).has_value());
  for (int i = 0; i < n; ++i) EXPECT_EQ(m.peek(key_of(i)).has_value(), i % 2 == 1) << i;
  EXPECT_EQ(m.len(), static_cast<std::size_t>(n / 2));
}

TEST(ShardMapTable, LongFormKeysAt255BytesAreDistinctFromTheirPrefixes) {
  ShardMap m;
  // Each key is a prefix of the next, so only the length tells them apart. 254 is the last length
  // the short form can hold.
  std::string k254(254, 'a'), k255(255, 'a'), k256(256, 'a');
  m.insert_str(k254, "254");
  m.insert_str(k255, "255");
  m.insert_str(k256, "256");
  EXPECT_EQ(m.peek(k254)->as_str().view(), "254");
  EXPECT_EQ(m.peek(k255)->as_str().view(), "255");
  EXPECT_EQ(m.peek(k256)->as_str().view(), "256");
  EXPECT_EQ(m.entry_of(k255)->key_len_byte(), 255);
  EXPECT_EQ(m.entry_of(k254)->key_len_byte(), 254);
  // The sought key has the same length byte, 255, as k255 and k256, so the full length must be
  // compared before the key can count as absent.
  EXPECT_FALSE(m.peek(std::string(257, 'a')).has_value());
}

TEST(ShardMapTable, CapacityConstructorSizesTheTable) {
  // Below 8 buckets one stays free, from 8 on one in eight does. So 7 keys fit in 8 buckets, 8
  // keys need 16 (room for 14), and 1000 keys need 1152 (room for 1008), which is not a power of
  // two.
  const std::pair<std::size_t, std::size_t> cases[] = {
      {0, 4}, {3, 4}, {4, 8}, {7, 8}, {8, 16}, {14, 16}, {15, 32}, {127, 160}, {1000, 1152}, {1'000'000, 1'142'864},
  };
  for (auto [cap, buckets] : cases) {
    ShardMap m(cap);
    EXPECT_EQ(m.bucket_count(), buckets) << cap;
    EXPECT_GE(m.capacity(), cap);
    EXPECT_EQ(m.capacity(), buckets < 8 ? buckets - 1 : buckets / 8 * 7);
  }
}

// Maps made from one seed lay every key out in the same bucket, run after run
// (tests whose case lies in a layout rely on it); another seed, or none, lays
// them out otherwise.
TEST(ShardMapTable, ASeedGivesOneLayout) {
  // The map is passed by value and dies on return, so the keys are copied into strings. A free
  // bucket leaves an empty string, which makes the comparison cover positions as well as keys.
  const auto layout = [](ShardMap m) {
    for (int i = 0; i < 500; ++i) m.insert_str(key_of(i), "v");
    std::vector<std::string> keys(m.bucket_count());
    for (std::size_t b = 0; b < keys.size(); ++b)
      if (const std::optional<store::entry::Slot> s = m.slot_at(b)) keys[b] = s->entry()->key();
    return keys;
  };
  // Room for 896 keys means the 500 inserts never grow the table, so the layouts compared here
  // come from tables of one size.
  const std::vector<std::string> seeded = layout(ShardMap(896, store::shard_map::HashSeed{7}));
  EXPECT_EQ(layout(ShardMap(896, store::shard_map::HashSeed{7})), seeded);
  EXPECT_NE(layout(ShardMap(896, store::shard_map::HashSeed{8})), seeded);
  EXPECT_NE(layout(ShardMap(896)), seeded);
}

TEST(ShardMapTable, ChurnRehashesTombstonesInPlace) {
  // A power-of-two table and one that is not (probes wrap at any size).
  for (auto [capacity, buckets] : {std::pair<std::size_t, std::size_t>{896, 1024}, {1000, 1152}}) {
    ShardMap m(capacity);
    ASSERT_EQ(m.bucket_count(), buckets);
    const int live = 400;
    for (int i = 0; i < live; ++i) m.insert_str(key_of(i), "v");
    // Each round drops the oldest key and adds a new one, so 400 stay live while 39600 removals
    // pass through a table of about a thousand buckets. Without reclaiming tombstones it would run
    // out of free buckets or grow.
    for (int i = live; i < 40000; ++i) {
      ASSERT_TRUE(m.remove(key_of(i - live)).has_value());
      m.insert_str(key_of(i), "v");
    }
    EXPECT_EQ(m.bucket_count(), buckets);  // never grew: half the table stayed free
    EXPECT_EQ(m.len(), static_cast<std::size_t>(live));
    for (int i = 40000 - live; i < 40000; ++i) EXPECT_TRUE(m.peek(key_of(i)).has_value()) << i;
    // Key 39599 is the one removed in the last round, just outside the live window.
    EXPECT_FALSE(m.peek(key_of(40000 - live - 1)).has_value());
  }
}

TEST(ShardMapTable, EmptiedTableKeepsItsStorageForReuse) {
  ShardMap m;
  for (int i = 0; i < 1000; ++i) m.insert_str(key_of(i), "v");
  std::size_t buckets = m.bucket_count();
  for (int i = 0; i < 1000; ++i) m.remove(key_of(i));
  EXPECT_EQ(m.len(), 0u);
  EXPECT_EQ(m.bucket_count(), buckets);
  // These keys differ from the first thousand, so the freed buckets must accept any key and not
  // just the ones they held before.
  for (int i = 0; i < 1000; ++i) m.insert_str(key_of(i + 5000), "w");
  EXPECT_EQ(m.bucket_count(), buckets);
  EXPECT_EQ(m.len(), 1000u);
}

TEST(ShardMapTable, TableBytesAreCountedAndReturned) {
  uint64_t before = mem::memory_use::used();
  {
    ShardMap m(14);  // 16 buckets: 128 slot bytes + 16 + 16 control bytes
    EXPECT_EQ(m.table_bytes(), 160u);
    EXPECT_EQ(mem::memory_use::used() - before, 160u);
  }
  EXPECT_EQ(mem::memory_use::used(), before);
}

TEST_F(MapTest, KeyDueExactlyNowIsLiveAndOneMillisecondLaterHidden) {
  // The comparison with the clock is strict: a key is expired once its deadline is less than now,
  // not when it is equal.
  m.insert_str_expiring("k", "v", NOW);
  EXPECT_TRUE(m.get("k").has_value());
  EXPECT_TRUE(m.peek("k").has_value());
  m.now_cache = NOW + 1;
  EXPECT_FALSE(m.get("k").has_value());
  EXPECT_FALSE(m.peek("k").has_value());
  EXPECT_FALSE(m.get_expiring("k").has_value());
  // An expired key is hidden by the reading calls but stays in the table until something removes
  // it. remove still returns it, deadline included, and takes it off the ttl list.
  EXPECT_TRUE(m.access("k").has_value());  // plain lookups still see it
  auto taken = m.remove("k");
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ((*taken)->deadline(), static_cast<uint64_t>(NOW));
  EXPECT_EQ(m.ttl.len(), 0u);
}

TEST_F(MapTest, LookupsFindKeysOfEveryShortLengthWithAndWithoutDeadline) {
  // Short keys are compared at their offset before the header is read; a
  // deadline moves the key 12 bytes on, and boxed values sit 8-aligned after
  // it. Keys of one length differ only in their first byte; keys one byte off
  // anywhere stay absent.
  const std::string boxed(5000, 'b');  // past the inline limit: a shared string
  struct Case {
    std::size_t len;
    bool deadline;
    bool inline_value;
    char first;  // tells the keys of one length apart
  };
  std::vector<Case> cases;
  // Sixteen lengths with eight variants each give 128 keys. The first letter encodes the variant:
  // with a deadline, boxed, second twin it is 'a' + 4 + 0 + 1 = 'f', so no two keys of one length
  // collide.
  for (std::size_t len : {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 23, 24, 31, 32, 33, 40})
    for (bool d : {false, true})
      for (bool in : {true, false})
        for (char twin : {0, 1}) cases.push_back({len, d, in, static_cast<char>('a' + 4 * d + 2 * in + twin)});
  auto key = [](const Case& c) {
    std::string k(c.len, 'k');
    // The bytes after the first depend only on their position, so keys of one length agree
    // everywhere else. None contains '#', which the misses below rely on.
    for (std::size_t i = 1; i < c.len; ++i) k[i] = static_cast<char>('0' + i % 10);
    k[0] = c.first;
    return k;
  };
  auto value = [&](const Case& c) {
    std::string v = c.inline_value ? "v" : boxed;
    // Length and first letter make each value unique, so a lookup that lands on the wrong key
    // shows up as a wrong value.
    return v + std::to_string(c.len) + c.first;
  };
  for (const Case& c : cases) {
    std::optional<uint64_t> dl;
    if (c.deadline) dl = NOW + 1000;
    ASSERT_FALSE(m.insert_str_expiring(key(c), value(c), dl).has_value());
  }
  for (const Case& c : cases) {
    const std::string k = key(c);
    SCOPED_TRACE(testing::Message() << "key " << k << " deadline " << c.deadline << " inline " << c.inline_value);
    auto got = m.get(k);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->as_str().view(), value(c));
    EXPECT_EQ(str_of(m, k), value(c));
    auto exp = m.get_expiring(k);
    ASSERT_TRUE(exp.has_value());
    EXPECT_EQ(exp->second.has_value(), c.deadline);
    // First, middle and last byte are changed in turn, so a comparison that skips part of the key
    // is caught. For a one-byte key all three are index 0.
    for (std::size_t at : {std::size_t{0}, k.size() / 2, k.size() - 1}) {
      std::string off = k;
      off[at] = '#';
      EXPECT_FALSE(m.get(off).has_value()) << "byte " << at;
    }
    // The longer key is absent too: its added digit matches the fill pattern only for length 9,
    // and no key of length 10 is stored.
    EXPECT_FALSE(m.get(k + "9").has_value());
    EXPECT_FALSE(m.peek(k.substr(0, k.size() - 1) + "#").has_value());
  }
}

TEST_F(MapTest, HeldExpiryShowsExpiredKeysAndKeepsTheirDeadline) {
  m.insert_str_expiring("k", "v", NOW - 5);
  keyspace::expiry::HELD = 1;
  auto got = m.get_expiring("k");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->second, std::optional<uint64_t>(NOW - 5));
  // With expiry held, the overwrite treats k as live: the new value inherits the past deadline,
  // stays listed in ttl and queues no announcement.
  auto old = m.insert("k", types::VelmorValue::new_list());
  keyspace::expiry::HELD = 0;
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(m.expired_on_write.empty());
  EXPECT_EQ(m.entry_of("k")->deadline(), static_cast<uint64_t>(NOW - 5));
  EXPECT_EQ(m.ttl.len(), 1u);
}

// A hash whose every field lies past its deadline reads as absent, like a
// key past its own, at every length a probe compares in its own way; not
// while one field is live, nor while field expiry is held. A write over it
// queues it as written over.
TEST_F(MapTest, HashWithEveryFieldPastItsDeadlineReadsAsAbsent) {
  auto hash = [](std::vector<std::optional<int64_t>> deadlines) {
    types::HashInner h;
    for (std::size_t i = 0; i < deadlines.size(); ++i) {
      const std::string f = "f" + std::to_string(i);
      h.fields.insert(f, types::ElemBytes("v"));
      // A field given nullopt gets no expiry at all, and one such field is enough to keep the
      // whole hash live.
      if (deadlines[i]) h.expiries.insert(f, static_cast<uint64_t>(*deadlines[i]));
    }
    return types::VelmorValue::from_expiring_hash(std::move(h));
  };
  // With the suffixes added, the keys run from 7 bytes to more than 300, so the long form is
  // covered as well.
  for (const std::string& key : std::vector<std::string>{"ab", "hash", std::string(20, 'h'), std::string(300, 'h')}) {
    SCOPED_TRACE(key.size());
    m.insert(key + "-gone", hash({NOW - 1, NOW - 2}));
    // A field due exactly at NOW still counts as live, the same boundary as for whole keys.
    m.insert(key + "-one-live", hash({NOW - 1, NOW}));
    m.insert(key + "-one-undated", hash({NOW - 1, std::nullopt}));
    EXPECT_FALSE(m.peek(key + "-gone").has_value());
    // live_entry applies the expiry rule and hides the hash, while entry_of finds the entry that
    // is still stored.
    EXPECT_EQ(m.live_entry(key + "-gone", false), nullptr);
    EXPECT_NE(m.entry_of(key + "-gone"), nullptr);
    EXPECT_TRUE(m.get(key + "-one-live").has_value());
    EXPECT_TRUE(m.get(key + "-one-undated").has_value());
    // Holding field expiry makes the same hash readable again, which shows that the earlier miss
    // was a judgement at read time and removed nothing.
    keyspace::expiry::FIELDS_HELD = 1;
    EXPECT_TRUE(m.get(key + "-gone").has_value());
    keyspace::expiry::FIELDS_HELD = 0;
    // The queue still holds the key from the previous length, so it is emptied to let the size
    // check count this insert alone.
    m.expired_on_write.clear();
    EXPECT_TRUE(m.insert(key + "-gone", types::VelmorValue::new_list()).has_value());
    ASSERT_EQ(m.expired_on_write.size(), 1u);
    EXPECT_EQ(m.expired_on_write[0].view(), key + "-gone");
  }
  // For each of the four lengths the "-gone" hash has been replaced by a list, leaving two hashes
  // with field deadlines: 4 * 2 = 8.
  EXPECT_EQ(m.field_hash_count(), 8u);
}

TEST_F(MapTest, InsertOverExpiredKeyQueuesExactlyOneAnnouncement) {
  m.insert_str_expiring("k", "old", NOW - 1);
  // A second expired key that nobody touches: it must stay in ttl and out of the queue, so the
  // insert acts on its own key only.
  m.insert_str_expiring("other", "x", NOW - 1);
  // A non-zero stamp on the old entry lets the check below show that a key written over after
  // expiry starts afresh and does not inherit it.
  m.entry_of("k")->set_stamp(1234);
  // The statistic is shared by the process, so only its increase is checked.
  uint64_t counted = stats::EXPIRED_KEYS.load();
  auto old = m.insert("k", types::VelmorValue::from_string(types::shared_bytes::SharedBytes::make("new")));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->value().as_str().view(), "old");
  ASSERT_EQ(m.expired_on_write.size(), 1u);
  EXPECT_EQ(m.expired_on_write[0].view(), "k");
  EXPECT_EQ(stats::EXPIRED_KEYS.load() - counted, 1u);
  const auto* e = m.entry_of("k");
  EXPECT_FALSE(e->has_deadline());
  EXPECT_EQ(e->stamp(), 0u);
  EXPECT_EQ(m.ttl.len(), 1u);  // only "other" is listed
  EXPECT_EQ(str_of(m, "k"), "new");
}

TEST_F(MapTest, InsertOverLiveKeyKeepsDeadlineAndStampThenStamps) {
  m.insert_str_expiring("k", "v", NOW + 100);
  m.entry_of("k")->set_stamp(0x40000001);
  {
    // A template of 0 means no stamping, so the replacement entry carries over the old stamp; with
    // the non-zero template below, the insert writes the new one instead.
    StampScope s(0);
    m.insert("k", types::VelmorValue::new_list());
    EXPECT_EQ(m.entry_of("k")->stamp(), 0x40000001u);
  }
  {
    StampScope s(0x40000777);
    m.insert("k", types::VelmorValue::new_list());
    EXPECT_EQ(m.entry_of("k")->stamp(), 0x40000777u);
  }
  EXPECT_EQ(m.entry_of("k")->deadline(), static_cast<uint64_t>(NOW + 100));
  EXPECT_EQ(m.ttl.len(), 1u);
  // Two overwrites must reuse the key's place in the lists. A second cell would leave a pointer to
  // a replaced entry.
  EXPECT_EQ(m.ttl.near().size() + m.ttl.far().size(), 1u);
}

TEST_F(MapTest, LruStampIsWrittenByGetButNotByPeek) {
  m.insert_str("k", "v");
  StampScope s(0x40000042);
  m.peek("k");
  // access returns the stamp without writing it, so it can serve as the probe: 0 here proves that
  // peek left the entry alone.
  EXPECT_EQ(m.access("k"), std::optional<uint32_t>(0));
  m.get("k");
  EXPECT_EQ(m.access("k"), std::optional<uint32_t>(0x40000042));
  m.entry_of("k")->set_stamp(0);
  // use_key stamps the entry just as get does, without handing out the value.
  m.use_key("k");
  EXPECT_EQ(m.access("k"), std::optional<uint32_t>(0x40000042));
}

// In frequency mode: a fresh key's first counted access gives counter 5, the
// next one 6 (probability 1 at counter 5); later steps are random.
uint32_t counter_of(const ShardMap& m, std::string_view key) { return *m.access(key) & 0xFF; }

TEST_F(MapTest, LfuCountsOncePerMentionForTheFirstSixKeys) {
  // The template holds minute 100 in bits 8 to 23 and a zero counter; the counter itself is worked
  // out for each entry.
  const int32_t lfu = static_cast<int32_t>(0x80000000u | (100u << 8));
  for (int i = 0; i < 6; ++i) m.insert_str(store_map_test::numbered("k", i), "v");
  m.insert_str("twice", "v");
  {
    // A command naming "twice" twice, touching it three times and keys
    // k0..k5 twice each.
    StampScope s(lfu);
    // Sets up by hand what a command's access scope would: an empty memo of counted keys and the
    // list of keys mentioned more than once.
    store::access::COUNTED_KEYS.fill = 0;
    store::access::NAMED.clear();
    store::access::NAMED.emplace_back(types::key_bytes::KeyBytes(std::string_view("twice")), 2);
    // The first touch takes the counter from nothing to 5 and the second to 6. The third exceeds
    // the two mentions and is not counted, and the key takes the first of the memo's six places.
    for (int t = 0; t < 3; ++t) m.get("twice");
    for (int round = 0; round < 2; ++round)
      for (int i = 0; i < 6; ++i) m.get(store_map_test::numbered("k", i));
    store::access::NAMED.clear();
  }
  EXPECT_EQ(counter_of(m, "twice"), 6u);  // two mentions: bumped twice, not three times
  for (int i = 0; i < 5; ++i) EXPECT_EQ(counter_of(m, store_map_test::numbered("k", i)), 5u) << i;
  // "twice" and k0..k4 fill the memo: the seventh distinct key, k5, counts at
  // every touch.
  EXPECT_EQ(counter_of(m, "k5"), 6u);
  // Counting also renews the minute, which is read back from the 16 bits above the counter.
  EXPECT_EQ((*m.access("k0") >> 8) & 0xFFFF, 100u);
}

TEST_F(MapTest, PutBackRefusesALiveKeyAndReplacesAnExpiredOne) {
  ShardMap other;
  other.now_cache = NOW;
  other.insert_str_expiring("k", "moved", NOW + 50);
  // remove hands over ownership of the entry, so the same object can be offered to another map
  // with its deadline still attached.
  Taken t = *other.remove("k");
  m.insert_str("k", "live");
  // A refusal must give the entry back, otherwise the caller would lose the value it tried to
  // place. The live key stays as it was.
  auto refused = m.put_back(std::move(t));
  EXPECT_FALSE(refused.placed);
  ASSERT_TRUE(refused.entry.has_value());
  EXPECT_EQ(refused.entry->value().as_str().view(), "moved");
  EXPECT_EQ(str_of(m, "k"), "live");

  m.remove("k");
  m.insert_str_expiring("k", "stale", NOW - 1);
  // An expired key doesn't block the entry. It is displaced, returned to the caller and queued as
  // expired, and its ttl cell goes with it, so one deadline remains listed.
  auto placed = m.put_back(std::move(*refused.entry));
  EXPECT_TRUE(placed.placed);
  ASSERT_TRUE(placed.entry.has_value());
  EXPECT_EQ(placed.entry->value().as_str().view(), "stale");
  EXPECT_EQ(str_of(m, "k"), "moved");
  EXPECT_EQ(m.entry_of("k")->deadline(), static_cast<uint64_t>(NOW + 50));
  EXPECT_EQ(m.expired_on_write.size(), 1u);
  EXPECT_EQ(m.ttl.len(), 1u);

  // With the key gone there is nothing to displace, so success comes with no entry.
  auto into_empty = m.put_back(*m.remove("k"));
  EXPECT_TRUE(into_empty.placed);
  EXPECT_FALSE(into_empty.entry.has_value());
}

TEST_F(MapTest, DueWalksTheFarListOnlyPastTheFarFloor) {
  m.ttl.start_rescan(NOW);  // horizon NOW + 20 s
  // The rescan has to finish first: it sets the horizon that sorts the inserts below into the near
  // list (NOW + 10) and the far list (NOW + 60 s).
  while (!m.ttl.rescan_step()) {
  }
  m.insert_str_expiring("near-due", "v", NOW - 10);
  m.insert_str_expiring("near-later", "v", NOW + 10);
  m.insert_str_expiring("far", "v", NOW + 60'000);
  ASSERT_EQ(m.ttl.near().size(), 2u);
  // At NOW both near entries are examined and one is due. The far entry isn't even looked at,
  // which is what the count of 2 proves.
  auto [keys, examined] = m.due(NOW);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].view(), "near-due");
  EXPECT_EQ(examined, 2u);
  // 70 s on, the far list has to be walked as well. near-due is returned again, since due only
  // reports keys and removes none.
  auto [later, examined_later] = m.due(NOW + 70'000);
  EXPECT_EQ(later.size(), 3u);
  EXPECT_EQ(examined_later, 3u);
}

TEST_F(MapTest, ClearUnderASnapshotKeepsItsViewAndMovesTheBytesOutOfTheCount) {
  int64_t start = mem::memory_use::NOT_COUNTED.bytes.load();
  // A rescan left in progress lets the check after clear show that clearing empties the lists
  // without ending it.
  m.ttl.start_rescan(NOW);
  m.insert_str_expiring("a", std::string(40, 'a'), NOW + 5);
  m.insert_str("b", std::string(7000, 'b'));  // boxed shared string
  std::vector<EntryRef> snapshot;
  snapshot.emplace_back(m.entry_of("a"));
  snapshot.emplace_back(m.entry_of("b"));
  // Measured before clear. The snapshot holds entries and not the strings themselves, so the boxed
  // string of b has no other holder and its bytes belong to the amount moved.
  uint64_t held = snapshot[0]->held_size(true) + snapshot[1]->held_size(true);
  std::size_t buckets = m.bucket_count();
  m.clear();
  EXPECT_EQ(m.len(), 0u);
  // clear drops the entries but keeps the buckets, as removing the keys one by one does.
  EXPECT_EQ(m.bucket_count(), buckets);
  EXPECT_EQ(m.ttl.len(), 0u);
  EXPECT_TRUE(m.ttl.rescanning());
  EXPECT_FALSE(m.peek("a").has_value());
  EXPECT_EQ(mem::memory_use::NOT_COUNTED.bytes.load() - start, static_cast<int64_t>(held));
  EXPECT_EQ(snapshot[0]->view().as_str().view(), std::string(40, 'a'));
  EXPECT_EQ(snapshot[1]->view().as_str().view(), std::string(7000, 'b'));
  // The snapshot held the last references, so dropping them frees the entries and takes their
  // bytes back out of NOT_COUNTED.
  snapshot.clear();
  EXPECT_EQ(mem::memory_use::NOT_COUNTED.bytes.load(), start);
}

TEST_F(MapTest, RemovedWhileHeldEntryLeavesTheCountUntilReleased) {
  int64_t start = mem::memory_use::NOT_COUNTED.bytes.load();
  uint64_t before = mem::memory_use::used();
  m.insert_str("k", std::string(100, 'x'));
  // An optional lets the test drop the reference at a chosen moment, between the two checks of the
  // counter.
  std::optional<EntryRef> held(EntryRef(m.entry_of("k")));
  uint64_t bytes = held->get()->held_size(true);
  m.remove("k");  // the Taken is dropped at once
  EXPECT_EQ(mem::memory_use::NOT_COUNTED.bytes.load() - start, static_cast<int64_t>(bytes));
  held.reset();
  EXPECT_EQ(mem::memory_use::NOT_COUNTED.bytes.load(), start);
  // The insert allocated the table, which outlives the key and stays counted, so memory may end
  // above the start by up to table_bytes.
  EXPECT_LE(mem::memory_use::used(), before + m.table_bytes());
}

TEST_F(MapTest, RepointFollowsAnEntryMovedToANewObject) {
  m.set_str_expiring("k", "value", NOW + 5);
  const Entry* old = m.entry_of("k");
  std::size_t bucket = 0;
  while (!m.slot_at(bucket) || m.slot_at(bucket)->entry() != old) ++bucket;
  // What compaction does: a byte copy of the entry, then the slot and the
  // list cell are pointed at it.
  Entry* copy = Entry::remade(old, old->deadline());
  // The copy takes over the old entry's cell in the ttl list, so it must carry the same position;
  // the final remove depends on it to clear that cell.
  copy->set_ttl_pos(old->ttl_pos());
  // Shifting by 48 keeps the 12 tag bits and the 4 bits of the size bucket and drops the address,
  // the one part repoint may change here.
  uint64_t tag_and_bucket = m.slot_at(bucket)->bits() >> 48;
  m.repoint(bucket, copy);
  // The old entry is released only after the slot and the list point at the copy; before that,
  // both would be left with a freed address. The map's reference to it is the test's to drop, as
  // repoint doesn't.
  Entry::release(const_cast<Entry*>(old));
  EXPECT_EQ(m.entry_of("k"), copy);
  EXPECT_EQ(m.slot_at(bucket)->bits() >> 48, tag_and_bucket);
  // No rescan has run in this test, so even a deadline of NOW + 5 sits in the far list.
  EXPECT_EQ(m.ttl.far()[0], copy);
  EXPECT_EQ(str_of(m, "k"), "value");
  EXPECT_TRUE(m.remove("k").has_value());
  EXPECT_EQ(m.ttl.len(), 0u);
}

TEST_F(MapTest, MovedMapKeepsItsKeysAndLists) {
  m.insert_str_expiring("k", "v", NOW + 1);
  ShardMap moved(std::move(m));
  // The key is due at NOW + 1, so the new map's clock has to be pinned too, or k could read as
  // expired.
  moved.now_cache = NOW;
  EXPECT_EQ(str_of(moved, "k"), "v");
  EXPECT_EQ(moved.ttl.len(), 1u);
  // The source must be left as a valid empty map with no list cells, since it is assigned to again
  // below.
  EXPECT_EQ(m.len(), 0u);
  EXPECT_EQ(m.ttl.len(), 0u);
  m = std::move(moved);
  EXPECT_EQ(str_of(m, "k"), "v");
}

}  // namespace
