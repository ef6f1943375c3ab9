/*
 * Brings memory use down to a limit by removing keys that sampling, not a full ordering, picks as
 * the best victims. `make_room_core` loops: it reads the used figure, samples the databases into a
 * small `Choice` ordered by `score_of`, and removes the best candidate through `evict`, or a
 * runner-up when a writer holds that key. The scores rest on stamps in the entries, and the policy
 * decides through `derive_track` which kind of stamp is kept. Runners-up are remembered per thread
 * and compete again in the next round.
 */
#include "keyspace/eviction.h"
#include "txn/watch.h"

#include <algorithm>
#include <array>
#include <limits>
#include <random>
#include <string>

#include "command_table/table.h"
#include "config/settings_in_force.h"
#include "keyspace/expiry.h"
#include "base/loglevel.h"
#include "mem/memory_use.h"
#include "stats/stats.h"
#include "sync/write_gate.h"
#include "sync/write_order.h"

namespace velmor::keyspace::eviction {

std::atomic<uint8_t> POLICY{0};
std::atomic<bool> TRACK_ALWAYS{false};
// Derived together with `TRACK` by `derive_track`; not a setting of its own.
std::atomic<bool> RECORDING{false};
std::atomic<uint64_t> SAMPLES{5};
// Zero means no stall; otherwise the used figure at which evicting gave up, and eviction stays off
// until use falls below it.
std::atomic<uint64_t> STALLED_AT{0};
std::atomic<uint64_t> EVICTED_KEYS{0};

namespace {

constexpr auto R = std::memory_order_relaxed;

using store::access::decayed;
using store::access::is_lfu;
using store::access::is_lru;
using store::access::LFU_INIT;
using store::access::LFU_MARK;
using store::access::LRU_MARK;

constexpr uint64_t MAX64 = std::numeric_limits<uint64_t>::max();

// One generator per thread, so sampling needs no lock.
std::mt19937_64& rng() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen;
}

// `n` must be at least 1: zero would wrap `n - 1` to the largest value.
uint64_t uniform(uint64_t n) {  // [0, n), no modulo bias
  return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng());
}

// 3 keeps use counters, 2 and 1 keep times. `always` matters only for policies that need no
// stamps, where it asks for kind 1.
uint8_t track_for(uint8_t policy, bool always) noexcept {
  switch (policy) {
    case Policy::ALLKEYS_LFU:
    case Policy::VOLATILE_LFU:
      return 3;
    case Policy::ALLKEYS_LRM:
    case Policy::VOLATILE_LRM:
      return 2;
    case Policy::ALLKEYS_LRU:
    case Policy::VOLATILE_LRU:
      return 1;
    default:
      return always ? 1 : 0;
  }
}

void derive_track() noexcept {
  uint8_t t = track_for(POLICY.load(R), TRACK_ALWAYS.load(R));
  TRACK.store(t, R);
  RECORDING.store(t != 0, R);
}

std::atomic<UsedFigure> USED{nullptr};

}  // namespace

// ---- policies and stamps -----------------------------------------------------------

// The policy names are config's (they are read there first, from the file and
// the command line); eviction only numbers them.
uint8_t Policy::parse(std::string_view name) noexcept {
  // An unknown name answers 255, which the caller must tell apart from a policy number.
  return config::in_force::parse_eviction_policy(name).value_or(255);
}

void set_policy(uint8_t policy) noexcept {
  POLICY.store(policy, R);
  derive_track();
}

void set_key_access_tracking(bool on) noexcept {
  TRACK_ALWAYS.store(on, R);
  derive_track();
}

std::string_view policy_name(uint8_t policy) noexcept { return config::in_force::eviction_policy_name(policy); }

bool allowed_when_out_of_memory(std::string_view name) noexcept {
  return command_table::marked(command_table::find_command(name), command_table::mark::OOM_OK);
}

