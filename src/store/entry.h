// store::entry: the one allocation that holds a key, its optional deadline and
// its value, and the 64-bit table slot that points at it.
//
// Layout (little-endian, fixed; size classes, slot buckets and the probe rely
// on it):
//   0  u32 word        bits 0-21 reference count, bit 22 string-too,
//                      bit 23 left-held, bits 24-31 kind (1 inline, 2 boxed)
//   4  u32 stamp       access stamp (LRU clock or LFU counter), 0 at creation
//   8  u8  key_len     0-254, or 255 for the long form
//   9  u8  flags       bit 0: a deadline is present; bit 1: the boxed value
//                      is a hash with field deadlines (types::HashInner)
//   10 u16 inline_len  inline string length (kind 1), 0 for kind 2
//   12 u32 ttl_pos     with a deadline only: place in the deadline lists
//   16 u64 deadline    with a deadline only: Unix ms
// H = 12, or 24 with a deadline. Long form: u32 key length at H, key at H + 4;
// short form: key at H. Kind 1: the string bytes follow the key. Kind 2: a
// `types::VelmorValue` at B = the first multiple of 8 at or above the key end.
//
// Memory: entries of at most 4096 bytes are value_slab objects of their size
// class; larger ones are exact-size heap blocks aligned to 16, counted in the
// thread's memory_use counter. In cluster mode (SLOT_LINKS) every entry is
// allocated with 8 bytes in front of its header: the links of its hash slot's
// chain in its shard (shard_map.h), so that the layout above stays as it is;
// the allocation is then 8 bytes longer than the entry and the entry lies 8
// bytes into it. An entry taken out of a map while others still
// hold it ("left held") moves its bytes to mem::memory_use::NOT_COUNTED until its
// last reference goes, so the maxmemory checks ignore memory the keyspace no
// longer owns.
//
// Concurrency: entries are created and linked under the shard's write lock and
// found under the read lock. `word` is the only field several threads change
// after publication (atomic add, subtract, OR). `stamp` is stored by readers
// under the read lock with relaxed 32-bit stores (the later store wins).
// `deadline`, `ttl_pos` and the inline bytes change only under the write lock.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "store/value_ref.h"
#include "types/value.h"
#include "mem/value_slab.h"

