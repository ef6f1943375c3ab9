// expiry: what the keyspace uses of key expiry.
//
// Stand-in until the key-expiry subsystem lands: the per-thread hold counter,
// and the announcement of keys that writes found past their deadline, which
// here only forwards to an observer (tests install one; none in the server).
// The real module replaces expiry.cpp and keeps these declarations.
#pragma once

#include <cstdint>
#include <span>

#include "key_bytes.h"

namespace expiry {

// Non-zero while this thread replays the log, loads a full-synchronisation
// payload or applies the master's stream: keys past their deadline then read as
// live and are neither hidden nor removed nor queued as expired.
extern constinit thread_local uint32_t HELD;
// Non-zero while this thread replays the append-only log.
extern constinit thread_local uint32_t REPLAYING;

// Keys that writes found past their deadline in database `db` of the store whose
// identity is `store_identity`, in the order found. The store calls this only
// after the shard's write lock has been released; the entries are already gone
// from the maps. The real module raises "expired" events, invalidates WATCH and
// tracking, updates search indexes and propagates the deletions.
void written_over(uintptr_t store_identity, uint32_t db, std::span<const key_bytes::KeyBytes> keys);

// Stand-in only: the function `written_over` forwards to (none when null).
// Set it before the threads that write start, and clear it after they ended.
using WrittenOverObserver = void (*)(uintptr_t store_identity, uint32_t db,
                                     std::span<const key_bytes::KeyBytes> keys);
void set_written_over_observer(WrittenOverObserver observer);

}  // namespace expiry
