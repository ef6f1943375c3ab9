// Internal to the shard map: control bytes, the 16-byte group scan of its
// open-addressing table, the keyed hash and the probe itself, all inline so
// that every operation's probe compiles into it. Only shard_map*.cpp include
// this.
//
// Control byte: EMPTY (0x80), DELETED (0xFE, a tombstone), or a full bucket's
// top 7 hash bits (0x00-0x7F). A group load reads 16 consecutive control bytes
// from any bucket; the 16 bytes after the last bucket mirror the first 16.
// Probing visits the groups from the key's home bucket on, one after the
// other, so a table may have any multiple of 16 buckets and grows by half.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "store/access.h"
#include "store/shard_map.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmor::store::shard_map::table {

using entry::Entry;
using entry::Slot;

inline constexpr std::size_t WIDTH = 16;
inline constexpr uint8_t EMPTY = 0x80;
inline constexpr uint8_t DELETED = 0xFE;
inline constexpr std::size_t NPOS = std::numeric_limits<std::size_t>::max();

// The control byte of a hash: its top 7 bits.
inline uint8_t h2_of(uint64_t h) noexcept { return static_cast<uint8_t>(h >> 57); }

#if defined(__SSE2__)
struct Group {
  __m128i v;
  static Group load(const uint8_t* p) noexcept {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))};
  }
  uint32_t match(uint8_t h2) const noexcept {
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_set1_epi8(static_cast<char>(h2)), v)));
  }
  uint32_t match_empty() const noexcept { return match(EMPTY); }
  // EMPTY and DELETED are the control bytes with the high bit set.
  uint32_t match_empty_or_deleted() const noexcept { return static_cast<uint32_t>(_mm_movemask_epi8(v)); }
};
#else
struct Group {
  uint8_t b[WIDTH];
  static Group load(const uint8_t* p) noexcept {
    Group g;
    std::memcpy(g.b, p, WIDTH);
    return g;
  }
  uint32_t match(uint8_t h2) const noexcept {
    uint32_t m = 0;
    for (std::size_t i = 0; i < WIDTH; ++i) m |= static_cast<uint32_t>(b[i] == h2) << i;
    return m;
  }
  uint32_t match_empty() const noexcept { return match(EMPTY); }
  uint32_t match_empty_or_deleted() const noexcept {
    uint32_t m = 0;
    for (std::size_t i = 0; i < WIDTH; ++i) m |= static_cast<uint32_t>(b[i] >> 7) << i;
    return m;
  }
};
#endif

