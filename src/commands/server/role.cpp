// ROLE, REPLICAOF/SLAVEOF, PSYNC and REPLCONF as the administration family
// serves them, the compatibility answers (MODULE, LOLWUT) and the fixed
// refusals (MONITOR inside a transaction, FAILOVER, the scripting commands).
// HELLO belongs to the connection commands' row, so its fallback answer waits
// for the login commands there.
//
// REPLICAOF starts the replication client (replica_client), which
// moves the replica's link state that ROLE shows.
#include <algorithm>
#include <string>
#include <vector>

#include "base/clock.h"

#include "base/loglevel.h"
#include "base/text.h"
#include "blocking/role_change.h"
#include "cluster/state.h"
#include "command_context/context.h"
#include "commands/server/server.h"
#include "commands/server/server_internal.h"
#include "config/settings_in_force.h"
#include "replica_client/starter.h"
#include "replication/state.h"
#include "resp/errors.h"
#include "resp/write.h"

namespace velmor::commands::server {

namespace {

namespace w = resp::write;

constexpr HelpRow MODULE_HELP[] = {
    {"LIST", "Return a list of loaded modules."},
    {"LOAD <path> [<arg> ...]", "Load a module library from <path>, passing to it any optional arguments."},
    {"LOADEX <path> [[CONFIG NAME VALUE] [CONFIG NAME VALUE]] [ARGS ...]",
     "Load a module library from <path>, while passing it module configurations and optional arguments."},
    {"UNLOAD <name>", "Unload a module."},
};

// The name of a replica's link state.
std::string_view link_state_name(uint8_t state) {
  // Names for sync_phase as ROLE prints them; 0 and any value without a case read as "connect".
  // The numbers differ in meaning from the link_state values that replica_rows translates.
  switch (state) {
    case 1: return "connecting";
    case 2: return "sync";
    case 3: return "connected";
    default: return "connect";
  }
}

void info_line(const std::string& text) {
  if (base::loglevel::enabled(base::loglevel::INFO)) base::loglevel::write(base::loglevel::INFO, text);
}

std::optional<uint16_t> port_of(std::string_view text) {
  if (!base::is_valid_utf8(text)) return std::nullopt;
  // The 65535 limit is what lets the cast below narrow to uint16_t without losing bits.
  const std::optional<uint64_t> p = base::read_unsigned(text, 65535);
  if (!p) return std::nullopt;
  return static_cast<uint16_t>(*p);
}

}  // namespace

// Builds one row per listed replica, ordered by id. The caller passes master_offset in, so all
// rows are measured against the same position even if the stream advances meanwhile.
std::vector<ReplicaRow> replica_rows(const replication::ReplState& repl, uint64_t master_offset) {
  std::vector<replication::ReplicaListing> listing = repl.replica_listing();
  std::stable_sort(listing.begin(), listing.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  const uint64_t now = base::clock::real_ms();
  std::vector<ReplicaRow> rows;
  rows.reserve(listing.size());
  for (replication::ReplicaListing& l : listing) {
    // The row starts as a replica waiting for its snapshot with zeros for the numbers. Only ip is
    // moved out of the listing entry; its id and port are still read.
    ReplicaRow row{std::move(l.ip), l.port, "wait_bgsave", 0, 0, 0};
    // The listing is a copy, so the lookup by id can come back empty. The row then keeps its
    // starting values and is still returned. The shared_ptr keeps the progress object alive while
    // it is read.
    if (std::shared_ptr<replication::ReplicaProgress> p = repl.replica(l.id)) {
      // Relaxed loads are enough for a report, but the values may come from slightly different
      // moments. That is why each subtraction below is guarded: an unsigned difference would
      // otherwise wrap to a huge number.
      constexpr auto R = std::memory_order_relaxed;
      const uint64_t base = p->base_offset, acked_off = p->acked_offset.load(R), sent = p->sent_bytes.load(R);
      // acked_offset is a stream position while sent_bytes counts from base_offset, so the
      // acknowledged part is first made relative to the base. With base 1000, acknowledged 1500
      // and 800 bytes sent, acked is 500 and in_flight 300; at master offset 2000 the row shows
      // 1700.
      const uint64_t acked = acked_off > base ? acked_off - base : 0;
      const uint64_t in_flight = sent > acked ? sent - acked : 0;
      row.offset = master_offset > in_flight ? master_offset - in_flight : 0;
      const uint64_t last = p->last_ack_ms.load(R);
      // Whole seconds since the last acknowledgement: 2500 ms gives 2. real_ms is compared with a
      // stored time, so a clock that was set back gives 0 instead of wrapping.
      row.lag = now > last ? (now - last) / 1000 : 0;
      const uint8_t state = p->link_state.load(R);
      // 0 and 1 are the two phases before the replica is online; any higher value counts as
      // online.
      row.state = state == 0 ? "wait_bgsave" : state == 1 ? "send_bulk" : "online";
      // The queue can be absent, in which case queued stays 0.
      if (std::shared_ptr<replication::ReplicaQueue> q = p->queue()) row.queued = q->queued_bytes.load(R);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string role_command(CommandContext& ctx) {
  const replication::ReplState& repl = *ctx.services.repl;
  // Loaded once and used both for the master's own offset and for the rows. replica_rows only
  // subtracts from it, so no replica appears ahead of its master within one reply.
  const uint64_t offset = repl.master_offset.load(std::memory_order_acquire);
  if (!repl.is_replica.load(std::memory_order_relaxed)) {
    std::vector<std::string> replicas;
    for (const ReplicaRow& r : replica_rows(repl, offset))
      replicas.push_back(w::resp_array({w::resp_bulk(r.ip), w::resp_bulk(std::to_string(r.port)),
                                        w::resp_bulk(std::to_string(r.offset))}));
    // The master's offset is a RESP integer, but each replica's port and offset are bulk strings.
    // With no replicas the third element is an empty array, not a null.
    return w::resp_array({w::resp_bulk("master"), w::resp_integer(static_cast<int64_t>(offset)),
                          w::resp_array(std::move(replicas))});
  }
  std::optional<std::pair<std::string, uint16_t>> master = repl.master_addr();
  // The address in the replication state wins; the configured one is used only when the state has
  // none. If both are missing, the reply carries an empty host and port 0, so it keeps its five
  // elements.
  if (!master) master = ctx.services.options->replicaof_addr();
  const std::string host = master ? master->first : std::string();
  const int64_t port = master ? master->second : 0;
  return w::resp_array({w::resp_bulk("slave"), w::resp_bulk(host), w::resp_integer(port), w::resp_bulk(link_state_name(repl.sync_phase.load(std::memory_order_acquire))),
                        w::resp_integer(static_cast<int64_t>(offset))});
}

// The checks run from cheap to effective, and nothing changes until all of them have passed. The
// cluster check comes before the NO ONE branch, so promotion by this command is refused in cluster
// mode too.
std::string replicaof_command(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() != 3) return w::resp_error("ERR syntax: REPLICAOF host port");
  if (!base::is_valid_utf8(argv[1])) return w::resp_error("ERR invalid host");
  if (ctx.services.cluster->enabled.load(std::memory_order_relaxed))
    return w::resp_error("ERR REPLICAOF not allowed in cluster mode \u2014 use CLUSTER REPLICATE");
  // NO in any letter case is reserved for the promotion form, so a master whose host name is "no"
  // cannot be given here.
  if (base::ascii_iequal(argv[1], "NO")) {
    if (!base::is_valid_utf8(argv[2]) || !base::ascii_iequal(argv[2], "ONE"))
      return w::resp_error("ERR syntax: REPLICAOF NO ONE");
    replica_client::stop_following(*ctx.services.repl);
    info_line("Replication: Promoted to master via REPLICAOF NO ONE");
    return w::resp_simple("OK");
  }
  const std::optional<uint16_t> port = port_of(argv[2]);
  if (!port) return w::resp_error("ERR invalid port");
  const std::string host(argv[1]);
  // Repeating the command for the current master returns before start() is reached, so the
  // existing link is left alone. Both host and port must match; another port on the same host
  // counts as a new master.
  if (ctx.services.repl->is_already_following(host, *port)) {
    info_line("Replication: REPLICAOF " + host + ":" + std::to_string(*port) +
              " \u2014 already following this master, no operation performed");
    return w::resp_simple("OK");
  }
  // The node follows the new master from now on; the link comes up when the
  // replication client connects (not before OK is answered).
  replica_client::ReplicaStarter::from_ctx(ctx).start(host, *port);
  return w::resp_simple("OK");
}

// PSYNC reaches the administration family only where the connection layer
// does not hand a connection over (inside a script or from a private
// context): it names the stream a replica would get.
std::string psync_command(CommandContext& ctx) {
  // Reads no arguments, so a replica's offer to continue from an offset has no effect: the answer
  // is FULLRESYNC with the current id and offset, and no transfer starts from here.
  const replication::ReplState& repl = *ctx.services.repl;
  return w::resp_simple("FULLRESYNC " + repl.repl_id() + " " +
                        std::to_string(repl.master_offset.load(std::memory_order_acquire)));
}

// Records what a replica announces about itself in its client entry. Unknown options and values
// that do not parse are passed over, and the reply is OK in every case.
std::string replconf_command(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() < 3) return w::resp_simple("OK");
  // Walks option and value pairs. The i + 1 test drops a trailing option without a value: with
  // argv of size 4 only the pair at 1 and 2 is read.
  for (std::size_t i = 1; i + 1 < argv.size(); i += 2) {
    const std::string_view option = argv[i];
    const std::string_view value = argv[i + 1];
    if (base::ascii_iequal(option, "listening-port")) {
      // A port that does not parse leaves the recorded listening_port unchanged.
      if (const std::optional<uint16_t> port = port_of(value))
        ctx.services.registry->update(ctx.client_id, [p = *port](clients::ClientInfo& c) { c.listening_port = p; });
    } else if (base::ascii_iequal(option, "capa")) {
      // Each capa pair carries one capability, and the loop adds them up: "capa dataset-digest
      // capa lost-data" sets both marks. There is no branch that clears one.
      if (base::ascii_iequal(value, "dataset-digest")) {
        ctx.services.registry->update(ctx.client_id, [](clients::ClientInfo& c) { c.capa_dataset_digest = true; });
      } else if (base::ascii_iequal(value, "lost-data")) {
        ctx.services.registry->update(ctx.client_id, [](clients::ClientInfo& c) { c.lost_data = clients::LostDataMark::announced; });
      }
    }
  }
  return w::resp_simple("OK");
}

std::string module_command(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  // The lossy conversion gives valid UTF-8 for the error text at the end, whatever bytes the
  // client sent. Without a subcommand sub is empty and falls through to that same error.
  const std::string sub = argv.size() >= 2 ? base::to_utf8_lossy(argv[1]) : std::string();
  if (base::ascii_iequal(sub, "LIST")) return module_list_reply(ctx.protocol);
  if (base::ascii_iequal(sub, "HELP")) return help("MODULE", MODULE_HELP);
  if (base::ascii_iequal(sub, "LOAD") || base::ascii_iequal(sub, "LOADEX") || base::ascii_iequal(sub, "UNLOAD"))
    return w::resp_error(
        "ERR MODULE LOAD, LOADEX and UNLOAD are not supported: Velmor does not load modules. Search, JSON, time "
        "series and vector sets are built in (MODULE LIST).");
  return w::resp_error("ERR unknown subcommand '" + sub + "'. Try MODULE HELP.");
}

// The arguments are only validated; the drawing is the same for every version asked for. VERSION
// without a number is ignored rather than refused.
std::string lolwut_command(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  if (argv.size() >= 3 && base::ascii_iequal(argv[1], "VERSION")) {
    const std::optional<int64_t> v = base::is_valid_utf8(argv[2]) ? base::read_signed(argv[2]) : std::nullopt;
    if (!v) return w::resp_error("ERR value is not an integer or out of range");
    // Versions 5 and 6 take up to three and two further integers, and other versions have theirs
    // left unchecked. For "LOLWUT VERSION 5 80 x" the loop covers indexes 3 to 5 but stops at the
    // end of argv, and refuses "x" at index 4.
    const std::size_t more = *v == 5 ? 3 : *v == 6 ? 2 : 0;
    for (std::size_t i = 3; i < argv.size() && i < 3 + more; ++i)
      if (!base::is_valid_utf8(argv[i]) || !base::read_signed(argv[i]))
        return w::resp_error("ERR value is not an integer or out of range");
  }
  // Six rows, each made of several adjacent literals that the language joins into one. Only the
  // commas separate rows, so a comma added inside a row would split it into two lines.
  static constexpr std::string_view LOGO[] = {
      "\u2588\u2588\u2557   \u2588\u2588\u2557\u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2557\u2588\u2588\u2557     "
      "\u2588\u2588\u2588\u2557   \u2588\u2588\u2588\u2557 \u2588\u2588\u2588\u2588\u2588\u2588\u2557 "
      "\u2588\u2588\u2588\u2588\u2588\u2588\u2557 ",
      "\u2588\u2588\u2551   \u2588\u2588\u2551\u2588\u2588\u2554\u2550\u2550\u2550\u2550\u255d\u2588\u2588\u2551     "
      "\u2588\u2588\u2588\u2588\u2557 \u2588\u2588\u2588\u2588\u2551\u2588\u2588\u2554\u2550\u2550\u2550\u2588\u2588"
      "\u2557\u2588\u2588\u2554\u2550\u2550\u2588\u2588\u2557",
      "\u2588\u2588\u2551   \u2588\u2588\u2551\u2588\u2588\u2588\u2588\u2588\u2557  \u2588\u2588\u2551     "
      "\u2588\u2588\u2554\u2588\u2588\u2588\u2588\u2554\u2588\u2588\u2551\u2588\u2588\u2551   \u2588\u2588\u2551"
      "\u2588\u2588\u2588\u2588\u2588\u2588\u2554\u255d",
      "\u255a\u2588\u2588\u2557 \u2588\u2588\u2554\u255d\u2588\u2588\u2554\u2550\u2550\u255d  \u2588\u2588\u2551     "
      "\u2588\u2588\u2551\u255a\u2588\u2588\u2554\u255d\u2588\u2588\u2551\u2588\u2588\u2551   \u2588\u2588\u2551"
      "\u2588\u2588\u2554\u2550\u2550\u2588\u2588\u2557",
      " \u255a\u2588\u2588\u2588\u2588\u2554\u255d \u2588\u2588\u2588\u2588\u2588\u2588\u2588\u2557\u2588\u2588\u2588"
      "\u2588\u2588\u2588\u2588\u2557\u2588\u2588\u2551 \u255a\u2550\u255d \u2588\u2588\u2551\u255a\u2588\u2588\u2588"
      "\u2588\u2588\u2588\u2554\u255d\u2588\u2588\u2551  \u2588\u2588\u2551",
      "  \u255a\u2550\u2550\u2550\u255d  \u255a\u2550\u2550\u2550\u2550\u2550\u2550\u255d\u255a\u2550\u2550\u2550\u2550"
      "\u2550\u2550\u255d\u255a\u2550\u255d     \u255a\u2550\u255d \u255a\u2550\u2550\u2550\u2550\u2550\u255d \u255a\u2550"
      "\u255d  \u255a\u2550\u255d",
  };
  std::string text = "\n\n";
  for (std::string_view line : LOGO) {
    text += "        ";
    text += line;
    text += '\n';
  }
  text += "\n        Velmor version 1.2.2, bits 64\n\n";
  // A bulk string is needed because the text contains newlines, which a RESP simple string cannot
  // carry.
  return w::resp_bulk(text);
}

std::string monitor_command(CommandContext&) {
  return w::resp_error("ERR MONITOR is not allowed inside a MULTI/EXEC block");
}

// Refuses whatever the arguments are and touches no replication state.
std::string failover_command(CommandContext&) {
  return w::resp_error(
      "ERR FAILOVER is not supported by Velmor. This command is only meaningful in a Sentinel topology, which Velmor "
      "does not implement.");
}

std::string scripting_refusal(CommandContext&) {
  return w::resp_error(resp::errors::NO_SCRIPTING);
}

}  // namespace velmor::commands::server
