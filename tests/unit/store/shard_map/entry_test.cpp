// Key entries: the hand-laid byte layout, inline versus boxed values, slot
// bits, reference counting and the left-held memory accounting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mem/memory_use.h"
#include "types/shared_bytes.h"
#include "store/entry.h"
#include "types/value.h"

using namespace velmor;

namespace {

using store::entry::Entry;
using store::entry::EntryRef;
using store::entry::Slot;
using store::entry::Taken;

// Copying the bytes out avoids reading through a cast pointer at an offset that may not suit T's
// alignment.
template <typename T>
T read_at(const Entry* e, std::size_t off) {
  T v;
  std::memcpy(&v, reinterpret_cast<const char*>(e) + off, sizeof v);
  return v;
}

// The counter is shared by the whole process, so the tests compare differences from a starting
// value instead of absolute numbers.
int64_t not_counted() { return mem::memory_use::NOT_COUNTED.bytes.load(); }

struct LayoutCase {
  std::size_t key_len;
  bool deadline;
  std::size_t key_at;  // offset of the first key byte
};

TEST(EntryLayout, ShortAndLongKeysAtTheFixedOffsets) {
  // The offsets add up from a 12-byte header: a deadline adds 12 (4 of padding, 8 of value) and a
  // key of 255 bytes or more adds 4 for its full length. So 255 with a deadline starts at 12 + 12
  // + 4 = 28.
  const LayoutCase cases[] = {
      {0, false, 12},   {254, false, 12}, {255, false, 16}, {300, false, 16},
      {254, true, 24},  {255, true, 28},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "key " << c.key_len << " deadline " << c.deadline);
    std::string key(c.key_len, 'k');
    // A different last byte exposes a key copied one byte short or shifted; the guard is needed
    // because back() on an empty string is undefined.
    if (!key.empty()) key.back() = 'z';
    std::optional<uint64_t> d;
    // Eight different bytes, so a deadline written at the wrong offset or in part can't compare
    // equal.
    if (c.deadline) d = 0x0102030405060708ull;
    Entry* e = Entry::string(key, "value", d);
    EXPECT_EQ(read_at<uint32_t>(e, 0), (1u << 24) | 1u);  // inline kind, one reference
    EXPECT_EQ(read_at<uint32_t>(e, 4), 0u);
    // The byte at offset 8 holds lengths up to 254 directly; 255 is the mark of the long form,
    // whose real length sits in the four bytes just before the key.
    EXPECT_EQ(read_at<uint8_t>(e, 8), c.key_len < 255 ? c.key_len : 255);
    EXPECT_EQ(read_at<uint8_t>(e, 9), c.deadline ? 1 : 0);
    EXPECT_EQ(read_at<uint16_t>(e, 10), 5);
    if (c.deadline) {
      // These four zero bytes pad the deadline to offset 16, which keeps it 8-aligned.
      EXPECT_EQ(read_at<uint32_t>(e, 12), 0u);
      EXPECT_EQ(read_at<uint64_t>(e, 16), *d);
    }
    if (c.key_len >= 255) {
      EXPECT_EQ(read_at<uint32_t>(e, c.key_at - 4), c.key_len);
    }
    const char* base = reinterpret_cast<const char*>(e);
    EXPECT_EQ(std::string_view(base + c.key_at, c.key_len), key);
    EXPECT_EQ(std::string_view(base + c.key_at + c.key_len, 5), "value");
    EXPECT_EQ(e->key(), key);
    EXPECT_EQ(e->inline_str(), "value");
    EXPECT_EQ(e->size(), c.key_at + c.key_len + 5);
    Entry::release(e);
  }
}

