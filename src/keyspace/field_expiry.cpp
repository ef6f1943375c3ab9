#include "replication/state.h"
#include "keyspace/field_expiry.h"
#include "txn/watch.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <mutex>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "base/thread_annotations.h"

#include "sync/command_gate.h"
#include "sync/tag_locks.h"
#include "sync/write_gate.h"

#include "persistence/failpoints/failpoints.h"
#include "stats/stats.h"
#include "store/entry.h"
#include "types/value.h"
#include "types/hash.h"
#include "types/shared_object.h"

namespace velmor::keyspace::field_expiry {

std::atomic<uint64_t> WATCHED_LEN{0};

namespace {

constexpr auto R = std::memory_order_relaxed;

using WatchKey = std::tuple<uintptr_t, uint64_t, std::string>;
// absl's hasher is seeded per process, so clients cannot aim at collisions.
base::Mutex WATCHED_MU;
std::optional<absl::flat_hash_map<WatchKey, uint64_t>> WATCHED VELMOR_GUARDED_BY(WATCHED_MU);

void insert_or_lower(WatchKey k, uint64_t deadline) {
  base::MutexLock g(WATCHED_MU);
  if (!WATCHED) WATCHED.emplace();
  auto [it, fresh] = WATCHED->try_emplace(std::move(k), deadline);
  if (!fresh && deadline < it->second) it->second = deadline;
  WATCHED_LEN.store(WATCHED->size(), R);
}

// REQUIRES: WATCHED_MU held and the table present.
void settle_locked(WatchKey k, std::optional<uint64_t> next, uint64_t now) VELMOR_REQUIRES(WATCHED_MU) {
  if (next) {
    auto [it, fresh] = WATCHED->try_emplace(std::move(k), *next);
    if (!fresh && (it->second < now || *next < it->second)) it->second = *next;
  } else {
    WATCHED->erase(k);
  }
}

// The hash value of an entry, when it is one with field deadlines.
types::SharedObject<types::HashInner>* expiring_hash(const store::entry::Entry* e) {
  store::shard_map::ValueRef v = e->view();
  if (v.kind() != types::Kind::ExpiringHash) return nullptr;
  return &v.value().object<types::HashInner>();
}

std::optional<uint64_t> earliest_of(const types::HashInner& h) {
  std::optional<uint64_t> best;
  for (const auto& [name, d] : h.expiries.deadlines()) {
    if (!best || d < *best) best = d;
  }
  return best;
}

bool live_entry(const store::entry::Entry* e, uint64_t now) {
  return e && !(e->has_deadline() && keyspace::expiry::due_at(e->deadline(), now));
}

void after_deletion(const store::Store& s, uint64_t db, std::string_view key, uint64_t count) {
  if (count == 0) return;
  txn::watch::expired_in(store::identity_of(s), db, key);
  if (const auto& h = keyspace::expiry::hooks(); h.removed) h.removed(store::identity_of(s), static_cast<uint32_t>(db), key);
  keyspace::expiry::EXPIRED_SUBKEYS.fetch_add(count, R);
}

// Calls `visit(key, hash)` for every expiring hash of the shard, with the
// shard's read lock and the value's read lock held.
template <class Shard, class Visit>
void each_expiring_hash(Shard& shard, Visit&& visit) {
  store::ShardRead r = shard.read();
  r.map().for_each_entry([&](const store::entry::Entry& e) {
    if (e.is_inline()) return;
    auto* obj = expiring_hash(&e);
    if (!obj) return;
    types::ReadGuard vg(obj->lock);
    visit(e.key(), std::as_const(obj->value));
  });
}

bool propagates(const std::optional<keyspace::expiry::Target>& t) {
  return t && !keyspace::expiry::is_replica(*t) && keyspace::expiry::has_listener(*t);
}

// What one hash lost under its shard's write lock, for the announcements made
// after the lock is released.
struct Deletion {
  std::vector<std::string> fields;  // deleted, in the deadline table's order
  bool key_removed = false;
  std::optional<uint64_t> next;  // earliest deadline left
  bool more = false;             // stopped at the slice limit: due fields may remain
  std::optional<store::entry::Taken> entry;  // the removed key's entry

