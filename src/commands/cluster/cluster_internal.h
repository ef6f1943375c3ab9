// commands::cluster internals shared by the CLUSTER command's files only:
// cluster.cpp dispatches to the subcommands of topology.cpp (the views of the
// cluster), slot_keys.cpp (the keys of a slot), slot_assignment.cpp (who owns
// a slot) and membership.cpp (nodes, epochs, nodes.conf, RESET), and holds
// the small readers below.
//
// Concurrency: as cluster.h; nothing here holds state across commands.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cluster/node.h"
#include "cluster/state.h"
#include "command_context/context.h"
#include "resp/write.h"

namespace velmor::commands::cluster::detail {

namespace w = resp::write;
namespace cl = ::velmor::cluster;
using cl::ClusterNode;
using cl::ClusterState;
using cl::NodeId;

inline constexpr std::string_view DISABLED = "ERR This instance has cluster support disabled";

// ---- small readers (cluster.cpp) ---------------------------------------------------------

Reply wrong_args(std::string_view sub);
std::string upper(std::string_view bytes);
// A slot argument (0..16383) or the finished error reply.
std::variant<uint16_t, Reply> parse_slot_arg(std::string_view bytes);
std::optional<NodeId> node_id_arg(std::string_view bytes);
std::string node_line_head(const ClusterNode& n);
// Saves nodes.conf after a change: the reply on success, or the save error
// under the command's name (the change stays in memory).
Reply saved_or(ClusterState& state, std::string_view name, Reply ok, std::string_view verb = "persisted in memory");

// ---- key tests (slot_keys.cpp) -----------------------------------------------------------

// Whether the context's database holds a key of `slot`.
bool db_has_slot_key(const CommandContext& ctx, uint16_t slot);
// Any key in any database; keys past their deadline that expiry has not
// removed yet count.
bool any_key(const store::Store& store);

// ---- the subcommands, by file ------------------------------------------------------------

// topology.cpp
Reply cmd_nodes(const ClusterState& s);
Reply cmd_slots(const ClusterState& s);
Reply cmd_shards(const ClusterState& s);
Reply cmd_links(const ClusterState& s);
Reply cmd_info(ClusterState& s);
Reply cmd_replicas(Argv argv, const ClusterState& s);

// slot_keys.cpp
Reply cmd_countkeysinslot(const CommandContext& ctx);
Reply cmd_getkeysinslot(const CommandContext& ctx);
Reply cmd_slot_stats(const CommandContext& ctx, const ClusterState& s);

// slot_assignment.cpp
Reply cmd_addslots(const CommandContext& ctx, ClusterState& s, bool ranges);
Reply cmd_delslots(Argv argv, ClusterState& s, bool ranges);
Reply cmd_setslot(const CommandContext& ctx, ClusterState& s);
Reply cmd_flushslots(const CommandContext& ctx, ClusterState& s);

// membership.cpp
Reply cmd_meet(Argv argv, const std::shared_ptr<ClusterState>& s);
Reply cmd_count_failure_reports(const CommandContext& ctx, ClusterState& s);
Reply cmd_bumpepoch(ClusterState& s);
Reply cmd_set_config_epoch(Argv argv, ClusterState& s);
Reply cmd_saveconfig(ClusterState& s);
Reply cmd_forget(Argv argv, ClusterState& s);
Reply cmd_replicate(Argv argv, ClusterState& s);
Reply cmd_reset(const CommandContext& ctx, ClusterState& s);

}  // namespace velmor::commands::cluster::detail
