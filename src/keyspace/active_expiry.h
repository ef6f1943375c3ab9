// active_expiry: the background removal of keys past their deadline.
//
// max(⌊CPUs / 4⌋, 1) plain threads ("velmor-expire"); thread i owns, in every
// database, the shards whose index is i modulo the thread count, so no two
// threads ever touch the same shard. Each thread sleeps its interval (100 ms,
// or 1 ms after a pass that ran out of its 25 ms budget with more than 10 % of
// the examined deadline entries due), then walks its shards from where the
// last pass stopped: renews a shard's horizon when needed, collects up to 1024
// due keys under the read lock and removes them with `expire_batch` (64 keys
// per call on a master, whose deletions may be propagated). Thread 0 also records the
// "expire-cycle" latency event and runs the hash-field pass.
//
// The threads take shard locks like any writer (command gate, write gate, tag
// stripes, write-order stripes, shard write lock) and never
// run on a worker's event loop.
//
// Time comes through `Clock`, so tests drive passes with a fake clock instead
// of real sleeps; `Cycle` is one thread's state and its pass, runnable inline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "keyspace/expiry.h"
#include "types/key_bytes.h"
#include "store/store.h"

namespace velmor::stats::latency {
class LatencyTracker;
}

namespace velmor::keyspace::active_expiry {

inline constexpr uint64_t NORMAL_SLEEP_NS = 100'000'000;
inline constexpr uint64_t FAST_SLEEP_NS = 1'000'000;
inline constexpr uint64_t BUDGET_NS = 25'000'000;
inline constexpr std::size_t BUDGET_CHECK_SHARDS = 64;
inline constexpr std::size_t COLLECT_MAX = 1024;
inline constexpr std::size_t PROPAGATED_BATCH = 64;
inline constexpr std::size_t RENEW_BUDGET = 2048;

// Thread count for `cpus` CPUs (none: unreadable).
unsigned thread_count(std::optional<std::size_t> cpus) noexcept;
// The interval after a key pass: 1 ms when it ended on the budget with
// due × 100 > examined × 10, else 100 ms.
uint64_t next_interval(bool ended_on_budget, uint64_t due, uint64_t examined) noexcept;

// Where a cycle reads time and sleeps. Real by default.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t mono_ns() = 0;
  virtual uint64_t wall_ms() = 0;
  virtual void sleep_ns(uint64_t ns) = 0;
};
Clock& real_clock();

// Up to `max` keys of the shard due at `now` (near list, then the far list
// when now is past its floor) and the entries looked at.
struct Collected {
  std::vector<types::key_bytes::KeyBytes> keys;
  std::size_t examined = 0;
};
Collected collect(store::ShardLock& shard, uint64_t now, std::size_t max = COLLECT_MAX);
// Moves the shard's horizon when it is outside [now + 2 s, now + 22 s] (or a
// renewal was left unfinished), in write-lock holds of at most 2,048 entries.
void renew_horizon(store::ShardLock& shard, uint64_t now);

// One thread of the cycle.
class Cycle {
 public:
  // The removal call, replaceable by tests that count batches.
  using Batch = void (*)(const store::Store& store, uint32_t db, std::span<const types::key_bytes::KeyBytes> keys,
                         uint64_t now, const std::optional<keyspace::expiry::Target>& target);

  Cycle(store::Store store, unsigned index, unsigned threads, Clock& clock,
        std::shared_ptr<stats::latency::LatencyTracker> latency = nullptr);

  // The thread body: sleep, pass, forever.
  [[noreturn]] void run();
  // One wake-up: the pass (when the switches allow it); sets the interval.
  void wake();

  struct PassResult {
    std::size_t visited = 0;
    uint64_t examined = 0;
    uint64_t due = 0;
    bool ended_on_budget = false;
  };
  // The key pass alone (step of `wake`).
  PassResult key_pass(const std::optional<keyspace::expiry::Target>& target);

  uint64_t interval_ns() const noexcept { return interval_ns_; }
  std::pair<uint32_t, std::size_t> cursor() const noexcept { return {cursor_db_, cursor_shard_}; }
  void set_batch(Batch b) noexcept { batch_ = b; }
  void set_target(std::optional<keyspace::expiry::Target> t) { target_ = std::move(t); }

 private:
  // Advances the cursor to the next owned shard.
  void advance() noexcept;
  // At most once a second: shrinks the sparse tables and deadline lists of the
  // owned shards, testing under the read lock first so dense shards cost no
  // write lock.
  void maintain();

  store::Store store_;
  unsigned index_;
  unsigned threads_;
  Clock& clock_;
  std::shared_ptr<stats::latency::LatencyTracker> latency_;
  std::optional<keyspace::expiry::Target> target_;
  Batch batch_;
  uint64_t interval_ns_ = NORMAL_SLEEP_NS;
  uint32_t cursor_db_ = 0;
  std::size_t cursor_shard_ = 0;
  // Monotonic time of the last maintenance step (set at start).
  uint64_t maintained_ns_ = 0;
};

}  // namespace velmor::keyspace::active_expiry

namespace velmor::commands::helpers {

// Removes those of `keys` (keys of one shard of `db`) still due at `now`, with
// their announcements, under the thread's write-gate slot (waited for);
// `target` given when deletions may be propagated: they are when, inside that
// slot, the node is no replica and someone listens.
void expire_batch(const store::Store& store, uint32_t db, std::span<const types::key_bytes::KeyBytes> keys, uint64_t now,
                  const std::optional<keyspace::expiry::Target>& target);
// The same, answering how many keys it removed. `own_log`: a replica's own
// removals (its catch-up after a master's restart), recorded inside the slot
// for its own log alone (Hooks::log_own) with `target` the node's.
uint64_t expire_batch_counted(const store::Store& store, uint32_t db, std::span<const types::key_bytes::KeyBytes> keys,
                              uint64_t now, const std::optional<keyspace::expiry::Target>& target, bool own_log);

// Starts the active expiry threads (once, at start-up).
void spawn_active_expire_task(const store::Store& store, std::shared_ptr<stats::latency::LatencyTracker> latency);

}  // namespace velmor::commands::helpers
