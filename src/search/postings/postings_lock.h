// search::postings (postings_lock): the only way to an index's postings: a
// reader/writer lock over them, a small queue of pending writes and
// removals, and the start of the background tidier.
//
// A keyspace write that changes an indexed document never waits behind a
// search: it tries the write lock without waiting, and when that fails the
// change is queued (one mutex-guarded append) and applied by whoever holds
// the write lock next (`done`, the next `read`, the tidier's next pass). Only
// a writer whose change makes the queue 65,536 long waits, so memory stays
// bounded when the lock stays busy. A search's `read` applies the queue
// first and turns its write hold into the read hold atomically, so it sees
// every change queued before it started, and none half applied.
//
// Upkeep (key order, numeric merges) runs on one detached "velmor-postings"
// thread per index at most: `wants_tidy` decides and claims the `tidying`
// flag; `tidy` starts the thread after the write lock is released. The
// thread holds a reference to the lock, so the postings outlive a dropped
// index until it ends.
//
// Concurrency: lock order postings lock → queue mutex; the queue mutex is
// held only to append or to take the whole queue, and nothing else is taken
// under it. `queued` is set under the queue mutex right after an append and
// cleared under it right before the queue is taken, so a change is never
// left queued with `queued` clear. Callbacks of queued changes run under the
// write lock; the text index lock they take comes after it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/thread_annotations.h"
#include "search/postings/downgrade_lock.h"
#include "search/postings/postings.h"
#include "types/shared_bytes.h"

namespace velmor::search::postings {

inline constexpr std::size_t QUEUE_BOUND = 65536;

// One queued change (a write of a document's TAG and NUMERIC values, or a
// removal), owning copies of its key and values. Everything lives in one
// block, so a queued change costs the writer one allocation and the thread
// that applies it one free, and the queue itself moves only pointers.
class Pending {
 public:
  static Pending write(std::string_view key, std::span<const FieldValue> values, bool replace, OnId on_id);
  static Pending remove(std::string_view key, OnId on_id);

  bool is_remove() const noexcept { return block_->remove; }
  bool replace() const noexcept { return block_->replace; }
  std::string_view key() const noexcept;
  // The field values, in the order given.
  void values(std::vector<FieldValue>& out) const;
  // The callback, taken out (at most once).
  OnId take_on_id() noexcept { return std::move(block_->on_id); }

 private:
  struct Block {
    OnId on_id;
    uint32_t key_size = 0;
    uint32_t field_count = 0;
    bool remove = false;
    bool replace = true;
    // Followed by field_count pairs of u32 (name size, value size), then the
    // key's bytes, then each field's name and value bytes.
  };
  struct Free {
    void operator()(Block* b) const noexcept;
  };
  static Pending make(std::string_view key, std::span<const FieldValue> values, bool remove, bool replace,
                      OnId on_id);
  explicit Pending(Block* b) noexcept : block_(b) {}
  const uint32_t* sizes() const noexcept { return reinterpret_cast<const uint32_t*>(block_.get() + 1); }
  const char* bytes() const noexcept {
    return reinterpret_cast<const char*>(sizes() + 2 * std::size_t{block_->field_count});
  }

  std::unique_ptr<Block, Free> block_;
};

// Figures of the tidier passes of one index (diagnostics and benchmarks).
struct TidyStats {
  uint64_t passes = 0;
  uint64_t longest_pass_us = 0;
  uint64_t longest_step_us = 0;  // one tidy step: what a pass may run past its budget
  uint64_t longest_budget_us = 0;
  // Passes whose write-lock hold took [2^i, 2^(i+1)) µs (bucket 0: under 2 µs).
  std::array<uint64_t, 16> hold_us_log2{};
  uint64_t threads_started = 0;
};

class PostingsLock : public std::enable_shared_from_this<PostingsLock> {
  struct Private {};

 public:
  explicit PostingsLock(Private) {}
  // Empty postings with the TAG and NUMERIC fields of `fields`.
  static std::shared_ptr<PostingsLock> make(const std::vector<SchemaField>& fields = {});

