// CONFIG: the command front over the configuration back end
// (commands/server/config_backend.h), and CONFIG RESETSTAT.
#include <string>
#include <vector>

#include "stats/cmdstats/cmdstats.h"
#include "resp/errors.h"
#include "command_context/context.h"
#include "commands/server/server.h"
#include "commands/server/config_backend.h"
#include "commands/server/server_internal.h"
#include "mem/compaction.h"
#include "persistence/aof/turn_on.h"
#include "persistence/aof/writer.h"
#include "pipeline/handler.h"
#include "stats/slowlog.h"
#include "clients/client_info.h"
#include "config/value_grammar.h"
#include "keyspace/expiry.h"
#include "keyspace/lazyfree.h"
#include "resp/write.h"
#include "stats/stats.h"

namespace velmor::commands::server {

namespace w = resp::write;

namespace {

constexpr HelpRow CONFIG_HELP[] = {
    {"GET <pattern>", "Return parameters matching the glob-like <pattern> and their values."},
    {"SET <directive> <value>", "Set the configuration <directive> to <value>."},
    {"RESETSTAT", "Reset statistics reported by the INFO command."},
    {"REWRITE", "Rewrite the configuration file."},
};

std::string lossy(std::string_view bytes) {
  std::string out;
  clients::append_lossy_utf8(out, bytes);
  return out;
}

std::string reply_of(const config::Reply& r) {
  return r.is_ok() ? w::resp_simple("OK") : w::resp_error(r.text());
}

// A CONFIG SET of a worker's connection that turns the log on: the turn-on
// runs off the worker while the request is held (persistence/aof/turn_on.h);
// the re-run answers. The turn-on of this request once it is done; a hold (or
// the start of the turn-on) while it is not; nothing when the request runs as
// it is. Inside a transaction nothing is started here: EXEC turned the log on
// before the queue ran, and this collects what that came to.
std::optional<std::optional<config::Reply>> turn_log_on_held(CommandContext& ctx, const std::vector<std::string>& args) {
  if (ctx.parking == nullptr) return std::nullopt;
  if (auto got = persistence::aof::collect_turn_on(ctx)) return got;
  if (!config_set_turns_log_on(args)) return std::nullopt;
  if (persistence::aof::AOF_ENABLED.load() && !persistence::aof::turning_on()) return std::nullopt;
  if (ctx.in_transaction) return std::nullopt;
  if (std::optional<config::Reply> failed = persistence::aof::hold_turn_on(ctx)) return failed;
  return std::optional<config::Reply>();
}

}  // namespace

std::optional<uint64_t> memory_size(std::string_view text) noexcept { return config::memory_value(text); }

void reset_statistics() {
  stats::cmdstats::reset();
  stats::reset_for_resetstat();
  keyspace::expiry::EXPIRED_SUBKEYS.store(0, std::memory_order_relaxed);
  keyspace::expiry::EXPIRED_KEYS_ACTIVE.store(0, std::memory_order_relaxed);
  keyspace::lazyfree::reset_stats();
  stats::REJECTED_CONNECTIONS.store(0, std::memory_order_relaxed);
  stats::INSTANTANEOUS_OPS.store(0, std::memory_order_relaxed);
  stats::LAST_SAMPLE_COMMANDS.store(0, std::memory_order_relaxed);
  stats::reset_error_reply_stats();
  mem::compaction::HITS.store(0, std::memory_order_relaxed);
  mem::compaction::MISSES.store(0, std::memory_order_relaxed);
  stats::slowlog::shared()->reset_totals();
}

std::string config_command(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 2) return w::resp_error(resp::errors::wrong_arity("config"));
  std::string sub = lossy(argv[1]);
  for (char& c : sub)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  const ConfigContext cc{*ctx.services.options, config::in_force::shared_services(), *ctx.services.repl,
                         ctx.replicated};

  if (sub == "GET") {
    if (argv.size() < 3) return w::resp_error(resp::errors::wrong_arity("config|get"));
    std::vector<std::string> patterns;
    for (std::size_t i = 2; i < argv.size(); ++i) {
      std::string p = lossy(argv[i]);
      for (char& c : p)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      patterns.push_back(std::move(p));
    }
    std::vector<std::string> items;
    for (const config::Row& row : config_get(cc, patterns)) {
      items.push_back(w::resp_bulk(row.name));
      items.push_back(w::resp_bulk(row.value));
    }
    return w::resp_map_for(ctx.protocol, std::move(items));
  }
  if (sub == "SET") {
    if (argv.size() < 4) return w::resp_error(resp::errors::wrong_arity("config|set"));
    if ((argv.size() - 2) % 2 != 0) return w::resp_error(resp::errors::SYNTAX);
    std::vector<std::string> args;
    for (std::size_t i = 2; i < argv.size(); ++i) args.push_back(lossy(argv[i]));
    std::optional<std::optional<config::Reply>> turned = turn_log_on_held(ctx, args);
    if (turned && !*turned) return std::string(pipeline::HELD_MARKER);
    if (!turned) return reply_of(config_set(cc, args));
    ConfigContext held = cc;
    held.log_turned_on = **turned;
    const config::Reply r = config_set(held, args);
    // A request that failed leaves the log as it found it: off.
    if (r.is_error() && (*turned)->is_ok()) persistence::aof::switch_log_off();
    return reply_of(r);
  }
  if (sub == "RESETSTAT") {
    reset_statistics();
    return w::resp_simple("OK");
  }
  if (sub == "REWRITE") return reply_of(config_rewrite(cc));
  if (sub == "HELP") return help("CONFIG", CONFIG_HELP);
  std::string text = "ERR unknown subcommand '";
  text += lossy(argv[1]);
  text += "'. Try CONFIG HELP.";
  return w::resp_error(text);
}

}  // namespace velmor::commands::server
