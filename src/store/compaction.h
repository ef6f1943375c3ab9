// store::compaction: the "velmor-defrag" thread, which empties sparse slabs.
//
// Once a second it measures the slab waste (mem::compaction::waste). When the
// waste passes the configured thresholds it runs: each sweep takes the
// emptiest Listed slabs out of circulation (at most an eighth of the reserved
// slab bytes, at least 16 MiB live), walks every shard of every database and
// copies each entry, and each shared string held by a boxed string entry, that
// lies in one of those slabs into a fresh object of the thread's own slabs, so
// that the chosen slabs empty and give their pages back. A run ends when a
// sweep selects or moves nothing, the waste falls below half the thresholds,
// or compaction is switched off.
//
// Concurrency: shards are scanned 128 buckets at a time under the read lock and
// objects are moved at most 32 at a time under the write lock. Only objects
// held by nobody else (reference count 1) move; any other counts a miss. Old
// objects are released after the write guard is dropped. After each batch the
// thread sleeps so that it works at most CYCLE_MAX percent of the time. The
// thread holds no write-gate slot, stripe or tag lock.
#pragma once

#include <cstdint>

#include "store/store.h"

namespace velmor::store::compaction {

// Starts the thread over `store` (default stack, never joined). False when the
// thread could not be started.
bool spawn(Store store);

struct Sweep {
  std::size_t selected = 0;  // slabs taken out of circulation
  uint64_t moved = 0;        // objects moved
  uint64_t missed = 0;       // objects found in those slabs that could not move
  bool ended = false;        // the run ends after this sweep
};

// One sweep as the thread runs it; `pace` false skips the duty-cycle sleeps
// (tests). Does not check the thresholds.
Sweep sweep(const Store& store, bool pace);

// One pass of the thread's loop without its one-second sleep: hands back slabs
// an interrupted sweep left out, then, when enabled and the waste calls for
// it, runs sweeps until the run ends. Returns the objects moved.
uint64_t pass(const Store& store, bool pace);

}  // namespace velmor::store::compaction
