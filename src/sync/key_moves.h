// key_moves: holds back commands that name keys of a slot-migration batch in
// flight.
//
// The slot-migration commands register each batch of keys they move
// (`add_batch`) and let it go when done (`let_go`); a command that names one of
// those keys in the batch's database must not run until the batch is gone.
//
// Callers:
//   - batch holders (the cluster's hold_while_moving / MoveHold): `add_batch`,
//     then a write-gate cut released at once, then the batch's write-order
//     stripes; on release the stripes and the gate first, then `let_go`;
//   - the command pipeline on worker threads: `names_a_moving_key` (a short
//     scan under the MOVING mutex, never waiting). When it says yes, the
//     request releases its locks, parks and runs again later;
//   - EXEC's routing check: `queue_names_a_moving_key`;
//   - plain threads (replica session, blocking pool): `wait_until_moved`,
//     which blocks on LET_GO in slices of 10 ms. Never call it on a worker
//     thread: the event loop would stall, and with it possibly the migration
//     the wait is waiting for.
//
// The moving flag: bit 1 (value 2) of the caller's pause word (pause::HANDOFF)
// is set while at least one batch is registered; the bits from 3 up count
// changes (each add and each let-go advances them by 8). The pause word is
// passed in so that this module does not depend on the pause machinery. The
// pipeline reads that flag before it calls `names_a_moving_key`; the function
// also returns at once, without the mutex, when no batch is registered.
//
// Concurrency: MOVING's mutex guards the batch list and the id counter; it is
// held only for short scans and updates, and waiters release it while they
// wait on LET_GO. A scan sees a batch whole or not at all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cond_var.h"
#include "base/thread_annotations.h"

namespace velmor::sync::key_moves {

struct Batch {
  std::vector<std::string> keys;
  uint64_t id = 0;
  uint64_t db = 0;
};

struct Moving {
  base::Mutex mutex;
  std::vector<Batch> batches VELMOR_GUARDED_BY(mutex);  // in the order they were added
  uint64_t next_id VELMOR_GUARDED_BY(mutex) = 0;
};

extern Moving MOVING;
// Signalled (all waiters) whenever batches are removed.
extern base::CondVar LET_GO;


inline constexpr uint64_t MOVING_FLAG = 2;
inline constexpr uint64_t CHANGE_STEP = 8;
// One wait on LET_GO: a missed wake-up delays a waiter by at most this.
inline constexpr std::chrono::milliseconds WAIT_SLICE{10};

// Registers a batch of database `db` and returns its id; sets the moving flag
// in `pause_word`.
uint64_t add_batch(uint64_t db, std::span<const std::string_view> keys,
                   std::atomic<uint64_t>& pause_word);

// As add_batch, once no batch of database `db` names any of `keys`: two
// moves of one key never overlap. Blocks until then.
// REQUIRES: a plain thread, not a worker of the event loops.
uint64_t add_batch_when_free(uint64_t db, std::span<const std::string_view> keys,
                             std::atomic<uint64_t>& pause_word);

// Removes every batch with this id (the others keep their order); clears the
// moving flag when none is left; then wakes every waiter on LET_GO.
void let_go(uint64_t id, std::atomic<uint64_t>& pause_word);

// True when a batch of database `db` holds a key equal to one of `keys`.
// Never waits for a batch (only for the short MOVING mutex).
bool names_a_moving_key(uint64_t db, std::span<const std::string_view> keys);

// Returns once no batch of database `db` names any of `keys`. Blocks.
// REQUIRES: a plain thread, not a worker of the event loops.
void wait_until_moved(uint64_t db, std::span<const std::string_view> keys);

// A queued command's name as EXEC's scan sees it: its first argument made
// valid UTF-8 (each invalid byte sequence becomes U+FFFD) and upper-cased
// (ASCII letters only).
std::string queued_command_name(std::string_view first_arg);

// The `names_a_moving_key` test over the commands queued in a transaction.
// `queued` is a range of commands, each a range of arguments convertible to
// std::string_view; commands without arguments are skipped. `keys_of(name,
// args, out)` appends to `out` (as views into `args`) the keys the command names by its key
// positions (`name` from queued_command_name, `args` the whole argument
// vector). All keys are checked under one hold of the MOVING mutex.
template <class Queue, class KeysOf>
bool queue_names_a_moving_key(uint64_t db, const Queue& queued, KeysOf&& keys_of) {
  std::vector<std::string_view> keys;
  std::vector<std::string_view> args;
  for (const auto& command : queued) {
    args.clear();
    for (const auto& a : command) args.emplace_back(std::string_view(a));
    if (args.empty()) continue;
    const std::string name = queued_command_name(args[0]);
    keys_of(std::string_view(name), std::span<const std::string_view>(args), keys);
  }
  return names_a_moving_key(db, keys);
}

}  // namespace velmor::sync::key_moves
