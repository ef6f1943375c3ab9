// store: the keyspace as numbered databases of power-of-two locked shards.
//
// A `Store` is a shared, fixed vector of databases; a `Db` a shared, fixed
// vector of `ShardLock`s, the same power-of-two count in every database. A key
// lives in shard `shard_of(key, shard count)` of its database, so a single-key
// command takes exactly one shard lock (in cluster mode, the shard of its hash
// slot: store/slot_keys.h). The address of the store's vector is its
// identity: every shard carries (identity, database index), and the keys a write
// found past their deadline are announced under it, so services keyed by store
// (keyspace events, the search catalogue) can tell a staging store from the live
// one.
//
// Callers: commands (through the guards), active expiry and eviction (the
// published counts), flushes (clear_db/clear_store/take_db), a replica's full
// synchronisation (new_store for the staging store, swap_kv_with_staging) and
// log recovery (rebuild_ts_label_index).
//
// Concurrency contract:
//   - A shard's map is read under its read lock (`ShardLock::read`) and changed
//     under its write lock (`ShardLock::write`, `write_after_spinning`). The lock
//     prefers writers and is not re-entrant (shard_lock.h).
//   - Writers that hold several shards take them in ascending shard index order;
//     the full order is write gate, hash-tag locks, write-order stripes, shard
//     locks, the value's own lock.
//   - Releasing a write guard republishes `deadline_count`, `field_hash_count`
//     and `has_keys` (relaxed stores, only when changed; readers without the
//     lock may see a value one release old), then unlocks, and only then
//     announces the queued expired keys through keyspace::expiry::written_over.
//     Announcements therefore run without any shard lock and may take store
//     locks themselves.
//   - `identity` is written once by new_store before the store is shared and
//     never changes, not even across swap_kv_with_staging (only maps move).
//
// Broken invariants (database index out of range, staging shape mismatch) end
// the process in every build.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "base/hash_slot.h"
#include "base/thread_annotations.h"
#include "types/key_bytes.h"
#include "store/shard_lock.h"
#include "store/shard_map.h"
#include "types/ts.h"

namespace velmor::store {

class ShardLock;
class ShardWrite;
class ShardRead;

using Db = std::shared_ptr<const std::vector<std::shared_ptr<ShardLock>>>;
using Store = std::shared_ptr<const std::vector<Db>>;

// (store identity, database index) of a shard.
struct Identity {
  uintptr_t store = 0;
  uint32_t db = 0;
};

// Cache-line aligned so that the lock words of neighbouring shards never share
// a line: readers of one shard must not slow down readers of the next.
class alignas(64) ShardLock {
 public:
  // An unlocked shard with an empty map (fresh random hash keys) and no
  // identity. Shards are made by new_store; tests may make lone ones.
  ShardLock() = default;
  ShardLock(const ShardLock&) = delete;
  ShardLock& operator=(const ShardLock&) = delete;

  // The write lock: one compare-and-swap, else the blocking path. The map's
  // clock cache is armed (read once per hold).
  // Unchecked (also the two below): the lock leaves in the returned guard.
  ShardWrite write() VELMOR_NO_THREAD_SAFETY_ANALYSIS;
  // The write lock for writers taking several shards in a row: spins up to
  // 50 µs trying only when the lock reads free, then blocks.
  ShardWrite write_after_spinning() VELMOR_NO_THREAD_SAFETY_ANALYSIS;
  // The read lock; nothing else happens.
  ShardRead read() VELMOR_NO_THREAD_SAFETY_ANALYSIS;

  // Announces keys found expired under this shard's identity (nothing for a
  // shard without one). REQUIRES: the caller holds no lock of this shard.
  void announce(std::span<const types::key_bytes::KeyBytes> keys) const VELMOR_EXCLUDES(lock_);

  // Published for readers without the lock (active expiry, eviction, INFO,
  // key-presence tests): near + far list lengths, and whether the table holds
  // a key, as of the last write release.
  uint64_t deadline_count() const noexcept { return deadline_count_.load(std::memory_order_relaxed); }
  // Keys holding a hash with field deadlines (shard_map.h), as of the last
  // write release: with no deadline either, the shard holds no due key.
  uint64_t field_hash_count() const noexcept { return field_hash_count_.load(std::memory_order_relaxed); }
  bool has_keys() const noexcept { return has_keys_.load(std::memory_order_relaxed) != 0; }

  bool has_identity() const noexcept { return identity_set_; }
  Identity identity() const noexcept { return identity_; }
  // Sets the write-once identity. REQUIRES: not set before, and the shard not
  // yet shared with other threads.
  void set_identity(Identity id) noexcept;

