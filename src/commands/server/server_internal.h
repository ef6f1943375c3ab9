// commands::server (internal): the command bodies the administration
// dispatcher (server.cpp) calls, one file per concern. Each takes the command
// context and returns the complete reply. Not for other families.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace velmor::commands::server
