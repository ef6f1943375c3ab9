// commands::cluster (slot migration fronts): CLUSTER MIGRATION, the
// operator's command (IMPORT, CANCEL, STATUS), and CLUSTER SYNCSLOTS, the
// node-to-node protocol of an atomic slot migration spoken on the client port
// (START, APPLY, TAKEOVER, FAIL, CANCEL). The work behind them is
// cluster/migration/flow.h's.
//
// Both run on the calling connection's worker thread. APPLY runs the embedded
// write in place of the request under the command gate, its thread's
// write-gate slot and the keys' write-order stripes, never waiting: a cut or a
// busy stripe holds the request, which runs again from the start.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "command_context/context.h"

namespace velmor::commands::cluster {

Reply cmd_migration(CommandContext& ctx);
Reply cmd_syncslots(CommandContext& ctx);

// Before a command gives `slots` to this node: lets a deletion of their old
// keys still under way finish, or the TRYAGAIN reply when it cannot wait here.
std::optional<Reply> before_slots_come(const CommandContext& ctx, std::span<const uint16_t> slots,
                                       std::string_view command);

}  // namespace velmor::commands::cluster