void restored(const store::Store& s, uint64_t db, std::string_view key, std::optional<uint64_t> idle,
              std::optional<uint32_t> freq) {
  const uint8_t track = TRACK.load(R);
  if (track == 0) return;
  const uint32_t clock = access_clock(std::chrono::steady_clock::now());
  store::ShardRead r = store::shard_for(s, db, key).read();
  const store::entry::Entry* e = r.map().entry_of(key);
  // An entry already past its deadline gets no stamp, as if the key were absent.
  if (!e || (e->has_deadline() && keyspace::expiry::due_at(e->deadline(), keyspace::expiry::now_ms()))) return;
  uint32_t old = e->stamp(), fresh;
  if (track == 3) {
    // Bits 8 to 23 hold `clock / 60` and the low byte the counter: at clock 6000 with a frequency
    // of 10 that is 100 * 256 + 10 = 25,610, plus the mark. With no frequency given, the restore
    // counts as an ordinary use.
    fresh = freq ? LFU_MARK | (((clock / 60) & 0xFFFF) << 8) | (*freq & 0xFF) : Access::after_use(old, 3, clock);
  } else {
    // The stamp is moved back by the idle time: clock 1000 and idle 300 store 700, so `score_of`
    // then sees an age of 300.
    fresh = idle ? LRU_MARK | ((clock - static_cast<uint32_t>(std::min<uint64_t>(*idle, 16777216))) & 0x3FFFFFFF)
                 : Access::after_use(old, track, clock);
  }
  if (fresh != old) e->set_stamp(fresh);
}

// Acts only under tracking kind 2, and only when the command succeeded, so a failed command does
// not make a key look fresh.
void stamp_after_command(const store::Store& store, uint64_t db, std::string_view key, bool success) {
  if (!success || TRACK.load(R) != 2) return;
  const uint32_t clock = access_clock(std::chrono::steady_clock::now());
  store::ShardRead r = store::shard_for(store, db, key).read();
  if (const store::entry::Entry* e = r.map().entry_of(key)) e->set_stamp(Access::after_use(e->stamp(), 2, clock));
}

// ---- scores and the pool -------------------------------------------------------------

uint64_t score_of(uint8_t policy, uint32_t s, std::optional<uint64_t> deadline, uint32_t clock) noexcept {
  // A higher score is evicted sooner, whatever the policy.
  switch (policy) {
    case Policy::ALLKEYS_LRU:
    case Policy::VOLATILE_LRU:
    case Policy::ALLKEYS_LRM:
    case Policy::VOLATILE_LRM: {
      // An entry without a time stamp, such as one left from a counter policy, counts as the
      // oldest possible.
      if (!is_lru(s)) return MAX64;
      uint32_t at = s & 0x3FFFFFFF;
      // A stamp at or ahead of the clock reading gives age 0; the subtraction would otherwise wrap
      // to a huge score.
      return clock > at ? clock - at : 0;
    }
    case Policy::ALLKEYS_LFU:
    case Policy::VOLATILE_LFU:
      // Rarely used keys score high: a decayed counter of 5 gives 250. An entry without a counter
      // is judged by the initial one.
      return 255 - (is_lfu(s) ? decayed(s, (clock / 60) & 0xFFFF) : LFU_INIT);
    case Policy::VOLATILE_TTL:
      // The earlier the deadline, the higher the score; a missing deadline gives 0.
      return MAX64 - deadline.value_or(MAX64);
    default:
      return 0;
  }
}

void Choice::offer(const Candidate& c, std::string_view key) {
  // The same entry can be sampled twice or come back from the kept spots; a duplicate would take a
  // runner-up's place.
  for (const Candidate& p : pool_) {
    if (p.entry == c.entry) return;
  }
  // The pool runs from highest to lowest score and a newcomer goes behind its equals: 7 offered to
  // 9, 7, 7, 3 lands at index 3.
  std::size_t at = 0;
  while (at < pool_.size() && pool_[at].score >= c.score) ++at;
  if (at == pool_.size() && pool_.size() >= SIZE) return;
  pool_.insert(pool_.begin() + static_cast<std::ptrdiff_t>(at), c);
  if (pool_.size() > SIZE) pool_.pop_back();
  // Only the best key is copied, while the shard lock still protects its bytes. A runner-up's key
  // is read again by `key_of` if it is needed.
  if (at == 0) best_key_.assign(key);
}

