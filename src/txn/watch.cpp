#include "txn/watch.h"

#include <absl/hash/hash.h>

#include <algorithm>

namespace velmor::txn::watch {

std::atomic<uint64_t> WATCHES{0};
thread_local std::vector<std::pair<uint64_t, types::key_bytes::KeyBytes>> UNCHANGED;

namespace {

struct VELMOR_SCOPED_CAPABILITY SharedHold {
  store::shard_lock::RwLock& l;
  explicit SharedHold(store::shard_lock::RwLock& lock) VELMOR_ACQUIRE_SHARED(lock) : l(lock) { l.lock_shared(); }
  ~SharedHold() VELMOR_RELEASE() { l.unlock_shared(); }
};

struct VELMOR_SCOPED_CAPABILITY ExclusiveHold {
  store::shard_lock::RwLock& l;
  explicit ExclusiveHold(store::shard_lock::RwLock& lock) VELMOR_ACQUIRE(lock) : l(lock) { l.lock(); }
  ~ExclusiveHold() VELMOR_RELEASE() { l.unlock(); }
};

// Takes `n` from a counter without going below 0: the counters are filters
// updated outside the table lock and may lag it, so a late subtraction must
// not wrap around to "everyone watches".
void subtract_saturating(std::atomic<uint64_t>& counter, uint64_t n) {
  uint64_t cur = counter.load(std::memory_order_relaxed);
  for (;;) {
    const uint64_t next = cur > n ? cur - n : 0;
    if (counter.compare_exchange_weak(cur, next, std::memory_order_relaxed)) return;
  }
}

void set_all(const std::vector<Flag>& flags) {
  for (const Flag& f : flags) f->store(true, std::memory_order_relaxed);
}

// The list of (store identity, registry). One entry per store, so lookups are
// a scan of a very short list.
struct Registries {
  store::shard_lock::RwLock lock;
  std::vector<std::pair<uintptr_t, std::weak_ptr<WatchRegistryInner>>> list VELMOR_GUARDED_BY(lock);
};

Registries& registries() {
  static Registries* r = new Registries();  // never destroyed: expiry threads may run at exit
  return *r;
}

}  // namespace

std::size_t WatchRegistryInner::Hash::operator()(const KeyView& k) const noexcept {
  return absl::HashOf(k.db, k.key);
}

void WatchRegistryInner::watch(uint64_t db, std::string_view key, Flag flag) {
  count_.fetch_add(1, std::memory_order_relaxed);
  WATCHES.fetch_add(1, std::memory_order_relaxed);
  ExclusiveHold hold(lock_);
  auto it = table_.find(KeyView{db, key});
  if (it != table_.end()) {
    it->second.push_back(std::move(flag));
  } else {
    std::vector<Flag> flags;
    flags.push_back(std::move(flag));
    table_.emplace(Key{db, types::key_bytes::KeyBytes(key)}, std::move(flags));
  }
}

void WatchRegistryInner::notify(uint64_t db, std::string_view key) {
  if (count_.load(std::memory_order_relaxed) == 0) return;
  SharedHold hold(lock_);
  auto it = table_.find(KeyView{db, key});
  // A set flag stays registered until its connection unwatches.
  if (it != table_.end()) set_all(it->second);
}

void WatchRegistryInner::notify_existing(std::optional<uint64_t> db, ExistsTest exists) {
  if (count_.load(std::memory_order_relaxed) == 0) return;
  SharedHold hold(lock_);
  for (const auto& [k, flags] : table_) {
    if (db && k.db != *db) continue;
    if (exists(k.db, k.key.view())) set_all(flags);
  }
}

void WatchRegistryInner::unwatch_all(std::span<const Flag> flags) {
  if (flags.empty()) return;
  // Identity of the shared cells; the caller passes one reference per
  // registration, usually all of the same flag.
  std::vector<const std::atomic<bool>*> cells;
  for (const Flag& f : flags) {
    if (std::find(cells.begin(), cells.end(), f.get()) == cells.end()) cells.push_back(f.get());
  }
  auto is_given = [&](const Flag& f) { return std::find(cells.begin(), cells.end(), f.get()) != cells.end(); };
  uint64_t removed = 0;
  {
    ExclusiveHold hold(lock_);
    for (auto it = table_.begin(); it != table_.end();) {
      std::vector<Flag>& list = it->second;
      const auto keep_end = std::remove_if(list.begin(), list.end(), is_given);
      removed += static_cast<uint64_t>(list.end() - keep_end);
      list.erase(keep_end, list.end());
      if (list.empty()) {
        table_.erase(it++);
      } else {
        ++it;
      }
    }
  }
  if (removed == 0) return;
  subtract_saturating(WATCHES, removed);
  subtract_saturating(count_, removed);
}

std::shared_ptr<WatchRegistryInner> register_store(uintptr_t identity) {
  auto made = std::make_shared<WatchRegistryInner>();
  Registries& r = registries();
  ExclusiveHold hold(r.lock);
  std::erase_if(r.list, [&](const auto& e) { return e.first == identity || e.second.expired(); });
  r.list.emplace_back(identity, made);
  return made;
}

std::shared_ptr<WatchRegistryInner> registry_of(uintptr_t identity) {
  Registries& r = registries();
  SharedHold hold(r.lock);
  for (const auto& [id, weak] : r.list) {
    if (id == identity) return weak.lock();
  }
  return nullptr;
}

std::shared_ptr<WatchRegistryInner> registry_for(const store::Store& s) {
  const uintptr_t identity = store::identity_of(s);
  if (auto found = registry_of(identity)) return found;
  // Two first callers may race: the second registration must not replace a
  // registry the first already handed out, so look again under the lock.
  auto made = std::make_shared<WatchRegistryInner>();
  Registries& r = registries();
  ExclusiveHold hold(r.lock);
  for (const auto& [id, weak] : r.list) {
    if (id == identity) {
      if (auto live = weak.lock()) return live;
    }
  }
  std::erase_if(r.list, [&](const auto& e) { return e.first == identity || e.second.expired(); });
  r.list.emplace_back(identity, made);
  // The store keeps no reference of its own; keep the registry for the life
  // of the process so that connections coming and going share one.
  static std::vector<std::shared_ptr<WatchRegistryInner>>* kept = new std::vector<std::shared_ptr<WatchRegistryInner>>();
  kept->push_back(made);
  return made;
}

std::shared_ptr<WatchRegistryInner> ForStore::registry() const {
  if (WATCHES.load(std::memory_order_relaxed) == 0) return nullptr;
  return registry_of(store::identity_of(store_));
}

void ForStore::notify(uint64_t db, std::string_view key) {
  if (auto r = registry()) r->notify(db, key);
}

void ForStore::notify_existing(std::optional<uint64_t> db, ExistsTest exists) {
  if (auto r = registry()) r->notify_existing(db, exists);
}

void expired_in(uintptr_t identity, uint64_t db, std::string_view key) {
  if (WATCHES.load(std::memory_order_relaxed) == 0) return;
  if (auto r = registry_of(identity)) r->notify(db, key);
}

void removed_in(uintptr_t identity, uint64_t db, std::span<const std::string_view> keys) {
  if (keys.empty() || WATCHES.load(std::memory_order_relaxed) == 0) return;
  if (auto r = registry_of(identity))
    for (const std::string_view key : keys) r->notify(db, key);
}

void unchanged(uint64_t db, std::string_view key) { UNCHANGED.emplace_back(db, types::key_bytes::KeyBytes(key)); }

bool is_unchanged(uint64_t db, std::string_view key) {
  for (const auto& [d, k] : UNCHANGED) {
    if (d == db && k.view() == key) return true;
  }
  return false;
}

}  // namespace velmor::txn::watch