  Expired result() const { return {fields.size(), key_removed, next, more}; }
};

// Deletes at most `limit` of the key's fields due at `now` and, when none is
// left, the key.
// REQUIRES: the shard's write lock (`map`) and the key's ordering are held.
Deletion delete_due_locked(store::shard_map::ShardMap& map, std::string_view key, uint64_t now, std::size_t limit) {
  Deletion out;
  const store::entry::Entry* e = map.entry_of(key);
  if (!live_entry(e, store::shard_map::now_at(map))) return out;
  auto* obj = expiring_hash(e);
  if (!obj) return out;
  map.use_key(key);
  bool empty = false;
  {
    types::WriteGuard vg(obj->lock);
    types::HashInner& h = obj->value;
    // The field array is compacted after the deadline table has been walked:
    // start fetching it now so that the two fetches overlap.
    if (!h.fields.empty()) {
      const char* first = reinterpret_cast<const char*>(&*h.fields.begin());
      const char* end = first + h.fields.size() * sizeof(types::FieldMap::Field);
      for (const char* p = first; p < end; p += 64) __builtin_prefetch(p, 1);
    }
    const types::Expiries::DueSlice slice = h.expiries.remove_due_up_to(now, limit, out.fields);
    out.next = slice.next;
    out.more = slice.more;
    if (!out.fields.empty()) types::hash_remove_all(h.fields, out.fields);
    empty = h.fields.empty();
  }
  if (out.fields.empty() || !empty) return out;
  out.more = false;
  out.entry = map.remove(key);
  out.key_removed = true;
  out.next.reset();
  return out;
}

// Propagation, events and search upkeep of one deletion, after the shard lock
// and inside the key's ordering. A removed key leaves the indexes through the
// `removed` hook (after_deletion); a hash that kept its key is read again.
// `own_log`: a replica's own deletion, recorded for its own log alone.
void announce(const store::Store& s, uint32_t db, std::string_view key, const Deletion& d,
              const std::optional<keyspace::expiry::Target>& target, bool own_log = false) {
  if (d.fields.empty()) return;
  const uintptr_t identity = store::identity_of(s);
  const keyspace::expiry::Hooks& h = keyspace::expiry::hooks();
  const auto record = own_log ? h.log_own : h.propagate;
  if (target && record) {
    std::vector<std::string_view> words;
    if (d.key_removed) {
      words = {keyspace::expiry::lazy_expire() ? "UNLINK" : "DEL", key};
    } else {
      words.reserve(2 + d.fields.size());
      words.emplace_back("HDEL");
      words.emplace_back(key);
      for (const auto& n : d.fields) words.emplace_back(n);
    }
    record(*target, db, words);
  }
  if (h.event) {
    h.event(identity, db, keyspace::expiry::HASH_CLASS, "hexpired", key);
    if (h.subkey_event) h.subkey_event(identity, db, "hexpired", key, d.fields);
    if (d.key_removed) h.event(identity, db, keyspace::expiry::GENERIC_CLASS, "del", key);
  }
  if (!d.key_removed && h.reindex) h.reindex(identity, db, key);
}

// A hash a snapshot froze is encoded for it before the shard's write lock is
// taken for the deletion: the deletion would otherwise make that copy while
// the shard, and every other key in it, waits.
void settle_frozen_hash(const store::Store& s, uint64_t db, std::string_view key) {
  if (types::FROZEN_VALUES.load(R) == 0 || db >= s->size()) return;
  std::optional<types::VelmorValue> frozen;
  {
    store::ShardRead r = store::shard_for(s, db, key).read();
    const store::entry::Entry* e = r.map().entry_of(key);
    if (e && !e->is_inline())
      if (auto* obj = expiring_hash(e); obj && obj->lock.frozen()) frozen = e->view().value();
  }
  if (frozen) types::settle_if_frozen(frozen->header().lock);
}

// Whether threads wait for the shard: read while holding its write lock.
bool others_wait(const store::ShardLock& shard) {
  using Lock = store::shard_lock::RwLock;
  return (shard.raw_lock().raw() & (Lock::WAITERS_MASK | Lock::PARKED)) != 0;
}

// Between two slices of one hash. The threads the release woke must get the
// shard before this one takes it again: it runs while they are still being
// scheduled, and would otherwise win the lock back slice after slice, so that
// they waited for the whole hash after all.
void let_waiters_in(bool contended) {
  if (contended) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// A watched key due for a look: its watch deadline and its shard (0 for a
// database that no longer exists).
struct Due {
  uint64_t deadline;
  uint64_t db;
  std::size_t shard;
  std::string key;
};

// The active pass over a group of watched keys of one shard of `db`: the
// gates, the keys' hash-tag stripes and write-order stripes are taken once for
// the group and the shard's write lock once; then, key by key in group order,
// the deletion is propagated and announced inside that ordering, and the
// group's watch entries are settled under one lock of the table. WATCH and
// tracking hear of the deletions after everything is released. Keys that
// cannot be worked on now (a script holds their hash tag, a load runs, a
// client pause holds propagated writes) keep their past watch deadline and
// are tried again by the next pass.
struct GroupResult {
  std::vector<std::string_view> unfinished;  // keys left with due fields
  bool contended = false;                    // others waited for the shard
};

GroupResult expire_group(const store::Store& s, uint64_t db, std::span<const std::string_view> keys, uint64_t now,
                         const std::optional<keyspace::expiry::Target>& registered) {
  const auto db32 = static_cast<uint32_t>(db);
  sync::command_gate::Guard gate = sync::command_gate::enter();
  // The slot is taken whether or not anyone listens, and the question is
  // asked inside it: a cut that starts a listener falls either before the
  // judgement (the deletions are propagated) or after them.
  sync::write_gate::WriteGuard wgate = sync::write_gate::enter();
  std::optional<keyspace::expiry::Target> target;
  if (propagates(registered)) target = registered;
  std::vector<std::string_view> views(keys.begin(), keys.end());
  sync::tag_locks::TriedKeys tags;
  if (sync::tag_locks::ENABLED.load(R)) {
    // A script running beside others under a key's hash tag owns the key
    // until it ends.
    tags = sync::tag_locks::try_keys_for_expiry(views);
    std::erase_if(views, [&](std::string_view k) { return tags.skips(k); });
    if (views.empty()) return {};
  }
  GroupResult out;
  // The write gate is already held, so the stripes complete the ordering of
  // every deletion of the group.
  keyspace::expiry::Ordered order = keyspace::expiry::order_stripes_only(db32, views);
  if (keyspace::expiry::LOADING.load(R) != 0 || (target && keyspace::expiry::pause_in_force())) return {};

  std::vector<Deletion> done(views.size());
  if (db < s->size()) {
    for (std::string_view k : views) settle_frozen_hash(s, db, k);
    store::ShardLock& shard = store::shard_for(s, db, views.front());
    store::ShardWrite w = shard.write();
    // The group's hashes lie scattered in memory: look them all up first, so
    // that the fetches of their entries and values overlap instead of each
    // stalling the deletion in turn.
    for (std::string_view k : views) {
      const store::entry::Entry* e = w.map().entry_of(k);
      if (e && !e->is_inline()) {
        if (const auto* obj = expiring_hash(e)) {
          for (std::size_t at = 0; at < sizeof *obj; at += 64) __builtin_prefetch(reinterpret_cast<const char*>(obj) + at);
        }
      }
    }
    // The group shares one slice of fields: a hash left with due fields
    // (and the keys after it) are finished slice by slice by the caller.
    std::size_t budget = FIELD_SLICE;
    for (std::size_t i = 0; i < views.size(); ++i) {
      done[i] = delete_due_locked(w.map(), views[i], now, budget);
      budget -= std::min(budget, done[i].fields.size());
    }
    out.contended = others_wait(shard);
  }
  const keyspace::expiry::Hooks& hooks = keyspace::expiry::hooks();
  for (std::size_t i = 0; i < views.size(); ++i) {
    announce(s, db32, views[i], done[i], target);
    // Nothing was due (fields persisted, deadlines moved, key gone): the
    // indexes still read the key again, as its fields' visibility may have
    // changed.
    if (done[i].fields.empty() && hooks.reindex) hooks.reindex(store::identity_of(s), db32, views[i]);
  }
  {
    std::vector<WatchKey> watch_keys;
    watch_keys.reserve(views.size());
    for (std::string_view k : views) watch_keys.emplace_back(store::identity_of(s), db, std::string(k));
    base::MutexLock g(WATCHED_MU);
    if (WATCHED) {
      for (const WatchKey& k : watch_keys) WATCHED->prefetch(k);
      // A key with due fields left keeps its past watch deadline.
      for (std::size_t i = 0; i < views.size(); ++i)
        if (!done[i].more) settle_locked(std::move(watch_keys[i]), done[i].next, now);
      WATCHED_LEN.store(WATCHED->size(), R);
    }
  }
  order.reset();
  tags.reset();
  wgate.reset();
  gate.reset();
  for (std::size_t i = 0; i < views.size(); ++i) {
    done[i].entry.reset();
    after_deletion(s, db, views[i], done[i].fields.size());
    if (done[i].more) out.unfinished.push_back(views[i]);
  }
  return out;
}

}  // namespace

void track_key(const store::Store& s, uint64_t db, std::string_view key) {
  if (db >= s->size()) return;
  std::optional<uint64_t> earliest;
  {
    store::ShardRead r = store::shard_for(s, db, key).read();
    const store::entry::Entry* e = r.map().entry_of(key);
    if (!live_entry(e, keyspace::expiry::now_ms())) return;
    r.map().use_key(key);
    auto* obj = expiring_hash(e);
    if (!obj) return;
    types::ReadGuard vg(obj->lock);
    earliest = earliest_of(obj->value);
  }
  if (earliest) insert_or_lower({store::identity_of(s), db, std::string(key)}, *earliest);
}

void rescan(const store::Store& s) {
  for (uint64_t d = 0; d < s->size(); ++d) {
    for (const auto& shard : *store::db_of(s, d)) {
      std::vector<std::pair<std::string, uint64_t>> found;
      {
        each_expiring_hash(*shard, [&](std::string_view key, const types::HashInner& h) {
          if (auto best = earliest_of(h)) found.emplace_back(std::string(key), *best);
        });
      }
      for (auto& [k, dl] : found) insert_or_lower({store::identity_of(s), d, std::move(k)}, dl);
    }
  }
}

void settle_watch(const store::Store& s, uint64_t db, std::string_view key, std::optional<uint64_t> next,
                  uint64_t now) {
  base::MutexLock g(WATCHED_MU);
  if (!WATCHED) return;
  settle_locked({store::identity_of(s), db, std::string(key)}, next, now);
  WATCHED_LEN.store(WATCHED->size(), R);
}

std::vector<types::key_bytes::KeyBytes> watched_keys(const store::Store& s, uint64_t db) {
  std::vector<types::key_bytes::KeyBytes> out;
  if (WATCHED_LEN.load(R) == 0) return out;
  base::MutexLock g(WATCHED_MU);
  if (!WATCHED) return out;
  for (const auto& [k, d] : *WATCHED) {
    if (std::get<0>(k) == store::identity_of(s) && std::get<1>(k) == db) out.emplace_back(std::get<2>(k));
  }
  return out;
}

std::optional<uint64_t> watch_deadline(const store::Store& s, uint64_t db, std::string_view key) {
  base::MutexLock g(WATCHED_MU);
  if (!WATCHED) return std::nullopt;
  auto it = WATCHED->find(WatchKey{store::identity_of(s), db, std::string(key)});
  if (it == WATCHED->end()) return std::nullopt;
  return it->second;
}

void clear_watch_for_tests() {
  base::MutexLock g(WATCHED_MU);
  WATCHED.reset();
  WATCHED_LEN.store(0, R);
}

int policy(const store::Store& s) {
  if (keyspace::expiry::REPLAYING != 0 || keyspace::expiry::FIELDS_HELD != 0) return 2;
  if (auto t = keyspace::expiry::find_target(store::identity_of(s))) {
    if ((keyspace::expiry::is_replica(*t) && t->state->master_sends_expired_fields.load(R)) || keyspace::expiry::stream_ended(*t))
      return 1;
  }
  if (keyspace::expiry::pause_in_force()) return 1;
  if (keyspace::expiry::LOADING.load(R) != 0) return 1;
  return 0;
}

namespace {

Expired expire_ordered_for(const store::Store& s, uint64_t db, std::string_view key, uint64_t now,
                           const std::optional<keyspace::expiry::Target>& target, bool own_log) {
  if (db >= s->size()) return {};
  Deletion d;
  bool contended;
  settle_frozen_hash(s, db, key);
  {
    store::ShardLock& shard = store::shard_for(s, db, key);
    store::ShardWrite w = shard.write();
    d = delete_due_locked(w.map(), key, now, FIELD_SLICE);
    contended = others_wait(shard);
  }
  announce(s, static_cast<uint32_t>(db), key, d, target, own_log);
  Expired r = d.result();
  r.contended = contended;
  return r;
}

}  // namespace

Expired expire_ordered(const store::Store& s, uint64_t db, std::string_view key, uint64_t now,
                       const std::optional<keyspace::expiry::Target>& target) {
  return expire_ordered_for(s, db, key, now, target, false);
}

void expire_due(const store::Store& s, uint64_t db, std::string_view key, uint64_t now) {
  const std::optional<keyspace::expiry::Target> registered = keyspace::expiry::find_target(store::identity_of(s));
  // Slice by slice, the shard's lock given back between slices: the command
  // waits for its own hash, other keys of the shard do not. Whether a slice
  // is propagated is judged inside its write-gate slot, so that no cut
  // starting a listener falls between the judgement and the deletion.
  for (Expired r{0, false, std::nullopt, true}; r.more;) {
    {
      keyspace::expiry::Ordered o = keyspace::expiry::order(static_cast<uint32_t>(db), key);
      if (o.gate_refused()) return;
      const bool propagated = propagates(registered);
      if (propagated && keyspace::expiry::pause_in_force()) return;
      r = expire_ordered(s, db, key, now, propagated ? registered : std::nullopt);
    }
    after_deletion(s, db, key, r.removed);
    if (r.more) let_waiters_in(r.contended);
  }
}

bool all_fields_due(const store::entry::Entry& e, uint64_t now) {
  if (keyspace::expiry::REPLAYING != 0 || keyspace::expiry::FIELDS_HELD != 0 || !e.holds_field_hash()) return false;
  auto& obj = e.boxed().object<types::HashInner>();
  types::ReadGuard vg(obj.lock);
  return std::as_const(obj.value).all_due(now);
}

uint64_t expire_fields_due_before(const store::Store& s, uint64_t bound) {
  uint64_t total = 0;
  const std::optional<keyspace::expiry::Target> own = keyspace::expiry::find_target(store::identity_of(s));
  for (uint64_t d = 0; d < s->size(); ++d) {
    for (const auto& shard : *store::db_of(s, d)) {
      std::vector<std::string> keys;
      {
        each_expiring_hash(*shard, [&](std::string_view key, const types::HashInner& h) {
          if (h.expiries.look_for_due(bound)) keys.emplace_back(key);
        });
      }
      for (const std::string& k : keys) {
        for (Expired r{0, false, std::nullopt, true}; r.more;) {
          // Each slice under a write-gate slot, recorded in this node's own
          // log inside it: no cut falls between a deletion and its record.
          keyspace::expiry::Ordered o = keyspace::expiry::order(static_cast<uint32_t>(d), k);
          r = expire_ordered_for(s, d, k, bound, own, true);
          o.reset();
          after_deletion(s, d, k, r.removed);
          total += r.removed;
          if (r.more) let_waiters_in(r.contended);
        }
      }
    }
  }
  return total;
}

void active_pass(const store::Store& s, uint64_t now) {
  if (WATCHED_LEN.load(R) == 0) return;
  const uintptr_t identity = store::identity_of(s);
  std::vector<Due> due;
  {
    base::MutexLock g(WATCHED_MU);
    if (!WATCHED) return;
    for (const auto& [k, d] : *WATCHED) {
      if (std::get<0>(k) == identity && d < now) due.push_back({d, std::get<1>(k), 0, std::get<2>(k)});
    }
  }
  if (due.empty()) return;
  // Another node deletes these fields: look again at most once a second.
  // `held`: the key itself may be past its deadline and still come back (a
  // slot being imported keeps it until its source says).
  auto look_later = [&](const Due& d, bool held) {
    std::optional<uint64_t> next;
    if (d.db < s->size()) {
      store::ShardRead r = store::shard_for(s, d.db, d.key).read();
      const store::entry::Entry* e = r.map().entry_of(d.key);
      if (held ? e != nullptr : live_entry(e, now)) {
        if (auto* obj = expiring_hash(e)) {
          types::ReadGuard vg(obj->lock);
          if (auto best = earliest_of(obj->value)) next = std::max(*best, now + 1000);
        }
      }
    }
    settle_watch(s, d.db, d.key, next, now);
  };
  std::optional<keyspace::expiry::Target> target = keyspace::expiry::find_target(identity);
  if (target && keyspace::expiry::is_replica(*target) && target->state->master_sends_expired_fields.load(R)) {
    for (const Due& d : due) look_later(d, false);
    return;
  }
  // Fields of a slot being imported end by their source's word alone.
  std::erase_if(due, [&](const Due& d) {
    if (!keyspace::expiry::spared(d.key)) return false;
    look_later(d, true);
    return true;
  });
  // The longest-waiting keys first: a pass that takes a while then delays most
  // the keys that fell due last. Keys of one shard go together within a slice
  // of SLICE keys of that order: one ordering and one shard write-lock hold
  // per group of at most GROUP_MAX keys.
  constexpr std::size_t SLICE = 4096;
  std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) { return a.deadline < b.deadline; });
  for (Due& d : due) {
    if (d.db < s->size()) d.shard = store::shard_of(d.key, store::db_of(s, d.db)->size());
  }
  std::vector<std::string_view> group;
  group.reserve(GROUP_MAX);
  for (std::size_t from = 0; from < due.size(); from += SLICE) {
    const auto first = due.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last = due.begin() + static_cast<std::ptrdiff_t>(std::min(due.size(), from + SLICE));
    std::stable_sort(first, last,
                     [](const Due& a, const Due& b) { return std::tie(a.db, a.shard) < std::tie(b.db, b.shard); });
    for (auto it = first; it != last;) {
      group.clear();
      const uint64_t db = it->db;
      const std::size_t shard = it->shard;
      for (; it != last && group.size() < GROUP_MAX && it->db == db && it->shard == shard; ++it) group.push_back(it->key);
      // Hashes with more due fields than a slice are finished one slice at a
      // time, every lock given back in between.
      persistence::failpoints::failpoint("active-expiry-removing");
      GroupResult first = expire_group(s, db, group, now, target);
      for (std::string_view key : first.unfinished) {
        const std::string_view one[1] = {key};
        for (bool contended = first.contended;;) {
          let_waiters_in(contended);
          const GroupResult slice = expire_group(s, db, one, now, target);
          if (slice.unfinished.empty()) break;
          contended = slice.contended;
        }
      }
    }
  }
}

}  // namespace velmor::keyspace::field_expiry
