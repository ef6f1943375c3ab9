/*
 * Routes an administration command name to the body that answers it, and builds the replies shared
 * across the family. `handle` narrows by name length, compares exact bytes, and passes the context
 * to a single command body whose complete reply it returns; an empty optional tells the caller
 * that the name is not served here. `help` and `module_list_reply` encode their elements first
 * through resp::write and wrap them in an array last. Nothing mutable is kept between calls, so
 * they need no order.
 */
#include "commands/server/server.h"

#include "command_context/context.h"
#include "commands/server/server_internal.h"
#include "base/text.h"
#include "resp/write.h"

namespace velmor::commands::server {

namespace w = resp::write;

namespace {

using base::ascii_iequal;

}  // namespace

std::string help(std::string_view container, std::span<const HelpRow> rows) {
  std::vector<std::string> lines;
  // Two lines per row plus the heading and the two closing HELP lines: 3 rows reserve 9, exactly
  // what is pushed below.
  lines.reserve(rows.size() * 2 + 3);
  std::string head(container);
  head += " <subcommand> [<arg> [value] [opt] ...]. Subcommands are:";
  lines.push_back(w::resp_simple(head));
  for (const auto& [usage, desc] : rows) {
    lines.push_back(w::resp_simple(usage));
    std::string d = "    ";
    d += desc;
    lines.push_back(w::resp_simple(d));
  }
  lines.push_back(w::resp_simple("HELP"));
  lines.push_back(w::resp_simple("    Print this help."));
  return w::resp_array(std::move(lines));
}

std::optional<bool> on_or_off(std::string_view arg) noexcept {
  if (ascii_iequal(arg, "on")) return true;
  if (ascii_iequal(arg, "off")) return false;
  // Kept apart from false, so a caller must test for a value before using it: "OFF" is false,
  // "yes" is nothing.
  return std::nullopt;
}

std::string module_list_reply(uint8_t protocol) {
  struct Module {
    std::string_view name;
    int64_t ver;
  };
  static constexpr Module MODULES[] = {{"search", 81001}, {"ReJSON", 81000}, {"timeseries", 81001}, {"vectorset", 1}};
  std::vector<std::string> out;
  for (const Module& m : MODULES) {
    // Names and values alternate in one flat list, so a new field must be added as a pair.
    std::vector<std::string> fields = {w::resp_bulk("name"), w::resp_bulk(m.name), w::resp_bulk("ver"),
                                       w::resp_integer(m.ver),  w::resp_bulk("path"), w::resp_bulk(""),
                                       w::resp_bulk("args"),   w::resp_array({})};
    out.push_back(w::resp_map_for(protocol, std::move(fields)));
  }
  return w::resp_array(std::move(out));
}

std::optional<std::string> handle(CommandContext& ctx, std::string_view name) {
  const std::size_t n = name.size();
  // The bounds are the shortest and longest names served, INFO and BGREWRITEAOF. A name outside
  // them needs the bounds widened as well as a case.
  if (n < 4 || n > 12) return std::nullopt;
  // A name is only found under the case equal to its byte count. Length 11 passes the check above
  // but has no case, so it is declined by the default.
  switch (n) {
    case 4:
      if (name == "INFO") return info_command(ctx);
      if (name == "TIME") return time_command(ctx);
      if (name == "SAVE") return save_command(ctx);
      if (name == "ROLE") return role_command(ctx);
      // Scripting names are claimed here, so they get a reply instead of being declined.
      if (name == "EVAL") return scripting_refusal(ctx);
      return std::nullopt;
    case 5:
      if (name == "PSYNC") return psync_command(ctx);
      if (name == "FCALL") return scripting_refusal(ctx);
      return std::nullopt;
    case 6:
      if (name == "CONFIG") return config_command(ctx);
      if (name == "CLIENT") return client_command(ctx);
      if (name == "DBSIZE") return dbsize_command(ctx);
      if (name == "BGSAVE") return bgsave_command(ctx);
      if (name == "MODULE") return module_command(ctx);
      if (name == "LOLWUT") return lolwut_command(ctx);
      if (name == "SCRIPT") return scripting_refusal(ctx);
      return std::nullopt;
    case 7:
      if (name == "FLUSHDB") return flushdb_command(ctx);
      if (name == "COMMAND") return command_command(ctx);
      if (name == "SLAVEOF") return replicaof_command(ctx);
      if (name == "MONITOR") return monitor_command(ctx);
      if (name == "EVALSHA" || name == "EVAL_RO") return scripting_refusal(ctx);
      return std::nullopt;
    case 8:
      if (name == "FLUSHALL") return flushall_command(ctx);
      if (name == "LASTSAVE") return lastsave_command(ctx);
      if (name == "SHUTDOWN") return shutdown_command(ctx);
      if (name == "REPLCONF") return replconf_command(ctx);
      if (name == "FAILOVER") return failover_command(ctx);
      if (name == "FCALL_RO" || name == "FUNCTION") return scripting_refusal(ctx);
      return std::nullopt;
    case 9:
      if (name == "REPLICAOF") return replicaof_command(ctx);
      return std::nullopt;
    case 10:
      if (name == "EVALSHA_RO") return scripting_refusal(ctx);
      return std::nullopt;
    case 12:
      if (name == "BGREWRITEAOF") return bgrewriteaof_command(ctx);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace velmor::commands::server
