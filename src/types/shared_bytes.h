// shared_bytes: reference-counted byte strings, the value of a string key when
// it is not stored inline in its entry.
//
// Two forms, told apart by a flag bit of the count word that never changes:
//   - exact: one allocation of a u32 reference count (1 at creation), a u32
//     length and the bytes. When 8 + length <= 4096 it is an object of the
//     entry slab allocator in the class of 8 + length; otherwise a heap block
//     of 8 + length bytes counted in the thread's memory_use counter.
//   - roomy (made by `with_room`, always a heap block): a u64 capacity in front
//     of the same header, then `capacity` bytes of which the first `length`
//     are the string. All 16 + capacity bytes are counted, so used memory and
//     eviction see the spare room. The bytes past the length are kept zero,
//     so lengthening a roomy string in place is only a change of its length.
//   - taken (made by `take_pages`): an exact string in a block of its own that
//     took the pages of a long run of bytes from a movable block
//     (mem/movable_pages.h) instead of copying them; counted at the block's
//     size, its pages given back to the system when it goes. Its bytes keep
//     their offset in a page, so its header lies wherever they put it: when
//     that is not 4-aligned (the only headers that are not), the count word
//     is the aligned word in front of the header instead (count_word), so
//     that it is never changed atomically at a misaligned address, nor split
//     over two cache lines.
// The length is read byte-wise (len_of) for the same reason.
// A handle is one pointer (to the header). A default-constructed or
// moved-from handle is null and reads as the empty string.
//
// Who may change the bytes. Holders read a string's bytes without any lock, so
// the bytes change only where no other holder can exist, through a `Sole`:
//   - a string just made, before its handle is shared (`sole()` on it);
//   - a key's string under its shard's write lock when the key alone holds it
//     (store::shard_map::ShardMap::sole_string): the entry's count and the
//     string's count are both 1. Every other holder raises one of them (a
//     snapshot or migration holds the entry, a replica or backup feed holds
//     the entry through its frozen image, a reader that keeps the bytes past
//     its lock and another key after COPY hold the string), and a reader
//     without a count reads only under the shard's read lock, which the write
//     lock keeps out.
// A string with another holder is never written: its writer copies it once
// and writes the copy (commands/strings/string_edit.h).
//
// Concurrency: handles move freely between threads; the count changes only
// atomically (retain relaxed, release acq_rel). `sole` reads the count with
// acquire ordering, so whatever the last other holder read happens before the
// writes a `Sole` then makes. A `Sole` is valid only as long as the exclusion
// it was made under lasts, and on that thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace velmor::types::shared_bytes {

class SharedBytes {
  struct Header;

 public:
  // Write access to the bytes of a string nobody else holds (see above).
  class Sole {
   public:
    char* data() const noexcept { return reinterpret_cast<char*>(h_) + sizeof(Header); }
    std::size_t size() const noexcept { return len_of(h_); }
    std::size_t capacity() const noexcept { return capacity_of(h_); }
    // Lengthens the string to `len` bytes; the bytes added read as zero.
    // REQUIRES: size() <= len <= capacity().
    void grow_to(std::size_t len) noexcept;

   private:
    friend class SharedBytes;
    explicit Sole(Header* h) noexcept : h_(h) {}
    Header* h_;
  };

  SharedBytes() noexcept = default;
  // A new string holding a copy of `bytes` (count 1).
  // REQUIRES: bytes.size() < 2^32; otherwise the process aborts.
  static SharedBytes make(std::string_view bytes);
  // A new string holding `a` followed by `b`; same rules on the total length.
  static SharedBytes concat(std::string_view a, std::string_view b);
  // A new string holding the `len` bytes at `from`, which lie in a block of
  // mem::map_movable that the caller gives those bytes' whole pages of up:
  // they are moved into the string, not copied (see mem::move_out). None when
  // they cannot be (nothing changed then).
  // REQUIRES: as for mem::move_out; len < 2^32, otherwise the process aborts.
  static std::optional<SharedBytes> take_pages(const char* from, std::size_t len);
  // A new string of `len` bytes that `fill(char* bytes)` writes, before any
  // other handle can see them; same rule on the length.
  template <class Fill>
  static SharedBytes make_filled(std::size_t len, Fill&& fill) {
    Header* h = allocate(len);
    fill(reinterpret_cast<char*>(h) + sizeof(Header));
    return SharedBytes(h);
  }
  // A new string holding a copy of `bytes` with room for `capacity` bytes in
  // all: roomy when capacity exceeds both the length and the slab's largest
  // string, else exact.
  // REQUIRES: capacity < 2^32; otherwise the process aborts.
  static SharedBytes with_room(std::string_view bytes, std::size_t capacity);

