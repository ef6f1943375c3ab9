/*
 * Removes keys whose deadline has passed, from background threads that each work through their own
 * share of the shards. A thread alternates a sleep with `wake`, which checks the switches, runs
 * `key_pass`, then shrinks sparse shards, and on thread 0 also runs the hash-field pass.
 * `key_pass` continues from a saved cursor: it renews a shard's horizon, collects due keys under
 * the read lock and hands them to the batch function. No shard lock spans collecting and removing,
 * so `expire_batch_counted` judges each key again under the write lock, with the same `now`. How
 * the pass ended sets the next sleep.
 */
#include "keyspace/active_expiry.h"
#include "txn/watch.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "sync/command_gate.h"
#include "keyspace/field_expiry.h"
#include "persistence/failpoints/failpoints.h"
#include "stats/latency.h"
#include "runtime/workers.h"
#include "stats/stats.h"
#include "sync/tag_locks.h"
#include "base/thread_names.h"

namespace velmor::keyspace::active_expiry {

namespace {

constexpr auto R = std::memory_order_relaxed;

class RealClock final : public Clock {
 public:
  uint64_t mono_ns() override {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(ts.tv_nsec);
  }
  uint64_t wall_ms() override { return keyspace::expiry::now_ms(); }
  void sleep_ns(uint64_t ns) override {
    // nanosleep wants the nanosecond part below one second, so 1,500,000,000 ns becomes 1 s and
    // 500,000,000 ns.
    timespec left{static_cast<time_t>(ns / 1'000'000'000u), static_cast<long>(ns % 1'000'000'000u)};
    // A signal cuts the sleep short; sleep what remains.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
};

// The comparison is strict: a deadline of 1000 is not yet due at 1000, only from 1001 on.
bool due_entry(const store::entry::Entry* e, uint64_t now) { return e->has_deadline() && e->deadline() < now; }

}  // namespace

Clock& real_clock() {
  static RealClock c;
  return c;
}

unsigned thread_count(std::optional<std::size_t> cpus) noexcept {
  if (!cpus) return 1;
  return static_cast<unsigned>(std::max<std::size_t>(*cpus / 4, 1));
}

// Whole-number products avoid rounding: of 1024 examined entries, 102 due (10,200 against 10,240)
// keep the long sleep, while 103 due (10,300) choose the short one.
uint64_t next_interval(bool ended_on_budget, uint64_t due, uint64_t examined) noexcept {
  if (ended_on_budget && due > 0 && due * 100 > examined * 10) return FAST_SLEEP_NS;
  return NORMAL_SLEEP_NS;
}

// The result is used after the read lock is released, so it is only a list of candidates: a key
// may have been rewritten or deleted by the time it is removed.
Collected collect(store::ShardLock& shard, uint64_t now, std::size_t max) {
  Collected out;
  store::ShardRead r = shard.read();
  const auto& ttl = r.map().ttl;
  auto walk = [&](const std::vector<store::entry::Entry*>& list) {
    for (const store::entry::Entry* e : list) {
      // Tested before counting, so `examined` leaves out the entries a full result never looked
      // at.
      if (out.keys.size() >= max) return;
      ++out.examined;
      // Keys of a slot being imported end by their source's word alone.
      if (due_entry(e, now) && !keyspace::expiry::spared(e->key())) out.keys.emplace_back(e->key());
    }
  };
  walk(ttl.near());
  // No far deadline lies below the far floor, so until then nothing there is due.
  if (out.keys.size() < max && now > ttl.far_floor()) walk(ttl.far());
  return out;
}

void renew_horizon(store::ShardLock& shard, uint64_t now) {
  {
    // A first look under the read lock, so a shard whose horizon is still good costs no write
    // lock.
    store::ShardRead r = shard.read();
    const auto& ttl = r.map().ttl;
    if (!ttl.rescanning() && !ttl.needs_rescan(now)) return;
  }
  for (;;) {
    store::ShardWrite w = shard.write();
    auto& ttl = w.map().ttl;
    // Asked again in each hold, since the lock was free in between: a rescan under way is
    // continued, not restarted, and one no longer needed is not begun.
    if (!ttl.rescanning()) {
      if (!ttl.needs_rescan(now)) return;
      ttl.start_rescan(now);
    }
    if (ttl.rescan_step(RENEW_BUDGET)) return;
    // Released here (counts published, expired keys announced), then again.
  }
}

// The store parameter is moved from first, so the target is looked up through `store_`. The cursor
// starts on the thread's first owned shard, and maintenance first falls due one second after
// construction.
Cycle::Cycle(store::Store store, unsigned index, unsigned threads, Clock& clock,
             std::shared_ptr<stats::latency::LatencyTracker> latency)
    : store_(std::move(store)),
      index_(index),
      threads_(threads),
      clock_(clock),
      latency_(std::move(latency)),
      target_(keyspace::expiry::find_target(store::identity_of(store_))),
      batch_(&commands::helpers::expire_batch),
      cursor_shard_(index),
      maintained_ns_(clock_.mono_ns()) {}

void Cycle::maintain() {
  constexpr uint64_t MAINTENANCE_NS = 1'000'000'000;
  if (clock_.mono_ns() - maintained_ns_ < MAINTENANCE_NS) return;
  const std::size_t shards = store_->empty() ? 0 : store::db_of(store_, 0)->size();
  for (uint32_t db = 0; db < store_->size(); ++db) {
    // Stepping by the thread count visits the owned shards only: with 4 threads, index 1 takes
    // shards 1, 5, 9 and so on.
    for (std::size_t i = index_; i < shards; i += threads_) {
      store::ShardLock& shard = *(*store::db_of(store_, db))[i];
      {
        store::ShardRead r = shard.read();
        if (!r.map().sparse()) continue;
      }
      store::ShardWrite w = shard.write();
      // Tested again because a writer may have filled or shrunk the table between the two locks.
      if (w.map().sparse()) w.map().shrink();
    }
  }
  maintained_ns_ = clock_.mono_ns();
}

// Needs a store with at least one database. With 8 shards, 3 threads and index 2 the cursor goes
// 2, 5, then past the end, so back to 2 in the next database; after the last database comes
// database 0.
void Cycle::advance() noexcept {
  const std::size_t shards = store::db_of(store_, 0)->size();
  cursor_shard_ += threads_;
  if (cursor_shard_ >= shards) {
    cursor_shard_ = index_;
    cursor_db_ = static_cast<uint32_t>((cursor_db_ + 1) % store_->size());
  }
}

Cycle::PassResult Cycle::key_pass(const std::optional<keyspace::expiry::Target>& target) {
  PassResult res;
  const std::size_t shards = store_->empty() ? 0 : store::db_of(store_, 0)->size();
  // Rounds up: 16 shards, 3 threads and index 1 give 17 / 3 = 5, the shards 1, 4, 7, 10 and 13.
  // The test in front keeps the unsigned subtraction from wrapping when there are more threads
  // than shards.
  const std::size_t owned_per_db = index_ < shards ? (shards - index_ + threads_ - 1) / threads_ : 0;
  const std::size_t total = owned_per_db * store_->size();
  if (total == 0) return res;
  if (cursor_shard_ >= shards || cursor_shard_ % threads_ != index_) cursor_shard_ = index_;
  const uint64_t started = clock_.mono_ns();
  auto spent = [&] { return clock_.mono_ns() - started >= BUDGET_NS; };

  for (;;) {
    store::ShardLock& shard = *(*store::db_of(store_, cursor_db_))[cursor_shard_];
    // Shards without deadlines are passed by without taking their lock.
    if (shard.deadline_count() != 0) {
      // One reading of the wall clock serves the horizon, the collecting and the removal, so all
      // three agree on which keys are due.
      const uint64_t now = clock_.wall_ms();
      renew_horizon(shard, now);
      for (;;) {
        Collected c = collect(shard, now);
        res.examined += c.examined;
        res.due += c.keys.size();
        if (!c.keys.empty()) {
          std::span<const types::key_bytes::KeyBytes> all(c.keys);
          persistence::failpoints::failpoint("active-expiry-removing");
          if (target) {
            // 150 keys go out as batches of 64, 64 and 22. Each call takes and releases its own
            // gates and stripes, so other writers can get in between.
            for (std::size_t i = 0; i < all.size(); i += PROPAGATED_BATCH)
              batch_(store_, cursor_db_, all.subspan(i, std::min(PROPAGATED_BATCH, all.size() - i)), now, target);
          } else {
            batch_(store_, cursor_db_, all, now, target);
          }
        }
        // Checked only after a removal, so even a slow pass gets something done. The cursor has
        // not moved, and the next pass resumes on this same shard.
        if (spent()) {
          res.ended_on_budget = true;
          return res;
        }
        // Fewer than the maximum means the lists were walked to their end; a full result may have
        // left due keys behind, so the shard is collected again.
        if (c.keys.size() != COLLECT_MAX) break;
      }
    }
    advance();
    ++res.visited;
    if (res.visited == total) return res;
    // The visits since the last check may all have been to shards without deadlines, so the clock
    // is read only every 64 shards.
    if (res.visited % BUDGET_CHECK_SHARDS == 0 && spent()) {
      res.ended_on_budget = true;
      return res;
    }
  }
}

void Cycle::wake() {
  // Resets the interval too, so a thread that was on the 1 ms sleep does not keep spinning while
  // expiry is switched off.
  if (!keyspace::expiry::ACTIVE.load(R) || keyspace::expiry::CRON_PAUSED.load(R)) {
    interval_ns_ = NORMAL_SLEEP_NS;
    return;
  }
  // Unlike the switches above, these cases leave the interval as it was, so a thread that was
  // behind returns at its fast pace.
  if (keyspace::expiry::pause_in_force() || keyspace::expiry::LOADING.load(R) != 0 ||
      (target_ && keyspace::expiry::stream_ended(*target_)))
    return;
  const uint64_t pass_start = clock_.mono_ns();
  interval_ns_ = NORMAL_SLEEP_NS;
  bool run_keys = true;
  std::optional<keyspace::expiry::Target> propagate_to;
  if (target_ && keyspace::expiry::is_replica(*target_)) {
    // A replica whose master sends its deletions removes nothing itself; one
    // whose master does not expires keys and propagates nothing.
    run_keys = !keyspace::expiry::master_sends_deletions(*target_);
  } else {
    // Whether anyone listens is asked by each batch inside its write-gate
    // slot: a cut that starts a listener may fall during the pass.
    propagate_to = target_;
  }
  if (run_keys) {
    PassResult r = key_pass(propagate_to);
    interval_ns_ = next_interval(r.ended_on_budget, r.due, r.examined);
  }
  maintain();
  // The field pass is given the whole store, so one thread runs it. The elapsed time is taken
  // before it and covers the key pass and maintenance; a threshold of 0 turns the recording off.
  if (index_ == 0) {
    const uint64_t elapsed_ms = (clock_.mono_ns() - pass_start) / 1'000'000;
    const uint64_t threshold = stats::latency::THRESHOLD_MS.load(R);
    if (latency_ && threshold != 0 && elapsed_ms >= threshold)
      latency_->record("expire-cycle", static_cast<uint32_t>(std::min<uint64_t>(elapsed_ms, 4294967295u)));
    keyspace::field_expiry::active_pass(store_, clock_.wall_ms());
  }
}

void Cycle::run() {
  for (;;) {
    clock_.sleep_ns(interval_ns_);
    wake();
  }
}

}  // namespace velmor::keyspace::active_expiry

namespace velmor::commands::helpers {

void expire_batch(const store::Store& s, uint32_t db, std::span<const types::key_bytes::KeyBytes> keys, uint64_t now,
                  const std::optional<keyspace::expiry::Target>& target) {
  expire_batch_counted(s, db, keys, now, target, false);
}

// The keys must all belong to one shard, and their bytes must stay valid until the return, because
// the views and the removed list point into them. Returning 0 leaves the keys in place for a later
// pass.
uint64_t expire_batch_counted(const store::Store& s, uint32_t db, std::span<const types::key_bytes::KeyBytes> keys,
                              uint64_t now, const std::optional<keyspace::expiry::Target>& target, bool own_log) {
  if (keys.empty()) return 0;
  sync::command_gate::Guard gate = sync::command_gate::enter();
  // The slot is taken whether or not anyone listens, and the question is
  // asked inside it: a cut that starts a listener (a replica's registration,
  // the log turned on) falls either before the judgement, and the DELs follow
  // its snapshot, or after the removals, and its snapshot lacks the keys.
  sync::write_gate::WriteGuard wgate = sync::write_gate::enter();
  // A role change may have come since the caller looked: a replica whose
  // master sends its deletions removes nothing itself.
  if (target && !own_log && keyspace::expiry::master_sends_deletions(*target)) return 0;
  const bool propagated =
      target && !own_log && !keyspace::expiry::is_replica(*target) && keyspace::expiry::has_listener(*target);

  std::vector<std::string_view> views;
  views.reserve(keys.size());
  for (const auto& k : keys) views.push_back(k.view());
  sync::tag_locks::TriedKeys tags;
  if (sync::tag_locks::ENABLED.load(std::memory_order_relaxed)) {
    tags = sync::tag_locks::try_keys_for_expiry(views);
    // Keys whose tag a script holds stay due for a later pass.
    std::erase_if(views, [&](std::string_view k) { return tags.skips(k); });
  }
  sync::write_order::OrderGuard stripes =
      sync::command_gate::ALONE ? sync::write_order::OrderGuard() : sync::write_order::lock_keys(db, views);
  // A pause may have begun since `wake` looked. Removals that would be propagated are then dropped
  // whole, before any key is touched.
  if (propagated && keyspace::expiry::pause_in_force()) return 0;

  const uintptr_t identity = store::identity_of(s);
  const keyspace::expiry::Hooks& h = keyspace::expiry::hooks();
  std::vector<std::pair<std::string_view, store::entry::Taken>> removed;
  // The tag filter may have emptied the list, and `front` picks the only shard that is locked.
  if (!views.empty()) {
    store::ShardWrite w = store::shard_for(s, db, views.front()).write();
    if (keyspace::expiry::LOADING.load(std::memory_order_relaxed) == 0) {
      for (std::string_view k : views) {
        if (std::optional<store::entry::Taken> t = w.map().remove_if_due(types::key_bytes::KeyBytes(k), now)) {
          if (h.event) h.event(identity, db, keyspace::expiry::EXPIRED_CLASS, "expired", k);
          // The value is kept rather than destroyed here, so that freeing it does not lengthen the
          // shard's write lock.
          removed.emplace_back(k, std::move(*t));
        }
      }
    }
  }
  // Sent while the stripes and the write-gate slot are still held, so no later write of these keys
  // can be propagated ahead of its DEL.
  if (propagated) {
    for (const auto& [k, t] : removed) target->propagate(db, k);
  } else if (own_log && target && h.log_own) {
    const std::string_view word = keyspace::expiry::lazy_expire() ? "UNLINK" : "DEL";
    for (const auto& [k, t] : removed) {
      const std::string_view words[2] = {word, k};
      h.log_own(*target, db, std::span<const std::string_view>(words, 2));
    }
  }
  stripes.reset();
  wgate.reset();
  // Values are destroyed here, after the stripes and the slot are given back, so a large one does
  // not hold up other writers.
  for (auto& [k, t] : removed) {
    store::entry::Taken drop = std::move(t);
  }
  for (const auto& [k, t] : removed) {
    stats::EXPIRED_KEYS.fetch_add(1, std::memory_order_relaxed);
    keyspace::expiry::EXPIRED_KEYS_ACTIVE.fetch_add(1, std::memory_order_relaxed);
    txn::watch::expired_in(identity, db, k);
    if (h.removed) h.removed(identity, db, k);
  }
  return removed.size();
}

void spawn_active_expire_task(const store::Store& s, std::shared_ptr<stats::latency::LatencyTracker> latency) {
  const unsigned n = keyspace::active_expiry::thread_count(runtime::cpu_count());
  for (unsigned i = 0; i < n; ++i) {
    // Detached threads outlive this call, so everything is captured by value; each `Cycle` lives
    // on its own thread's stack.
    std::thread([s, i, n, latency] {
      base::thread_names::set_current("velmor-expire");
      // Set before the loop starts: code that asks for it, such as eviction's `victim_slot`, then
      // waits for a write-gate slot instead of giving up.
      keyspace::expiry::MAY_BLOCK = true;
      keyspace::active_expiry::Cycle cycle(s, i, n, keyspace::active_expiry::real_clock(), i == 0 ? latency : nullptr);
      cycle.run();
    }).detach();
  }
}

}  // namespace velmor::commands::helpers
