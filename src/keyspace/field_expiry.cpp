#include "replication/state.h"
#include "keyspace/field_expiry.h"

#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "sync/command_gate.h"
#include "sync/tag_locks.h"
#include "sync/write_gate.h"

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
std::mutex WATCHED_MU;
std::optional<absl::flat_hash_map<WatchKey, uint64_t>> WATCHED;

void insert_or_lower(WatchKey k, uint64_t deadline) {
  std::lock_guard g(WATCHED_MU);
  if (!WATCHED) WATCHED.emplace();
  auto [it, fresh] = WATCHED->try_emplace(std::move(k), deadline);
  if (!fresh && deadline < it->second) it->second = deadline;
  WATCHED_LEN.store(WATCHED->size(), R);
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
  std::lock_guard g(WATCHED_MU);
  if (!WATCHED) return;
  WatchKey k{store::identity_of(s), db, std::string(key)};
  if (next) {
    auto [it, fresh] = WATCHED->try_emplace(std::move(k), *next);
    if (!fresh && (it->second < now || *next < it->second)) it->second = *next;
  } else {
    WATCHED->erase(k);
  }
  WATCHED_LEN.store(WATCHED->size(), R);
}

std::vector<types::key_bytes::KeyBytes> watched_keys(const store::Store& s, uint64_t db) {
  std::vector<types::key_bytes::KeyBytes> out;
  if (WATCHED_LEN.load(R) == 0) return out;
  std::lock_guard g(WATCHED_MU);
  if (!WATCHED) return out;
  for (const auto& [k, d] : *WATCHED) {
    if (std::get<0>(k) == store::identity_of(s) && std::get<1>(k) == db) out.emplace_back(std::get<2>(k));
  }
  return out;
}

std::optional<uint64_t> watch_deadline(const store::Store& s, uint64_t db, std::string_view key) {
  std::lock_guard g(WATCHED_MU);
  if (!WATCHED) return std::nullopt;
  auto it = WATCHED->find(WatchKey{store::identity_of(s), db, std::string(key)});
  if (it == WATCHED->end()) return std::nullopt;
  return it->second;
}

