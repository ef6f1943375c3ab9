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

namespace velmor::commands {
struct CommandContext;
}

namespace velmor::commands::server {

// server_flush.cpp
std::string flushdb_command(CommandContext& ctx);
std::string flushall_command(CommandContext& ctx);
std::string dbsize_command(CommandContext& ctx);
std::string time_command(CommandContext& ctx);

// server_config_cmd.cpp
std::string config_command(CommandContext& ctx);
// CONFIG RESETSTAT's reset of every statistic it covers.
void reset_statistics();

// server_client.cpp
std::string client_command(CommandContext& ctx);

// server_info.cpp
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
std::string replicaof_command(CommandContext& ctx);
std::string psync_command(CommandContext& ctx);
std::string replconf_command(CommandContext& ctx);
std::string module_command(CommandContext& ctx);
std::string lolwut_command(CommandContext& ctx);
std::string monitor_command(CommandContext& ctx);
std::string failover_command(CommandContext& ctx);
std::string scripting_refusal(CommandContext& ctx);

}  // namespace velmor::commands::server
