/*
 * Entries are built in two steps: begin allocates and writes the header and key, then string or
 * boxed_entry adds the value. The size passed to allocate must be recomputable from the header,
 * because release derives it again to find the slab class or block length to free. The reference
 * count and the left-held flags share one atomic word, so the last release learns in a single step
 * whether bytes must leave NOT_COUNTED. Slot packs an entry's address with a size hint and hash
 * tag, and Taken wraps the left_held and release steps for entries removed from a map.
 */
#include "store/entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "mem/memory_use.h"

namespace velmor::store::entry {

namespace {

[[noreturn]] void key_too_long(uint64_t len) {
  std::fprintf(stderr, "a key of %llu bytes\n", static_cast<unsigned long long>(len));
  std::abort();
}

// The memory of an entry of `size` bytes, and the entry's address in it (past
// the slot links, when entries carry them).
char* allocate(std::size_t size) {
  // The links count towards the slab limit: a 4090-byte entry is a slab object without them, but
  // with them needs 4098 bytes and goes to the heap.
  const std::size_t links = link_bytes();
  const std::size_t bytes = size + links;
  void* p;
  if (bytes <= SLAB_MAX) {
    p = mem::value_slab::alloc(mem::value_slab::class_of(bytes));
  } else {
    p = mem::memory_use::CountingAllocator::allocate(bytes, 16);
    if (!p) mem::memory_use::allocation_failed(bytes, 16);
  }
  return static_cast<char*>(p) + links;
}

// Gives back what allocate(size) gave for the entry at `e`.
void deallocate(void* e, std::size_t size) noexcept {
  const std::size_t links = link_bytes();
  // `size` must equal the size given to allocate, or the memory would go back to the wrong class.
  const std::size_t bytes = size + links;
  void* p = static_cast<char*>(e) - links;
  if (bytes <= SLAB_MAX) {
    mem::value_slab::free(p, mem::value_slab::class_of(bytes));
  } else {
    mem::memory_use::CountingAllocator::deallocate(p, bytes, 16);
  }
}


// Builds a boxed entry around `value` (taken over).
Entry* boxed_entry(std::string_view key, types::VelmorValue&& value, std::optional<uint64_t> deadline) {
  // For a 5-byte key without a deadline the key ends at 17, the value starts at 24 and the entry
  // takes 40 bytes; bytes 17 to 23 are padding.
  std::size_t size = boxed_size(key.size(), deadline.has_value());
  Entry* e = Entry::begin(key.data(), key.size(), size, KIND_BOXED, 0, deadline);
  std::size_t b = e->whole();
  char* base = reinterpret_cast<char*>(e);
  std::size_t key_end = header_len(deadline.has_value()) + (key.size() >= 255 ? 4 : 0) + key.size();
  // Zero the padding so that copies of the entry (compaction) are deterministic.
  if (b > key_end) std::memset(base + key_end, 0, b - key_end);
  new (base + b) types::VelmorValue(std::move(value));
  return e;
}

}  // namespace

Entry* Entry::begin(const char* key, uint64_t key_len, std::size_t size, uint8_t kind,
                    uint16_t inline_len, std::optional<uint64_t> deadline) {
  if (key_len >= (uint64_t{1} << 32)) [[unlikely]] key_too_long(key_len);
  auto* e = reinterpret_cast<Entry*>(allocate(size));
  // A new boxed entry starts as 0x02000001: kind 2, no flags, one reference.
  new (&e->word_) std::atomic<uint32_t>(static_cast<uint32_t>(kind) << 24 | 1u);
  e->stamp_ = 0;
  // 255 marks the long form, so a key of exactly 255 bytes also stores its length separately.
  e->key_len_ = static_cast<uint8_t>(key_len < 255 ? key_len : 255);
  e->flags_ = deadline ? HAS_DEADLINE : 0;
  e->inline_len_ = inline_len;
  char* base = reinterpret_cast<char*>(e);
  // A 300-byte key with a deadline has its length at bytes 24 to 27 and its text from byte 28.
  std::size_t at = 12;
  if (deadline) {
    uint32_t pos = 0;
    std::memcpy(base + 12, &pos, 4);
    std::memcpy(base + 16, &*deadline, 8);
    at = 24;
  }
  if (key_len >= 255) {
    uint32_t n = static_cast<uint32_t>(key_len);
    std::memcpy(base + at, &n, 4);
    at += 4;
  }
  if (key_len) std::memcpy(base + at, key, key_len);
  return e;
}

Entry* Entry::string(std::string_view key, std::string_view value, std::optional<uint64_t> deadline) {
  bool d = deadline.has_value();
  // With a 20-byte key, values up to 4096 - 12 - 20 = 4064 bytes stay inline, or 4052 with a
  // deadline.
  if (fits_inline(key.size(), value.size(), d)) {
    Entry* e = begin(key.data(), key.size(), inline_size(key.size(), value.size(), d), KIND_INLINE,
                     static_cast<uint16_t>(value.size()), deadline);
    if (!value.empty()) std::memcpy(e->inline_data(), value.data(), value.size());
    return e;
  }
  return boxed_entry(key, types::VelmorValue::from_string(types::shared_bytes::SharedBytes::make(value)), deadline);
}

Entry* Entry::of_value(std::string_view key, types::VelmorValue&& value, std::optional<uint64_t> deadline) {
  if (value.is_string() && fits_inline(key.size(), value.string_view().size(), deadline.has_value())) {
    // Takes over the handle so that it is dropped on return, after string() has copied the bytes
    // out of it.
    types::VelmorValue dropped(std::move(value));
    return string(key, dropped.string_view(), deadline);
  }
  // Read before the move below, which leaves `value` without its contents.
  const bool field_hash = value.kind() == types::Kind::ExpiringHash;
  Entry* e = boxed_entry(key, std::move(value), deadline);
  if (field_hash) e->flags_ |= FIELD_HASH;
  return e;
}

// Inline or boxed is chosen afresh, since a deadline adds 12 header bytes and can push a string
// over the inline limit. The new entry's ttl_pos is 0 and its slot links are unset; the caller has
// to fill in what applies.
Entry* Entry::remade(const Entry* e, std::optional<uint64_t> deadline) {
  Entry* fresh = e->is_inline() ? string(e->key(), e->inline_str(), deadline)
                                : of_value(e->key(), types::VelmorValue(e->boxed()), deadline);
  fresh->stamp_ = e->stamp();
  return fresh;
}

Entry* Entry::moved_copy(const Entry* e) {
  const std::size_t size = e->size();
  const std::size_t links = link_bytes();
  char* fresh = allocate(size);
  // Copies the reference count, stamp and ttl_pos along with the value's raw bytes. Both
  // allocations then hold the same handle, so calling release on the old one would drop the value
  // twice.
  std::memcpy(fresh - links, e->allocation(), size + links);
  return std::launder(reinterpret_cast<Entry*>(fresh));
}

void Entry::free_moved(Entry* e, std::size_t size) noexcept { deallocate(e, size); }

void Entry::retain() noexcept {
  uint32_t old = word_.fetch_add(1, std::memory_order_relaxed);
  // One more holder than the 22-bit count can hold would carry into the flag
  // bits and let a later release free an entry that is still held.
  if ((old & REFS_MASK) == REFS_MASK) [[unlikely]] {
    std::fprintf(stderr, "an entry with %u holders\n", REFS_MASK + 1);
    std::abort();
  }
}

void Entry::release(Entry* e) noexcept {
  // acq_rel makes the other holders' earlier writes visible to whichever thread frees the entry.
  // `old` is the word before the subtraction, so a count of 1 means this was the last reference.
  uint32_t old = e->word_.fetch_sub(1, std::memory_order_acq_rel);
  if ((old & REFS_MASK) != 1) return;
  // Must run before the boxed value is destroyed, because held_size reads the string's footprint
  // through it.
  if (old & LEFT_HELD) e->counted_again((old & STRING_TOO) != 0);
  std::size_t size = e->size();
  if (e->kind() == KIND_BOXED) std::destroy_at(&e->boxed());
  deallocate(e, size);
}

uint64_t Entry::held_size(bool with_string) const noexcept {
  uint64_t n = entry_object_size(size());
  if (with_string && boxed_string()) n += types::shared_bytes::SharedBytes::footprint_raw(boxed().handle_address());
  return n;
}

// The caller must still hold a reference and may mark an entry only once: a second call would add
// the bytes again, while the last release subtracts them once.
uint64_t Entry::left_held(bool include_string) noexcept {
  bool with_string = false;
  if (include_string && boxed_string()) {
    // Count the string only when nobody else shares it; otherwise its other
    // holders still account for it.
    types::shared_bytes::SharedBytes probe = boxed().shared_string();
    // The probe is itself a holder, so 2 means the entry alone shares the string.
    with_string = probe.ref_count() == 2;
  }
  uint64_t bytes = held_size(with_string);
  mem::memory_use::NOT_COUNTED.bytes.fetch_add(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  // Set after the bytes are added, so a release that sees the flag subtracts something already
  // counted. The OR leaves concurrent changes to the reference count intact.
  word_.fetch_or(LEFT_HELD | (with_string ? STRING_TOO : 0), std::memory_order_acq_rel);
  return bytes;
}

void Entry::counted_again(bool with_string) noexcept {
  mem::memory_use::NOT_COUNTED.bytes.fetch_sub(static_cast<int64_t>(held_size(with_string)),
                                          std::memory_order_relaxed);
}

types::VelmorValue Entry::into_value(Entry* e, bool entry_bytes_only) {
  // If the other holders leave right after this check, the release below is the last one and takes
  // the bytes back out.
  if (e->refs() > 1) e->left_held(!entry_bytes_only);
  // The view borrows from the entry, so the owned value has to be made before the reference is
  // given up.
  types::VelmorValue v = e->view().to_value();
  release(e);
  return v;
}

Slot Slot::make(const Entry* e, uint64_t hash) noexcept {
  uint64_t addr = reinterpret_cast<uint64_t>(e);
  // Higher address bits would run into the size bucket and tag.
  if (addr >> 48) [[unlikely]] {
    std::fprintf(stderr, "an entry above 2^48\n");
    std::abort();
  }
  return Slot(addr | static_cast<uint64_t>(bucket_of_size(e->size())) << 48 |
              static_cast<uint64_t>(tag_of(hash)) << 52);
}

uint8_t Slot::bucket_of_size(std::size_t size) noexcept {
  // 700 bytes round up to 11 lines and give bucket 9. Buckets above 6 cover ranges, so that the
  // result fits in four bits.
  std::size_t lines = (size + 63) / 64;
  if (lines <= 1) return 0;
  if (lines <= 6) return static_cast<uint8_t>(lines);
  if (lines <= 8) return 7;
  if (lines <= 10) return 8;
  if (lines <= 12) return 9;
  if (lines <= 16) return 10;
  if (lines <= 20) return 11;
  if (lines <= 24) return 12;
  if (lines <= 32) return 13;
  if (lines <= 48) return 14;
  return 15;
}

Slot Slot::with_entry(const Entry* e) const noexcept {
  uint64_t addr = reinterpret_cast<uint64_t>(e);
  if (addr >> 48) [[unlikely]] {
    std::fprintf(stderr, "an entry above 2^48\n");
    std::abort();
  }
  // The size bucket is kept as it was, which stays accurate when the new entry has the same size,
  // as a moved_copy does.
  return Slot((bits_ & ~((uint64_t{1} << 48) - 1)) | addr);
}

types::VelmorValue Taken::into_value(bool entry_bytes_only) && {
  // Emptying the handle first makes the later destructor do nothing. The handle must not be empty
  // already, as Entry::into_value reads the entry.
  return Entry::into_value(std::exchange(e_, nullptr), entry_bytes_only);
}

void Taken::drop() noexcept {
  // A handle that was moved from or consumed is null and has nothing to release.
  if (!e_) return;
  if (e_->refs() > 1) e_->left_held(true);
  Entry::release(std::exchange(e_, nullptr));
}

}  // namespace velmor::store::entry
