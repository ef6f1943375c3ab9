// txn::watch: the WATCH registry — which connections watch which keys, and
// the shared change flags by which writers tell them a watched key changed.
//
// One `WatchRegistryInner` per store: a table from (database, key) to the
// change flags registered for that key, one element per registration (a
// connection that watches a key twice holds two). A connection owns one flag
// (`Flag`), registers it per watched key and reads it at EXEC: true means a
// watched key was written, deleted or expired since it was watched.
//
// Writers reach a registry three ways: the per-command context's
// `WatchNotifier` (the pipeline's `notify` for every key a write changed,
// FLUSHDB/FLUSHALL/SWAPDB through `notify_existing`), `expired_in` from the
// expiry and removal roads (which know only the store's identity), and
// `ForStore` for contexts that hold a store but no connection.
//
// Concurrency: any thread may call any operation. The table's reader/writer
// lock is held only inside one operation (`notify`, `notify_existing` shared;
// `watch`, `unwatch_all` exclusive); `notify_existing` runs its existence test
// under the shared lock (the test may take shard read locks: registry first,
// then one shard at a time). `count` and `WATCHES` are updated outside the
// lock and are only filters (0 lets every path return after one load); they
// may lag the table briefly. Flags are set with plain atomic stores and read
// by their owner.
//
// Hot path: with nobody watching, every notification is one atomic load.
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "store/shard_lock.h"
#include "store/store.h"
#include "types/key_bytes.h"

namespace velmor::txn::watch {

// A connection's change flag; every registration holds one more reference.
using Flag = std::shared_ptr<std::atomic<bool>>;
inline Flag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Whether a key (database index, key bytes) holds a live value.
using ExistsTest = absl::FunctionRef<bool(uint64_t db, std::string_view key)>;

// How callers reach a registry (see the file comment for the three kinds).
class WatchNotifier {
 public:
  virtual ~WatchNotifier() = default;
  // Registers `flag` for the key.
  virtual void watch(uint64_t db, std::string_view key, Flag flag) { (void)db, (void)key, (void)flag; }
  // Sets every flag registered for the key.
  virtual void notify(uint64_t db, std::string_view key) { (void)db, (void)key; }
  // Removes every registration of the given flags (identity of the shared
  // cell, one element per registration to remove).
  virtual void unwatch_all(std::span<const Flag> flags) { (void)flags; }
  virtual bool has_watchers() const { return false; }
  // Sets the flags of every watched key of `db` (all databases when none) for
  // which `exists` is true.
  virtual void notify_existing(std::optional<uint64_t> db, ExistsTest exists) { (void)db, (void)exists; }
};

// Registrations over all registries; 0 lets every global path return at once.
extern std::atomic<uint64_t> WATCHES;

class WatchRegistryInner final : public WatchNotifier {
 public:
  void watch(uint64_t db, std::string_view key, Flag flag) override VELMOR_EXCLUDES(lock_);
  void notify(uint64_t db, std::string_view key) override VELMOR_EXCLUDES(lock_);
  void unwatch_all(std::span<const Flag> flags) override VELMOR_EXCLUDES(lock_);
  bool has_watchers() const override { return count_.load(std::memory_order_relaxed) != 0; }
  void notify_existing(std::optional<uint64_t> db, ExistsTest exists) override VELMOR_EXCLUDES(lock_);

  // Registrations this registry holds (tests, CLIENT LIST figures).
  uint64_t count() const noexcept { return count_.load(std::memory_order_relaxed); }

 private:
  struct Key {
    uint64_t db;
    types::key_bytes::KeyBytes key;
  };
  struct KeyView {
    uint64_t db;
    std::string_view key;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const KeyView& k) const noexcept;
    std::size_t operator()(const Key& k) const noexcept { return (*this)(KeyView{k.db, k.key.view()}); }
  };
  struct Eq {
    using is_transparent = void;
    static KeyView v(const Key& k) noexcept { return {k.db, k.key.view()}; }
    static KeyView v(const KeyView& k) noexcept { return k; }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return v(a).db == v(b).db && v(a).key == v(b).key;
    }
  };
  mutable store::shard_lock::RwLock lock_;
  absl::flat_hash_map<Key, std::vector<Flag>, Hash, Eq> table_ VELMOR_GUARDED_BY(lock_);
  std::atomic<uint64_t> count_{0};
};

// Does nothing; for log replay at start-up, when no client can be watching.
class NoopWatchRegistry final : public WatchNotifier {};

// A handle for contexts that hold a store but not its registry (a replica
// applying its master's stream): each call finds the store's registry.
class ForStore final : public WatchNotifier {
 public:
  explicit ForStore(store::Store s) : store_(std::move(s)) {}
  std::shared_ptr<WatchRegistryInner> registry() const;
  void notify(uint64_t db, std::string_view key) override;
  bool has_watchers() const override { return WATCHES.load(std::memory_order_relaxed) != 0; }
  void notify_existing(std::optional<uint64_t> db, ExistsTest exists) override;

 private:
  store::Store store_;
};

// Creates the registry of a store and lists it under the store's identity
// (replacing an older one of that identity and dropping entries of registries
// that are gone). The caller keeps the strong reference.
std::shared_ptr<WatchRegistryInner> register_store(uintptr_t identity);
// The registry listed for `identity`, or none.
std::shared_ptr<WatchRegistryInner> registry_of(uintptr_t identity);
// The registry of `store`, created and listed at the first call (the server
// makes it at start-up; connections and tests find it here).
std::shared_ptr<WatchRegistryInner> registry_for(const store::Store& store);

// A key removed outside the command flow (lazy or active expiry, eviction,
// a hash whose last field expired): `notify` on the store's registry.
void expired_in(uintptr_t identity, uint64_t db, std::string_view key);
// The same for a batch of keys of one database, the registry found once.
void removed_in(uintptr_t identity, uint64_t db, std::span<const std::string_view> keys);

// Keys handlers reported as left unchanged during the running command;
// emptied by the pipeline after each command.
extern thread_local std::vector<std::pair<uint64_t, types::key_bytes::KeyBytes>> UNCHANGED;
void unchanged(uint64_t db, std::string_view key);
bool is_unchanged(uint64_t db, std::string_view key);

}  // namespace velmor::txn::watch
