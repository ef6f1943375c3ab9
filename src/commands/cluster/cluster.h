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
// is taken and released inside one step, never across a save.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cluster/state.h"
#include "command_context/context.h"

namespace velmor::commands::cluster {

// CLUSTER, ASKING, READONLY, READWRITE; nothing for any other name.
MaybeReply handle(CommandContext& ctx, std::string_view name);

// A slot argument (0..16383) or the finished error reply.
std::variant<uint16_t, Reply> parse_slot_arg(std::string_view bytes);

// The maximal runs of consecutive slots `id` owns, ascending.
std::vector<std::pair<uint16_t, uint16_t>> compute_slot_ranges(const ::velmor::cluster::SlotOwners& owners,
                                                               const ::velmor::cluster::NodeId& id);

}  // namespace velmor::commands::cluster
