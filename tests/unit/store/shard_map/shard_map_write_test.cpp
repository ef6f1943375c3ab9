// Shard map string writes (in place or rebuilt), expiring writes, conditional
// removal and footprints.
#include <gtest/gtest.h>

#include <string>

#include "keyspace/expiry.h"
#include "types/shared_bytes.h"
#include "store/shard_map.h"
#include "store/shard_map/fixture.h"

using namespace velmor;

namespace {

using store::entry::Entry;
using store::entry::EntryRef;
using store::shard_map::RemovedIf;
using store::shard_map::ShardMap;
using store::shard_map::ValueRef;
using store::shard_map::Written;
using store_map_test::MapTest;
using store_map_test::NOW;
using store_map_test::StampScope;
using store_map_test::str_of;

using Kind = Written::Kind;

// Inline entry of key "k" without deadline: 13 + value length bytes.
std::string value_for_entry(std::size_t entry_bytes) { return std::string(entry_bytes - 13, 'v'); }

// Both sizes are whole-entry bytes, not value lengths. value_for_entry() takes off the 13 bytes of
// overhead for key "k", so 512 stands for a 499-byte value.
struct SetCase {
  const char* name;
  std::size_t old_entry;  // bytes of the old inline entry (key "k", no deadline)
  std::size_t new_entry;  // bytes the new value would make
  Kind want;
};

// Classes are 16 bytes wide here: 497 to 512 share one, so that write stays in place, while 513
// falls into the next and needs a new entry. Shrinking from 600 to 500 also crosses a boundary, so
// a value that would fit the old entry still causes a rebuild.
TEST_F(MapTest, SetStrRewritesInPlaceOnlyWithinTheSizeClass) {
  const SetCase cases[] = {
      {"same class", 40, 45, Kind::InPlace},
      {"grows to the top of its class", 497, 512, Kind::InPlace},
      {"grows out of class 31", 512, 513, Kind::Replaced},
      {"shrinks into a smaller class", 600, 500, Kind::Replaced},
      {"exactly 4096 stays inline", 4090, 4096, Kind::InPlace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    m.insert_str("k", value_for_entry(c.old_entry));
    const Entry* before = m.entry_of("k");
    std::string v = value_for_entry(c.new_entry);
    Written w = m.set_str("k", v);
    EXPECT_EQ(w.kind, c.want);
    EXPECT_EQ(w.old.has_value(), c.want == Kind::Replaced);
    // Comparing addresses is sound because w.old still holds the replaced entry, so the new one
    // cannot have been allocated at the same address.
    EXPECT_EQ(m.entry_of("k") == before, c.want == Kind::InPlace);
    EXPECT_EQ(str_of(m, "k"), v);
    EXPECT_TRUE(m.entry_of("k")->is_inline());
  }
}

TEST_F(MapTest, ValuesPastTheInlineLimitAreStoredAsSharedStrings) {
  m.set_str("k", value_for_entry(4096));
  EXPECT_TRUE(m.entry_of("k")->is_inline());
  // An entry of 4097 bytes means a 4084-byte value, one byte past the inline limit. The second
  // length then overwrites a value that is already boxed, and that too counts as Replaced.
  for (std::size_t len : {value_for_entry(4097).size(), std::size_t{65536}}) {
    Written w = m.set_str("k", std::string(len, 'z'));
    EXPECT_EQ(w.kind, Kind::Replaced);
    const Entry* e = m.entry_of("k");
    EXPECT_TRUE(e->boxed_string());
    EXPECT_EQ(m.peek("k")->as_str().size(), len);
  }
}

// "short" and "other" have equal length, so the first write fits in place. The 300-byte value
// forces a rebuild, which has to carry both deadline and stamp over to the new entry.
TEST_F(MapTest, SetStrKeepsALiveDeadlineWhetherInPlaceOrRebuilt) {
  m.insert_str_expiring("k", "short", NOW + 500);
  m.entry_of("k")->set_stamp(0x40000009);
  EXPECT_EQ(m.set_str("k", "other").kind, Kind::InPlace);
  EXPECT_EQ(m.entry_of("k")->deadline(), static_cast<uint64_t>(NOW + 500));
  EXPECT_EQ(m.set_str("k", std::string(300, 'x')).kind, Kind::Replaced);
  EXPECT_EQ(m.entry_of("k")->deadline(), static_cast<uint64_t>(NOW + 500));
  EXPECT_EQ(m.entry_of("k")->stamp(), 0x40000009u);  // no stamp in force: kept
  // One listed deadline and an unchanged sum show that the rebuilt entry took over the old one's
  // place in the lists instead of being counted twice.
  EXPECT_EQ(m.ttl.len(), 1u);
  EXPECT_TRUE(m.ttl.deadline_sum() == static_cast<uint64_t>(NOW + 500));
}

// "old" and "new" have the same length, so size alone would allow an in-place write; the passed
// deadline is what forces the replacement. The new entry inherits neither deadline nor stamp, and
// the key is recorded once in expired_on_write.
TEST_F(MapTest, SetStrOverAnExpiredKeyReplacesItWithoutDeadline) {
  m.insert_str_expiring("k", "old", NOW - 1);
  m.entry_of("k")->set_stamp(0x40000001);
  Written w = m.set_str("k", "new");
  EXPECT_EQ(w.kind, Kind::Replaced);
  ASSERT_TRUE(w.old.has_value());
  EXPECT_EQ(w.old->value().as_str().view(), "old");
  EXPECT_FALSE(m.entry_of("k")->has_deadline());
  EXPECT_EQ(m.entry_of("k")->stamp(), 0u);
  ASSERT_EQ(m.expired_on_write.size(), 1u);
  EXPECT_EQ(m.ttl.len(), 0u);
}

TEST_F(MapTest, SetStrWithExpiryHeldTreatsThePastDeadlineAsLive) {
  m.insert_str_expiring("k", "old", NOW - 1);
  // HELD is shared state outside the fixture, so it goes back to 0 right after the call, before
  // any check, and later code sees normal expiry again.
  keyspace::expiry::HELD = 1;
  Written w = m.set_str("k", "new");
  keyspace::expiry::HELD = 0;
  EXPECT_EQ(w.kind, Kind::InPlace);
  EXPECT_EQ(m.entry_of("k")->deadline(), static_cast<uint64_t>(NOW - 1));
  EXPECT_TRUE(m.expired_on_write.empty());
}

// The first write repeats the value "v", so gaining a deadline is by itself enough to rebuild the
// entry, and so is losing it. Moving an existing deadline from NOW + 10 to NOW + 99 happens in
// place, and the sum must follow the change.
TEST_F(MapTest, SetStrExpiringRebuildsWhenTheDeadlinePresenceChanges) {
  m.set_str("k", "v");
  Written add = m.set_str_expiring("k", "v", NOW + 10);
  EXPECT_EQ(add.kind, Kind::Replaced);
  EXPECT_EQ(m.ttl.len(), 1u);
  Written move = m.set_str_expiring("k", "w", NOW + 99);
  EXPECT_EQ(move.kind, Kind::InPlace);
  EXPECT_EQ(m.entry_of("k")->deadline(), static_cast<uint64_t>(NOW + 99));
  EXPECT_TRUE(m.ttl.deadline_sum() == static_cast<uint64_t>(NOW + 99));
  Written drop = m.set_str_expiring("k", "w", std::nullopt);
  EXPECT_EQ(drop.kind, Kind::Replaced);
  EXPECT_FALSE(m.entry_of("k")->has_deadline());
  EXPECT_EQ(m.ttl.len(), 0u);
  EXPECT_TRUE(m.ttl.deadline_sum() == 0);
}

TEST_F(MapTest, InPlaceDeadlineChangeMovesAFarEntryUnderTheHorizonNear) {
  m.ttl.start_rescan(NOW);  // horizon NOW + 20 s
  m.set_str_expiring("k", "v", NOW + 60'000);
  ASSERT_EQ(m.ttl.far().size(), 1u);
  // NOW + 60 s lies past the horizon, so the entry started in the far list. NOW + 5 is below it,
  // so the in-place write must also relist the same entry as near.
  EXPECT_EQ(m.set_str_expiring("k", "v", NOW + 5).kind, Kind::InPlace);
  EXPECT_EQ(m.ttl.near().size(), 1u);
  EXPECT_EQ(m.ttl.far().size(), 0u);
}

TEST_F(MapTest, HeldEntryIsNeverChangedInPlace) {
  m.set_str("k", "before");
  // This second reference is what blocks the in-place write: "before" and "after!" are both six
  // bytes, so the size class would have allowed it. The snapshot must go on reading the old bytes.
  EntryRef snapshot(m.entry_of("k"));
  Written w = m.set_str("k", "after!");
  EXPECT_EQ(w.kind, Kind::Replaced);
  EXPECT_EQ(snapshot->inline_str(), "before");
  EXPECT_TRUE(m.append_in_place("k", "x").done);  // the new entry is free to change
  EXPECT_EQ(str_of(m, "k"), "after!x");
  EntryRef again(m.entry_of("k"));
  EXPECT_FALSE(m.append_in_place("k", "y").done);
  EXPECT_FALSE(m.set_range_in_place("k", 0, "y").done);
  EXPECT_EQ(again->inline_str(), "after!x");
}

TEST_F(MapTest, AppendAndSetRangeInPlace) {
  const std::string base = "abcdefghijklmnopqrst";  // entry of 33 bytes: class 2 holds up to 48
  m.set_str("k", base);
  // An empty append still counts as done and reports the current length of 20.
  auto zero = m.append_in_place("k", "");
  EXPECT_TRUE(zero.done);
  EXPECT_EQ(zero.len, 20u);
  auto app = m.append_in_place("k", "uvw");
  EXPECT_TRUE(app.done);
  EXPECT_EQ(app.len, 23u);
  // Offset 25 lies two bytes past the 23-byte value, so bytes 23 and 24 are filled with zeros and
  // the length becomes 25 + 2 = 27.
  auto gap = m.set_range_in_place("k", 25, "XY");
  EXPECT_TRUE(gap.done);
  EXPECT_EQ(gap.len, 27u);
  // The explicit count of 7 is needed because the literal contains zero bytes; without it the
  // string would end after "uvw".
  EXPECT_EQ(str_of(m, "k"), base + std::string("uvw\0\0XY", 7));
  auto inside = m.set_range_in_place("k", 1, "Z");
  EXPECT_TRUE(inside.done);
  EXPECT_EQ(inside.len, 27u);
  EXPECT_EQ(str_of(m, "k"), "aZ" + base.substr(2) + std::string("uvw\0\0XY", 7));
  // The value has 27 bytes, an entry of 40, so nine more would make 49. This refusal must leave
  // the length alone, or the eight-byte append that follows would no longer fit in 48.
  EXPECT_FALSE(m.append_in_place("k", std::string(9, '!')).done);  // 49 bytes: next class
  EXPECT_TRUE(m.append_in_place("k", std::string(8, '!')).done);   // 48 bytes
}

TEST_F(MapTest, InPlaceOnlyWritesRefuseAndChangeNothing) {
  m.set_str("live", "v");
  m.insert_str_expiring("expired", "v", NOW - 1);
  m.set_str("boxed", std::string(5000, 'b'));
  m.insert("list", types::VelmorValue::new_list());
  // The key "full" has four bytes, so 12 + 4 + 496 fills the entry to exactly 512, the top of its
  // class; one more byte has no room.
  m.set_str("full", std::string(512 - 12 - 4, 'v'));  // a 512-byte entry
  // The scope opens after the setup writes, so a refused call that stamped an entry anyway would
  // show up as a difference from stamp_before.
  StampScope s(0x40000abc);
  for (const char* key : {"absent", "expired", "boxed", "list", "full"}) {
    SCOPED_TRACE(key);
    uint32_t stamp_before = m.access(key).value_or(0);
    EXPECT_FALSE(m.append_in_place(key, "x").done);
    EXPECT_FALSE(m.set_range_in_place(key, 600, "x").done);
    EXPECT_EQ(m.access(key).value_or(0), stamp_before);
  }
  EXPECT_EQ(str_of(m, "full"), std::string(496, 'v'));
  EXPECT_TRUE(m.expired_on_write.empty());
}

// "small" is refused because its bytes sit inline in the entry, with no shared string to hand out.
// "expired" is long enough to be boxed and is refused for its deadline.
TEST_F(MapTest, SoleStringOnlyWhenNobodyButTheMapSeesTheBytes) {
  m.set_str("big", std::string(5000, 'b'));
  m.set_str("small", "v");
  m.insert_str_expiring("expired", std::string(5000, 'e'), NOW - 1);
  m.insert("list", types::VelmorValue::new_list());
  for (const char* key : {"absent", "small", "expired", "list"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(m.sole_string(key).has_value());
  }
  auto alone = m.sole_string("big");
  ASSERT_TRUE(alone.has_value());
  // The result points at the map's own bytes rather than a copy, which is why the write through
  // data() further down changes the stored value.
  EXPECT_EQ(alone->data(), m.peek("big")->as_str().view().data());
  EXPECT_EQ(alone->size(), 5000u);
  {
    // A snapshot holds the entry, not the string: the entry's count decides.
    EntryRef snapshot(m.entry_of("big"));
    EXPECT_FALSE(m.sole_string("big").has_value());
  }
  {
    // A reader kept the bytes past its lock, or another key shares them.
    types::shared_bytes::SharedBytes borrowed = m.peek("big")->as_str().to_shared();
    EXPECT_FALSE(m.sole_string("big").has_value());
  }
  // Both extra holders have gone out of scope, so access is granted again.
  ASSERT_TRUE(m.sole_string("big").has_value());
  m.sole_string("big")->data()[0] = 'X';
  EXPECT_EQ(str_of(m, "big"), std::string("X").append(4999, 'b'));
}

// insert_str and insert_str_owned carry a live deadline over to the new value, whereas
// insert_str_expiring with nullopt removes it. A caller's choice between them therefore decides
// whether the key stays in the deadline lists.
TEST_F(MapTest, InsertStrKeepsTheLiveDeadlineAndFreesAnOwnedKey) {
  EXPECT_FALSE(m.insert_str("k", "v1").has_value());
  EXPECT_FALSE(m.entry_of("k")->has_deadline());
  m.set_str_expiring("k", "v2", NOW + 7);
  auto old = m.insert_str_owned(std::string("k"), "v3");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->value().as_str().view(), "v2");
  EXPECT_EQ(m.entry_of("k")->deadline(), static_cast<uint64_t>(NOW + 7));
  m.insert_str_expiring("k", "v4", std::nullopt);
  EXPECT_FALSE(m.entry_of("k")->has_deadline());
  EXPECT_EQ(m.ttl.len(), 0u);
}

TEST_F(MapTest, InsertExpiringReplacesAnyValueAndUsesOnlyTheGivenDeadline) {
  m.set_str_expiring("k", "string", NOW + 100);
  m.entry_of("k")->set_stamp(0x40000077);
  types::VelmorValue list = types::VelmorValue::new_list();
  // The first pass swaps NOW + 100 for NOW + 5; the second replaces the list by itself without a
  // deadline. The stamp has to survive both replacements, and the list count drops from 1 to 0.
  for (std::optional<uint64_t> d : {std::optional<uint64_t>(NOW + 5), std::optional<uint64_t>()}) {
    auto old = m.insert_expiring("k", list, d);
    ASSERT_TRUE(old.has_value());
    const Entry* e = m.entry_of("k");
    EXPECT_EQ(e->deadline_opt(), d);
    EXPECT_EQ(e->stamp(), 0x40000077u);
    EXPECT_TRUE(e->boxed().same_handle(list));
    EXPECT_EQ(m.ttl.len(), d ? 1u : 0u);
  }
  EXPECT_EQ(m.peek("k")->type_name(), "list");
}

TEST_F(MapTest, InsertExpiringInlinesShortStringsAndBoxesLongOnes) {
  types::shared_bytes::SharedBytes small = types::shared_bytes::SharedBytes::make("ten bytes!");
  m.insert_expiring("k", types::VelmorValue::from_string(small), NOW + 1);
  EXPECT_TRUE(m.entry_of("k")->is_inline());
  EXPECT_EQ(small.ref_count(), 1u);  // the passed handle was released
  // 4090 value bytes plus 13 make 4103, over the 4096 limit, so the string is boxed and the entry
  // shares the buffer with the local handle.
  types::shared_bytes::SharedBytes big = types::shared_bytes::SharedBytes::make(std::string(4090, 'b'));
  m.insert_expiring("k", types::VelmorValue::from_string(big), std::nullopt);
  EXPECT_TRUE(m.entry_of("k")->boxed_string());
  EXPECT_EQ(big.ref_count(), 2u);  // the entry took the handle over
}

// The deadline passed an hour ago, yet value and deadline are both returned. The stamp stays 0
// although one is in force, so looking at a key this way does not count as an access.
TEST_F(MapTest, PeekExpiringSeesPastDeadlinesWithoutStamping) {
  m.insert_str_expiring("k", "v", NOW - 3'600'000);
  StampScope s(0x40000001);
  auto got = m.peek_expiring("k");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first.as_str().view(), "v");
  EXPECT_EQ(got->second, std::optional<uint64_t>(NOW - 3'600'000));
  EXPECT_EQ(m.access("k"), std::optional<uint32_t>(0));
  EXPECT_FALSE(m.peek_expiring("absent").has_value());
}

// The comparison is strict: a deadline of NOW + 10 is not due at NOW + 10 but is at NOW + 11. A
// key without a deadline is not due even at UINT64_MAX. Removal here adds nothing to
// expired_on_write.
TEST_F(MapTest, RemoveIfDueRemovesOnlyStrictlyEarlierDeadlines) {
  m.insert_str_expiring("k", "v", NOW + 10);
  m.insert_str("forever", "v");
  types::key_bytes::KeyBytes k(std::string_view("k"));
  EXPECT_FALSE(m.remove_if_due(k, NOW + 10).has_value());
  EXPECT_FALSE(m.remove_if_due(types::key_bytes::KeyBytes(std::string_view("forever")), UINT64_MAX).has_value());
  EXPECT_FALSE(m.remove_if_due(types::key_bytes::KeyBytes(std::string_view("absent")), UINT64_MAX).has_value());
  auto removed = m.remove_if_due(k, NOW + 11);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(m.ttl.len(), 0u);
  EXPECT_EQ(m.len(), 1u);
  EXPECT_TRUE(m.expired_on_write.empty());
}

TEST_F(MapTest, RemoveIfWithTheGetdelPredicate) {
  auto getdel = [](const ValueRef& v) { return v.is_string(); };
  m.insert("list", types::VelmorValue::new_list());
  m.set_str_expiring("s", "v", NOW + 10);
  StampScope s(0x40000005);
  RemovedIf kept = m.remove_if("list", getdel);
  EXPECT_EQ(kept.outcome, RemovedIf::Outcome::Kept);
  EXPECT_TRUE(m.peek("list").has_value());
  // A key the predicate keeps is still stamped: the list was inserted before the scope opened and
  // now carries the scope's stamp.
  EXPECT_EQ(m.access("list"), std::optional<uint32_t>(0x40000005));
  RemovedIf removed = m.remove_if("s", getdel);
  EXPECT_EQ(removed.outcome, RemovedIf::Outcome::Removed);
  ASSERT_TRUE(removed.entry.has_value());
  EXPECT_EQ(removed.entry->value().as_str().view(), "v");
  EXPECT_EQ(m.ttl.len(), 0u);
  EXPECT_EQ(m.remove_if("s", getdel).outcome, RemovedIf::Outcome::Absent);
}

TEST_F(MapTest, FootprintOfTheOnlyKeyInAFourBucketTable) {
  m.set_str("k", std::string(10, 'v'));  // 23-byte entry: 32-byte object
  ASSERT_EQ(m.bucket_count(), 4u);
  // As the single key, it is charged the table's whole 52 bytes, plus 32 for the entry, whose 23
  // bytes round up to the next multiple of 16.
  EXPECT_EQ(m.entry_footprint("k"), std::optional<uint64_t>(52 + 32));
  EXPECT_FALSE(m.entry_footprint("absent").has_value());
}

TEST_F(MapTest, FootprintCountsTheDeadlineListShareAndHidesExpiredKeys) {
  m.set_str_expiring("k", "v", NOW + 1);
  uint64_t cap = m.ttl.allocated();
  // Each list cell takes 8 bytes, and the total is divided by the listed count or half the
  // allocated cells, whichever is larger. With 4 cells and one entry that gives 32 / 2 = 16.
  uint64_t list_share = 8 * cap / std::max<uint64_t>({1, cap / 2, 1});
  EXPECT_EQ(m.entry_footprint("k"), std::optional<uint64_t>(52 + 32 + list_share));
  // Moving the cached clock past NOW + 1 expires the key, which hides its footprint until HELD
  // makes it count as live again.
  m.now_cache = NOW + 2;
  EXPECT_FALSE(m.entry_footprint("k").has_value());
  keyspace::expiry::HELD = 1;
  EXPECT_TRUE(m.entry_footprint("k").has_value());
  keyspace::expiry::HELD = 0;
}

TEST_F(MapTest, FootprintOfABoxedEntryIsItsPaddedHeaderPlusTheHandle) {
  for (int i = 0; i < 100; ++i) m.set_str(store_map_test::numbered("pad", i), "v");
  m.insert("list", types::VelmorValue::new_list());  // 12 + 4 -> 16, + 16 = 32
  uint64_t b = m.bucket_count();
  // The table cost is split over the key count or half the usable capacity (seven eighths of the
  // buckets), whichever is larger, so a sparse table does not charge its few keys for everything.
  // With 128 buckets the half is 7 * 16 / 2 = 56, and the 101 keys decide.
  uint64_t table = m.table_bytes() / std::max<uint64_t>({m.len(), (7 * (b / 8)) / 2, 1});
  EXPECT_EQ(m.entry_footprint("list"), std::optional<uint64_t>(table + 32));
}

}  // namespace