  // The raw lock word (tests and diagnostics).
  const shard_lock::RwLock& raw_lock() const noexcept VELMOR_RETURN_CAPABILITY(lock_) {
    return lock_;
  }

 private:
  friend class ShardWrite;
  friend class ShardRead;

  shard_lock::RwLock lock_;
  shard_map::ShardMap map_ VELMOR_GUARDED_BY(lock_);
  std::atomic<uint64_t> deadline_count_{0};
  std::atomic<uint64_t> field_hash_count_{0};
  Identity identity_;
  bool identity_set_ = false;
  std::atomic<uint8_t> has_keys_{0};
};

// The write guard: exists from a successful write acquisition to its release.
class ShardWrite {
 public:
  ShardWrite(ShardWrite&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  ShardWrite& operator=(ShardWrite&& o) noexcept {
    if (this != &o) {
      if (s_) release();
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  ShardWrite(const ShardWrite&) = delete;
  ShardWrite& operator=(const ShardWrite&) = delete;
  ~ShardWrite() {
    if (s_) release();
  }

  // Unchecked: the guard holds s_->lock_ until release, which the analysis
  // cannot see through a guard that was returned and moved.
  shard_map::ShardMap& map() const noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS { return s_->map_; }
  ShardLock& shard() const noexcept { return *s_; }
  bool holds() const noexcept { return s_ != nullptr; }

  // The release, early: clock cache back to 0, counts republished, unlock,
  // then the announcement of queued expired keys.
  // REQUIRES: holds(). Unchecked, as map() (also unlock_and_announce).
  void release() VELMOR_NO_THREAD_SAFETY_ANALYSIS;

 private:
  friend class ShardLock;
  explicit ShardWrite(ShardLock& s) noexcept : s_(&s) {}
  // Moves the queue out, unlocks, announces, then drops the keys.
  void unlock_and_announce() VELMOR_NO_THREAD_SAFETY_ANALYSIS;

  ShardLock* s_;
};

// The read guard. The map is reached as const: lookups may stamp entries (the
// map allows that under the read lock) but never change the map itself.
class ShardRead {
 public:
  ShardRead(ShardRead&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  // Unchecked (also map()): the guard holds s_->lock_ shared from read() on,
  // which the analysis cannot see through a guard that was returned and moved.
  ShardRead& operator=(ShardRead&& o) noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS {
    if (this != &o) {
      if (s_) s_->lock_.unlock_shared();
      s_ = std::exchange(o.s_, nullptr);
    }
    return *this;
  }
  ShardRead(const ShardRead&) = delete;
  ShardRead& operator=(const ShardRead&) = delete;
  ~ShardRead() {
    if (s_) s_->lock_.unlock_shared();
  }

  const shard_map::ShardMap& map() const noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS {
    return s_->map_;
  }
  const ShardLock& shard() const noexcept { return *s_; }

 private:
  friend class ShardLock;
  explicit ShardRead(ShardLock& s) noexcept : s_(&s) {}
  ShardLock* s_;
};

// --- Shape and shard choice -----------------------------------------------

// The shard count for a machine with `hardware_threads` threads: the next
// power of two at or above 8 × that number; 64 when it is unknown (0).
std::size_t shard_count_for(unsigned hardware_threads) noexcept;
// shard_count_for(std::thread::hardware_concurrency()).
std::size_t default_shard_count() noexcept;

// 64-bit FNV-1a of the key bytes, masked with shard_count − 1. When keys are
// kept by hash slot (cluster mode, store/slot_keys.h), the key's hash slot
// masked the same way instead: every key of a slot then lives in one shard.
// REQUIRES: shard_count is a power of two.
inline std::size_t shard_of(std::string_view key, std::size_t shard_count) noexcept {
  if (entry::SLOT_LINKS) [[unlikely]]
    return base::hash_slot::key_hash_slot(key) & (shard_count - 1);
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return static_cast<std::size_t>(h) & (shard_count - 1);
}

// A new store of `db_count` databases with default_shard_count() shards each
// (or `shard_count`, a power of two), every shard empty and given its identity.
Store new_store(std::size_t db_count);
Store new_store(std::size_t db_count, std::size_t shard_count);

inline uintptr_t identity_of(const Store& s) noexcept { return reinterpret_cast<uintptr_t>(s.get()); }

// Database `db`. REQUIRES: db < database count (else the process ends).
const Db& db_of(const Store& s, std::size_t db);
// The shard holding `key` in database `db`. REQUIRES: as db_of.
ShardLock& shard_for(const Store& s, std::size_t db, std::string_view key);

// --- Flushes and staging swap ----------------------------------------------

struct Cleared {
  uint64_t keys_removed = 0;
  uint64_t values_freed = 0;
  uint64_t discarded_capacity = 0;  // slot capacity of the tables dropped whole
};

// Empties every shard of `db` in index order, one write lock at a time. A table
// of more than 127 slots of capacity is dropped whole and replaced by a fresh
// map (new hash keys, no storage); a smaller one is emptied in place and keeps
// its storage and hash keys.
Cleared clear_db(const Db& db);
// clear_db over every database in index order; the sums.
Cleared clear_store(const Store& s);

struct TakenDb {
  std::vector<shard_map::ShardMap> maps;  // the old maps, in shard order
  uint64_t keys_removed = 0;
  uint64_t values_freed = 0;
  uint64_t discarded_capacity = 0;
};
// Moves every shard's map out (for keyspace::lazyfree::free_later), installing a fresh map
// with new hash keys: without storage when the old capacity was above 127, else
// with storage for the same capacity.
TakenDb take_db(const Db& db);

// Exchanges the maps of `live` and `staging` shard by shard (live lock, then
// staging lock; staging released first), each release republishing counts and
// announcing under its own shard's identity. Locks, identities and published
// fields stay put. REQUIRES: the same database count ("staging store db count
// mismatch") and shard counts ("staging shard count mismatch"), else the
// process ends.
void swap_kv_with_staging(const Store& live, const Store& staging);

// --- Time-series label index ------------------------------------------------

// Per database: label text ("name=value") → the text forms
// (types::key_bytes::text_of) of the keys of that database whose series carry
// that label. Keys are held per database so that the same key name in two
// databases never stands for the other's series. Every map and set has its own
// random hasher.
//
// The index is a hint: readers check every key it gives against the store.
// `additions` counts the writes that entered keys; a reader that found a stale
// key may withdraw it only when no entry was added since it looked at the
// store (the key may have been re-entered meanwhile).
class TsLabelIndex {
 public:
  using KeySet = absl::flat_hash_set<std::string, types::LabelHash, types::LabelEq>;
  using Map = absl::flat_hash_map<std::string, KeySet, types::LabelHash, types::LabelEq>;
  struct Content {
    absl::flat_hash_map<uint64_t, Map> dbs;  // database index → its labels
    uint64_t additions = 0;
    // The labels of `db`, or null when it has none.
    const Map* db(uint64_t d) const {
      auto it = dbs.find(d);
      return it == dbs.end() ? nullptr : &it->second;
    }
    // The labels of `db`, created empty when missing.
    Map& db_mut(uint64_t d);
  };

  TsLabelIndex();
  TsLabelIndex(const TsLabelIndex&) = delete;
  TsLabelIndex& operator=(const TsLabelIndex&) = delete;

  // Runs f(const Content&) under the index's read lock.
  template <class F>
  decltype(auto) read(F&& f) const VELMOR_EXCLUDES(lock_) {
    struct VELMOR_SCOPED_CAPABILITY Unlock {
      shard_lock::RwLock& l;
      explicit Unlock(shard_lock::RwLock& held) VELMOR_REQUIRES_SHARED(held) : l(held) {}
      ~Unlock() VELMOR_RELEASE() { l.unlock_shared(); }
    };
    lock_.lock_shared();
    Unlock u{lock_};
    return std::forward<F>(f)(std::as_const(content_));
  }
  // Runs f(Content&) under the index's write lock.
  template <class F>
  decltype(auto) write(F&& f) VELMOR_EXCLUDES(lock_) {
    struct VELMOR_SCOPED_CAPABILITY Unlock {
      shard_lock::RwLock& l;
      explicit Unlock(shard_lock::RwLock& held) VELMOR_REQUIRES(held) : l(held) {}
      ~Unlock() VELMOR_RELEASE() { l.unlock(); }
    };
    lock_.lock();
    Unlock u{lock_};
    return std::forward<F>(f)(content_);
  }

  // An empty set for a new label text, with its own random hasher.
  static KeySet new_key_set();
  // An empty map with a fresh random hasher.
  static Map new_map();

 private:
  mutable shard_lock::RwLock lock_;
  Content content_ VELMOR_GUARDED_BY(lock_);
};

// Recomputes the index from every time series of the store (each shard under
// its read lock), then installs it under the index's write lock, taken only
// after all shard locks have been released.
void rebuild_ts_label_index(const Store& s, TsLabelIndex& index);
// Empties the index (FLUSHALL).
void clear_ts_label_index(TsLabelIndex& index);
// Empties one database's part of the index (FLUSHDB).
void clear_ts_label_index_db(TsLabelIndex& index, uint64_t db);
// Exchanges the parts of two databases (SWAPDB).
void swap_ts_label_index_dbs(TsLabelIndex& index, uint64_t a, uint64_t b);

}  // namespace velmor::store
