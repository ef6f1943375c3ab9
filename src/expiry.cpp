/*
 * Holds two per-thread counters and forwards announced keys to one process-wide observer, if
 * installed.
 */
#include "expiry.h"

#include <atomic>

namespace expiry {

constinit thread_local uint32_t HELD = 0;
constinit thread_local uint32_t REPLAYING = 0;

namespace {
std::atomic<WrittenOverObserver> OBSERVER{nullptr};
}  // namespace

void written_over(uintptr_t store_identity, uint32_t db, std::span<const key_bytes::KeyBytes> keys) {
  // Loads the pointer once, so the test and the call see the same value.
  if (WrittenOverObserver f = OBSERVER.load(std::memory_order_acquire)) f(store_identity, db, keys);
}

void set_written_over_observer(WrittenOverObserver observer) {
  OBSERVER.store(observer, std::memory_order_release);
}

}  // namespace expiry