namespace velmor::store::entry {

inline constexpr uint32_t REFS_MASK = (1u << 22) - 1;
inline constexpr uint32_t STRING_TOO = 1u << 22;
inline constexpr uint32_t LEFT_HELD = 1u << 23;
inline constexpr uint8_t KIND_INLINE = 1;
inline constexpr uint8_t KIND_BOXED = 2;
inline constexpr uint8_t HAS_DEADLINE = 1;
// Set when the entry is made and never changed, as the kind of its value.
inline constexpr uint8_t FIELD_HASH = 2;
inline constexpr std::size_t INLINE_MAX = 65535;   // longest inline string
inline constexpr std::size_t SLAB_MAX = 4096;      // largest slab entry

// Whether entries carry slot-chain links in front of them (cluster mode). Set
// once at start-up, before the first entry is made, by
// store::slot_keys::keep_keys_by_slot; never changed while an entry exists,
// since where an entry's allocation begins follows from it. Read without a
// lock.
inline bool SLOT_LINKS = false;
inline constexpr std::size_t SLOT_LINK_BYTES = 8;
// Bytes in front of every entry: SLOT_LINK_BYTES in cluster mode, else 0.
inline std::size_t link_bytes() noexcept { return SLOT_LINKS ? SLOT_LINK_BYTES : 0; }
// "No neighbour" in a slot chain's links.
inline constexpr uint32_t NO_LINK = 0xFFFFFFFFu;
// An entry's place on its slot's chain: the table buckets of the entries
// before and after it (NO_LINK at the chain's ends). Buckets, not addresses,
// so that both fit in 8 bytes and an entry replaced in its bucket (a rebuilt
// value, a compaction move) keeps its neighbours' links valid as they are.
struct SlotLinks {
  uint32_t prev = NO_LINK;
  uint32_t next = NO_LINK;
};

// Header length without and with a deadline.
constexpr std::size_t header_len(bool deadline) noexcept { return deadline ? 24 : 12; }
// Bytes of an inline-string entry.
constexpr std::size_t inline_size(std::size_t key_len, std::size_t value_len, bool deadline) noexcept {
  return header_len(deadline) + (key_len >= 255 ? 4 : 0) + key_len + value_len;
}
// Offset of the boxed value (B) and bytes of a boxed entry.
constexpr std::size_t boxed_offset(std::size_t key_len, bool deadline) noexcept {
  return (header_len(deadline) + (key_len >= 255 ? 4 : 0) + key_len + 7) & ~std::size_t{7};
}
constexpr std::size_t boxed_size(std::size_t key_len, bool deadline) noexcept {
  return boxed_offset(key_len, deadline) + 16;
}
// Whether a string of `value_len` bytes is kept inline under this key.
constexpr bool fits_inline(std::size_t key_len, std::size_t value_len, bool deadline) noexcept {
  return value_len <= INLINE_MAX && inline_size(key_len, value_len, deadline) <= SLAB_MAX;
}
// Bytes an allocation of `size` bytes occupies: its slab object size, or the
// size itself above 4096.
inline std::size_t object_size(std::size_t size) noexcept {
  return size <= SLAB_MAX ? mem::value_slab::OBJECT_SIZE[mem::value_slab::class_of(size)] : size;
}
// Bytes the allocation of an entry of `size` bytes occupies (slot links
// included).
inline std::size_t entry_object_size(std::size_t size) noexcept { return object_size(size + link_bytes()); }
// Whether an entry of `size` bytes is a slab object.
inline bool entry_in_slab(std::size_t size) noexcept { return size + link_bytes() <= SLAB_MAX; }
// Whether two entry sizes fall in the same slab class (both must have one), so
// that an entry may be rewritten in place from the one size to the other.
inline bool same_class(std::size_t a, std::size_t b) noexcept {
  const std::size_t l = link_bytes();
  return a + l <= SLAB_MAX && b + l <= SLAB_MAX &&
         mem::value_slab::class_of(a + l) == mem::value_slab::class_of(b + l);
}

class Entry {
 public:
  Entry() = delete;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // A new entry of `size` bytes with one reference: header, long length and
  // key written; the caller writes the value part.
  // REQUIRES: key_len < 2^32 (else the process aborts: "a key of {} bytes").
  static Entry* begin(const char* key, uint64_t key_len, std::size_t size, uint8_t kind,
                      uint16_t inline_len, std::optional<uint64_t> deadline);
  // A new entry holding `value`: inline when it fits, else boxed with a new
  // shared string copy.
  static Entry* string(std::string_view key, std::string_view value, std::optional<uint64_t> deadline);
  // A new entry holding `value`: a string that fits inline is copied inline
  // (and the handle dropped); anything else is boxed, taking over the handle.
  static Entry* of_value(std::string_view key, types::VelmorValue&& value,
                         std::optional<uint64_t> deadline);
  // A new entry with `e`'s key, value and stamp and the given deadline. `e` is
  // left untouched; the caller releases it.
  static Entry* remade(const Entry* e, std::optional<uint64_t> deadline);
  // Drops one reference; the last one restores NOT_COUNTED for a left-held
  // entry, drops a boxed value and frees the memory.
  static void release(Entry* e) noexcept;
  // An owned value of the entry, releasing the caller's reference. With other
  // holders the entry is first marked left held (its shared string counted
  // too unless `entry_bytes_only`).
  static types::VelmorValue into_value(Entry* e, bool entry_bytes_only);

  // A byte copy of `e` (slot links included) in a new allocation of the same
  // size, which takes over its value and its single reference (slab
  // compaction). The old bytes are then given back with `free_moved`, which
  // releases nothing they held.
  // REQUIRES: the shard's write lock; e->refs() == 1.
  static Entry* moved_copy(const Entry* e);
  static void free_moved(Entry* e, std::size_t size) noexcept;

  // Adds one reference. A count that would exceed 2^22 - 1 aborts the process
  // rather than carry into the flag bits and free a held entry early.
  void retain() noexcept;
  uint32_t refs() const noexcept { return word_.load(std::memory_order_acquire) & REFS_MASK; }
  uint32_t word() const noexcept { return word_.load(std::memory_order_acquire); }

  // Bytes held by the entry: its object size, plus with `with_string` the
  // held size of a boxed shared string.
  uint64_t held_size(bool with_string) const noexcept;
  // Moves the entry's bytes (and, with `include_string`, its shared string's
  // when this entry is the string's only holder) to NOT_COUNTED and records
  // which in bits 22-23. Returns the bytes moved.
  uint64_t left_held(bool include_string) noexcept;
  // Takes the bytes `left_held` added back out of NOT_COUNTED.
  void counted_again(bool with_string) noexcept;

  uint8_t kind() const noexcept { return static_cast<uint8_t>(word_.load(std::memory_order_relaxed) >> 24); }
  bool is_inline() const noexcept { return kind() == KIND_INLINE; }
  bool has_deadline() const noexcept { return flags_ & HAS_DEADLINE; }
  // The boxed value is a hash whose fields may carry deadlines.
  bool holds_field_hash() const noexcept { return flags_ & FIELD_HASH; }
  uint8_t flags() const noexcept { return flags_; }
  bool long_key() const noexcept { return key_len_ == 255; }

