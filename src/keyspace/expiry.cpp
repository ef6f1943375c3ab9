#include "keyspace/expiry.h"
#include "keyspace/field_expiry.h"
#include "txn/watch.h"

#include "base/clock.h"
#include "base/hash_slot.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "sync/command_gate.h"
#include "config/remembered.h"
#include "base/text.h"
#include "replication/state.h"
#include "client_pause/client_pause.h"
#include "persistence/aof/writer.h"
#include "stats/stats.h"
#include "store/access.h"
#include "store/shard_lock.h"

namespace velmor::keyspace::expiry {

constinit thread_local uint32_t REPLAYING = 0;
constinit thread_local bool MAY_BLOCK = false;
std::atomic<uint64_t> LOADING{0};
std::atomic<bool> ACTIVE{true};
std::atomic<bool> CRON_PAUSED{false};
std::atomic<uint64_t> EXPIRED_KEYS_ACTIVE{0};
std::atomic<uint64_t> EXPIRED_SUBKEYS{0};

namespace {

constexpr auto R = std::memory_order_relaxed;

std::atomic<WrittenOverObserver> OBSERVER{nullptr};
Hooks HOOKS;

// The target list: few entries, read on every propagated removal, written
// once at start-up. Our writer-preferring lock, held only for the lookup.
struct Targets {
  store::shard_lock::RwLock lock;
  std::vector<std::pair<uintptr_t, Target>> list VELMOR_GUARDED_BY(lock);
};
Targets& targets() {
  static Targets t;
  return t;
}

using base::ascii_iequal;

sync::write_gate::WriteGuard enter_gate(bool& refused) {
  if (sync::write_gate::DEPTH != 0 || MAY_BLOCK) return sync::write_gate::enter();
  if (auto g = sync::write_gate::try_enter()) return std::move(*g);
  refused = true;
  return {};
}

// Stripes are skipped when the thread runs alone or already holds stripes
// (sync::write_order::lock_* answer an empty guard then).
sync::write_order::OrderGuard stripes_of(uint32_t db, std::span<const std::string_view> keys) {
  if (sync::command_gate::ALONE) return sync::write_order::mark_only();
  return sync::write_order::lock_keys(db, keys);
}

}  // namespace

namespace {

constexpr std::size_t SLOT_COUNT = 16384;
std::atomic<uint32_t> SPARED_SLOTS{0};  // slots whose count is above 0
std::array<std::atomic<uint32_t>, SLOT_COUNT> SPARED_COUNT{};

}  // namespace

void spare_slots(std::span<const uint16_t> slots) noexcept {
  for (const uint16_t slot : slots)
    if (slot < SLOT_COUNT && SPARED_COUNT[slot].fetch_add(1, std::memory_order_acq_rel) == 0)
      SPARED_SLOTS.fetch_add(1, std::memory_order_acq_rel);
}

void unspare_slots(std::span<const uint16_t> slots) noexcept {
  for (const uint16_t slot : slots) {
    if (slot >= SLOT_COUNT) continue;
    uint32_t v = SPARED_COUNT[slot].load(std::memory_order_relaxed);
    while (v != 0 && !SPARED_COUNT[slot].compare_exchange_weak(v, v - 1, std::memory_order_acq_rel)) {
    }
    if (v == 1) SPARED_SLOTS.fetch_sub(1, std::memory_order_acq_rel);
  }
}

bool spared(std::string_view key) noexcept {
  if (SPARED_SLOTS.load(R) == 0) return false;
  return SPARED_COUNT[base::hash_slot::key_hash_slot(key)].load(R) != 0;
}

bool pause_in_force() noexcept {
  return client_pause::handoff_pause_in_force() || client_pause::pause_holds_writes();
}

// ---- clock ------------------------------------------------------------------------

uint64_t unix_ms(int64_t seconds, int64_t nanoseconds) noexcept {
  if (seconds < 0) return 0;
  constexpr uint64_t MAX = std::numeric_limits<uint64_t>::max();
  auto secs = static_cast<uint64_t>(seconds);
  if (secs > MAX / 1000) return MAX;
  uint64_t ms = secs * 1000;
  uint64_t frac = nanoseconds > 0 ? static_cast<uint64_t>(nanoseconds) / 1000000 : 0;
  return ms > MAX - frac ? MAX : ms + frac;
}

uint64_t now_ms() noexcept {
  const uint64_t command_now = base::clock::COMMAND_WALL_MS.load(std::memory_order_relaxed);
  if (command_now != 0) return command_now;
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return unix_ms(ts.tv_sec, ts.tv_nsec);
}

// ---- targets ----------------------------------------------------------------------

void register_target(uintptr_t identity, Target target) {
  Targets& t = targets();
  t.lock.lock();
  std::erase_if(t.list, [&](const auto& p) { return p.first == identity; });
  t.list.emplace_back(identity, std::move(target));
  t.lock.unlock();
}

void unregister_target(uintptr_t identity) {
  Targets& t = targets();
  t.lock.lock();
  std::erase_if(t.list, [&](const auto& p) { return p.first == identity; });
  t.lock.unlock();
}

std::optional<Target> find_target(uintptr_t identity) {
  Targets& t = targets();
  std::optional<Target> found;
  t.lock.lock_shared();
  for (const auto& [id, target] : t.list) {
    if (id == identity) {
      found = target;
      break;
    }
  }
  t.lock.unlock_shared();
  return found;
}

bool has_listener(const Target& target) noexcept {
  if (persistence::aof::AOF_ENABLED.load(R)) return true;
  if (!target.state) return false;
  const replication::ReplState& s = *target.state;
  return s.replicas.load(R) > 0 || s.backlog_active.load(R) || s.stream_taps.load(R) > 0;
}

bool is_replica(const Target& target) noexcept { return target.state && target.state->is_replica.load(R); }

bool master_sends_deletions(const Target& target) noexcept {
  return is_replica(target) && target.state->master_sends_expired_keys.load(R);
}

bool stream_ended(const Target& target) noexcept {
  return target.state && target.state->stream_ended_for_shutdown.load(R);
}

bool lazy_expire() {
  std::optional<std::string> v = config::remembered_config("lazyfree-lazy-expire");
  return v && ascii_iequal(*v, "yes");
}

void Target::propagate(uint32_t db, std::string_view key) const {
  if (!HOOKS.propagate) return;
  const std::string_view words[2] = {lazy_expire() ? "UNLINK" : "DEL", key};
  HOOKS.propagate(*this, db, std::span<const std::string_view>(words, 2));
}

// ---- ordering ---------------------------------------------------------------------

Ordered order(uint32_t db, std::string_view key) {
  Ordered o;
  o.gate_ = enter_gate(o.refused_);
  if (o.refused_) return o;
  const std::string_view one[1] = {key};
  o.stripes_ = stripes_of(db, one);
  return o;
}

Ordered order_batch(uint32_t db, std::span<const types::key_bytes::KeyBytes> keys) {
  Ordered o;
  o.gate_ = enter_gate(o.refused_);
  if (o.refused_) return o;
  std::vector<std::string_view> views;
  views.reserve(keys.size());
  for (const auto& k : keys) views.push_back(k.view());
  o.stripes_ = stripes_of(db, views);
  return o;
}

Ordered order_stripes_only(uint32_t db, std::span<const std::string_view> keys) {
  Ordered o;
  o.stripes_ = stripes_of(db, keys);
  return o;
}

// ---- hooks ------------------------------------------------------------------------

void set_hooks(const Hooks& h) { HOOKS = h; }
const Hooks& hooks() noexcept { return HOOKS; }

// ---- written over -----------------------------------------------------------------

void written_over(uintptr_t store_identity, uint32_t db, std::span<const types::key_bytes::KeyBytes> keys) {
  if (WrittenOverObserver f = OBSERVER.load(std::memory_order_acquire)) f(store_identity, db, keys);
  if (keys.empty()) return;
  if (HOOKS.event) {
    for (const auto& k : keys) HOOKS.event(store_identity, db, EXPIRED_CLASS, "expired", k.view());
  }
  for (const auto& k : keys) txn::watch::expired_in(store_identity, db, k.view());
  if (HOOKS.removed) {
    for (const auto& k : keys) HOOKS.removed(store_identity, db, k.view());
  }
  std::optional<Target> target = find_target(store_identity);
  if (!target || is_replica(*target) || !has_listener(*target)) return;
  Ordered ordered = order_batch(db, keys);
  if (ordered.gate_refused() || !HOOKS.propagate) return;
  const std::string_view word = lazy_expire() ? "UNLINK" : "DEL";
  for (const auto& k : keys) {
    const std::string_view words[2] = {word, k.view()};
    HOOKS.propagate(*target, db, std::span<const std::string_view>(words, 2));
  }
}

// The store announces through this hook: installed before main, so every
// store built later reaches written_over.
const bool WRITTEN_OVER_INSTALLED = (store::lazy_expiry::set_written_over_hook(&written_over), true);

void set_written_over_observer(WrittenOverObserver observer) {
  OBSERVER.store(observer, std::memory_order_release);
}

}  // namespace velmor::keyspace::expiry

