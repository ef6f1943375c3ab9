// persistence::aof (checkpoint): folding the log into a new dump.vmr.
//
// A checkpoint stops every writer for an instant (the write-gate cut), freezes
// the dataset and queues a turn-over marker in that same instant: records
// before the marker stay in the old log (moved aside as appendonly.aof.prev),
// records after it go to a new delta log whose head names the checkpoint's
// generation G. The frozen dataset is then written to dump.vmr and installed
// with dump.vmr.gen naming G, and the old log is dropped: appendonly.aof holds
// exactly the writes dump.vmr lacks. A crash at any step leaves files that
// start-up recovers from without losing an acknowledged write (the state list
// is in checkpoint.cpp).
//
// Callers: BGREWRITEAOF (checkpoint_in_background, thread
// "velmor-bgrewrite"), the automatic rewrite thread (every 10 s, when the log
// has grown by aof-rewrite-percentage over its base size and is at least
// aof-rewrite-min-size), SAVE and the shutdown save while the log is on. With
// the log off the same operation is a plain save that records the log files
// as they are. Turning the log on is a sequence of its own (turn_on.h).
//
// Concurrency: one checkpoint or save at a time, under CHECKPOINT_LOCK
// (snapshot::CHECKPOINT_LOCK). Lock order: CHECKPOINT_LOCK, the write-gate
// cut, TURN_OVER_WAITERS; the log lock is taken only after the cut is
// released. A thread that holds its write-gate slot must never wait for
// CHECKPOINT_LOCK (the checkpoint's cut waits for that slot): lock_checkpoint
// only tries it there. The statics below are plain atomics; INFO and the
// automatic thread read them without a lock and may see a value one pass late.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread_annotations.h"
#include "store/store.h"

namespace velmor::persistence::aof {

// A checkpoint is running (from entry to exit of checkpoint_noting).
extern std::atomic<bool> REWRITE_ACTIVE;
// A BGREWRITEAOF request is being served (its thread lives).
extern std::atomic<bool> REWRITE_ASKED;
// Size of appendonly.aof right after the last checkpoint with the log on.
extern std::atomic<uint64_t> AOF_BASE_SIZE;
// Whole milliseconds of the last successful checkpoint with the log on; -1.
extern std::atomic<int64_t> AOF_LAST_REWRITE_MS;
// Whether the last checkpoint with the log on succeeded.
extern std::atomic<bool> AOF_LAST_REWRITE_OK;
// The open log may not continue the dataset in memory: a full sync swapped
// the dataset in and no turn-over onto a snapshot of it came in a cut since
// (the sync's own turn-over failed, or the swap was made with the log off),
// or a checkpoint's turn-over failed. Raised by the swap and by a failed
// turn-over, lowered in the cut of every turn-over (a checkpoint's, a full
// sync's, a turn-on's switch: each new log goes on from that cut's dataset).
// Read with the log on by the full sync, which then rebases the log.
extern std::atomic<bool> LOG_SUPERSEDED;

// The checkpoint lock, or "another checkpoint is in progress" when the
// calling thread holds its write-gate slot and the lock is taken (waiting
// there would deadlock against the checkpoint's cut).
std::optional<std::unique_lock<base::Mutex>> lock_checkpoint(std::string& error);

// REQUIRES: the caller holds the checkpoint lock. `noting` runs once, with
// every writer stopped, just before the freeze. None or the error text.
std::optional<std::string> checkpoint_noting(const store::Store& s, const std::function<void()>& noting);
std::optional<std::string> checkpoint(const store::Store& s);

// A dataset that replaces the live one wholesale (a replica's full sync) is
// made the one the files rebuild before it goes live. `image` is its
// snapshot, written and synced under a temporary name: it is installed as
// dump.vmr of a new generation (the open log, of an older one, is no longer
// replayed from then on), then in one cut `swap` puts the dataset live and the
// log turns over to a new delta log that continues dump.vmr. A crash at any
// step leaves files that rebuild one whole dataset: the one before until
// dump.vmr is in place, the new one from then on. `image` is never removed
// here. REQUIRES: the checkpoint lock; the log on.
struct DiskReplacement {
  std::optional<std::string> error;
  // The swap happened (the error, if any, came after it: the log does not
  // continue the dataset, and a checkpoint must follow).
  bool swapped = false;
};
DiskReplacement replace_dataset_on_disk(const std::string& image, const std::function<void()>& swap);

// BGREWRITEAOF: runs a checkpoint on "velmor-bgrewrite" (or asks the running
// one for one more pass). None, or the error text when the thread could not
// be started.
std::optional<std::string> checkpoint_in_background(const store::Store& s);

// The automatic rewrite: every 10 s, a checkpoint when the log has grown by
// aof-rewrite-percentage over AOF_BASE_SIZE and is at least
// aof-rewrite-min-size (0 % turns it off). Once, at start-up after recovery.
void spawn_auto_rewrite_thread(const store::Store& s);
// Whether a log of `size` bytes over a base of `base` starts an automatic
// checkpoint under `percentage` and `min_size`.
bool auto_rewrite_due(uint64_t size, uint64_t base, uint64_t percentage, uint64_t min_size);

}  // namespace velmor::persistence::aof