  uint64_t key_size() const noexcept {
    if (key_len_ != 255) return key_len_;
    uint32_t n;
    std::memcpy(&n, bytes() + header_len(has_deadline()), 4);
    return n;
  }
  const char* key_data() const noexcept {
    return bytes() + header_len(has_deadline()) + (long_key() ? 4 : 0);
  }
  std::string_view key() const noexcept { return {key_data(), key_size()}; }
  // The short key length byte (255 in the long form); the probe compares it first.
  uint8_t key_len_byte() const noexcept { return key_len_; }

  // REQUIRES: has_deadline().
  uint64_t deadline() const noexcept {
    assert(has_deadline());
    uint64_t d;
    std::memcpy(&d, bytes() + 16, 8);
    return d;
  }
  void set_deadline(uint64_t d) noexcept {
    assert(has_deadline());
    std::memcpy(bytes() + 16, &d, 8);
  }
  std::optional<uint64_t> deadline_opt() const noexcept {
    return has_deadline() ? std::optional<uint64_t>(deadline()) : std::nullopt;
  }
  uint32_t ttl_pos() const noexcept {
    assert(has_deadline());
    uint32_t p;
    std::memcpy(&p, bytes() + 12, 4);
    return p;
  }
  void set_ttl_pos(uint32_t p) noexcept {
    assert(has_deadline());
    std::memcpy(bytes() + 12, &p, 4);
  }

  uint32_t stamp() const noexcept {
    return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(stamp_)).load(std::memory_order_relaxed);
  }
  void set_stamp(uint32_t s) const noexcept {
    std::atomic_ref<uint32_t>(const_cast<uint32_t&>(stamp_)).store(s, std::memory_order_relaxed);
  }

  // The slot-chain links in front of the entry. REQUIRES: SLOT_LINKS, and the
  // shard's lock (the write lock to set them).
  SlotLinks links() const noexcept {
    SlotLinks l;
    std::memcpy(&l, bytes() - SLOT_LINK_BYTES, sizeof l);
    return l;
  }
  void set_links(SlotLinks l) noexcept { std::memcpy(bytes() - SLOT_LINK_BYTES, &l, sizeof l); }
  void set_prev(uint32_t b) noexcept { std::memcpy(bytes() - SLOT_LINK_BYTES, &b, 4); }
  void set_next(uint32_t b) noexcept { std::memcpy(bytes() - SLOT_LINK_BYTES + 4, &b, 4); }
  // Where the entry's allocation begins (its slot links, when it has them).
  const void* allocation() const noexcept { return bytes() - link_bytes(); }

  // Kind 1 only.
  uint16_t inline_len() const noexcept { return inline_len_; }
  void set_inline_len(uint16_t n) noexcept { inline_len_ = n; }
  const char* inline_data() const noexcept { return key_data() + key_size(); }
  char* inline_data() noexcept { return const_cast<char*>(std::as_const(*this).inline_data()); }
  std::string_view inline_str() const noexcept { return {inline_data(), inline_len_}; }

  // Offset of the boxed value (B).
  std::size_t whole() const noexcept { return boxed_offset(key_size(), has_deadline()); }
  // Kind 2 only.
  const types::VelmorValue& boxed() const noexcept {
    assert(kind() == KIND_BOXED);
    return *std::launder(reinterpret_cast<const types::VelmorValue*>(bytes() + whole()));
  }
  types::VelmorValue& boxed() noexcept {
    return const_cast<types::VelmorValue&>(std::as_const(*this).boxed());
  }
  // Whether the entry is boxed and holds a string (value tag 0).
  bool boxed_string() const noexcept {
    return kind() == KIND_BOXED && boxed().kind() == types::Kind::String;
  }

  // The entry's byte size.
  std::size_t size() const noexcept {
    if (is_inline()) return inline_size(key_size(), inline_len_, has_deadline());
    return boxed_size(key_size(), has_deadline());
  }
  // The view of the value of an entry whose key is `key_len` bytes long. For
  // the common entry (no deadline, short key) the value's address follows from
  // the entry's address alone, so reading the value need not wait for the
  // header bytes.
  shard_map::ValueRef view_of_key_len(std::size_t key_len) const noexcept {
    if (key_len >= 255) [[unlikely]]
      return view();
    // Branches, not a data dependency on the flags, pick the header length.
    if (flags_ == 0) [[likely]]
      return view_at(header_len(false) + key_len);
    if (flags_ == HAS_DEADLINE) return view_at(header_len(true) + key_len);
    return view();
  }
  // The borrowed view of the value.
  shard_map::ValueRef view() const noexcept {
    if (is_inline()) return shard_map::ValueRef::inline_string(inline_data(), inline_len_);
    return shard_map::ValueRef::boxed(boxed());
  }

