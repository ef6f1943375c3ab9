// mem::compaction: the settings and figures of slab compaction, the
// "velmor-defrag" thread that moves entries and shared strings off sparse slabs
// so that those slabs empty and give their pages back. The thread itself walks
// the keyspace and lives with the store (store/compaction.h); this header holds
// what CONFIG, INFO and MEMORY read and set without knowing the store.
//
// Concurrency: every field is a single atomic word read with plain loads; a
// change takes effect at the thread's next check. `set_enabled` orders
// concurrent switches under SWITCH.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/thread_annotations.h"

namespace velmor::mem::compaction {

// Settings (activedefrag, active-defrag-ignore-bytes,
// active-defrag-threshold-lower, active-defrag-cycle-max).
extern std::atomic<bool> ENABLED;
extern std::atomic<uint64_t> IGNORE_BYTES;
extern std::atomic<uint32_t> THRESHOLD_LOWER;
extern std::atomic<uint32_t> CYCLE_MAX;
extern base::Mutex SWITCH;

// Objects moved, objects found unmovable in a slab being emptied, and whether a
// run is under way.
extern std::atomic<uint64_t> HITS;
extern std::atomic<uint64_t> MISSES;
extern std::atomic<bool> RUNNING;

// Stores `on` in ENABLED under SWITCH.
void set_enabled(bool on);

// The INFO lines "active_defrag_running:..\r\n" .. "active_defrag_disabled_by_panics:0\r\n".
std::string info();

// The slab waste: reserved minus live slab bytes (0 when live exceeds reserved).
struct Waste {
  uint64_t fragmentation;
  uint64_t live;
};
Waste waste();

// Whether a run starts (`halved` false) or goes on (`halved` true, both
// thresholds halved) at this waste.
bool worth_running(const Waste& w, bool halved) noexcept;

}  // namespace velmor::mem::compaction