  SharedBytes(const SharedBytes& o) noexcept : p_(o.p_) {
    if (p_) retain(p_);
  }
  SharedBytes(SharedBytes&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  SharedBytes& operator=(const SharedBytes& o) noexcept {
    if (o.p_) retain(o.p_);
    Header* old = std::exchange(p_, o.p_);
    if (old) release(old);
    return *this;
  }
  SharedBytes& operator=(SharedBytes&& o) noexcept {
    if (this != &o) {
      Header* old = std::exchange(p_, std::exchange(o.p_, nullptr));
      if (old) release(old);
    }
    return *this;
  }
  ~SharedBytes() {
    if (p_) release(p_);
  }

  explicit operator bool() const noexcept { return p_ != nullptr; }
  const char* data() const noexcept {
    return p_ ? reinterpret_cast<const char*>(p_) + sizeof(Header) : "";
  }
  uint32_t size() const noexcept { return p_ ? len_of(p_) : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return {data(), size()}; }
  // Bytes the string may reach without a new allocation (its length for an
  // exact string, 0 for a null handle).
  std::size_t capacity() const noexcept { return p_ ? capacity_of(p_) : 0; }
  // Current reference count, 0 for a null handle (tests and diagnostics).
  uint32_t ref_count() const noexcept {
    return p_ ? count_word(p_).load(std::memory_order_relaxed) & COUNT_MASK : 0;
  }
  // Where the count word lies (tests: it must be naturally aligned).
  const void* count_address() const noexcept { return p_ ? &count_word(p_) : nullptr; }
  // The reference count of the string behind a raw word (0 for null).
  static uint32_t ref_count_raw(const void* raw) noexcept {
    auto* h = static_cast<const Header*>(raw);
    return h ? count_word(h).load(std::memory_order_acquire) & COUNT_MASK : 0;
  }
  // Write access when this handle is the string's only holder; nothing for a
  // null handle or a shared string.
  std::optional<Sole> sole() noexcept { return sole_raw(p_); }
  // The same for the string behind a raw word. REQUIRES: the caller's own
  // exclusion keeps any new holder out while the Sole is in use (header).
  static std::optional<Sole> sole_raw(void* raw) noexcept {
    auto* h = static_cast<Header*>(raw);
    if (!h || (count_word(h).load(std::memory_order_acquire) & COUNT_MASK) != 1) return std::nullopt;
    return Sole(h);
  }
  // Bytes the allocation occupies: the slab class size, 8 + length on the
  // heap, or 16 + capacity for a roomy string.
  std::size_t footprint() const noexcept { return footprint_raw(p_); }
  static std::size_t footprint_raw(const void* raw) noexcept;
  // The capacity of the string behind a raw word (0 for null).
  static std::size_t capacity_raw(const void* raw) noexcept {
    return raw ? capacity_of(static_cast<const Header*>(raw)) : 0;
  }
  // Whether a string of `len` bytes lives in the slab allocator.
  static constexpr bool fits_slab(std::size_t len) noexcept { return sizeof(Header) + len <= 4096; }

  // Raw handle transfer, for packing a string into a 64-bit word.
  // `into_raw` gives up this handle's reference; `from_raw` adopts one.
  void* into_raw() && noexcept { return std::exchange(p_, nullptr); }
  static SharedBytes from_raw(void* raw) noexcept { return SharedBytes(static_cast<Header*>(raw)); }
  // A new handle (one more reference) to the string behind a raw word.
  static SharedBytes clone_raw(void* raw) noexcept {
    auto* h = static_cast<Header*>(raw);
    if (h) retain(h);
    return SharedBytes(h);
  }
  // The bytes behind a raw word, without touching the count.
  static std::string_view view_raw(const void* raw) noexcept {
    auto* h = static_cast<const Header*>(raw);
    return h ? std::string_view(reinterpret_cast<const char*>(h) + sizeof(Header), len_of(h))
             : std::string_view();
  }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.view() == b.view();
  }

 private:
  // The count word: bits 0-29 the count, bit 30 set for a taken string, bit
  // 31 for a roomy one.
  static constexpr uint32_t ROOMY = 0x80000000u;
  static constexpr uint32_t TAKEN = 0x40000000u;
  static constexpr uint32_t COUNT_MASK = TAKEN - 1;
  // Only a 4-aligned header is read as this struct; see count_word and len_of.
  struct Header {
    std::atomic<uint32_t> refs;
    uint32_t len;
  };
  static_assert(sizeof(Header) == 8);
  // The count word: in the header when it is 4-aligned, else (a taken
  // string) the aligned word just in front of it. Told apart by the address
  // alone, so no form needs a read to find its count.
  static std::atomic<uint32_t>& count_word(const Header* h) noexcept {
    const auto a = reinterpret_cast<uintptr_t>(h);
    if ((a & (alignof(std::atomic<uint32_t>) - 1)) == 0) return const_cast<Header*>(h)->refs;
    return *reinterpret_cast<std::atomic<uint32_t>*>((a & ~uintptr_t{alignof(std::atomic<uint32_t>) - 1}) -
                                                     sizeof(std::atomic<uint32_t>));
  }
  static uint32_t len_of(const Header* h) noexcept {
    uint32_t len;
    __builtin_memcpy(&len, reinterpret_cast<const char*>(h) + offsetof(Header, len), sizeof len);
    return len;
  }
  static void set_len(Header* h, std::size_t len) noexcept {
    const auto len32 = static_cast<uint32_t>(len);
    __builtin_memcpy(reinterpret_cast<char*>(h) + offsetof(Header, len), &len32, sizeof len32);
  }
  explicit SharedBytes(Header* h) noexcept : p_(h) {}
  static Header* allocate(std::size_t len);
  static void retain(Header* h) noexcept;
  static void release(Header* h) noexcept;
  static bool roomy(const Header* h) noexcept { return count_word(h).load(std::memory_order_relaxed) & ROOMY; }
  // A roomy string's capacity word lies right before its header.
  static std::size_t capacity_of(const Header* h) noexcept {
    if (!roomy(h)) return len_of(h);
    uint64_t cap;
    __builtin_memcpy(&cap, reinterpret_cast<const char*>(h) - sizeof(uint64_t), sizeof cap);
    return static_cast<std::size_t>(cap);
  }

  Header* p_ = nullptr;
};

static_assert(sizeof(SharedBytes) == 8);

}  // namespace velmor::types::shared_bytes
