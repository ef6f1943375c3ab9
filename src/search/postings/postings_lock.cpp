#include "search/postings/postings_lock.h"

#include <bit>

namespace velmor::search::postings {

// The guards carry the hold across returns and moves, which the lock
// analysis cannot follow; the functions that take or give back a hold for a
// guard are therefore unchecked, each doing exactly one take or release.

PostingsLock::ReadGuard::~ReadGuard() VELMOR_NO_THREAD_SAFETY_ANALYSIS {
  if (lock_) lock_->lock_.unlock_shared();
}

PostingsLock::WriteGuard::~WriteGuard() { release(); }

void PostingsLock::WriteGuard::release() VELMOR_NO_THREAD_SAFETY_ANALYSIS {
  if (lock_) std::exchange(lock_, nullptr)->lock_.unlock();
}

std::shared_ptr<PostingsLock> PostingsLock::make(const std::vector<SchemaField>& fields) {
  auto lock = std::make_shared<PostingsLock>(Private{});
  lock->postings().add_fields(fields);
  return lock;
}

std::optional<PostingsLock::WriteGuard> PostingsLock::try_write() VELMOR_NO_THREAD_SAFETY_ANALYSIS {
  if (!lock_.try_lock()) return std::nullopt;
  return WriteGuard(this);
}

PostingsLock::WriteGuard PostingsLock::write() VELMOR_NO_THREAD_SAFETY_ANALYSIS {
  lock_.lock();
  return WriteGuard(this);
}

PostingsLock::ReadGuard PostingsLock::read_plain() VELMOR_NO_THREAD_SAFETY_ANALYSIS {
  lock_.lock_shared();
  return ReadGuard(this);
}

PostingsLock::ReadGuard PostingsLock::read() VELMOR_NO_THREAD_SAFETY_ANALYSIS {
  if (!queued()) return read_plain();
  WriteGuard w = write();
  apply(w);
  const bool wants = wants_tidy(w);
  // Atomically into a read hold: no writer can come between the applied
  // queue and this search.
  w.lock_ = nullptr;
  lock_.downgrade();
  ReadGuard r(this);
  if (wants) tidy(shared_from_this());
  return r;
}

void PostingsLock::apply(WriteGuard& w) {
  if (!queued_.load(std::memory_order_acquire)) return;
  std::vector<Pending> taken;
  {
    base::MutexLock q(queue_mu_);
    queued_.store(false, std::memory_order_release);
    taken.swap(queue_);
  }
  Postings& p = *w;
  std::vector<FieldValue> views;
  for (Pending& change : taken) {
    // Each change's memory goes as soon as it is applied.
    Pending done = std::move(change);
    if (auto* write = std::get_if<PendingWrite>(&done)) {
      views.clear();
      for (const auto& [name, value] : write->fields) views.push_back(FieldValue{name, value.view()});
      const uint32_t id = p.write(write->key, views, write->replace);
      if (write->on_id) std::move(write->on_id)(id);
    } else {
      auto& remove = std::get<PendingRemove>(done);
      remove_with(p, remove.key, std::move(remove.on_id));
    }
  }
}

bool PostingsLock::wants_tidy(WriteGuard& w) {
  if (!w->upkeep_due()) return false;
  return !tidying_.exchange(true, std::memory_order_acq_rel);
}

void PostingsLock::release_and_tidy(WriteGuard& w, bool wants) {
  w.release();
  if (wants) tidy(shared_from_this());
}

void PostingsLock::drain() {
  while (queued()) {
    std::optional<WriteGuard> w = try_write();
    if (!w) return;  // the holder, or the next reader, applies the queue
    apply(*w);
    const bool wants = wants_tidy(*w);
    release_and_tidy(*w, wants);
  }
}

void PostingsLock::done(WriteGuard w) {
  const bool wants = wants_tidy(w);
  release_and_tidy(w, wants);
  drain();
}

void PostingsLock::enqueue(Pending change) {
  std::size_t before;
  {
    base::MutexLock q(queue_mu_);
    before = queue_.size();
    queue_.push_back(std::move(change));
    queued_.store(true, std::memory_order_release);
  }
  if (before >= QUEUE_BOUND - 1) {
    // The queue is full: this writer waits, applying everything.
    bound_waits_.fetch_add(1, std::memory_order_relaxed);
    WriteGuard w = write();
    apply(w);
    done(std::move(w));
    return;
  }
  drain();
}

void PostingsLock::submit_write(std::string_view key, std::span<const FieldValue> values, bool replace, OnId on_id) {
  if (std::optional<WriteGuard> w = try_write()) {
    apply(*w);  // older queued changes of this key come first
    const uint32_t id = (*w)->write(key, values, replace);
    if (on_id) std::move(on_id)(id);
    done(std::move(*w));
    return;
  }
  PendingWrite change;
  change.key.assign(key);
  change.fields.reserve(values.size());
  for (const FieldValue& v : values) change.fields.emplace_back(std::string(v.name), SharedBytes::make(v.value));
  change.on_id = std::move(on_id);
  change.replace = replace;
  enqueue(std::move(change));
}

void PostingsLock::submit_remove(std::string_view key, OnId on_id) {
  if (std::optional<WriteGuard> w = try_write()) {
    apply(*w);
    remove_with(**w, key, std::move(on_id));
    done(std::move(*w));
    return;
  }
  enqueue(PendingRemove{std::string(key), std::move(on_id)});
}

std::size_t PostingsLock::queue_length() const {
  base::MutexLock q(queue_mu_);
  return queue_.size();
}

TidyStats PostingsLock::tidy_stats() const {
  base::MutexLock s(stats_mu_);
  return stats_;
}

void PostingsLock::record_pass(uint64_t hold_us) {
  base::MutexLock s(stats_mu_);
  ++stats_.passes;
  stats_.longest_pass_us = std::max(stats_.longest_pass_us, hold_us);
  const std::size_t bucket = hold_us < 2 ? 0 : std::min<std::size_t>(std::bit_width(hold_us) - 1, 15);
  ++stats_.hold_us_log2[bucket];
}

}  // namespace velmor::search::postings