void clear_watch_for_tests() {
  std::lock_guard g(WATCHED_MU);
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

Expired expire_ordered(const store::Store& s, uint64_t db, std::string_view key, uint64_t now,
                       const std::optional<keyspace::expiry::Target>& target) {
  Expired out;
  if (db >= s->size()) return out;
  const uintptr_t identity = store::identity_of(s);
  const auto db32 = static_cast<uint32_t>(db);
  std::vector<std::string> deleted;
  std::optional<store::entry::Taken> removed_entry;
  {
    store::ShardWrite w = store::shard_for(s, db, key).write();
    store::shard_map::ShardMap& map = w.map();
    const store::entry::Entry* e = map.entry_of(key);
    if (!live_entry(e, store::shard_map::now_at(map))) return out;
    auto* obj = expiring_hash(e);
    if (!obj) return out;
    map.use_key(key);
    bool empty = false;
    {
      types::WriteGuard vg(obj->lock);
      types::HashInner& h = obj->value;
      for (const auto& [name, d] : h.expiries.deadlines()) {
        if (d < now) deleted.push_back(name);
      }
      for (const std::string& name : deleted) {
        h.expiries.remove(name);
        types::hash_remove(h.fields, name);
      }
      out.next = earliest_of(h);
      empty = h.fields.size() == 0;
    }
    if (deleted.empty()) return out;
    if (empty) {
      removed_entry = map.remove(key);
      out.key_removed = true;
      out.next.reset();
    }
  }
  out.removed = deleted.size();
  const keyspace::expiry::Hooks& h = keyspace::expiry::hooks();
  if (target) {
    if (out.key_removed) {
      target->propagate(db32, key);
    } else if (h.propagate) {
      std::vector<std::string_view> words{"HDEL", key};
      for (const auto& n : deleted) words.emplace_back(n);
      h.propagate(*target, db32, words);
    }
  }
  if (h.event) {
    h.event(identity, db32, keyspace::expiry::HASH_CLASS, "hexpired", key);
    if (out.key_removed) h.event(identity, db32, keyspace::expiry::GENERIC_CLASS, "del", key);
  }
  // A removed key leaves the indexes through the `removed` hook (after_deletion).
  if (!out.key_removed && h.reindex) h.reindex(identity, db32, key);
  return out;
}

void expire_due(const store::Store& s, uint64_t db, std::string_view key, uint64_t now) {
  std::optional<keyspace::expiry::Target> target = keyspace::expiry::find_target(store::identity_of(s));
  if (!propagates(target)) target.reset();
  Expired r;
  if (target) {
    keyspace::expiry::Ordered o = keyspace::expiry::order(static_cast<uint32_t>(db), key);
    if (o.gate_refused() || keyspace::expiry::pause_in_force()) return;
    r = expire_ordered(s, db, key, now, target);
  } else {
    const std::string_view one[1] = {key};
    keyspace::expiry::Ordered o = keyspace::expiry::order_stripes_only(static_cast<uint32_t>(db), one);
    r = expire_ordered(s, db, key, now, std::nullopt);
  }
  after_deletion(s, db, key, r.removed);
}

void expire_fields_due_before(const store::Store& s, uint64_t bound) {
  for (uint64_t d = 0; d < s->size(); ++d) {
    for (const auto& shard : *store::db_of(s, d)) {
      std::vector<std::string> keys;
      {
        each_expiring_hash(*shard, [&](std::string_view key, const types::HashInner& h) {
          if (h.expiries.look_for_due(bound)) keys.emplace_back(key);
        });
      }
      for (const std::string& k : keys) {
        const std::string_view one[1] = {k};
        keyspace::expiry::Ordered o = keyspace::expiry::order_stripes_only(static_cast<uint32_t>(d), one);
        Expired r = expire_ordered(s, d, k, bound, std::nullopt);
        o.reset();
        after_deletion(s, d, k, r.removed);
      }
    }
  }
}

void active_pass(const store::Store& s, uint64_t now) {
  if (WATCHED_LEN.load(R) == 0) return;
  const uintptr_t identity = store::identity_of(s);
  std::vector<std::pair<uint64_t, std::string>> due;
  {
    std::lock_guard g(WATCHED_MU);
    if (!WATCHED) return;
    for (const auto& [k, d] : *WATCHED) {
      if (std::get<0>(k) == identity && d < now) due.emplace_back(std::get<1>(k), std::get<2>(k));
    }
  }
  if (due.empty()) return;
  std::optional<keyspace::expiry::Target> target = keyspace::expiry::find_target(identity);
  if (target && keyspace::expiry::is_replica(*target) && target->state->master_sends_expired_fields.load(R)) {
    // The master deletes; look again at most once a second.
    for (const auto& [db, key] : due) {
      std::optional<uint64_t> next;
      if (db < s->size()) {
        store::ShardRead r = store::shard_for(s, db, key).read();
        const store::entry::Entry* e = r.map().entry_of(key);
        if (live_entry(e, now)) {
          if (auto* obj = expiring_hash(e)) {
            types::ReadGuard vg(obj->lock);
            if (auto best = earliest_of(obj->value)) next = std::max(*best, now + 1000);
          }
        }
      }
      settle_watch(s, db, key, next, now);
    }
    return;
  }
  if (!propagates(target)) target.reset();
  const keyspace::expiry::Hooks& hooks = keyspace::expiry::hooks();
  for (const auto& [db, key] : due) {
    // Keys skipped here keep their past watch deadline: the next pass tries again.
    if (keyspace::expiry::LOADING.load(R) != 0) continue;
    Expired r;
    {
      sync::command_gate::Guard gate = sync::command_gate::enter();
      sync::write_gate::WriteGuard wgate;
      if (target) wgate = sync::write_gate::enter();
      // A script running beside others under this key's hash tag owns the key
      // until it ends.
      const std::string_view one[1] = {key};
      sync::tag_locks::TriedKeys tags;
      if (sync::tag_locks::ENABLED.load(R)) {
        tags = sync::tag_locks::try_keys_for_expiry(one);
        if (tags.skips(key)) continue;
      }
      if (target && keyspace::expiry::pause_in_force()) continue;
      keyspace::expiry::Ordered o = target ? keyspace::expiry::order(static_cast<uint32_t>(db), key)
                                           : keyspace::expiry::order_stripes_only(static_cast<uint32_t>(db), one);
      r = expire_ordered(s, db, key, now, target);
      // Nothing was due (fields persisted, or deadlines moved): the indexes
      // still read the hash again, as its fields' visibility may have changed.
      if (r.removed == 0 && hooks.reindex) hooks.reindex(identity, static_cast<uint32_t>(db), key);
      settle_watch(s, db, key, r.next, now);
    }
    after_deletion(s, db, key, r.removed);
  }
}

}  // namespace velmor::keyspace::field_expiry
