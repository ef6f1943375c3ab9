/*
 * Keeps one process-wide hook pointer and two per-thread hold words, both starting at zero.
 */
#include "store/expiry_hooks.h"

#include <atomic>

namespace velmor::store::lazy_expiry {

constinit thread_local uint32_t HELD = 0;
constinit thread_local uint32_t FIELDS_HELD = 0;

namespace {
// Constant-initialised, so a hook installed during another file's static initialisation is not
// reset to null later.
constinit std::atomic<WrittenOverHook> HOOK{nullptr};
}  // namespace

void set_written_over_hook(WrittenOverHook hook) noexcept { HOOK.store(hook, std::memory_order_release); }

void announce_written_over(uintptr_t store_identity, uint32_t db,
                           std::span<const types::key_bytes::KeyBytes> keys) {
  // Loaded once, so the pointer tested is the one called; with no hook, nothing is announced.
  if (WrittenOverHook h = HOOK.load(std::memory_order_acquire)) h(store_identity, db, keys);
}

}  // namespace velmor::store::lazy_expiry
