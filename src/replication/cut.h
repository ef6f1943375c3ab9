// replication (full-synchronisation cut): sends a replica the whole dataset
// at one exact stream offset.
//
// While every writer of the server is held back (write_gate::cut), the cut
// reads master_offset, enters the replica in the replica table at that
// offset, joins it to the hub (HubMsg::ChannelReplicaAt, which follows every
// chunk of the writes finished before the cut in the hub channel and comes
// before every chunk of a later write) and freezes the dataset. After the
// gate opens it builds the snapshot image in memory. The image holds the
// stream up to the offset; the replica's queue starts with the byte after it.
//
// Threads: blocks (it holds the write gate and runs the freeze), so it runs
// on the blocking pool, never on a worker's event loop; the caller must not
// hold its thread's write-gate slot. Several cuts may run at once; they queue
// on the gate and each gets its own offset and image.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "persistence/snapshot/freeze.h"
#include "replication/hub_msg.h"
#include "store/store.h"

namespace velmor::replication {

class ReplState;

// A successful cut.
struct FullSync {
  persistence::snapshot::SpreadImage image;  // a complete native image of the dataset at `offset`
  uint64_t offset = 0;      // master_offset while the writers were held back
  int64_t not_counted = 0;  // bytes of the image in memory_use::NOT_COUNTED; the holder subtracts them
};

// The cut for one replica (its registration is taken over by the hub), or
// the error text: "replication hub is gone", or the freeze's or image
// writer's error. The write gate is open again whenever it returns.
std::variant<FullSync, std::string> full_sync_cut(ReplicaRegistration registration, const store::Store& store,
                                                  ReplState& repl);

}  // namespace velmor::replication
