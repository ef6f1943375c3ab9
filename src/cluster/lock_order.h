// cluster::lock_order: the one order in which the cluster state's locks are
// taken, and the locks that check it.
//
// Every lock of the cluster state has a rank; a thread may take a lock only
// when every cluster lock it holds has a lower rank. The ranks follow the
// state's documented order:
//   forgotten < failure reports, peers at start, election, vote times,
//   empty replicas, the writer of the imports record (taken with none of the
//   tables held) < save lock <
//   hand-over guard < node table < slot owner table < own id < migration
//   table < the leaves (slot-deletion record, released slots, last failover
//   start, write hold, last migration away, migration registry).
// The order is what keeps CLUSTER RESET, the saver thread, the CLUSTER
// commands and the bus from deadlocking one another; the failure reports and
// the election rank below the tables because the bus takes them with no table
// held, so a table held while taking them is a mistake.
//
// In debug builds (assertions on: the sanitizer builds among them) every
// acquisition is checked against the locks the thread holds and a violation
// ends the process naming both ranks; release builds check nothing and pay
// nothing. `Tracker` is the check itself, usable on its own in tests.
//
// Concurrency: the held set is per thread; the locks are ordinary
// (writer-preferring reader/writer locks and mutexes) and never held across
// network I/O.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/thread_annotations.h"
#include "types/shared_object.h"

namespace velmor::cluster::lock_order {

enum class Rank : uint8_t {
  forgotten = 1,
  failure_reports = 2,
  peers_at_start = 2,
  election = 2,
  votes = 2,
  empty_replicas = 2,
  records = 2,
  save = 3,
  handoff = 4,
  nodes = 5,
  slots = 6,
  my_id = 7,
  migrations = 8,
  leaf = 9,  // deletions, released slots, last fence, write hold, last migration away, registry
};

const char* rank_name(Rank r) noexcept;

// The set of ranks one thread holds.
class Tracker {
 public:
  // Records `r` as held; false (nothing recorded) when a rank at or above it
  // is held already.
  bool take(Rank r) noexcept;
  void give(Rank r) noexcept;
  // The highest rank held, 0 when none.
  uint8_t highest() const noexcept;

 private:
  uint64_t held_ = 0;
};

#ifndef NDEBUG
inline constexpr bool CHECKED = true;
#else
inline constexpr bool CHECKED = false;
#endif

// The calling thread's check (debug builds): ends the process on a violation.
void acquire(Rank r) noexcept;
void release(Rank r) noexcept;

// A reader/writer lock of the cluster state (writer-preferring, ours). With
// `writes`, every writer raises that count once when it takes the lock and
// once before it lets it go (odd while a writer holds it), so that a reader
// may keep a private copy of what the lock guards and know, from the count
// alone, that the copy is still current.
class VELMOR_CAPABILITY("cluster rwlock") RwLock {
 public:
  explicit RwLock(Rank r, std::atomic<uint64_t>* writes = nullptr) noexcept : rank_(r), writes_(writes) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  void lock() noexcept VELMOR_ACQUIRE() {
    if constexpr (CHECKED) acquire(rank_);
    l_.lock();
    if (writes_ != nullptr) writes_->fetch_add(1, std::memory_order_acq_rel);
  }
  void unlock() noexcept VELMOR_RELEASE() {
    if (writes_ != nullptr) writes_->fetch_add(1, std::memory_order_acq_rel);
    l_.unlock();
    if constexpr (CHECKED) release(rank_);
  }
  void lock_shared() noexcept VELMOR_ACQUIRE_SHARED() {
    if constexpr (CHECKED) acquire(rank_);
    l_.lock_shared();
  }
  void unlock_shared() noexcept VELMOR_RELEASE_SHARED() {
    l_.unlock_shared();
    if constexpr (CHECKED) release(rank_);
  }

 private:
  types::RwLock l_;
  const Rank rank_;
  std::atomic<uint64_t>* const writes_;
};

// A mutex of the cluster state.
class VELMOR_CAPABILITY("cluster mutex") Mutex {
 public:
  explicit Mutex(Rank r) noexcept : rank_(r) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VELMOR_ACQUIRE() {
    if constexpr (CHECKED) acquire(rank_);
    m_.lock();
  }
  void unlock() VELMOR_RELEASE() {
    m_.unlock();
    if constexpr (CHECKED) release(rank_);
  }

 private:
  base::Mutex m_;
  const Rank rank_;
};

// The scoped holds of these locks are the project's own guards.
using Read = base::ReaderLock<RwLock>;
using Write = base::WriterLock<RwLock>;
using Hold = base::WriterLock<Mutex>;

}  // namespace velmor::cluster::lock_order