// ---- deadline and lazy-expiry operations ---------------------------------------

namespace velmor::commands::helpers {

using store::entry::Entry;
using store::entry::Taken;

namespace {

enum class Due { no, key, fields };

// Whether the key is gone for clients, and by which deadline: its own, or
// those of all the fields of its hash.
Due due_of(const store::Store& s, uint64_t db, std::string_view key) {
  if (keyspace::expiry::HELD != 0) return Due::no;
  store::ShardLock& shard = store::shard_for(s, db, key);
  if (shard.deadline_count() == 0 && shard.field_hash_count() == 0) return Due::no;
  store::ShardRead r = shard.read();
  const Entry* e = r.map().entry_of(key);
  if (e == nullptr) return Due::no;
  const uint64_t now = keyspace::expiry::now_ms();
  if (e->has_deadline() && e->deadline() < now) return Due::key;
  return keyspace::field_expiry::all_fields_due(*e, now) ? Due::fields : Due::no;
}

// A hash whose last fields are due goes the way of its fields: their
// deletion takes the key with it, announced and propagated as the field
// expiry of that hash is. Where the fields may not be deleted now (a replica
// whose master deletes them, a client pause, a load, a slot being imported)
// the hash is only hidden. Whether the key is still gone for clients.
bool expire_emptied_hash(const store::Store& s, uint64_t db, std::string_view key) {
  if (keyspace::field_expiry::policy(s) == 0 && !keyspace::expiry::spared(key))
    keyspace::field_expiry::expire_due(s, db, key, keyspace::expiry::now_ms());
  bool gone;
  {
    store::ShardRead r = store::shard_for(s, db, key).read();
    const Entry* e = r.map().entry_of(key);
    gone = e == nullptr || keyspace::field_expiry::all_fields_due(*e, keyspace::expiry::now_ms());
  }
  return gone;
}

}  // namespace

bool is_expired(const store::Store& s, uint64_t db, std::string_view key) { return due_of(s, db, key) != Due::no; }

namespace {

// Replaces the key's entry by a copy with `deadline` (none removes it),
// keeping value, key, stamp and the entry's place in its slot's chain (a
// listing of the slot under way must not lose the key). REQUIRES: write lock
// held, key present.
void remake(store::shard_map::ShardMap& map, std::string_view key, std::optional<uint64_t> deadline) {
  std::optional<Taken> old = map.replace(Taken(Entry::remade(map.entry_of(key), deadline)));
  map.use_key(key);
  // `old` is released here, marked left held when a reader still has it.
}

}  // namespace

bool set_expiry(const store::Store& s, uint64_t db, std::string_view key, uint64_t deadline_ms) {
  bool done = false;
  {
    store::ShardWrite w = store::shard_for(s, db, key).write();
    store::shard_map::ShardMap& map = w.map();
    if (const Entry* e = map.live_entry(key, false)) {
      if (e->has_deadline() && e->refs() == 1) {
        // Unshared: change it in place, no allocation.
        Entry* m = const_cast<Entry*>(e);
        uint64_t old = m->deadline();
        m->set_deadline(deadline_ms);
        map.ttl.adjust_sum(old, deadline_ms);
        map.ttl.relist(m);
        map.use_key(key);
      } else {
        remake(map, key, deadline_ms);
      }
      done = true;
    }
  }
  if (!done) expire_if_past(s, db, key);
  return done;
}

bool clear_expiry(const store::Store& s, uint64_t db, std::string_view key) {
  store::ShardLock& shard = store::shard_for(s, db, key);
  if (shard.deadline_count() == 0) {
    if (store::access::STAMP != 0) {
      store::ShardRead r = shard.read();
      r.map().use_key(key);
    }
    return false;
  }
  bool done = false;
  bool present_and_due = false;
  {
    store::ShardWrite w = shard.write();
    store::shard_map::ShardMap& map = w.map();
    const Entry* e = map.entry_of(key);
    if (e) {
      if (map.live_entry(key, false) == nullptr) {
        present_and_due = true;
      } else {
        map.use_key(key);
        if (e->has_deadline()) {
          remake(map, key, std::nullopt);
          done = true;
        }
      }
    }
  }
  if (present_and_due) expire_if_past(s, db, key);
  return done;
}

bool delete_key_if_expired(const store::Store& s, uint64_t db, std::string_view key) {
  if (keyspace::expiry::HELD != 0) return false;
  store::ShardLock& shard = store::shard_for(s, db, key);
  // Only a shard holding hashes with field deadlines is looked at twice: the
  // key deadlines' road below makes its own test under the write lock.
  if (shard.field_hash_count() != 0 && due_of(s, db, key) == Due::fields) return expire_emptied_hash(s, db, key);
  const uintptr_t identity = store::identity_of(s);
  const auto db32 = static_cast<uint32_t>(db);
  std::optional<keyspace::expiry::Target> target = keyspace::expiry::find_target(identity);

  auto due_now = [&] {
    store::ShardRead r = shard.read();
    const Entry* e = r.map().entry_of(key);
    return e && e->has_deadline() && e->deadline() < keyspace::expiry::now_ms();
  };
  // A replica whose master sends its deletions only hides the key; so does a
  // node that imports the key's slot, whose source sends them.
  if ((target && keyspace::expiry::master_sends_deletions(*target)) || keyspace::expiry::spared(key)) return due_now();

  // The slot comes before the question whether anyone listens: a cut that
  // starts a listener (a replica's registration, the log turned on) then
  // falls before the judgement, and the removal's DEL follows its snapshot,
  // or after the removal, and its snapshot lacks the key.
  keyspace::expiry::Ordered ordered = keyspace::expiry::order(db32, key);
  // A write-gate cut is pending and this thread may not wait: the key stays
  // hidden and a later access (or the active cycle) removes it.
  if (ordered.gate_refused()) return due_now();
  if (target && (keyspace::expiry::is_replica(*target) || !keyspace::expiry::has_listener(*target))) target.reset();

  std::optional<Taken> taken;
  {
    store::ShardWrite w = shard.write();
    store::shard_map::ShardMap& map = w.map();
    const Entry* e = map.entry_of(key);
    if (!e || !e->has_deadline() || e->deadline() >= store::shard_map::now_at(map)) return false;
    taken = map.remove(key);
    if (const auto& h = keyspace::expiry::hooks(); h.event) h.event(identity, db32, keyspace::expiry::EXPIRED_CLASS, "expired", key);
  }
  if (target) target->propagate(db32, key);
  ordered.reset();
  taken.reset();
  stats::EXPIRED_KEYS.fetch_add(1, std::memory_order_relaxed);
  txn::watch::expired_in(identity, db32, key);
  if (const auto& h = keyspace::expiry::hooks(); h.removed) h.removed(identity, db32, key);
  return true;
}

bool expire_if_past(const store::Store& s, uint64_t db, std::string_view key) {
  return is_expired(s, db, key) && delete_key_if_expired(s, db, key);
}

bool expire_on_read(const store::Store& s, uint64_t db, std::string_view key) {
  if (keyspace::expiry::pause_in_force()) return true;
  return delete_key_if_expired(s, db, key);
}

bool lazy_expire_on_read(const store::Store& s, uint64_t db, std::string_view key) {
  if (!is_expired(s, db, key)) return false;
  return expire_on_read(s, db, key);
}

}  // namespace velmor::commands::helpers