TEST(EntryLayout, BoxedValueSitsAtTheFirstMultipleOfEightAfterTheKey) {
  types::VelmorValue list = types::VelmorValue::new_list();
  for (std::size_t key_len : {1u, 4u, 5u, 255u}) {
    std::string key(key_len, 'a');
    Entry* e = Entry::of_value(key, types::VelmorValue(list), std::nullopt);
    // Rounds the end of the key up to a multiple of eight: 4 key bytes end at 16 and stay there, 5
    // end at 17 and move to 24, and 255 end at 12 + 4 + 255 = 271 and move to 272.
    std::size_t b = (12 + (key_len >= 255 ? 4 : 0) + key_len + 7) / 8 * 8;
    EXPECT_EQ(e->whole(), b);
    EXPECT_EQ(e->size(), b + 16);
    EXPECT_EQ(read_at<uint32_t>(e, 0) >> 24, 2u);
    EXPECT_EQ(read_at<uint64_t>(e, b), static_cast<uint64_t>(types::Kind::List));
    // The entry was given a copy of the handle, so both must refer to one list object and the
    // local handle stays usable after the release.
    EXPECT_TRUE(e->boxed().same_handle(list));
    Entry::release(e);
  }
}

TEST(EntryInline, StringsUpToAWholeSlabEntryStayInline) {
  // key "k" (1 byte) + 12 header bytes: a value of 4083 bytes makes 4096.
  std::string at_limit(4083, 'x');
  std::string over_limit(4084, 'x');
  Entry* in = Entry::string("k", at_limit, std::nullopt);
  Entry* out = Entry::string("k", over_limit, std::nullopt);
  // 65536 is also one more than the 16-bit length at offset 10 can hold; stored inline, it would
  // read back as 0.
  Entry* huge = Entry::string("", std::string(65536, 'y'), std::nullopt);
  EXPECT_TRUE(in->is_inline());
  EXPECT_EQ(in->size(), 4096u);
  EXPECT_FALSE(out->is_inline());
  EXPECT_TRUE(out->boxed_string());
  EXPECT_EQ(out->boxed().string_view(), over_limit);
  EXPECT_FALSE(huge->is_inline());
  for (Entry* e : {in, out, huge}) Entry::release(e);
}

TEST(EntryRemade, DeadlineThatNoLongerFitsInlineBoxesTheString) {
  // Adding a deadline costs 12 bytes, so 4090 becomes 4102, past the 4096 limit, and remade has to
  // box the string.
  std::string v(4077, 'v');  // 12 + 1 + 4077 = 4090 bytes inline
  Entry* e = Entry::string("k", v, std::nullopt);
  ASSERT_TRUE(e->is_inline());
  e->set_stamp(77);
  // remade builds a second entry and leaves the caller's reference to the first alone, which is
  // why both are released at the end.
  Entry* r = Entry::remade(e, 1234);
  EXPECT_FALSE(r->is_inline());
  EXPECT_EQ(r->view().as_str().view(), v);
  EXPECT_EQ(r->deadline(), 1234u);
  EXPECT_EQ(r->stamp(), 77u);
  EXPECT_TRUE(e->is_inline());  // the old entry is untouched
  Entry::release(e);
  Entry::release(r);
}

TEST(EntryRemade, ShortBoxedStringComesBackInline) {
  std::string v(100, 'q');
  Entry* e = Entry::of_value("key", types::VelmorValue::from_string(types::shared_bytes::SharedBytes::make(v)), 5);
  // of_value already inlines short strings; force the boxed form as a long
  // value loaded elsewhere would be.
  Entry* boxed = Entry::begin("key", 3, store::entry::boxed_size(3, true), store::entry::KIND_BOXED, 0, 5);
  // begin leaves the value's place for the caller to fill, so the handle is constructed there, at
  // offset whole(), before anything reads or releases the entry.
  new (reinterpret_cast<char*>(boxed) + boxed->whole())
      types::VelmorValue(types::VelmorValue::from_string(types::shared_bytes::SharedBytes::make(v)));
  // Without the deadline the inline form needs 12 + 3 + 100 = 115 bytes, well under the limit, so
  // the string moves back into the entry.
  Entry* r = Entry::remade(boxed, std::nullopt);
  EXPECT_TRUE(e->is_inline());
  EXPECT_TRUE(r->is_inline());
  EXPECT_FALSE(r->has_deadline());
  EXPECT_EQ(r->inline_str(), v);
  for (Entry* x : {e, boxed, r}) Entry::release(x);
}

