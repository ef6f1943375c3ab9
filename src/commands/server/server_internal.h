// commands::server (internal): the command bodies the administration
// dispatcher (server.cpp) calls, one file per concern. Each takes the command
// context and returns the complete reply. Not for other families.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <map>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace velmor::command_context {
struct CommandContext;
}
namespace velmor::commands {
using command_context::CommandContext;
}

namespace velmor::commands::server {

// flush.cpp
std::string flushdb_command(CommandContext& ctx);
std::string flushall_command(CommandContext& ctx);
std::string dbsize_command(CommandContext& ctx);
std::string time_command(CommandContext& ctx);

// config_command.cpp
std::string config_command(CommandContext& ctx);
// CONFIG RESETSTAT's reset of every statistic it covers.
void reset_statistics();

// client.cpp
std::string client_command(CommandContext& ctx);

// info.cpp
std::string info_command(CommandContext& ctx);

// command.cpp
std::string command_command(CommandContext& ctx);

// persistence.cpp: SAVE, BGSAVE, LASTSAVE, BGREWRITEAOF, SHUTDOWN
std::string save_command(CommandContext& ctx);
std::string bgsave_command(CommandContext& ctx);
std::string lastsave_command(CommandContext& ctx);
std::string bgrewriteaof_command(CommandContext& ctx);
std::string shutdown_command(CommandContext& ctx);

// role.cpp: ROLE, REPLICAOF/SLAVEOF, PSYNC, REPLCONF, MODULE, LOLWUT,
// MONITOR, FAILOVER and the scripting refusal
std::string role_command(CommandContext& ctx);
// One row per registered replica connection, by replica id: what INFO's
// slave lines and ROLE show. `master_offset` is read once by the caller.
struct ReplicaRow {
  std::string ip;
  uint16_t port = 0;
  std::string_view state;
  uint64_t offset = 0;
  uint64_t lag = 0;
  uint64_t queued = 0;
};
std::vector<ReplicaRow> replica_rows(const replication::ReplState& repl, uint64_t master_offset);
std::string replicaof_command(CommandContext& ctx);
std::string psync_command(CommandContext& ctx);
std::string replconf_command(CommandContext& ctx);
std::string module_command(CommandContext& ctx);
std::string lolwut_command(CommandContext& ctx);
std::string monitor_command(CommandContext& ctx);
std::string failover_command(CommandContext& ctx);
std::string scripting_refusal(CommandContext& ctx);

}  // namespace velmor::commands::server