 private:
  // The view of a value whose key ends at byte `end` (short key form).
  shard_map::ValueRef view_at(std::size_t end) const noexcept {
    if (is_inline()) return shard_map::ValueRef::inline_string(bytes() + end, inline_len_);
    return shard_map::ValueRef::boxed(
        *std::launder(reinterpret_cast<const types::VelmorValue*>(bytes() + ((end + 7) & ~std::size_t{7}))));
  }
  const char* bytes() const noexcept { return reinterpret_cast<const char*>(this); }
  char* bytes() noexcept { return reinterpret_cast<char*>(this); }

  std::atomic<uint32_t> word_;
  uint32_t stamp_;
  uint8_t key_len_;
  uint8_t flags_;
  uint16_t inline_len_;
};

static_assert(sizeof(Entry) == 12);
static_assert(sizeof(types::VelmorValue) == 16);

// The table's 64-bit handle of an entry: address in bits 0-47, size bucket
// (cache lines to prefetch) in 48-51, bits 32-43 of the key hash in 52-63.
class Slot {
 public:
  Slot() noexcept = default;
  explicit Slot(uint64_t bits) noexcept : bits_(bits) {}
  // REQUIRES: the entry's address is below 2^48 (else the process aborts).
  static Slot make(const Entry* e, uint64_t hash) noexcept;
  static uint16_t tag_of(uint64_t hash) noexcept { return static_cast<uint16_t>((hash >> 32) & 0xFFF); }
  // The size bucket of an entry of `size` bytes.
  static uint8_t bucket_of_size(std::size_t size) noexcept;
  // Cache lines to prefetch for a size bucket.
  static unsigned lines_of_bucket(uint8_t bucket) noexcept {
    return bucket == 0 ? 1 : bucket <= 6 ? bucket : 8;
  }

  Entry* entry() const noexcept { return reinterpret_cast<Entry*>(bits_ & ((uint64_t{1} << 48) - 1)); }
  uint8_t size_bucket() const noexcept { return static_cast<uint8_t>((bits_ >> 48) & 0xF); }
  uint16_t tag() const noexcept { return static_cast<uint16_t>(bits_ >> 52); }
  uint64_t bits() const noexcept { return bits_; }
  // The same slot pointing at another entry (size bucket and tag kept).
  Slot with_entry(const Entry* e) const noexcept;

 private:
  uint64_t bits_ = 0;
};

// The owning handle of an entry taken out of a shard map. Dropping it marks the
// entry left held when others still hold it, then releases it.
class Taken {
 public:
  explicit Taken(Entry* e) noexcept : e_(e) {}
  Taken(Taken&& o) noexcept : e_(std::exchange(o.e_, nullptr)) {}
  Taken& operator=(Taken&& o) noexcept {
    if (this != &o) {
      drop();
      e_ = std::exchange(o.e_, nullptr);
    }
    return *this;
  }
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;
  ~Taken() { drop(); }

  Entry* get() const noexcept { return e_; }
  Entry* operator->() const noexcept { return e_; }
  // The value view of the entry (valid while this handle lives).
  shard_map::ValueRef value() const noexcept { return e_->view(); }
  // The owned value, releasing the entry (see Entry::into_value).
  types::VelmorValue into_value(bool entry_bytes_only) &&;
  // Gives up ownership without releasing; the caller owns the reference.
  Entry* into_raw() && noexcept { return std::exchange(e_, nullptr); }

 private:
  void drop() noexcept;
  Entry* e_;
};

// A counted reference to an entry that must outlive the shard lock (snapshot
// capture, slot migration). While one exists, writes never change the entry in
// place.
class EntryRef {
 public:
  // Takes one more reference. REQUIRES: the caller holds the entry's shard lock.
  explicit EntryRef(const Entry* e) noexcept : e_(const_cast<Entry*>(e)) { e_->retain(); }
  EntryRef(EntryRef&& o) noexcept : e_(std::exchange(o.e_, nullptr)) {}
  EntryRef& operator=(EntryRef&& o) noexcept {
    if (this != &o) {
      if (e_) Entry::release(e_);
      e_ = std::exchange(o.e_, nullptr);
    }
    return *this;
  }
  EntryRef(const EntryRef&) = delete;
  EntryRef& operator=(const EntryRef&) = delete;
  ~EntryRef() {
    if (e_) Entry::release(e_);
  }
  const Entry* get() const noexcept { return e_; }
  const Entry* operator->() const noexcept { return e_; }

 private:
  Entry* e_;
};

}  // namespace velmor::store::entry
