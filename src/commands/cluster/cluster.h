// commands::cluster: the CLUSTER command and the connection-mode commands
// ASKING, READONLY and READWRITE.
//
// A front of the dispatcher under the handler contract (command_context/context.h).
// The topology replies (INFO, NODES, SLOTS, SHARDS, KEYSLOT) answer with or
// without cluster mode, since a node without it still has a (disabled, empty)
// cluster state; the rest refuse without cluster mode. Commands that change
// the slot table or the epochs save nodes.conf before they answer, and a
// failed save is reported while the change stays in memory.
//
// Runs on the calling connection's worker thread; every cluster-state lock
// is taken and released inside one step, never across a save. RESET,
// FLUSHSLOTS and SETSLOT MIGRATING stop every writer with the write-gate cut;
// on a worker that cut runs on a thread of its own while the request is held
// (commands/cluster/cut.h). SETSLOT NODE naming another node holds its share
// of the command gate from its key check to its reply, parking while a
// command that runs alone holds the gate.
#pragma once

#include <string_view>

#include "command_context/context.h"

namespace velmor::commands::cluster {

// CLUSTER, ASKING, READONLY, READWRITE; nothing for any other name.
MaybeReply handle(CommandContext& ctx, std::string_view name);

}  // namespace velmor::commands::cluster