// ---- making room ------------------------------------------------------------------

void set_used_figure(UsedFigure f) noexcept { USED.store(f, R); }
uint64_t used_figure() {
  if (UsedFigure f = USED.load(R)) return f();
  return mem::memory_use::counted();
}

namespace {

// Per-thread state.
struct Kept {
  // A spot has meaning only for this store and this mode: it indexes the deadline lists when
  // volatile and the buckets otherwise.
  uintptr_t store = 0;
  bool is_volatile = false;
  std::vector<Candidate> spots;
};
thread_local Kept KEPT_SPOTS;
struct Dbs {
  uintptr_t store = 0;
  bool is_volatile = false;
  std::chrono::steady_clock::time_point built;
  bool valid = false;
  std::vector<uint32_t> list;
};
thread_local Dbs DBS;
std::atomic<uint64_t> LAST_WARNING{0};

bool shard_counts(const store::ShardLock& sh, bool vol) { return vol ? sh.deadline_count() != 0 : sh.has_keys(); }

// Returns the thread's own list, which the next call may rewrite. Databases are in ascending
// order, which the binary search in `make_room_core` relies on. `retry` skips the 10 ms cache.
const std::vector<uint32_t>& db_list(const store::Store& s, bool vol, bool retry) {
  auto now = std::chrono::steady_clock::now();
  uintptr_t id = store::identity_of(s);
  if (!retry && DBS.valid && DBS.store == id && DBS.is_volatile == vol && now - DBS.built < std::chrono::milliseconds(10))
    return DBS.list;
  DBS.list.clear();
  for (uint32_t d = 0; d < s->size(); ++d) {
    for (const auto& sh : *store::db_of(s, d)) {
      if (shard_counts(*sh, vol)) {
        DBS.list.push_back(d);
        break;
      }
    }
  }
  DBS.store = id;
  DBS.is_volatile = vol;
  DBS.built = now;
  DBS.valid = true;
  return DBS.list;
}

const store::entry::Entry* at_spot(const store::shard_map::ShardMap& m, bool vol, uint64_t spot) {
  if (vol) {
    const auto& near = m.ttl.near();
    const auto& far = m.ttl.far();
    std::size_t total = near.size() + far.size();
    if (total == 0) return nullptr;
    // Lists may have shrunk since the spot was noted, so it wraps: with 5 near and 3 far entries,
    // spot 6 is `far[1]` and spot 9 is `near[1]`. Callers holding an older spot compare the entry
    // they get.
    spot %= total;
    return spot < near.size() ? near[spot] : far[spot - near.size()];
  }
  if (spot >= m.bucket_count()) return nullptr;
  std::optional<store::entry::Slot> sl = m.slot_at(spot);
  return sl ? sl->entry() : nullptr;
}

void offer_entry(Choice& pool, uint8_t policy, uint32_t clock, uint32_t db, uint32_t shard, uint64_t spot,
                 const store::entry::Entry* e) {
  Candidate c{db, shard, spot, e, score_of(policy, e->stamp(), e->deadline_opt(), clock)};
  pool.offer(c, e->key());
}

// Samples up to `want` keys of one shard (under its read lock); the number sampled.
std::size_t sample_shard(Choice& pool, const store::shard_map::ShardMap& m, uint8_t policy, bool vol, uint32_t clock,
                         uint32_t db, uint32_t shard, std::size_t want) {
  if (vol) {
    const std::size_t t = m.ttl.len();
    const std::size_t k = std::min(t, want);
    for (std::size_t i = 0; i < k; ++i) {
      // When the request covers the whole list, each entry is taken once; otherwise positions are
      // drawn at random and may repeat.
      uint64_t pos = want >= t ? i : uniform(t);
      if (const auto* e = at_spot(m, true, pos)) offer_entry(pool, policy, clock, db, shard, pos, e);
    }
    return k;
  }
  const std::size_t c = m.len();
  const std::size_t buckets = m.bucket_count();
  if (c == 0 || buckets == 0) return 0;
  if (want >= c) {
    for (std::size_t b = 0; b < buckets; ++b) {
      if (auto sl = m.slot_at(b)) offer_entry(pool, policy, clock, db, shard, b, sl->entry());
    }
    return c;
  }
  for (std::size_t i = 0; i < want; ++i) {
    std::optional<std::size_t> found;
    // Random probes find a filled bucket quickly unless the table is sparse. After 32 misses a
    // scan from a random bucket takes over, and it must succeed because the map is not empty.
    for (int tries = 0; tries < 32 && !found; ++tries) {
      std::size_t b = uniform(buckets);
      if (m.slot_at(b)) found = b;
    }
    if (!found) {
      std::size_t startb = uniform(buckets);
      for (std::size_t j = 0; j < buckets && !found; ++j) {
        std::size_t b = (startb + j) % buckets;
        if (m.slot_at(b)) found = b;
      }
    }
    if (found) offer_entry(pool, policy, clock, db, shard, *found, m.slot_at(*found)->entry());
  }
  return want;
}

// Both flags false means the key was already gone when the shard lock was taken.
struct Evicted {
  bool removed = false;
  bool busy = false;  // a writer holds the key now: passed over
  uint64_t bytes = 0;
};

// The victim's DEL must reach the log and the replicas after every write of
// the key that the eviction saw, and before any later one: the key is held,
// exclusively, from before its removal until its DEL is recorded. A writer
// holds its keys from before its apply until its record is sent, so a key
// found free has had every earlier write recorded. A key held now (a write
// applied but not yet recorded, or a key of this thread's own command) is
// passed over instead of waited for: a worker must not wait, and the thread
// may hold keys above it.
Evicted evict(const store::Store& s, uint32_t db, std::string_view key, Propagate propagate, void* pctx) {
  const sync::write_order::OrderGuard held = sync::write_order::try_lock_key_now(db, key);
  if (held.is_empty()) return {.busy = true};
  std::optional<store::entry::Taken> taken;
  {
    // The block ends the shard lock before the value is freed and the hooks run; the key itself
    // stays held through `held`.
    store::ShardWrite w = store::shard_for(s, db, key).write();
    taken = w.map().remove(key);
  }
  if (!taken) return {};
  // Measured before the reset below destroys the value.
  Evicted out{.removed = true, .bytes = (*taken)->held_size(true)};
  taken.reset();
  const uintptr_t identity = store::identity_of(s);
  EVICTED_KEYS.fetch_add(1, R);
  ++stats::TL_RDB_CHANGES;
  const keyspace::expiry::Hooks& h = keyspace::expiry::hooks();
  if (h.event) h.event(identity, db, keyspace::expiry::EVICTED_CLASS, "evicted", key);
  txn::watch::expired_in(identity, db, key);
  if (h.removed) h.removed(identity, db, key);
  if (propagate) propagate(pctx, db, key);
  return out;
}

// The key of a runner-up of the pass, when its entry is still where it was
// sampled.
std::optional<std::string> key_of(const store::Store& s, const Candidate& c, bool vol) {
  const auto& shards = *store::db_of(s, c.db);
  if (c.shard >= shards.size()) return std::nullopt;
  store::ShardRead r = shards[c.shard]->read();
  const store::entry::Entry* e = at_spot(r.map(), vol, c.spot);
  // The noted pointer is only compared, not followed, because its entry may have been freed since.
  if (e != c.entry) return std::nullopt;
  return std::string(e->key());
}

void warn_stall(uint64_t evicted, uint64_t used, uint64_t limit) {
  if (!base::loglevel::enabled(base::loglevel::WARN)) return;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // At least 1, because 0 in `LAST_WARNING` means no warning has been written yet.
  uint64_t now = std::max<uint64_t>(ts.tv_sec > 0 ? static_cast<uint64_t>(ts.tv_sec) : 0, 1);
  uint64_t last = LAST_WARNING.load(R);
  if (last != 0 && now < last + 60) return;
  // When several threads stall together, only the one whose exchange succeeds writes the warning
  // for that minute.
  if (!LAST_WARNING.compare_exchange_strong(last, now)) return;
  int64_t nc = mem::memory_use::NOT_COUNTED.bytes.load(R);
  uint64_t not_counted = (nc > 0 ? static_cast<uint64_t>(nc) : 0) + mem::memory_use::REPLICA_QUEUED.load(R);
  base::loglevel::write(base::loglevel::WARN, "maxmemory: keys taking " + std::to_string(evicted) +
                                      " bytes were evicted and memory use did not go down (" + std::to_string(used) +
                                      " bytes counted against maxmemory " + std::to_string(limit) + ", " +
                                      std::to_string(not_counted) +
                                      " not counted): evicting stops, and writes are refused with OOM until memory "
                                      "use comes down");
}

// The thread's write-gate slot for one victim of an eviction that no write
// command holds a slot for. None on a worker thread while a cut is pending or
// held (a worker never waits); a plain thread waits for it. None while a
// client pause holds writes: the writes it holds back are the ones that make
// room, as expiry's removals wait for its end.
std::optional<sync::write_gate::WriteGuard> victim_slot() {
  if (keyspace::expiry::pause_in_force()) return std::nullopt;
  if (sync::write_gate::DEPTH != 0 || keyspace::expiry::MAY_BLOCK) return sync::write_gate::enter();
  return sync::write_gate::try_enter();
}

// `own_slot`: the caller holds no write-gate slot; each victim takes one.
bool make_room_core(const store::Store& s, uint64_t limit, Propagate propagate, void* pctx, bool own_slot) {
  // Answers true only when use is at or below the limit. False covers no eviction allowed, a
  // standing stall, nothing left to sample, no slot, or too many misses.
  const uint8_t p = POLICY.load(R);
  uint64_t u = used_figure();
  if (u <= limit) return true;
  if (p == Policy::NOEVICTION) return false;
  if (uint64_t st = STALLED_AT.load(R); st != 0) {
    // While use has not fallen below the stall mark, callers are refused at once instead of
    // evicting more keys to no effect.
    if (u >= st) return false;
    STALLED_AT.store(0, R);
  }
  const uint64_t u0 = u;
  const uint64_t excess = u0 - limit;
  // Twice the excess plus 1 MiB: an excess of 1,000 bytes allows 1,050,576. The test in front
  // keeps the doubling from overflowing.
  const uint64_t budget = excess > (MAX64 - 1048576) / 2 ? MAX64 : 2 * excess + 1048576;
  uint64_t evicted = 0;
  unsigned misses = 0;
  bool retry = false;
  const bool vol = Policy::is_volatile(p);
  const bool random = p == Policy::ALLKEYS_RANDOM || p == Policy::VOLATILE_RANDOM;
  const uintptr_t id = store::identity_of(s);
  for (;;) {
    u = used_figure();
    if (u <= limit) return true;
    // Both conditions are needed: evicting a lot is fine while use falls below its starting point,
    // and a little without effect proves nothing yet.
    if (u >= u0 && evicted > budget) {
      STALLED_AT.store(u, R);
      warn_stall(evicted, u, limit);
      return false;
    }
    const std::vector<uint32_t> dbs = db_list(s, vol, retry);
    const uint32_t clock = access_clock(std::chrono::steady_clock::now());
    // Random policies score all keys 0, so one sample per database is enough.
    const std::size_t target = random ? 1 : std::clamp<uint64_t>(SAMPLES.load(R), 1, 64);
    Choice pool;
    if (!random && KEPT_SPOTS.store == id && KEPT_SPOTS.is_volatile == vol) {
      for (const Candidate& c : KEPT_SPOTS.spots) {
        if (!std::binary_search(dbs.begin(), dbs.end(), c.db)) continue;
        const auto& shards = *store::db_of(s, c.db);
        if (c.shard >= shards.size()) continue;
        store::ShardRead r = shards[c.shard]->read();
        const store::entry::Entry* e = at_spot(r.map(), vol, c.spot);
        // Scored afresh, since the key may have been used since the spot was noted.
        if (e == c.entry) offer_entry(pool, p, clock, c.db, c.shard, c.spot, e);
      }
    }
    for (uint32_t d : dbs) {
      const auto& shards = *store::db_of(s, d);
      std::size_t n = 0;
      const std::size_t first = uniform(shards.size());
      // Starts at a random shard and moves on until the target is met, so thinly filled shards are
      // topped up from their neighbours.
      for (std::size_t j = 0; j < shards.size() && n < target; ++j) {
        const std::size_t si = (first + j) % shards.size();
        if (!shard_counts(*shards[si], vol)) continue;
        store::ShardRead r = shards[si]->read();
        n += sample_shard(pool, r.map(), p, vol, clock, d, static_cast<uint32_t>(si), target - n);
      }
    }
    KEPT_SPOTS.store = id;
    KEPT_SPOTS.is_volatile = vol;
    // Leaves out the first candidate, which is about to be removed.
    KEPT_SPOTS.spots.assign(pool.candidates().begin() + (pool.empty() ? 0 : 1), pool.candidates().end());
    if (pool.empty()) {
      // An empty pool may come from a cached database list, so the list is rebuilt once; a second
      // empty pool ends the attempt.
      if (retry) return false;
      retry = true;
      continue;
    }
    retry = false;
    // A victim's removal and its DEL sit on one side of every cut.
    std::optional<sync::write_gate::WriteGuard> slot;
    if (own_slot && !(slot = victim_slot())) return false;
    Evicted e = evict(s, pool.candidates().front().db, pool.best_key(), propagate, pctx);
    // Runners-up are tried only while the last key tried was held by a writer. If a victim was
    // simply gone, a new round samples again.
    for (std::size_t i = 1; e.busy && i < pool.candidates().size(); ++i) {
      const Candidate& c = pool.candidates()[i];
      if (std::optional<std::string> key = key_of(s, c, vol)) e = evict(s, c.db, *key, propagate, pctx);
    }
    // Given back after each victim, so a pending cut can get in between two removals.
    slot.reset();
    if (e.removed) {
      // Saturates instead of wrapping, since a wrapped total would fall below the budget and hide
      // a stall.
      evicted = evicted > MAX64 - e.bytes ? MAX64 : evicted + e.bytes;
      // Only misses in a row count; the 65th ends the attempt, so a thread cannot loop forever
      // over held keys.
      misses = 0;
    } else if (++misses >= 65) {
      return false;
    }
  }
}

void propagate_to_target(void* p, uint32_t db, std::string_view key) {
  // The pointer must be to an optional target, as `make_room_in` passes; `make_room` callers
  // supply their own function and matching context.
  const auto& target = *static_cast<const std::optional<keyspace::expiry::Target>*>(p);
  if (!target || keyspace::expiry::is_replica(*target) || !keyspace::expiry::has_listener(*target)) return;
  if (const auto& h = keyspace::expiry::hooks(); h.propagate) {
    const std::string_view words[2] = {"DEL", key};
    h.propagate(*target, db, std::span<const std::string_view>(words, 2));
  }
}

}  // namespace

// For callers already inside the write gate: no slot is taken per victim.
bool make_room(const store::Store& s, uint64_t limit, Propagate propagate, void* sink) {
  return make_room_core(s, limit, propagate, sink, false);
}

bool make_room_in(const store::Store& s, uint64_t limit) {
  // Lives on this frame while `propagate_to_target` reads it through the context pointer.
  std::optional<keyspace::expiry::Target> target = keyspace::expiry::find_target(store::identity_of(s));
  return make_room_core(s, limit, &propagate_to_target, &target, true);
}

}  // namespace velmor::keyspace::eviction
