// CLUSTER family: the node's membership and epochs (MEET, FORGET, REPLICATE,
// RESET, BUMPEPOCH, SET-CONFIG-EPOCH, SAVECONFIG, COUNT-FAILURE-REPORTS).
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/loglevel.h"
#include "base/names.h"
#include "base/text.h"
#include "cluster/bus/meet.h"
#include "cluster/lock_order.h"
#include "cluster/node.h"
#include "cluster/persist.h"
#include "cluster/start.h"
#include "cluster/state.h"
#include "commands/cluster/cluster_internal.h"
#include "commands/cluster/cut.h"
#include "keyspace/lazyfree.h"
#include "persistence/aof/writer.h"
#include "replication/state.h"
#include "resp/write.h"
#include "search/catalogue.h"
#include "search/catalogue/lifecycle.h"
#include "store/store.h"
#include "txn/watch.h"

namespace velmor::commands::cluster::detail {

using cl::lock_order::Read;
using cl::lock_order::Write;

Reply cmd_meet(Argv argv, const std::shared_ptr<ClusterState>& s) {
  if (argv.size() != 4 && argv.size() != 5) return wrong_args("meet");
  if (!base::is_valid_utf8(argv[2])) return w::resp_error("ERR invalid IP");
  // The node is recorded and reached at the address as given, in the one
  // form every peer reads: a node it is gossiped to must be able to reach
  // it there too.
  std::string ip(argv[2]);
  if (std::optional<std::string> v4 = cl::ipv4_form(ip)) ip = std::move(*v4);
  if (ip.find(':') != std::string::npos)
    return w::resp_error("ERR Invalid node address specified: " + base::escape_for_log(ip) +
                         " is an IPv6 address, which the cluster bus cannot carry (an endpoint ends the address at "
                         "its first ':'): meet the node by an IPv4 address or a host name");
  if (!cl::valid_address(ip))
    return w::resp_error("ERR Invalid node address specified: '" + base::escape_for_log(ip) +
                         "' is neither an IP address nor a host name");
  const auto port_of = [](std::string_view t) -> std::optional<uint64_t> {
    if (!base::is_valid_utf8(t) || t.starts_with('-')) return std::nullopt;
    return base::read_unsigned(t, 65535);
  };
  const std::optional<uint64_t> port = port_of(argv[3]);
  if (!port) return w::resp_error("ERR invalid port");
  std::optional<uint64_t> bus_port = port_of(argv.size() == 5 ? argv[4] : std::string_view());
  if (argv.size() == 5 && !bus_port) return w::resp_error("ERR invalid cluster bus port");
  // Without a bus port the peer's is its port plus 10000, in 16 bits.
  if (argv.size() == 4) bus_port = static_cast<uint16_t>(*port + 10000);
  // Meeting a peer is the bus's work: without a running bus nobody can.
  if (!cl::bus::start_meeting(s, std::move(ip), static_cast<uint16_t>(*port), static_cast<uint16_t>(*bus_port)))
    return w::resp_error("ERR the cluster bus is not running");
  return w::resp_simple("OK");
}

Reply cmd_count_failure_reports(const CommandContext& ctx, ClusterState& s) {
  if (!s.enabled.load(std::memory_order_relaxed)) return w::resp_error(DISABLED);
  if (ctx.argv.size() != 3) return wrong_args("count-failure-reports");
  if (const std::optional<NodeId> id = node_id_arg(ctx.argv[2])) {
    bool known = false;
    {
      Read n(s.nodes_lock);
      known = s.nodes.contains(*id);
    }
    if (known) return w::resp_integer(static_cast<int64_t>(s.failure_report_count(*id)));
  }
  return w::resp_error("ERR Unknown node " + base::to_utf8_lossy(ctx.argv[2]));
}

Reply cmd_bumpepoch(ClusterState& s) {
  if (!s.enabled.load(std::memory_order_relaxed)) return w::resp_error(DISABLED);
  uint64_t epoch = 0;
  {
    Write n(s.nodes_lock);
    const NodeId me = s.my_node_id();
    uint64_t m = s.current_epoch.load(std::memory_order_acquire);
    for (const auto& [id, node] : s.nodes) m = std::max(m, node.config_epoch);
    const auto it = s.nodes.find(me);
    if (it == s.nodes.end()) return w::resp_simple("STILL 0");
    if (it->second.config_epoch != 0 && it->second.config_epoch == m)
      return w::resp_simple("STILL " + std::to_string(m));
    if (m >= cl::node::UNRAISABLE_EPOCH - 1) return w::resp_error("ERR " + std::string(cl::EPOCHS_EXHAUSTED));
    uint64_t cur = s.current_epoch.load(std::memory_order_acquire);
    while (cur < m && !s.current_epoch.compare_exchange_weak(cur, m, std::memory_order_acq_rel)) {
    }
    epoch = s.current_epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
    // An epoch taken by hand: it may win a tie of config epochs, never the
    // grant an election gave another node.
    it->second.config_epoch = epoch;
    it->second.epoch_basis = cl::EpochBasis::moved;
  }
  return saved_or(s, "BUMPEPOCH", w::resp_simple("BUMPED " + std::to_string(epoch)));
}

Reply cmd_set_config_epoch(Argv argv, ClusterState& s) {
  if (!s.enabled.load(std::memory_order_relaxed)) return w::resp_error(DISABLED);
  if (argv.size() != 3) return wrong_args("set-config-epoch");
  const std::optional<int64_t> v = base::is_valid_utf8(argv[2]) ? base::read_signed(argv[2]) : std::nullopt;
  if (!v) return w::resp_error("ERR value is not an integer or out of range");
  if (*v < 0) return w::resp_error("ERR Invalid config epoch specified: " + std::to_string(*v));
  {
    Write n(s.nodes_lock);
    if (s.nodes.size() >= 2)
      return w::resp_error("ERR The user can assign a config epoch only when the node does not know any other node.");
    const auto it = s.nodes.find(s.my_node_id());
    if (it == s.nodes.end()) return w::resp_error("ERR internal error: self not in nodes");
    if (it->second.config_epoch != 0) return w::resp_error("ERR Node config epoch is already non-zero");
    const auto value = static_cast<uint64_t>(*v);
    it->second.config_epoch = value;
    it->second.epoch_basis = cl::EpochBasis::moved;
    uint64_t cur = s.current_epoch.load(std::memory_order_acquire);
    while (cur < value && !s.current_epoch.compare_exchange_weak(cur, value, std::memory_order_acq_rel)) {
    }
  }
  return saved_or(s, "SET-CONFIG-EPOCH", w::resp_simple("OK"));
}

Reply cmd_saveconfig(ClusterState& s) {
  if (!s.enabled.load(std::memory_order_relaxed)) return w::resp_error(DISABLED);
  s.refresh_state();
  if (std::optional<std::string> e = cl::persist::save_from_state(s)) return w::resp_error("ERR " + *e);
  return w::resp_simple("OK");
}

Reply cmd_forget(Argv argv, ClusterState& s) {
  if (argv.size() != 3) return wrong_args("forget");
  const std::optional<NodeId> id = node_id_arg(argv[2]);
  if (!id) return w::resp_error("ERR Invalid node id");
  if (*id == s.my_node_id()) return w::resp_error("ERR I tried hard but I can't forget myself...");
  if (s.my_master() == id) return w::resp_error("ERR Can't forget my master!");
  {
    Write n(s.nodes_lock);
    if (s.nodes.erase(*id) == 0) return w::resp_error("ERR Unknown node");
    Write sl(s.slots_lock);
    for (std::optional<NodeId>& owner : *s.slots)
      if (owner == id) owner.reset();
  }
  {
    // Its peers' heartbeats must not add it back for a while.
    Write f(s.forgotten_lock);
    s.forgotten[*id] = cl::now_ms() + 60000;
  }
  s.clear_failure_reports(*id);
  return saved_or(s, "FORGET", w::resp_simple("OK"), "applied in memory");
}

Reply cmd_replicate(Argv argv, ClusterState& s) {
  if (argv.size() != 3) return wrong_args("replicate");
  const std::optional<NodeId> master = node_id_arg(argv[2]);
  if (!master) return w::resp_error("ERR Invalid node id");
  if (!s.enabled.load(std::memory_order_relaxed)) return w::resp_error(DISABLED);
  const NodeId me = s.my_node_id();
  if (*master == me) return w::resp_error("ERR Can't replicate myself");
  std::string ip;
  uint16_t port = 0;
  {
    Read n(s.nodes_lock);
    const auto it = s.nodes.find(*master);
    if (it == s.nodes.end()) return w::resp_error("ERR Unknown node");
    if (!it->second.has(cl::MASTER)) return w::resp_error("ERR Target node is not a master");
    if (it->second.has(cl::REPLICA)) return w::resp_error("ERR Target node is itself a replica");
    ip = it->second.ip;
    port = it->second.client_port;
  }
  if (const uint64_t owned = s.my_slot_count(); owned > 0)
    return w::resp_error("ERR To set a master as replica it must be empty of slots (" + std::to_string(owned) +
                         " owned)");
  {
    Write n(s.nodes_lock);
    const auto it = s.nodes.find(me);
    if (it == s.nodes.end()) return w::resp_error("ERR internal: self missing from nodes");
    it->second.flags = (it->second.flags & ~cl::MASTER) | cl::REPLICA;
    it->second.master_id = *master;
    it->second.replaced_master.reset();
  }
  // The reads this node served as a replica of its former master are not its
  // to serve now.
  cl::advance_handoff_generation();
  // The view first, then replication, whether or not the file could be
  // saved: the failure detector points replication at the master the view
  // names (within a tick, while this save may still run) and the heartbeats
  // tell the peers this node's new role, so a replica of the view alone would
  // be one in name only, and could stand for its master's slots with none of
  // its data. A failed save says that replication runs all the same; a later
  // save, REPLICATE or RESET catches the file up.
  s.refresh_state();
  const std::optional<std::string> unsaved = cl::persist::save_from_state(s);
  // Replication goes to the master the table names once saved, not to the
  // one read before: while the save waited (a slow disk, another save ahead
  // of it) a second REPLICATE may have named another master, which the peers
  // now see this node follow. Following the first one would load its data
  // under the other's name (an election for the other's slots could promote
  // it) until the failure detector re-points, a full sync from each master
  // for nothing. When the failure detector came first this starts nothing
  // (one client per master).
  if (const cl::ClusterHooks* hooks = s.hooks.get(); hooks != nullptr && hooks->follow)
    if (const std::optional<cl::RecordedMaster> now = cl::recorded_master(s); now && !now->ip.empty() && now->port != 0)
      hooks->follow(now->ip, now->port);
  if (unsaved)
    return w::resp_error("ERR REPLICATE applied in memory but disk save failed: " + *unsaved + " (replicating from " +
                         ip + ":" + std::to_string(port) + " all the same)");
  return w::resp_simple("OK");
}

Reply cmd_reset(const CommandContext& ctx, ClusterState& s) {
  const Argv argv = ctx.argv;
  if (argv.size() > 3) return wrong_args("reset");
  bool hard = false;
  if (argv.size() == 3) {
    if (!base::is_valid_utf8(argv[2])) return w::resp_error("ERR invalid argument");
    const std::string mode = upper(argv[2]);
    if (mode != "HARD" && mode != "SOFT") return w::resp_error("ERR syntax: CLUSTER RESET [HARD | SOFT]");
    hard = mode == "HARD";
  }
  std::shared_ptr<ClusterState> state = ctx.services.cluster;
  store::Store data = ctx.services.store;
  std::shared_ptr<store::TsLabelIndex> labels = ctx.services.ts_labels;
  std::shared_ptr<replication::ReplState> repl = ctx.services.repl;
  // The emptying of a hard reset goes to the log, so that a restart does not
  // replay the old identity's keys into the new one. In place (EXEC) it joins
  // the transaction's record group, in order; from the cut's own thread it
  // goes to the process-wide writer. Either way it is counted as handed to
  // the log (WAITAOF measures from that count), and the reply waits for it
  // as a write's does (the row's LOGS_ITSELF mark). Whether the log is on is
  // read under the cut: a CONFIG SET appendonly yes either snapshots the
  // emptied keyspace or is on by then.
  std::function<void()> log_flush;
  if (ctx.logs && ctx.aof != nullptr) {
    persistence::aof::AofSender* sink = ctx.aof;
    const bool in_place = cut_runs_in_place(ctx);
    log_flush = [sink, in_place] {
      if (!persistence::aof::AOF_ENABLED.load(std::memory_order_relaxed)) return;
      std::string record = w::encode_resp_command({"FLUSHALL"});
      persistence::aof::AOF_WRITTEN.fetch_add(record.size(), std::memory_order_relaxed);
      if (in_place) {
        (void)persistence::aof::queue_record(*sink, std::move(record));
      } else {
        (void)persistence::aof::send_to_global_writer(std::move(record));
      }
    };
  }
  // Both the key test and the emptying run while every writer is stopped, so
  // neither misses a write in flight.
  auto failed = std::make_shared<std::optional<std::string>>();
  auto line = std::make_shared<std::string>("Cluster: Soft reset performed");
  auto under = [=]() -> std::optional<Reply> {
    if (!hard && !state->my_master() && any_key(data))
      return w::resp_error("ERR CLUSTER RESET can't be called with master nodes containing keys");
    *failed = state->soft_reset();
    if (!hard) return std::nullopt;
    state->current_epoch.store(0, std::memory_order_release);
    state->last_vote_epoch.store(0, std::memory_order_release);
    {
      cl::lock_order::Hold v(state->votes_mu);
      state->votes_cast.clear();
    }
    const NodeId fresh = cl::node::generate_node_id();
    {
      Write n(state->nodes_lock);
      Write id(state->my_id_lock);
      if (auto it = state->nodes.find(state->my_id); it != state->nodes.end()) {
        ClusterNode own = std::move(it->second);
        state->nodes.erase(it);
        own.id = fresh;
        own.config_epoch = 0;
        own.grant_epoch = 0;
        own.epoch_basis = cl::EpochBasis::moved;
        state->nodes.emplace(fresh, std::move(own));
      }
      state->my_id = fresh;
    }
    state->refresh_state();
    if (!*failed) *failed = cl::persist::save_from_state(*state);
    // Transactions watching a key that goes must fail, as after FLUSHALL.
    if (const auto watchers = txn::watch::registry_for(data); watchers && watchers->has_watchers())
      watchers->notify_existing(std::nullopt, [&](uint64_t db, std::string_view key) {
        if (db >= data->size()) return false;
        return store::shard_for(data, db, key).read().map().get(key).has_value();
      });
    // Not sent to replicas: the reset leaves them behind.
    keyspace::lazyfree::count_sync_flush(store::clear_store(data).keys_removed);
    if (const auto indexes = ::velmor::search::catalogue_for(store::identity_of(data)))
      ::velmor::search::drop_all_indexes(*indexes);
    // Dictionaries belong to the whole store: a hard reset takes them, as FLUSHALL does.
    if (const auto face = ::velmor::search::find_catalogue(data)) face->dictionaries().clear();
    if (labels) store::clear_ts_label_index(*labels);
    if (log_flush) log_flush();
    *line = "Cluster: Hard reset performed \u2014 new node ID " + fresh.str();
    return std::nullopt;
  };
  auto after = [=]() -> Reply {
    if (base::loglevel::enabled(base::loglevel::INFO)) base::loglevel::write(base::loglevel::INFO, *line);
    repl->become_master();
    if (*failed) return w::resp_error("ERR RESET applied in memory but disk save failed: " + **failed);
    return w::resp_simple("OK");
  };
  return run_with_cut(ctx, CutWork{std::move(under), std::move(after)});
}

}  // namespace velmor::commands::cluster::detail
