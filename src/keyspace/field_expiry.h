// field_expiry: deadlines of hash fields (hashes of kind types::HashInner).
//
// The watch table tells the active field pass which hashes have field
// deadlines and when to look at them next; entries are only added or lowered
// (track_key, rescan) until their deadline passes, then settled (raised or
// removed) by the pass. `expire_ordered` deletes the due fields of one hash
// under the keyspace locks and announces them ("hexpired", HDEL, or the key's
// DEL/UNLINK when its last field went); `policy` tells a hash command whether
// due fields are deleted (0), only hidden (1) or still live (2).
//
// Callers: the hash commands (policy, expire_due), the pipeline (track_key,
// rescan after SWAPDB), the lazy-expiry helpers of keys (all_fields_due),
// start-up (rescan), the active expiry thread 0 (active_pass), the replica
// session (expire_fields_due_before).
//
// Concurrency: WATCHED is one mutex, taken briefly and never while a shard or
// value lock is held. Deletion lock order: command-gate slot, write-gate slot
// (always: whether the deletion is propagated is judged inside it), the key's hash-tag stripe (active pass only, while
// scripts may run beside each other; a busy stripe leaves the key for the next
// pass), write-order stripe, shard write lock, value write lock; the value
// lock is released before the key leaves the shard, the shard lock before
// propagation, events and search upkeep. The active pass takes the gates, tag
// stripes, write-order stripes and shard write lock once for a group of up to
// GROUP_MAX watched keys of one shard, announces each key's deletion inside
// that ordering, and settles the group's watch entries under one lock of the
// table; keys are taken longest-waiting first.
//
// Bounded work: no hold of a shard's write lock deletes more than FIELD_SLICE
// fields (a group shares one slice). A hash with more due fields is finished
// slice by slice, every lock (gates, stripes, shard) given back between
// slices, each slice announced on its own (one HDEL and one "hexpired" per
// slice), so that one big hash never holds back the other keys of its shard
// nor a snapshot's cut for longer than a slice.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "keyspace/expiry.h"
#include "types/key_bytes.h"
#include "store/store.h"

namespace velmor::keyspace::field_expiry {

// Entries in the watch table (a hint, read without the lock).
extern std::atomic<uint64_t> WATCHED_LEN;

// Registers the key with its earliest field deadline (insert or lower).
void track_key(const store::Store& store, uint64_t db, std::string_view key);
// Registers every hash with field deadlines of every database.
void rescan(const store::Store& store);
// Raises, lowers or removes one key's watch entry (see field_expiry.cpp).
void settle_watch(const store::Store& store, uint64_t db, std::string_view key, std::optional<uint64_t> next,
                  uint64_t now);
// Keys of `db` in the watch table.
std::vector<types::key_bytes::KeyBytes> watched_keys(const store::Store& store, uint64_t db);
// The watch deadline of a key (tests and diagnostics).
std::optional<uint64_t> watch_deadline(const store::Store& store, uint64_t db, std::string_view key);
// Empties the table (tests).
void clear_watch_for_tests();

// 0 delete due fields now, 1 hide them, 2 treat them as live.
int policy(const store::Store& store);

struct Expired {
  uint64_t removed = 0;       // fields deleted
  bool key_removed = false;   // the hash lost its last field
  std::optional<uint64_t> next;  // earliest remaining field deadline
  bool more = false;          // the slice was full: due fields may remain
  bool contended = false;     // others waited for the shard during the slice
};
// At most this many fields are deleted under one hold of a shard's write
// lock: a hash whose million fields fall due at once is expired slice by
// slice, the lock given back in between, as keys are.
inline constexpr std::size_t FIELD_SLICE = 1024;
// Deletes up to FIELD_SLICE of the key's fields due at `now` (one slice; call
// again while `more`). REQUIRES: the caller holds the ordering (see the
// header comment); `target` given when propagating.
Expired expire_ordered(const store::Store& store, uint64_t db, std::string_view key, uint64_t now,
                       const std::optional<keyspace::expiry::Target>& target);
// The command path: orders, deletes and announces, slice by slice until no
// field due at `now` is left.
void expire_due(const store::Store& store, uint64_t db, std::string_view key, uint64_t now);

// Whether entry `e` holds a hash whose every field is due at `now`
// (types::HashInner::all_due): a missing key, as one past its own deadline
// is (the store's lookups hide it; the lazy expiry of keys removes it through
// expire_due). False on a thread that holds field expiry back (policy 2).
// REQUIRES: the entry's shard lock, either side, and no value lock; takes the
// value's read lock.
bool all_fields_due(const store::entry::Entry& e, uint64_t now);
// Deletes every field due before `bound` (a replica's catch-up), each slice
// under the thread's write-gate slot (waited for) and recorded for this
// node's own log alone (Hooks::log_own), never propagated; the number of
// fields deleted.
uint64_t expire_fields_due_before(const store::Store& store, uint64_t bound);
// Watched keys of one shard worked on under one ordering and one shard
// write-lock hold by the active field pass: bounds how long the pass keeps a
// shard from its writers.
inline constexpr std::size_t GROUP_MAX = 64;
// The active field pass, run by active expiry thread 0 after each pass.
void active_pass(const store::Store& store, uint64_t now);

}  // namespace velmor::keyspace::field_expiry
