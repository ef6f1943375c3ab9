// store: what the store needs of key expiry, owned here so that the store does
// not depend on the expiry module above it.
//
// HELD and FIELDS_HELD are raised and lowered by keyspace::expiry (which
// names them keyspace::expiry::HELD and FIELDS_HELD); the shard map only
// reads them. The written-over hook is installed once by keyspace::expiry
// during static initialisation and called by ShardLock::announce after the
// write lock is released.
#pragma once

#include <cstdint>
#include <span>

#include "types/key_bytes.h"

namespace velmor::store::lazy_expiry {

// Non-zero: no key is due on this thread (log replay, recovery, full-sync
// load, a replica applying a master that sends its own deletions).
extern constinit thread_local uint32_t HELD;
// The same for the fields of hashes (keyspace::expiry::FIELDS_HELD).
extern constinit thread_local uint32_t FIELDS_HELD;

// Keys found past their deadline under a write lock, announced after it.
using WrittenOverHook = void (*)(uintptr_t store_identity, uint32_t db,
                                 std::span<const types::key_bytes::KeyBytes> keys);
void set_written_over_hook(WrittenOverHook hook) noexcept;
void announce_written_over(uintptr_t store_identity, uint32_t db,
                           std::span<const types::key_bytes::KeyBytes> keys);

}  // namespace velmor::store::lazy_expiry
