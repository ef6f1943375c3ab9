/*
 * Applies writes and removals to the postings at once when the write lock is free, and otherwise
 * packs them into blocks on a queue that a later write hold empties. The submit calls try the lock
 * first and fall back to `enqueue`. Paths that apply changes ask `wants_tidy` while they still
 * hold the lock exclusively, and start the tidier only after giving that hold up. The queue and
 * the statistics each have a mutex of their own.
 */
#include "search/postings/postings_lock.h"

#include <bit>
#include <cstring>
#include <new>

namespace velmor::search::postings {

// The guards carry the hold across returns and moves, which the lock
// analysis cannot follow; the functions that take or give back a hold for a
// guard are therefore unchecked, each doing exactly one take or release.

PostingsLock::ReadGuard::~ReadGuard() VELMOR_NO_THREAD_SAFETY_ANALYSIS {
  if (lock_) lock_->lock_.unlock_shared();
}

PostingsLock::WriteGuard::~WriteGuard() { release(); }

void PostingsLock::WriteGuard::release() VELMOR_NO_THREAD_SAFETY_ANALYSIS {
  // The pointer is cleared as the lock is given back, so the destructor of an already released or
  // moved-from guard does not unlock a second time.
  if (lock_) std::exchange(lock_, nullptr)->lock_.unlock();
}

std::shared_ptr<PostingsLock> PostingsLock::make(const std::vector<SchemaField>& fields) {
  auto lock = std::make_shared<PostingsLock>(Private{});
  // No lock is taken here: nothing else can reach the object before `make` returns it.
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
  // The write guard was disarmed just above; otherwise its destructor would unlock exclusively a
  // hold that is now shared.
  lock_.downgrade();
  ReadGuard r(this);
  if (wants) tidy(shared_from_this());
  return r;
}

namespace {

// The largest emptied queue vector kept for reuse (64 KiB of pointers): a
// burst past it grows the queue again rather than holding memory for good.
constexpr std::size_t SPARE_LIMIT = 8192;

}  // namespace

void Pending::Free::operator()(Block* b) const noexcept {
  // The block was built inside a larger raw allocation, so its destructor is run by hand, which
  // frees the callback. The sizes and bytes behind it need no destruction.
  b->~Block();
  ::operator delete(static_cast<void*>(b));
}

Pending Pending::make(std::string_view key, std::span<const FieldValue> values, bool remove, bool replace,
                      OnId on_id) {
  // For key "doc:1" and one field "tag" with value "red", the tail is 8 bytes of sizes, 5 of key
  // and 6 of field text: 19 bytes past the header.
  std::size_t size = sizeof(Block) + 2 * sizeof(uint32_t) * values.size() + key.size();
  for (const FieldValue& v : values) size += v.name.size() + v.value.size();
  void* raw = ::operator new(size);
  Block* b = new (raw) Block{std::move(on_id), static_cast<uint32_t>(key.size()),
                             static_cast<uint32_t>(values.size()), remove, replace};
  // The sizes come before the text because the end of a `Block` is aligned for u32, while the end
  // of a key of arbitrary length need not be.
  auto* sizes = reinterpret_cast<uint32_t*>(b + 1);
  char* out = reinterpret_cast<char*>(sizes + 2 * values.size());
  // An empty view may hold a null pointer, which `memcpy` must not be given even for zero bytes.
  if (!key.empty()) std::memcpy(out, key.data(), key.size());
  out += key.size();
  for (const FieldValue& v : values) {
    *sizes++ = static_cast<uint32_t>(v.name.size());
    *sizes++ = static_cast<uint32_t>(v.value.size());
    if (!v.name.empty()) std::memcpy(out, v.name.data(), v.name.size());
    out += v.name.size();
    if (!v.value.empty()) std::memcpy(out, v.value.data(), v.value.size());
    out += v.value.size();
  }
  return Pending(b);
}

Pending Pending::write(std::string_view key, std::span<const FieldValue> values, bool replace, OnId on_id) {
  return make(key, values, false, replace, std::move(on_id));
}

Pending Pending::remove(std::string_view key, OnId on_id) { return make(key, {}, true, true, std::move(on_id)); }

std::string_view Pending::key() const noexcept { return {bytes(), block_->key_size}; }

// The views point into this change's block, so they are valid only while the block lives; `apply`
// keeps it until the callback has run.
void Pending::values(std::vector<FieldValue>& out) const {
  out.clear();
  const uint32_t* sizes = this->sizes();
  const char* at = bytes() + block_->key_size;
  for (uint32_t f = 0; f < block_->field_count; ++f) {
    const std::string_view name(at, sizes[2 * f]);
    at += name.size();
    const std::string_view value(at, sizes[2 * f + 1]);
    at += value.size();
    out.push_back(FieldValue{name, value});
  }
}

void PostingsLock::apply(WriteGuard& w) {
  if (!queued_.load(std::memory_order_acquire)) return;
  std::vector<Pending> taken;
  {
    base::MutexLock q(queue_mu_);
    // Clearing the flag and taking the queue under one mutex hold means a later append sets the
    // flag again for the next holder. The spare swapped in is empty but keeps its capacity.
    queued_.store(false, std::memory_order_release);
    taken.swap(queue_);
    queue_.swap(spare_);
  }
  Postings& p = *w;
  std::vector<FieldValue> views;
  for (Pending& change : taken) {
    // Each change's memory goes as soon as it is applied.
    Pending done = std::move(change);
    if (done.is_remove()) {
      remove_with(p, done.key(), done.take_on_id());
    } else {
      done.values(views);
      const uint32_t id = p.write(done.key(), views, done.replace());
      if (OnId on_id = done.take_on_id()) std::move(on_id)(id);
    }
  }
  taken.clear();
  if (taken.capacity() > SPARE_LIMIT) return;
  base::MutexLock q(queue_mu_);
  if (spare_.capacity() < taken.capacity()) spare_.swap(taken);
}

bool PostingsLock::wants_tidy(WriteGuard& w) {
  if (!w->upkeep_due()) return false;
  // The old value decides: false means this caller claimed the flag and must go on to call `tidy`,
  // since while the flag stays set no other caller is told to start one.
  return !tidying_.exchange(true, std::memory_order_acq_rel);
}

void PostingsLock::release_and_tidy(WriteGuard& w, bool wants) {
  w.release();
  if (wants) tidy(shared_from_this());
}

void PostingsLock::drain() {
  // A writer that failed `try_write` during a hold queues its change instead, so the flag is
  // tested again after each release.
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
  // The change that finds 65,535 others waiting takes this branch, as do later ones until the
  // queue is taken. The queue mutex is already released here, as `apply` locks it again.
  if (before >= QUEUE_BOUND - 1) {
    // The queue is full: this writer waits, applying everything.
    bound_waits_.fetch_add(1, std::memory_order_relaxed);
    WriteGuard w = write();
    apply(w);
    done(std::move(w));
    return;
  }
  // The holder may have released the lock between the failed try and the append, so it is tried
  // once more.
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
  enqueue(Pending::write(key, values, replace, std::move(on_id)));
}

void PostingsLock::submit_remove(std::string_view key, OnId on_id) {
  if (std::optional<WriteGuard> w = try_write()) {
    apply(*w);
    // The callback goes in with the removal because it must run while the key still has its id; a
    // write runs it afterwards, once the id is known.
    remove_with(**w, key, std::move(on_id));
    done(std::move(*w));
    return;
  }
  enqueue(Pending::remove(key, std::move(on_id)));
}

std::size_t PostingsLock::queue_length() const {
  base::MutexLock q(queue_mu_);
  return queue_.size();
}

TidyStats PostingsLock::tidy_stats() const {
  base::MutexLock s(stats_mu_);
  return stats_;
}

void PostingsLock::record_pass(uint64_t hold_us, uint64_t budget_us, uint64_t longest_step_us) {
  base::MutexLock s(stats_mu_);
  ++stats_.passes;
  stats_.longest_pass_us = std::max(stats_.longest_pass_us, hold_us);
  stats_.longest_budget_us = std::max(stats_.longest_budget_us, budget_us);
  stats_.longest_step_us = std::max(stats_.longest_step_us, longest_step_us);
  // A hold of 1000 µs has bit width 10 and lands in bucket 9, [512, 1024). Bucket 15 takes
  // everything from 32,768 µs up. Without the test for small values, 0 would wrap around and be
  // counted there too.
  const std::size_t bucket = hold_us < 2 ? 0 : std::min<std::size_t>(std::bit_width(hold_us) - 1, 15);
  ++stats_.hold_us_log2[bucket];
}

}  // namespace velmor::search::postings