TEST(EntrySlot, SizeBucketsFollowCacheLines) {
  // Up to 384 bytes the bucket is the number of 64-byte lines, except that one line is bucket 0,
  // so no size here gives bucket 1. Later buckets cover wider ranges: 385 to 512 is 7, while 2049
  // to 3072 is 14. Bucket 15 takes everything larger.
  const std::pair<std::size_t, uint8_t> cases[] = {
      {1, 0},    {64, 0},   {65, 2},   {128, 2},  {129, 3},  {384, 6},   {385, 7},
      {512, 7},  {513, 8},  {640, 8},  {768, 9},  {769, 10}, {1024, 10}, {1280, 11},
      {1536, 12}, {2048, 13}, {2049, 14}, {3072, 14}, {3073, 15}, {100000, 15},
  };
  for (auto [size, bucket] : cases) EXPECT_EQ(Slot::bucket_of_size(size), bucket) << size;
  for (uint8_t b = 0; b < 16; ++b) {
    // The line count stops at 8, so buckets 7 to 15 give the same answer although their sizes
    // differ.
    unsigned want = b == 0 ? 1 : b <= 6 ? b : 8;
    EXPECT_EQ(Slot::lines_of_bucket(b), want);
  }
}

TEST(EntrySlot, PacksAddressBucketAndHashTag) {
  Entry* e = Entry::string("k", std::string(60, 'v'), std::nullopt);  // 73 bytes: 2 lines
  uint64_t hash = 0xFEDC'BA98'7654'3210ull;
  Slot s = Slot::make(e, hash);
  EXPECT_EQ(s.entry(), e);
  EXPECT_EQ(s.size_bucket(), 2);
  // The tag is the low 12 bits of the hash's upper half: 0xFEDCBA98 gives 0xA98. The next check
  // pins it to the top 12 bits of the slot word.
  EXPECT_EQ(s.tag(), (hash >> 32) & 0xFFF);
  EXPECT_EQ(s.bits() >> 52, (hash >> 32) & 0xFFF);
  Entry::release(e);
}

TEST(EntryMemory, SlabObjectsAndExactHeapBlocksAreCounted) {
  uint64_t before = mem::memory_use::used();
  Entry* small = Entry::string("key", "v", std::nullopt);  // 16 bytes
  EXPECT_EQ(mem::memory_use::used() - before, 16u);
  Entry::release(small);
  EXPECT_EQ(mem::memory_use::used(), before);
  // The entry ends its key at 12 + 3 = 15, rounds to 16 and adds a 16-byte handle, which makes the
  // 32 below.
  Entry* boxed = Entry::string("key", std::string(5000, 'b'), std::nullopt);  // shared string on the heap
  uint64_t with_box = mem::memory_use::used() - before;
  EXPECT_EQ(with_box, 32u + 5008u);  // boxed entry 32 bytes, string 8 + 5000
  EXPECT_EQ(boxed->held_size(true), 32u + 5008u);
  EXPECT_EQ(boxed->held_size(false), 32u);
  Entry::release(boxed);
  EXPECT_EQ(mem::memory_use::used(), before);
}

TEST(EntryLeftHeld, LastReleaseRestoresNotCounted) {
  int64_t start = not_counted();
  Entry* e = Entry::string("k", std::string(100, 'x'), 99);
  e->retain();  // a snapshot holds it
  {
    Taken t(e);  // the map lets go while the snapshot still holds it
  }
  // The string is inline, so the entry's own bytes are all there is to move out of the count, and
  // STRING_TOO must stay clear.
  EXPECT_EQ(not_counted() - start, static_cast<int64_t>(e->held_size(false)));
  EXPECT_EQ(e->word() & (store::entry::LEFT_HELD | store::entry::STRING_TOO), store::entry::LEFT_HELD);
  EXPECT_EQ(e->refs(), 1u);
  Entry::release(e);
  EXPECT_EQ(not_counted(), start);
}

