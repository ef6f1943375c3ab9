// The shard map's table, probe, liveness test, stamping and general writes.
// The string writes, expiring writes, conditional removals and footprints are
// in shard_map_write.cpp.
#include "store/shard_map.h"

#include "base/thread_annotations.h"
#include "types/hash.h"
#include "types/shared_object.h"

#include "base/clock.h"
#include "base/random_seed.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

#include "store/expiry_hooks.h"
#include "mem/memory_use.h"
#include "stats/stats.h"
#include "store/access.h"
#include "store/shard_map_table.h"

namespace velmor::store::shard_map {

using namespace table;

namespace {

template <typename Draw>
std::array<uint64_t, 4> hash_keys_from(Draw draw) noexcept {
  std::array<uint64_t, 4> k;
  for (auto& x : k) {
    // Multipliers of the hash must not be weak (few set bits); odd and
    // balanced keys keep every output bit mixed.
    do x = draw() | 1; while (std::popcount(x) < 24 || std::popcount(x) > 40);
  }
  return k;
}

std::array<uint64_t, 4> fresh_hash_keys() noexcept { return hash_keys_from([] { return base::random_seed(); }); }

std::array<uint64_t, 4> seeded_hash_keys(uint64_t seed) noexcept {
  return hash_keys_from([&seed] { return base::splitmix64_next(seed); });
}

std::size_t capacity_of(std::size_t buckets) noexcept {
  if (buckets == 0) return 0;
  return buckets < WIDTH ? buckets - 1 : (buckets / 8) * 7;
}

std::size_t buckets_for(std::size_t capacity) noexcept {
  if (capacity < 4) return 4;
  if (capacity < 8) return 8;
  if (capacity < 15) return 16;
  const std::size_t at_load = capacity + (capacity + 6) / 7;  // ⌈capacity × 8 / 7⌉
  return (at_load + WIDTH - 1) & ~(WIDTH - 1);
}

std::size_t slots_bytes(std::size_t buckets) noexcept { return (buckets * 8 + 15) & ~std::size_t{15}; }

alignas(16) const uint8_t EMPTY_GROUP[WIDTH] = {
    0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80};

uint8_t* empty_ctrl() noexcept { return const_cast<uint8_t*>(EMPTY_GROUP); }

}  // namespace

// ---------------------------------------------------------------------------
// Construction and table storage

ShardMap::ShardMap() : ctrl_(empty_ctrl()), hash_keys_(fresh_hash_keys()) {}

ShardMap::ShardMap(std::size_t capacity) : ShardMap() { init_table(buckets_for(capacity)); }

ShardMap::ShardMap(std::size_t capacity, HashSeed seed)
    : ctrl_(empty_ctrl()), hash_keys_(seeded_hash_keys(seed.value)) {
  init_table(buckets_for(capacity));
}

ShardMap::ShardMap(ShardMap&& o) noexcept
    : ttl(std::move(o.ttl)),
      expired_on_write(std::move(o.expired_on_write)),
      now_cache(o.now_cache),
      ctrl_(std::exchange(o.ctrl_, empty_ctrl())),
      buckets_(std::exchange(o.buckets_, 0)),
      items_(std::exchange(o.items_, 0)),
      field_hashes_(std::exchange(o.field_hashes_, 0)),
      growth_left_(std::exchange(o.growth_left_, 0)),
      hash_keys_(o.hash_keys_),
      chains_(std::move(o.chains_)) {
  // A walk stands in the map of its shard; this one leaves it.
  o.end_cursors();
  o.ttl = ttl_list::TtlList();
  o.expired_on_write.clear();
  o.now_cache = 0;
}

ShardMap& ShardMap::operator=(ShardMap&& o) noexcept {
  if (this == &o) return *this;
  release_all();
  free_table();
  o.end_cursors();
  chains_ = std::move(o.chains_);
  ttl = std::move(o.ttl);
  o.ttl = ttl_list::TtlList();
  expired_on_write = std::move(o.expired_on_write);
  o.expired_on_write.clear();
  now_cache = std::exchange(o.now_cache, 0);
  ctrl_ = std::exchange(o.ctrl_, empty_ctrl());
  buckets_ = std::exchange(o.buckets_, 0);
  items_ = std::exchange(o.items_, 0);
  field_hashes_ = std::exchange(o.field_hashes_, 0);
  growth_left_ = std::exchange(o.growth_left_, 0);
  hash_keys_ = o.hash_keys_;
  return *this;
}

ShardMap::~ShardMap() {
  release_all();
  free_table();
}

std::size_t ShardMap::table_bytes() const noexcept {
  if (buckets_ == 0) return 0;
  return slots_bytes(buckets_) + buckets_ + WIDTH;
}

void ShardMap::init_table(std::size_t buckets) {
  // Slot chains link entries by bucket, in 32 bits.
  if (entry::SLOT_LINKS && buckets >= entry::NO_LINK) [[unlikely]] {
    std::fprintf(stderr, "a shard of %zu buckets\n", buckets);
    std::abort();
  }
  std::size_t bytes = slots_bytes(buckets) + buckets + WIDTH;
  auto* base = static_cast<uint8_t*>(mem::memory_use::CountingAllocator::allocate(bytes, 16));
  if (!base) mem::memory_use::allocation_failed(bytes, 16);
  ctrl_ = base + slots_bytes(buckets);
  std::memset(ctrl_, EMPTY, buckets + WIDTH);
  buckets_ = buckets;
  growth_left_ = capacity_of(buckets_) - items_;
}

void ShardMap::free_table() noexcept {
  if (buckets_ == 0) return;
  std::size_t bytes = table_bytes();
  mem::memory_use::CountingAllocator::deallocate(ctrl_ - slots_bytes(buckets_), bytes, 16);
  ctrl_ = empty_ctrl();
  buckets_ = 0;
  items_ = 0;
  field_hashes_ = 0;
  growth_left_ = 0;
}

void ShardMap::set_ctrl(std::size_t i, uint8_t c) noexcept {
  // The 16 bytes after the last bucket mirror the first 16 so that a group
  // load at any bucket sees whole groups; in tables smaller than a group the
  // mirror lies at 16 + i and the bytes between stay empty.
  ctrl_[i] = c;
  if (i < WIDTH) ctrl_[(buckets_ < WIDTH ? WIDTH : buckets_) + i] = c;
}

// ---------------------------------------------------------------------------
// Hashing and probing

uint64_t ShardMap::hash(std::string_view key) const noexcept { return key_hash(key); }

uint64_t table::hash_long(const uint8_t* p, std::size_t len, const std::array<uint64_t, 4>& k) noexcept {
  const uint64_t s1 = k[1], s2 = k[2], s3 = k[3];
  uint64_t seed = s3;
  std::size_t i = len;
  if (i > 48) {
    uint64_t see1 = seed, see2 = seed;
    do {
      seed = mum(r8(p) ^ s1, r8(p + 8) ^ seed);
      see1 = mum(r8(p + 16) ^ s2, r8(p + 24) ^ see1);
      see2 = mum(r8(p + 32) ^ s3, r8(p + 40) ^ see2);
      p += 48;
      i -= 48;
    } while (i > 48);
    seed ^= see1 ^ see2;
  }
  while (i > 16) {
    seed = mum(r8(p) ^ s1, r8(p + 8) ^ seed);
    i -= 16;
    p += 16;
  }
  return hash_finish(r8(p + i - 16), r8(p + i - 8), seed, len, k);
}

std::size_t ShardMap::free_slot_for(uint64_t h) const noexcept {
  std::size_t pos = home(h);
  for (;;) {
    uint32_t m = Group::load(ctrl_ + pos).match_empty_or_deleted();
    if (m) return fix_small(wrap(pos + std::countr_zero(m)));
    pos = wrap(pos + WIDTH);
  }
}

std::size_t ShardMap::fix_small(std::size_t i) const noexcept {
  // In a table smaller than a group, a free byte past the last bucket maps
  // back onto a bucket that may be full; the first group then has the answer.
  if (is_full(ctrl_[i])) [[unlikely]]
    return std::countr_zero(Group::load(ctrl_).match_empty_or_deleted());
  return i;
}

ShardMap::Found ShardMap::find_or_free(std::string_view key, uint64_t h) const noexcept {
  const uint8_t h2 = h2_of(h);
  const uint16_t tag = Slot::tag_of(h);
  const Slot* s = slots();
  std::size_t pos = home(h);
  std::size_t free_at = NPOS;
  __builtin_prefetch(s + pos);
  for (;;) {
    Group g = Group::load(ctrl_ + pos);
    for (uint32_t m = g.match(h2); m; m &= m - 1) {
      std::size_t i = wrap(pos + std::countr_zero(m));
      Slot sl = s[i];
      if (sl.tag() != tag) continue;
      const Entry* e = sl.entry();
      prefetch_entry(e, sl.size_bucket());
      if (key_matches(e, key)) return {i, true};
    }
    if (free_at == NPOS) {
      uint32_t m = g.match_empty_or_deleted();
      if (m) free_at = wrap(pos + std::countr_zero(m));
    }
    if (g.match_empty()) return {fix_small(free_at), false};
    pos = wrap(pos + WIDTH);
  }
}

void ShardMap::occupy(std::size_t i, Entry* e, uint64_t h) noexcept {
  if (ctrl_[i] == EMPTY) --growth_left_;
  set_ctrl(i, h2_of(h));
  slots()[i] = Slot::make(e, h);
  ++items_;
  if (e->holds_field_hash()) ++field_hashes_;
  if (entry::SLOT_LINKS) link_slot(i, e);
}

void ShardMap::erase_at(std::size_t i) noexcept {
  // A bucket may become empty again only when no probe ever ran through a
  // full group around it; otherwise it must stay a tombstone.
  // The 16 buckets before i (in tables smaller than a group, the group itself).
  const std::size_t before = buckets_ < WIDTH ? i : i >= WIDTH ? i - WIDTH : i + buckets_ - WIDTH;
  uint32_t empty_before = Group::load(ctrl_ + before).match_empty();
  uint32_t empty_after = Group::load(ctrl_ + i).match_empty();
  unsigned lead = empty_before ? std::countl_zero(empty_before) - 16 : WIDTH;
  unsigned trail = empty_after ? std::countr_zero(empty_after) : WIDTH;
  uint8_t c;
  if (lead + trail >= WIDTH) {
    c = DELETED;
  } else {
    c = EMPTY;
    ++growth_left_;
  }
  set_ctrl(i, c);
  --items_;
}

void ShardMap::reserve_one() {
  if (growth_left_ > 0) [[likely]] return;
  std::size_t full = capacity_of(buckets_);
  if (items_ + 1 <= full / 2) {
    rehash_in_place();
  } else {
    // Growing by half rather than doubling keeps the table between 7/12 and
    // 7/8 full, so it never costs more than about 15.5 bytes per key.
    resize(std::max(items_ + 1, full + full / 2));
  }
}

void ShardMap::resize(std::size_t capacity) {
  std::size_t buckets = buckets_for(capacity);
  uint8_t* old_ctrl = ctrl_;
  std::size_t old_buckets = buckets_;
  std::size_t items = items_;
  const Slot* old_slots = slots();
  bool had_storage = old_buckets != 0;
  std::size_t old_bytes = table_bytes();

  items_ = 0;
  init_table(buckets);
  if (had_storage) {
    std::size_t n = old_buckets;
    // Slot chains link buckets: note where each slot goes, then translate.
    std::vector<uint32_t> moved_to;
    if (chains_) moved_to.assign(n, entry::NO_LINK);
    // Every slot's hash is recomputed from its entry's key; look ahead so the
    // entries' first lines are on their way before they are needed.
    constexpr std::size_t AHEAD = 8;
    std::size_t ahead = 0;
    auto advance = [&](std::size_t from) {
      while (from < n && !is_full(old_ctrl[from])) ++from;
      return from;
    };
    std::size_t pf = advance(0);
    for (; ahead < AHEAD && pf < n; ++ahead, pf = advance(pf + 1)) __builtin_prefetch(old_slots[pf].entry());
    for (std::size_t i = advance(0); i < n; i = advance(i + 1)) {
      if (pf < n) {
        __builtin_prefetch(old_slots[pf].entry());
        pf = advance(pf + 1);
      }
      Slot sl = old_slots[i];
      uint64_t h = key_hash(sl.entry()->key());
      std::size_t j = free_slot_for(h);
      set_ctrl(j, h2_of(h));
      slots()[j] = sl;
      if (!moved_to.empty()) moved_to[i] = static_cast<uint32_t>(j);
    }
    mem::memory_use::CountingAllocator::deallocate(old_ctrl - slots_bytes(n), old_bytes, 16);
    if (!moved_to.empty()) relink_moved(moved_to);
  }
  items_ = items;
  growth_left_ = capacity_of(buckets_) - items;
}

namespace {
constexpr std::size_t SHRINK_MIN_CAPACITY = 256;
bool sparse_fill(std::size_t used, std::size_t capacity) noexcept {
  return capacity >= SHRINK_MIN_CAPACITY && used * 9 <= capacity * 4;
}
}  // namespace

// Measured against the allocated table's usable capacity: capacity() also
// shrinks with tombstones, which a rebuild would clear.
bool ShardMap::sparse() const noexcept {
  return (buckets_ != 0 && sparse_fill(items_, capacity_of(buckets_))) || ttl.sparse();
}

void ShardMap::shrink() {
  if (buckets_ != 0 && sparse_fill(items_, capacity_of(buckets_))) {
    const std::size_t want = items_ + items_ / 8;
    if (buckets_for(want) < bucket_count()) resize(want);
  }
  ttl.shrink();
}

void ShardMap::rehash_in_place() {
  // The swaps below lose track of where a slot came from, which the slot
  // chains' links need: those maps rebuild into fresh storage of the same size.
  if (chains_) {
    resize(capacity_of(buckets_));
    return;
  }
  // Tombstones fill the table but half of it is free: rehash within the same
  // storage. Full buckets are marked DELETED (meaning "still to place"),
  // tombstones become EMPTY, then each marked slot moves to its first free
  // bucket, or stays when that is in the same probe group.
  std::size_t n = buckets_;
  for (std::size_t i = 0; i < n; ++i) ctrl_[i] = is_full(ctrl_[i]) ? DELETED : EMPTY;
  if (n < WIDTH) {
    std::memcpy(ctrl_ + WIDTH, ctrl_, n);
  } else {
    std::memcpy(ctrl_ + n, ctrl_, WIDTH);
  }
  Slot* s = slots();
  auto probe_group = [&](std::size_t pos, uint64_t h) -> std::size_t {
    if (n < WIDTH) return 0;
    const std::size_t from = home(h);
    return (pos >= from ? pos - from : pos + n - from) / WIDTH;
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (ctrl_[i] != DELETED) continue;
    for (;;) {
      uint64_t h = key_hash(s[i].entry()->key());
      std::size_t j = free_slot_for(h);
      if (probe_group(i, h) == probe_group(j, h)) {
        set_ctrl(i, h2_of(h));
        break;
      }
      uint8_t prev = ctrl_[j];
      set_ctrl(j, h2_of(h));
      if (prev == EMPTY) {
        set_ctrl(i, EMPTY);
        s[j] = s[i];
        break;
      }
      // j held a slot still to place: swap and place that one next.
      std::swap(s[i], s[j]);
    }
  }
  growth_left_ = capacity_of(buckets_) - items_;
}

std::optional<Slot> ShardMap::slot_at(std::size_t i) const noexcept {
  assert(i < bucket_count());
  if (!is_full(ctrl_[i])) return std::nullopt;
  return slots()[i];
}

void ShardMap::repoint(std::size_t i, Entry* moved) noexcept {
  assert(i < bucket_count() && is_full(ctrl_[i]));
  // The copy carries the slot links too; only a walk standing on it moves.
  if (chains_) relink_replaced(slots()[i].entry(), moved);
  slots()[i] = slots()[i].with_entry(moved);
  if (moved->has_deadline()) ttl.at_mut(moved->ttl_pos()) = moved;
}

// ---------------------------------------------------------------------------
// Liveness, clock and stamping

uint64_t wall_ms() noexcept {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  auto secs = static_cast<uint64_t>(ts.tv_sec);
  if (secs > std::numeric_limits<uint64_t>::max() / 1000) return std::numeric_limits<uint64_t>::max();
  uint64_t ms = secs * 1000;
  uint64_t frac = static_cast<uint64_t>(ts.tv_nsec) / 1000000;
  return ms > std::numeric_limits<uint64_t>::max() - frac ? std::numeric_limits<uint64_t>::max() : ms + frac;
}

uint64_t now_at(const ShardMap& m) {
  int64_t c = m.now_cache;
  if (c > 0) return static_cast<uint64_t>(c);
  // Inside a command, its own time: no clock read per lookup.
  const uint64_t command_now = base::clock::COMMAND_WALL_MS.load(std::memory_order_relaxed);
  uint64_t t = command_now != 0 ? command_now : wall_ms();
  // Only the write-lock holder sets -1, so only it stores here; a time that
  // does not fit the signed cache is simply read again next time.
  if (c == -1 && t > 0 && t <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    m.now_cache = static_cast<int64_t>(t);
  return t;
}

void written_over_expired(std::vector<types::key_bytes::KeyBytes>& queue, std::string_view key) {
  stats::EXPIRED_KEYS.fetch_add(1, std::memory_order_relaxed);
  queue.emplace_back(key);
}

bool ShardMap::past_deadline(const Entry* e) const noexcept {
  return lazy_expiry::HELD == 0 && e->deadline() < now_at(*this);
}

namespace {

// The cached lower bound of a hash's field deadlines (types::Expiries), read
// without the value's lock: the word is atomic, and stored only under the
// lock (or by readers that refresh it to the same value), so an unlocked read
// sees some bound the table has had. Unchecked for that reason alone.
uint64_t earliest_unlocked(const types::SharedObject<types::HashInner>& hash) noexcept
    VELMOR_NO_THREAD_SAFETY_ANALYSIS {
  return hash.value.expiries.earliest();
}

}  // namespace

bool ShardMap::fields_gone(const Entry* e) const noexcept {
  if (lazy_expiry::FIELDS_HELD != 0) return false;
  auto& hash = e->boxed().object<types::HashInner>();
  const uint64_t now = now_at(*this);
  // A bound at or past now: no field is due and the hash is live, found
  // without touching the value's lock.
  if ((earliest_unlocked(hash) >> 1) >= now) return false;
  // Only tried, never waited for: the lookup may come from a thread that
  // holds a value's lock already (this one's, even), and no value lock may
  // be waited for under another. While a writer has it, the hash reads as
  // live; the lazy expiry of keys (is_expired) decides under the lock.
  if (!hash.lock.try_lock_shared()) return false;
  const bool gone = std::as_const(hash.value).all_due(now);
  hash.lock.unlock_shared();
  return gone;
}

void ShardMap::stamp_slow(Entry* e, uint64_t h) const noexcept {
  int32_t s = access::STAMP;
  if (s > 0) {
    if (e->stamp() != static_cast<uint32_t>(s)) e->set_stamp(static_cast<uint32_t>(s));
    return;
  }
  // Equal keys in different shards or databases count apart.
  access::counted(e, s, h ^ reinterpret_cast<uintptr_t>(this));
}

// ---------------------------------------------------------------------------
// Lookups

const Entry* ShardMap::live_entry(std::string_view key, bool stamp_access) const {
  uint64_t h = key_hash(key);
  const Entry* e = find_entry(key, h);
  if (e == nullptr || expired(e)) return nullptr;
  if (stamp_access) stamp(const_cast<Entry*>(e), h);
  return e;
}

std::optional<std::pair<ValueRef, std::optional<uint64_t>>> ShardMap::get_expiring(std::string_view key) const {
  uint64_t h = key_hash(key);
  std::size_t i = find_live(key, h);
  if (i == NPOS) return std::nullopt;
  Entry* e = slots()[i].entry();
  stamp(e, h);
  return std::pair{e->view(), e->deadline_opt()};
}

std::optional<uint32_t> ShardMap::access(std::string_view key) const {
  std::size_t i = find(key, key_hash(key));
  if (i == NPOS) return std::nullopt;
  return slots()[i].entry()->stamp();
}

void ShardMap::use_key(std::string_view key) const {
  if (access::STAMP == 0) return;
  uint64_t h = key_hash(key);
  std::size_t i = find_live(key, h);
  if (i != NPOS) stamp(slots()[i].entry(), h);
}

const Entry* ShardMap::entry_of(std::string_view key) const {
  std::size_t i = find(key, key_hash(key));
  return i == NPOS ? nullptr : slots()[i].entry();
}

std::optional<std::pair<ValueRef, std::optional<uint64_t>>> ShardMap::peek_expiring(std::string_view key) const {
  std::size_t i = find(key, key_hash(key));
  if (i == NPOS) return std::nullopt;
  const Entry* e = slots()[i].entry();
  return std::pair{e->view(), e->deadline_opt()};
}

std::pair<std::vector<types::key_bytes::KeyBytes>, std::size_t> ShardMap::due(uint64_t now) const {
  std::vector<types::key_bytes::KeyBytes> keys;
  std::size_t examined = 0;
  auto walk = [&](const std::vector<Entry*>& list) {
    for (const Entry* e : list) {
      ++examined;
      if (e->deadline() < now) keys.emplace_back(e->key());
    }
  };
  walk(ttl.near());
  // No far deadline lies below the far floor, so until then the far list
  // holds nothing due.
  if (now > ttl.far_floor()) walk(ttl.far());
  return {std::move(keys), examined};
}

std::optional<uint64_t> ShardMap::entry_footprint(std::string_view key) const {
  std::size_t i = find(key, key_hash(key));
  if (i == NPOS) return std::nullopt;
  const Entry* e = slots()[i].entry();
  if (expired(e)) return std::nullopt;
  uint64_t total = 0;
  if (buckets_ != 0) {
    uint64_t b = buckets_;
    uint64_t share_of = std::max<uint64_t>({items_, (7 * (b / 8)) / 2, 1});
    total += table_bytes() / share_of;
  }
  if (e->has_deadline()) {
    uint64_t c = ttl.allocated();
    uint64_t n = ttl.len();
    total += 8 * c / std::max<uint64_t>({n, c / 2, 1});
  }
  return total + entry::entry_object_size(e->size());
}

// ---------------------------------------------------------------------------
// General writes

Taken ShardMap::replace_at(std::size_t i, Entry* fresh, uint64_t h) noexcept {
  Slot* s = slots();
  Entry* old = s[i].entry();
  s[i] = Slot::make(fresh, h);
  if (chains_) relink_replaced(old, fresh);
  field_hashes_ = field_hashes_ - (old->holds_field_hash() ? 1 : 0) + (fresh->holds_field_hash() ? 1 : 0);
  bool od = old->has_deadline(), nd = fresh->has_deadline();
  if (od && nd) {
    ttl.take_over(old, fresh);
  } else if (od) {
    ttl.take(old);
  } else if (nd) {
    ttl.push(fresh);
  }
  return Taken(old);
}

Taken ShardMap::take_at(std::size_t i) noexcept {
  Entry* e = slots()[i].entry();
  if (chains_) unlink_slot(e);
  erase_at(i);
  if (e->holds_field_hash()) --field_hashes_;
  if (e->has_deadline()) ttl.take(e);
  return Taken(e);
}

std::optional<Taken> ShardMap::store_with(std::string_view key, MakeEntry make, void* ctx) {
  reserve_one();
  uint64_t h = key_hash(key);
  Found f = find_or_free(key, h);
  if (!f.present) {
    Entry* e = make(ctx, nullptr);
    stamp(e, h);
    occupy(f.index, e, h);
    if (e->has_deadline()) ttl.push(e);
    return std::nullopt;
  }
  Entry* old = slots()[f.index].entry();
  bool gone = expired(old);
  // An expired key is written over as if absent (no deadline kept, a fresh
  // stamp) and announced once the write lock is released.
  if (gone) written_over_expired(expired_on_write, key);
  Entry* fresh = make(ctx, gone ? nullptr : old);
  if (!gone) fresh->set_stamp(old->stamp());
  stamp(fresh, h);
  return replace_at(f.index, fresh, h);
}

std::optional<Taken> ShardMap::insert(std::string_view key, types::VelmorValue value) {
  struct Ctx {
    std::string_view key;
    types::VelmorValue* value;
  } ctx{key, &value};
  return store_with(
      key,
      [](void* c, const Entry* live) {
        auto* x = static_cast<Ctx*>(c);
        return Entry::of_value(x->key, std::move(*x->value), live ? live->deadline_opt() : std::nullopt);
      },
      &ctx);
}

std::optional<Taken> ShardMap::insert_expiring(std::string_view key, types::VelmorValue value,
                                               std::optional<uint64_t> deadline) {
  struct Ctx {
    std::string_view key;
    types::VelmorValue* value;
    std::optional<uint64_t> deadline;
  } ctx{key, &value, deadline};
  return store_with(
      key,
      [](void* c, const Entry*) {
        auto* x = static_cast<Ctx*>(c);
        return Entry::of_value(x->key, std::move(*x->value), x->deadline);
      },
      &ctx);
}

std::optional<Taken> ShardMap::remove(std::string_view key) {
  std::size_t i = find(key, key_hash(key));
  if (i == NPOS) return std::nullopt;
  return take_at(i);
}

std::optional<Taken> ShardMap::remove_if_due(const types::key_bytes::KeyBytes& key, uint64_t time) {
  std::string_view k = key.view();
  std::size_t i = find(k, key_hash(k));
  if (i == NPOS) return std::nullopt;
  const Entry* e = slots()[i].entry();
  if (!e->has_deadline() || e->deadline() >= time) return std::nullopt;
  return take_at(i);
}

RemovedIf ShardMap::remove_if_impl(std::string_view key, bool (*pred)(void*, const ValueRef&), void* ctx) {
  uint64_t h = key_hash(key);
  std::size_t i = find(key, h);
  if (i == NPOS) return {RemovedIf::Outcome::Absent, std::nullopt};
  Entry* e = slots()[i].entry();
  if (!pred(ctx, e->view())) {
    stamp(e, h);
    return {RemovedIf::Outcome::Kept, std::nullopt};
  }
  return {RemovedIf::Outcome::Removed, take_at(i)};
}

PutBack ShardMap::put_back(Taken t) {
  reserve_one();
  Entry* e = t.get();
  std::string_view key = e->key();
  uint64_t h = key_hash(key);
  Found f = find_or_free(key, h);
  if (!f.present) {
    occupy(f.index, std::move(t).into_raw(), h);
    if (e->has_deadline()) ttl.push(e);
    return {true, std::nullopt};
  }
  Entry* old = slots()[f.index].entry();
  if (!expired(old)) return {false, std::move(t)};
  written_over_expired(expired_on_write, key);
  return {true, replace_at(f.index, std::move(t).into_raw(), h)};
}

std::optional<Taken> ShardMap::replace(Taken fresh) {
  const std::string_view key = fresh.get()->key();
  const uint64_t h = key_hash(key);
  const std::size_t i = find(key, h);
  if (i == NPOS) {
    (void)put_back(std::move(fresh));
    return std::nullopt;
  }
  return replace_at(i, std::move(fresh).into_raw(), h);
}

void ShardMap::release_all() noexcept {
  end_cursors();
  chains_.reset();
  if (buckets_ == 0) return;
  // The map reads empty while the entries go.
  uint8_t* ctrl = ctrl_;
  std::size_t n = buckets_;
  const Slot* s = slots();
  items_ = 0;
  field_hashes_ = 0;
  growth_left_ = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_full(ctrl[i])) continue;
    Entry* e = s[i].entry();
    // Others (a snapshot) still read it: its bytes leave the counted memory.
    if (e->refs() > 1) e->left_held(true);
    Entry::release(e);
  }
}

void ShardMap::clear() {
  ttl.clear();
  release_all();
  if (buckets_ == 0) return;
  // The same storage again, every bucket free.
  std::memset(ctrl_, EMPTY, buckets_ + WIDTH);
  items_ = 0;
  growth_left_ = capacity_of(buckets_);
}

}  // namespace velmor::store::shard_map
