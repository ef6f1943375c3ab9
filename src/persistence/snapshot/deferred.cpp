#include "persistence/snapshot/deferred.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "mem/huge_pages.h"
#include "persistence/failpoints/failpoints.h"
#include "persistence/snapshot/values.h"

namespace velmor::persistence::snapshot {

namespace deferred_detail {
base::Mutex MU;
}

namespace {

// Frozen locks and the records waiting for their value (several when
// snapshots overlap).
absl::flat_hash_map<const types::RwLock*, absl::InlinedVector<Deferred*, 1>> WAITING VELMOR_GUARDED_BY(deferred_detail::MU);

// The writers' road to settle(), installed before the first record exists.
const bool HOOKED = [] {
  types::FROZEN_HOOK.store(&settle, std::memory_order_release);
  return true;
}();

}  // namespace

bool worth_deferring(const types::VelmorValue& v) {
  if (v.is_string()) return false;
  // A few long elements take as long to copy as many short ones.
  return types::element_count(v) >= DEFERRED_ELEMENTS || collection_bytes(v, DEFERRED_BYTES) >= DEFERRED_BYTES;
}

Deferred::Deferred(const store::entry::Entry* e) : entry_(e), lock_(&e->view().value().header().lock) {
  (void)HOOKED;
  // Held shared: no writer is inside while the mark goes on.
  types::ReadGuard held(*lock_);
  base::MutexLock m(deferred_detail::MU);
  auto [it, fresh] = WAITING.try_emplace(lock_);
  it->second.push_back(this);
  if (fresh) {
    lock_->freeze();
    types::FROZEN_VALUES.fetch_add(1, std::memory_order_relaxed);
  }
}

Deferred::~Deferred() {
  base::MutexLock m(deferred_detail::MU);
  if (encoded_) return;
  auto it = WAITING.find(lock_);
  if (it == WAITING.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  if (!list.empty()) return;
  WAITING.erase(it);
  types::FROZEN_VALUES.fetch_sub(1, std::memory_order_relaxed);
  lock_->thaw();
}

void publish(types::RwLock& lock, std::string body) {
  base::MutexLock m(deferred_detail::MU);
  auto it = WAITING.find(&lock);
  // Absent: another thread published first (and thawed under the mutex).
  if (it == WAITING.end()) return;
  auto& list = it->second;
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i]->body_ = i + 1 == list.size() ? std::move(body) : body;
    list[i]->encoded_ = true;
  }
  WAITING.erase(it);
  types::FROZEN_VALUES.fetch_sub(1, std::memory_order_relaxed);
  lock.thaw();
}

void settle(types::RwLock& lock) {
  std::optional<types::VelmorValue> value;
  {
    base::MutexLock m(deferred_detail::MU);
    auto it = WAITING.find(&lock);
    if (it == WAITING.end()) {
      // Nothing waits for it: a mark never outlives its table entry, since
      // both change under the mutex; this only clears a stale one.
      lock.thaw();
      return;
    }
    // The entry never changes while a record refers to it: its value handle
    // is read without the shard lock.
    value = it->second.front()->entry().view().value();
  }
  // The lock stays frozen meanwhile: the value is the one of the cut.
  failpoints::failpoint("snapshot-encoding");
  std::string body;
  // A value of few elements is measured first: its long elements then go
  // into room made once, not into a body that doubles as it grows.
  if (types::element_count(*value) < DEFERRED_ELEMENTS) {
    body.reserve(collection_bytes(*value, SIZE_MAX));
    mem::prefer_huge_pages(body.data(), body.capacity());
  }
  write_vmr_value(body, *value);
  publish(lock, std::move(body));
}

std::string Deferred::take_body() {
  {
    base::MutexLock m(deferred_detail::MU);
    if (encoded_) return std::move(body_);
  }
  settle(*lock_);
  base::MutexLock m(deferred_detail::MU);
  // Published to every record still waiting, this one among them.
  return std::move(body_);
}

}  // namespace velmor::persistence::snapshot