inline uint64_t mum(uint64_t a, uint64_t b) noexcept {
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

inline uint64_t hash_finish(uint64_t a, uint64_t b, uint64_t seed, std::size_t len,
                            const std::array<uint64_t, 4>& k) noexcept {
  a ^= k[1];
  b ^= seed;
  unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return mum(static_cast<uint64_t>(r) ^ k[0] ^ len, static_cast<uint64_t>(r >> 64) ^ k[1]);
}

// The hash of keys longer than 16 bytes (out of line: the probe stays small).
uint64_t hash_long(const uint8_t* p, std::size_t len, const std::array<uint64_t, 4>& k) noexcept;

inline uint64_t r8(const uint8_t* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t r4(const uint8_t* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Whether the n bytes at a and b differ, for 4 <= n <= 32: overlapping word
// compares, no library call.
inline uint64_t bytes_differ(const uint8_t* a, const uint8_t* b, std::size_t n) noexcept {
  if (n < 8) return (r4(a) ^ r4(b)) | (r4(a + n - 4) ^ r4(b + n - 4));
  uint64_t d = (r8(a) ^ r8(b)) | (r8(a + n - 8) ^ r8(b + n - 8));
  if (n > 16) d |= (r8(a + 8) ^ r8(b + 8)) | (r8(a + n - 16) ^ r8(b + n - 16));
  return d;
}

inline bool key_matches_slow(const Entry* e, std::string_view key) noexcept;

// The probe's test once a slot's tag matched: key length, then key bytes.
// Keys of 4 to 32 bytes are compared where they lie in an entry without a
// deadline while the length and flag bytes load, so the key bytes' load does
// not wait for them; an entry with a deadline is recognised from the same two
// bytes and compared at its own offset by a branch, again without waiting.
inline bool key_matches(const Entry* e, std::string_view key) noexcept {
  const std::size_t n = key.size();
  if (n >= 4 && n <= 32) [[likely]] {
    const auto* base = reinterpret_cast<const uint8_t*>(e);
    const auto* b = reinterpret_cast<const uint8_t*>(key.data());
    uint64_t diff = bytes_differ(base + entry::header_len(false), b, n);
    // Key length byte and the deadline bit of the flags byte together (the
    // other flag bits say nothing of where the key lies).
    uint16_t len_flags;
    std::memcpy(&len_flags, base + 8, 2);
    len_flags &= 0xFF | uint16_t{entry::HAS_DEADLINE} << 8;
    if (len_flags == n) return diff == 0;
    if (len_flags == (n | uint16_t{entry::HAS_DEADLINE} << 8))
      return bytes_differ(base + entry::header_len(true), b, n) == 0;
    return false;
  }
  return key_matches_slow(e, key);
}

inline bool key_matches_slow(const Entry* e, std::string_view key) noexcept {
  uint8_t lb = e->key_len_byte();
  if (key.size() < 255) {
    if (lb != key.size()) return false;
  } else if (lb != 255 || e->key_size() != key.size()) {
    return false;
  }
  const auto* a = reinterpret_cast<const uint8_t*>(e->key_data());
  const auto* b = reinterpret_cast<const uint8_t*>(key.data());
  std::size_t n = key.size();
  // Most keys are short: two overlapping word compares beat a library call.
  if (n >= 8 && n <= 16) return ((r8(a) ^ r8(b)) | (r8(a + n - 8) ^ r8(b + n - 8))) == 0;
  if (n >= 4 && n < 8) return ((r4(a) ^ r4(b)) | (r4(a + n - 4) ^ r4(b + n - 4))) == 0;
  return std::memcmp(a, b, n) == 0;
}

inline void prefetch_entry(const Entry* e, uint8_t bucket) noexcept {
  const char* p = reinterpret_cast<const char*>(e);
  unsigned lines = Slot::lines_of_bucket(bucket);
  for (unsigned l = 0; l < lines; ++l) __builtin_prefetch(p + 64 * l);
}

}  // namespace velmor::store::shard_map::table

namespace velmor::store::shard_map {

// One slot's chain in a map: the bucket of its first entry and its length.
struct SlotChain {
  uint32_t head = entry::NO_LINK;
  uint32_t count = 0;
};

// The chains of the slots that have keys in the map. In cluster mode a shard
// holds the keys of 16384 / shard count slots (store.h), so the table stays
// small; a slot whose last key leaves is dropped from it.
struct SlotChains {
  absl::flat_hash_map<uint16_t, SlotChain> by_slot;
};

// Defined here so that every operation's probe is inlined into it.
inline std::size_t ShardMap::home(uint64_t h) const noexcept {
  // The low 32 bits of the hash scaled onto the buckets: any table size, and
  // independent of the bits the control byte and the slot tag take.
  return static_cast<std::size_t>(((h & 0xFFFFFFFFu) * buckets_) >> 32);
}

inline std::size_t ShardMap::wrap(std::size_t i) const noexcept {
  // Tables smaller than a group mirror their buckets 16 bytes on.
  if (buckets_ < table::WIDTH) [[unlikely]]
    return i & (buckets_ - 1);
  return i >= buckets_ ? i - buckets_ : i;
}

inline std::size_t ShardMap::find(std::string_view key, uint64_t h) const noexcept {
  const uint8_t h2 = table::h2_of(h);
  const uint16_t tag = Slot::tag_of(h);
  const Slot* s = slots();
  std::size_t pos = home(h);
  // Most keys sit at or just after their home bucket: fetch those slots while
  // the control bytes load, instead of after them.
  __builtin_prefetch(s + pos);
  for (;;) {
    table::Group g = table::Group::load(ctrl_ + pos);
    for (uint32_t m = g.match(h2); m; m &= m - 1) {
      std::size_t i = wrap(pos + std::countr_zero(m));
      Slot sl = s[i];
      // The tag settles most candidates without touching the entry.
      if (sl.tag() != tag) continue;
      const Entry* e = sl.entry();
      // An entry of one line is being read right now; larger ones (long
      // values the caller will copy) get their further lines on the way.
      if (sl.size_bucket() != 0) table::prefetch_entry(e, sl.size_bucket());
      if (table::key_matches(e, key)) return i;
    }
    if (g.match_empty()) return table::NPOS;
    pos = wrap(pos + table::WIDTH);
  }
}

inline const Entry* ShardMap::find_entry(std::string_view key, uint64_t h) const noexcept {
  const std::size_t i = find(key, h);
  return i == table::NPOS ? nullptr : slots()[i].entry();
}

inline bool ShardMap::expired(const Entry* e) const noexcept {
  // One test of the flags byte the probe has just read for most keys.
  const uint8_t flags = e->flags();
  if (flags == 0) [[likely]] return false;
  return ((flags & entry::HAS_DEADLINE) && past_deadline(e)) || ((flags & entry::FIELD_HASH) && fields_gone(e));
}

inline std::size_t ShardMap::find_live(std::string_view key, uint64_t h) const noexcept {
  std::size_t i = find(key, h);
  if (i != table::NPOS && expired(slots()[i].entry())) return table::NPOS;
  return i;
}

// Stamping is off for most commands; the work lives out of line.
inline void ShardMap::stamp(Entry* e, uint64_t h) const noexcept {
  if (access::STAMP != 0) [[unlikely]] stamp_slow(e, h);
}

inline uint64_t ShardMap::key_hash(std::string_view key) const noexcept {
  // A keyed multiply-mix hash (wyhash construction) over the shard's keys.
  const uint8_t* p = reinterpret_cast<const uint8_t*>(key.data());
  std::size_t len = key.size();
  if (len > 16) [[unlikely]] {
    // Keys of 17 to 32 bytes (common: "session:<hex>", "cache:obj:<n>:v2")
    // take the one round of hash_long here, with the value it gives.
    if (len <= 32) {
      const uint64_t seed = table::mum(table::r8(p) ^ hash_keys_[1], table::r8(p + 8) ^ hash_keys_[3]);
      return table::hash_finish(table::r8(p + len - 16), table::r8(p + len - 8), seed, len, hash_keys_);
    }
    return table::hash_long(p, len, hash_keys_);
  }
  uint64_t a, b;
  if (len >= 8) {
    a = table::r8(p);
    b = table::r8(p + len - 8);
  } else if (len >= 4) {
    a = table::r4(p);
    b = table::r4(p + len - 4);
  } else if (len > 0) {
    a = (static_cast<uint64_t>(p[0]) << 16) | (static_cast<uint64_t>(p[len >> 1]) << 8) | p[len - 1];
    b = 0;
  } else {
    a = b = 0;
  }
  // The keys are random already, so the seed (key 3) needs no pre-mixing.
  return table::hash_finish(a, b, hash_keys_[3], len, hash_keys_);
}

}  // namespace velmor::store::shard_map
