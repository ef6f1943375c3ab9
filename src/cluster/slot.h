// cluster::key_hash_slot: the hash slot (0..16383) of a key, as defined in
// base/hash_slot.h (CRC16 of the key or of its hash tag, masked to 14 bits).
//
// Callers: routing (every keyed command in cluster mode), CLUSTER KEYSLOT and
// the slot key lookups, sharded pub/sub, slot migration.
//
// Pure; safe from any thread.
#pragma once

#include "base/hash_slot.h"

namespace velmor::cluster {

using base::hash_slot::SLOTS;
using base::hash_slot::crc16;
using base::hash_slot::hashed_part;
using base::hash_slot::key_hash_slot;

}  // namespace velmor::cluster