TEST(EntryLeftHeld, SharedStringCountsOnlyWhenThisEntryIsItsOnlyHolder) {
  int64_t start = not_counted();
  std::string big(6000, 's');
  for (bool shared_elsewhere : {false, true}) {
    SCOPED_TRACE(shared_elsewhere);
    Entry* e = Entry::string("k", big, std::nullopt);
    ASSERT_TRUE(e->boxed_string());
    std::optional<types::shared_bytes::SharedBytes> other;
    // A second handle keeps the string alive after the entry is gone, so its bytes must stay in
    // the count and only the entry's own may move out.
    if (shared_elsewhere) other = e->boxed().shared_string();
    e->retain();
    // left_held notes in the entry's word what it moved, so whichever holder releases last can
    // undo exactly that amount.
    uint64_t moved = e->left_held(true);
    uint32_t bits = e->word() & (store::entry::LEFT_HELD | store::entry::STRING_TOO);
    if (shared_elsewhere) {
      EXPECT_EQ(moved, e->held_size(false));
      EXPECT_EQ(bits, store::entry::LEFT_HELD);
    } else {
      EXPECT_EQ(moved, e->held_size(true));
      EXPECT_EQ(bits, store::entry::LEFT_HELD | store::entry::STRING_TOO);
    }
    // Another reference remains after this release, so the moved bytes stay put; the next release
    // is the last one and takes them back.
    Entry::release(e);
    EXPECT_EQ(not_counted() - start, static_cast<int64_t>(moved));
    Entry::release(e);
    EXPECT_EQ(not_counted(), start);
  }
}

TEST(EntryLeftHeld, IntoValueWithOtherHoldersKeepsTheStringCountedWhenAsked) {
  int64_t start = not_counted();
  Entry* e = Entry::string("k", std::string(6000, 's'), std::nullopt);
  EntryRef snapshot(e);
  // into_value uses up the caller's reference. The snapshot keeps the entry alive, so reading e on
  // the next line is still valid.
  types::VelmorValue v = Entry::into_value(e, /*entry_bytes_only=*/true);
  // The string lives on in v, so with entry_bytes_only set only the entry's bytes leave the count.
  EXPECT_EQ(not_counted() - start, static_cast<int64_t>(e->held_size(false)));
  EXPECT_EQ(v.string_view(), std::string(6000, 's'));
  EXPECT_EQ(snapshot->view().as_str().view(), std::string(6000, 's'));
}

TEST(EntryLeftHeld, TakenWithoutOtherHoldersJustFrees) {
  uint64_t before = mem::memory_use::used();
  // Taken owns the sole reference here, so its destructor frees the entry and NOT_COUNTED never
  // keeps a balance.
  int64_t start = not_counted();
  { Taken t(Entry::string("k", "v", 5)); }
  EXPECT_EQ(mem::memory_use::used(), before);
  EXPECT_EQ(not_counted(), start);
}

TEST(EntryRefs, HoldersBeyondTheCountFieldEndTheProcess) {
  // The threadsafe style runs the death test in a freshly started process instead of continuing
  // from a plain fork. The loop adds 4194302 holders to the first, filling the field at 4194303,
  // and one more retain reaches the number in the message.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // Past 2^22 - 1 holders the count would carry into the flag bits and a
  // later release would free an entry still in use.
  EXPECT_DEATH(
      {
        Entry* e = Entry::string("k", "v", std::nullopt);
        for (uint32_t i = 1; i < store::entry::REFS_MASK; ++i) e->retain();
        EXPECT_EQ(e->refs(), store::entry::REFS_MASK);
        e->retain();
      },
      "an entry with 4194304 holders");
}

}  // namespace
