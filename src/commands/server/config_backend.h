// commands::server (CONFIG back end): CONFIG GET, SET and REWRITE behind the
// CONFIG command front of the administration family.
//
// The front parses the command (argument counts, the subcommand word) and
// writes the reply with the RESP writers; everything between is here:
// - CONFIG SET (`config_set`): pairs applied in order (port changes last),
//   duplicates refused, every earlier pair set back when one fails, last
//   first (a secret from the form it is kept in, a password from its
//   digests). One pair
//   goes through `config_set_one`: the setting table, then the run-time-only
//   settings (`config_set_global`), then the immutable and unknown names.
// - CONFIG GET (`config_get`): the rows of `config_rows` matched by patterns,
//   then the hidden settings asked for by name.
// - CONFIG REWRITE (`config_rewrite`): the rows folded into a copy of the
//   option set, written over the configuration file; passwords are the ones
//   in force, replicaof is the master the replication state follows (none on
//   a master, none on a cluster node, whose master is in its node file).
// The settings in force live where they act (config/settings_in_force.h);
// the option set itself is never changed after start-up.
//
// Concurrency: every function runs on the calling worker thread next to other
// commands. There is no lock over a whole request; each setting is one word
// or is changed under its owner's lock, so a concurrent reader sees the old
// or the new value. Only a CONFIG SET naming lua-parallel-scripts runs alone
// (the pipeline closes the command gate for it).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.h"
#include "config/remembered.h"
#include "config/reply.h"
#include "config/settings_in_force.h"

namespace velmor::replication {
class ReplState;
}

namespace velmor::commands::server {

using config::MaybeReply;
using config::Reply;
using config::Row;
using config::find_row;

// What CONFIG code reaches of a command's context.
struct ConfigContext {
  const config::Config& options;         // the option set (read-only)
  config::in_force::Services& services;  // the shared services
  // The live replication state: the master this node follows is read there
  // and nowhere else, so CONFIG never names another master than ROLE.
  const replication::ReplState& repl_state;
  bool replicated = false;  // the command came from the master
  // What a turn-on of the log run for this request came to (the request was
  // held meanwhile): appendonly yes answers it instead of turning on.
  std::optional<Reply> log_turned_on = std::nullopt;
};

// Sets every setting in force from the option set, as start-up does once
// the configuration is complete: the configuration's own
// (config::in_force::seed_from), eviction's statics and appendfsync, with
// the ranges those statics may not leave enforced. Also the tests' way back
// to a known state.
void seed_settings_in_force(const config::Config& options, config::in_force::Services& services);

// --- CONFIG SET ---
// The whole request: `args` are the arguments after SET (name, value, ...).
// Fewer than two or an odd number are answered with the wrong-number and the
// syntax error.
Reply config_set(const ConfigContext& ctx, const std::vector<std::string>& args);
// Whether the request, if it is applied, turns the log on: it is well formed
// (pairs, no setting twice) and sets appendonly to yes.
bool config_set_turns_log_on(const std::vector<std::string>& args);
// One pair: `name` lower-cased, `value` as given.
Reply config_set_one(const ConfigContext& ctx, std::string_view name, std::string_view value);
// The run-time-only settings, every remembered name and the hidden names;
// nothing for any other name. Also used by the configuration file reader.
MaybeReply config_set_global(std::string_view name, std::string_view value);
// Remembers another server's setting, or refuses a value the configuration
// file's reader would refuse under that name, with the reader's text.
Reply remember_checked(std::string_view name, std::string_view value);
// The older name of a setting folded onto its current name (slave-priority to
// replica-priority, ...); any other name unchanged. No allocation.
std::string_view config_name(std::string_view name);
// The list of latency-tracking-info-percentiles, or the refusal text.
std::variant<std::vector<double>, std::string> parse_latency_percentiles(std::string_view text);
// The refusal of array-sparse-kmax when it is not above array-sparse-kmin.
Reply config_set_array(std::string_view name);
// The replies for tls-port and tls-replication: this build speaks no TLS.
Reply config_set_tls_port(uint16_t port);
Reply config_set_tls_replication(bool on);

// Another server's name for an option that CONFIG SET sets under it
// (config::option_of_alias): that option's value in force, as CONFIG GET
// shows it under the name; nothing for any other name.
std::optional<std::string> alias_in_force(const ConfigContext& ctx, std::string_view name);

// --- CONFIG GET ---
// Every setting in force as ordered (name, value) rows; a set password or
// secret is the marker config::REDACTED, an unset one the empty text. With
// `run_time`, also the settings no option holds, each with its initial value
// (what CONFIG REWRITE keeps where it differs), hidden remembered ones too.
std::vector<Row> config_rows(const ConfigContext& ctx, std::vector<config::RunTimeRow>* run_time = nullptr);
// The rows CONFIG GET answers for these patterns (bytes as the client sent
// them; matched lower-cased): the matching rows in row order, each once, then
// the hidden settings named exactly. REQUIRES: !patterns.empty().
std::vector<Row> config_get(const ConfigContext& ctx, const std::vector<std::string>& patterns);

// --- CONFIG REWRITE ---
// OK, "ERR The server is running without a config file", or "ERR Rewriting
// config file: <system error text>" (also when a setting in force could not
// be read back from the file).
Reply config_rewrite(const ConfigContext& ctx);

}  // namespace velmor::commands::server
