// The postings tidier: one detached thread per index at a time, doing the
// upkeep the write path leaves (key-order batches and merges, numeric
// merges) in short steps under the write lock.
//
// Each pass takes the write lock once, applies the queue, and runs steps for
// a budget of half of what taking the lock and applying the queue cost
// (between 100 µs and 4 ms): the more writers and searches contend, the
// longer the tidier may keep the lock, so it does not fall behind, yet one
// pass never delays them more than that bound plus one step. Everything sized
// by the index (a full merge's place vector) is made before the lock is
// taken, and everything a step replaced is freed after it is released.
#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/clock.h"
#include "base/thread_names.h"
#include "search/postings/postings_lock.h"

namespace velmor::search::postings {

namespace {

constexpr int64_t MIN_BUDGET_US = 100;
constexpr int64_t MAX_BUDGET_US = 4000;
constexpr int64_t IDLE_SLEEP_NS = 100'000'000;

// Sleeps `ns` on the monotonic clock; a signal cuts nothing short (the
// absolute deadline is slept to again).
void sleep_monotonic(int64_t ns) {
  timespec until{};
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += ns / 1'000'000'000;
  until.tv_nsec += ns % 1'000'000'000;
  if (until.tv_nsec >= 1'000'000'000) {
    until.tv_nsec -= 1'000'000'000;
    ++until.tv_sec;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

void* tidier_main(void* arg) {
  std::unique_ptr<std::shared_ptr<PostingsLock>> lock(static_cast<std::shared_ptr<PostingsLock>*>(arg));
  base::thread_names::set_current("velmor-postings");
  run_tidier(std::move(*lock));
  return nullptr;
}

}  // namespace

void run_tidier(std::shared_ptr<PostingsLock> lock) {
  std::optional<std::vector<int32_t>> scratch;
  for (;;) {
    TidyGarbage garbage;
    // 1-2: a full merge's place vector is made before the write lock.
    uint64_t ids = 0;
    {
      PostingsLock::ReadGuard r = lock->read_plain();
      if (r->full_merge_next()) ids = r->id_count();
    }
    if (ids > 0 && (!scratch || scratch->size() < ids)) {
      scratch.reset();
      scratch.emplace(ids + ids / 8, NOT_PLACED);
    }
    // 3: the budget follows the cost of getting the lock.
    const int64_t t0 = base::clock::mono_us();
    PostingsLock::WriteGuard w = lock->write();
    lock->apply(w);
    const int64_t t1 = base::clock::mono_us();
    const int64_t budget = std::clamp((t1 - t0) / 2, MIN_BUDGET_US, MAX_BUDGET_US);
    // 4
    const int64_t t2 = base::clock::mono_us();
    if (w->tidy_step_with(scratch, garbage)) {
      int64_t now = base::clock::mono_us();
      int64_t longest_step = now - t2;
      while (now - t2 < budget) {
        if (w->full_merge_next() && (!scratch || scratch->size() < w->id_count())) break;
        const int64_t before = now;
        const bool worked = w->tidy_step_with(scratch, garbage);
        now = base::clock::mono_us();
        longest_step = std::max(longest_step, now - before);
        if (!worked) break;
      }
      w.release();
      lock->record_pass(static_cast<uint64_t>(now - t2), static_cast<uint64_t>(budget),
                        static_cast<uint64_t>(longest_step));
      continue;  // `garbage` is freed here, outside the lock
    }
    if (w->settled()) {
      // Cleared before the last release: a write that makes upkeep due
      // from now on starts a new tidier.
      lock->tidying_.store(false, std::memory_order_release);
      w.release();
      lock->drain();
      return;
    }
    // Work remains but none can be done now (batches below 512, a numeric
    // tree below its limit): sleep, and call the index quiet when no write
    // came meanwhile, which lets the next steps place and merge everything.
    const uint64_t writes = w->writes();
    w.release();
    sleep_monotonic(IDLE_SLEEP_NS);
    PostingsLock::WriteGuard again = lock->write();
    lock->apply(again);
    if (again->writes() == writes) again->mark_quiet();
  }
}

void tidy(std::shared_ptr<PostingsLock> lock) {
  if (!lock) return;
  {
    base::MutexLock s(lock->stats_mu_);
    ++lock->stats_.threads_started;
  }
  PostingsLock* raw = lock.get();
  // The thread owns this reference; `raw` stays valid on failure only,
  // when the reference comes back here.
  auto* arg = new std::shared_ptr<PostingsLock>(std::move(lock));
  pthread_t thread;
  int rc = EAGAIN;
  if (!testing::REFUSE_THREAD_START.load(std::memory_order_relaxed)) {
    rc = pthread_create(&thread, nullptr, tidier_main, arg);
  }
  if (rc != 0) {
    {
      base::MutexLock s(raw->stats_mu_);
      --raw->stats_.threads_started;
    }
    raw->tidying_.store(false, std::memory_order_release);
    delete arg;
    return;
  }
  pthread_detach(thread);
}

}  // namespace velmor::search::postings