  class WriteGuard;
  class ReadGuard {
   public:
    ReadGuard(ReadGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard();
    const Postings& operator*() const noexcept { return lock_->postings(); }
    const Postings* operator->() const noexcept { return &lock_->postings(); }

   private:
    friend class PostingsLock;
    explicit ReadGuard(PostingsLock* l) noexcept : lock_(l) {}
    PostingsLock* lock_;
  };
  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard();
    Postings& operator*() const noexcept { return lock_->postings(); }
    Postings* operator->() const noexcept { return &lock_->postings(); }
    // Releases early (the destructor then does nothing).
    void release();

   private:
    friend class PostingsLock;
    explicit WriteGuard(PostingsLock* l) noexcept : lock_(l) {}
    PostingsLock* lock_;
  };

  // The write lock if it is free now; never waits.
  std::optional<WriteGuard> try_write();
  // The write lock, waiting (the backfill, the tidier, the queue bound).
  WriteGuard write();
  // A read hold with every change queued before the call applied.
  ReadGuard read();
  // A plain read hold: queued changes stay queued.
  ReadGuard read_plain();

  // Applies and empties the queue. REQUIRES: `w` holds this lock.
  void apply(WriteGuard& w);
  // Whether upkeep is due and no tidier runs; claims the tidier's flag when
  // it answers true. REQUIRES: `w` holds this lock.
  bool wants_tidy(WriteGuard& w);
  // Ends a write: decides on tidying, releases, then applies what was
  // queued meanwhile when the lock can be had without waiting.
  void done(WriteGuard w);
  // Queues one change and applies the queue at once when the lock is free;
  // waits only when this change makes the queue QUEUE_BOUND long.
  void enqueue(Pending change);

  // The indexing hooks' write path: the change at once when the write lock
  // is free (after the queue), else queued with copies of its inputs.
  // `on_id` runs with the document's id under the write lock.
  void submit_write(std::string_view key, std::span<const FieldValue> values, bool replace, OnId on_id = {});
  void submit_remove(std::string_view key, OnId on_id = {});

  bool queued() const noexcept { return queued_.load(std::memory_order_acquire); }
  bool tidying() const noexcept { return tidying_.load(std::memory_order_acquire); }
  std::size_t queue_length() const VELMOR_EXCLUDES(queue_mu_);
  // Writers that waited at the queue bound.
  uint64_t bound_waits() const noexcept { return bound_waits_.load(std::memory_order_relaxed); }
  TidyStats tidy_stats() const VELMOR_EXCLUDES(stats_mu_);

 private:
  friend void tidy(std::shared_ptr<PostingsLock> lock);
  friend void run_tidier(std::shared_ptr<PostingsLock> lock);

  // The guarded postings; the guards hand them out while they hold the lock.
  Postings& postings() noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS { return postings_; }
  // Releases `w` and starts a tidier when `wants` said so.
  void release_and_tidy(WriteGuard& w, bool wants);
  // While changes are queued and the lock is free: apply them.
  void drain();
  void record_pass(uint64_t hold_us, uint64_t budget_us, uint64_t longest_step_us) VELMOR_EXCLUDES(stats_mu_);

  mutable base::Mutex queue_mu_;
  std::vector<Pending> queue_ VELMOR_GUARDED_BY(queue_mu_);
  // An emptied queue vector kept for the next swap, so that a queue that
  // fills up again does not grow (and copy itself) under the mutex.
  std::vector<Pending> spare_ VELMOR_GUARDED_BY(queue_mu_);
  DowngradeLock lock_;
  Postings postings_ VELMOR_GUARDED_BY(lock_);
  std::atomic<bool> queued_{false};
  std::atomic<bool> tidying_{false};
  std::atomic<uint64_t> bound_waits_{0};
  mutable base::Mutex stats_mu_;
  TidyStats stats_ VELMOR_GUARDED_BY(stats_mu_);
};

using SharedPostings = std::shared_ptr<PostingsLock>;

// The tidier thread's loop: passes until nothing is left to do.
void run_tidier(std::shared_ptr<PostingsLock> lock);

// Starts the tidier thread for `lock`. Called after `wants_tidy` said true,
// never while the write lock is held. When the thread cannot be started the
// flag is cleared again and the work waits for the next `wants_tidy`.
void tidy(std::shared_ptr<PostingsLock> lock);

namespace testing {
// Makes the next thread starts fail, as when the system has no thread left.
inline std::atomic<bool> REFUSE_THREAD_START{false};
}  // namespace testing

}  // namespace velmor::search::postings
