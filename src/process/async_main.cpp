#include "keyspace/active_expiry.h"
#include "keyspace/expiry.h"
#include "persistence/failpoints/failpoints.h"
#include "stats/stats.h"
#include "process/async_main.h"
#include "process/startup.h"
#include "pubsub/hub.h"

#include <csignal>

#include <exception>
#include <future>
#include <utility>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "net/accept_loop.h"
#include "command_context/context.h"
#include "config/settings_in_force.h"
#include "keyspace/eviction.h"
#include "keyspace/field_expiry.h"
#include "persistence/rdb/startup.h"
#include "net/listeners.h"
#include "base/exit_now.h"
#include "base/loglevel.h"
#include "runtime/workers.h"
#include "net/server_state.h"
#include "process/shutdown.h"
#include "acl/file.h"
#include "commands/login/login.h"
#include "commands/server/server.h"
#include "cluster/bus/cluster_start.h"
#include "cluster/migration/flow.h"
#include "cluster/routing.h"
#include "cluster/search_fanout.h"
#include "cluster/start.h"
#include "cluster/state.h"
#include "keyspace/companions.h"
#include "persistence/aof/preload.h"
#include "persistence/aof/recovery.h"
#include "persistence/aof/replaced_mark.h"
#include "persistence/aof/reply_wait.h"
#include "process/log_replay.h"
#include "search/catalogue/compaction_host.h"
#include "search/catalogue/hooks.h"
#include "search/catalogue/lifecycle.h"
#include "search/catalogue/schema_handover.h"
#include "persistence/snapshot/files.h"
#include "persistence/snapshot/search_sections.h"
#include "replication/hub.h"
#include "replica_client/guard.h"
#include "replica_client/starter.h"
#include "replication/resync_files.h"
#include "replication/state.h"
#include "vector/background.h"
#include "store/compaction.h"
#include "store/store.h"
#include "store/slot_keys.h"
#include "process/services.h"

namespace velmor::process::startup {

namespace {

using Clock = std::chrono::steady_clock;
using MaybeError = std::optional<std::string>;

void info(const std::string& text) {
  if (base::loglevel::enabled(base::loglevel::INFO)) base::loglevel::write(base::loglevel::INFO, text);
}

// The final-save task's outcome, a thrown error counted as a failed task.
process::graceful_shutdown::Outcome guarded_final_save(uint8_t mode) {
  try {
    return process::graceful_shutdown::final_save_task(mode);
  } catch (const std::exception& e) {
    return process::graceful_shutdown::Outcome{process::graceful_shutdown::Outcome::Kind::task_failed, e.what()};
  } catch (...) {
    return process::graceful_shutdown::Outcome{process::graceful_shutdown::Outcome::Kind::task_failed, "unknown error"};
  }
}

// Graceful shutdown's steps in the asynchronous main; ends the process.
asio::awaitable<void> shut_down(runtime::Runtime& rt) {
  const uint8_t mode = process::graceful_shutdown::SHUTDOWN_MODE.load(std::memory_order_relaxed);
  persistence::aof::close_aof_sender();
  if (mode != process::graceful_shutdown::MODE_NOW) {
    // Lets replies already computed reach their clients before the pause.
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
  }
  if (mode == process::graceful_shutdown::MODE_NOSAVE) {
    info("SHUTDOWN NOSAVE — skipping snapshot. Goodbye.");
    base::exit_now(0);
  }
  info("Stopping — writing final snapshot...");
  // The task blocks (locks, replica waits, disk): it runs on the blocking pool
  // while the workers keep serving the replication stream.
  auto save = [mode]() -> asio::awaitable<process::graceful_shutdown::Outcome> { co_return guarded_final_save(mode); };
  process::graceful_shutdown::Outcome outcome =
      co_await asio::co_spawn(rt.blocking_pool(), std::move(save), asio::use_awaitable);
  process::graceful_shutdown::finish(outcome);
}

// CONFIG SET maxmemory evicts from this keyspace, and CONFIG SET port moves
// the listener registered under the start-up pair (the registry's key for the
// life of the process). Set before any client can connect.
void connect_config_hooks(const store::Store& keyspace, uint16_t port, uint16_t tls_port) {
  config::in_force::Services& cfg = config::in_force::shared_services();
  cfg.make_room = [keyspace](uint64_t limit) { return keyspace::eviction::make_room_in(keyspace, limit); };
  cfg.move_listener = [&cfg, port, tls_port](uint16_t new_port) -> std::optional<std::string> {
    if (std::optional<std::string> failure = net::listeners::move_to(port, tls_port, new_port)) return failure;
    cfg.listening_port.store(net::listeners::current_port(port, tls_port, net::listeners::Kind::plaintext),
                             std::memory_order_relaxed);
    return std::nullopt;
  };
}

asio::awaitable<MaybeError> async_main(runtime::Runtime& rt, Clock::time_point started,
                                       std::shared_ptr<const config::Config> options) {
  const config::Config& o = *options;
  const std::string bind_text = o.bind + ":" + std::to_string(o.port);
  info("Shards per DB  : " + std::to_string(store::default_shard_count()));
  info("Bind address   : " + bind_text);

  // A cluster node answers for the keys of single hash slots (counts,
  // listings, moves): it keeps them by slot from its first key on.
  if (o.cluster_enabled) store::slot_keys::keep_keys_by_slot(true);
  store::Store keyspace = store::new_store(o.databases);
  stats::spawn_instantaneous_ops_sampler();
  keyspace::register_keyspace_companions();
  // One latency monitor for the active-expiry cycle and the clients' commands.
  auto latency = std::make_shared<stats::latency::LatencyTracker>();
  if (!store::compaction::spawn(keyspace)) {
    base::loglevel::write(base::loglevel::FATAL, "start the active defrag thread");
    base::exit_now(1);
  }

  // The client registry, users, slow log, MONITOR registry, tracking table and
  // the rest, every one registered before any client can connect.
  std::shared_ptr<command_context::Services> services = process::new_services(keyspace);
  // The expiry cycles find where their removals go (log, replicas) once, as
  // they start: after the services registered it. They stand still until the
  // log writer runs: a key removed before it could not be logged (recovery
  // loads and replays).
  keyspace::expiry::LOADING.fetch_add(1, std::memory_order_relaxed);
  commands::helpers::spawn_active_expire_task(keyspace, latency);
  // The hub takes the stream before any write can reach it.
  replication::start_replication_hub(services->repl);
  // Full-sync cuts block (write gate, freeze, image): the blocking pool's.
  services->repl->run_blocking = [&rt](std::function<void()> job) { asio::post(rt.blocking_pool(), std::move(job)); };
  services->options = options;
  services->started = started;
  services->latency = std::move(latency);
  // The slow log whose limits CONFIG sets is the one the clients' commands use.
  services->slow_log = config::in_force::shared_services().slow_log;
  // The users: the default user shaped by requirepass, then the users file.
  services->users = std::make_shared<acl::Users>(o.requirepass);
  acl::install_server_users(services->users);
  commands::login::MODULE_LIST = &commands::server::module_list_reply;
  services->acl_log->set_limit_source(&config::in_force::shared_services().acllog_max_len);

  {
    std::variant<std::shared_ptr<cluster::ClusterState>, std::string> loaded = cluster::load_cluster_state(o);
    if (std::string* error = std::get_if<std::string>(&loaded)) co_return std::move(*error);
    services->cluster = std::get<std::shared_ptr<cluster::ClusterState>>(std::move(loaded));
  }
  // Before recovery, so that removals replayed from the log can queue work.
  search::install_compaction_queue(
      search::vector::spawn_compaction_worker(search::compaction_host(services->search, keyspace)));
  cluster::log_cluster_identity(o, *services->cluster);
  // The routing test hook reads its environment once, here, before any worker
  // routes a command.
  if (services->cluster->enabled_mode) (void)cluster::routing::test_stall_keys();
  if (MaybeError refused = acl::load_acl_file(o, *services->users)) co_return std::move(*refused);

  net::listeners::MainAddress main_addr = net::listeners::main_address(o.bind, o.port);
  if (!main_addr.address) co_return main_addr.error;
  const net::listeners::Address& address = *main_addr.address;

  persistence::snapshot::set_saved_store(keyspace);
  // A full sync replaced the dataset and the log was not yet rebased onto it:
  // the files on disk would rebuild a mix of the two, so they are kept aside.
  if (o.preload_file.empty() && o.aof) (void)persistence::aof::set_aside_replaced_dataset();
  // A preload replaces the ordinary recovery: dump.vmr is not read then.
  const bool from_dump = o.preload_file.empty() &&
                         persistence::snapshot::recover_from_dump(keyspace, services->ts_labels.get(), o.databases);
  // Without dump.vmr, a dump.rdb of another server is loaded in its place.
  const bool from_rdb = o.preload_file.empty() && !from_dump &&
                        persistence::rdb::recover_from_rdb_dump(keyspace, services->ts_labels.get());
  persistence::aof::set_rdb_preload(&persistence::rdb::preload_rdb_file);
  persistence::aof::Recovery recovery =
      persistence::aof::recover_dataset(o, process::log_replay_env(services), from_dump);
  // Every loaded or replayed index is filled from the dataset as recovery
  // left it: the replay wrote no index, so each starts afresh (an HNSW graph
  // restored from the snapshot stays, and the refill brings it in line).
  {
    std::vector<std::string> names = search::renew_indexes(*services->search);
    if (!names.empty()) recovery.indexes_to_rebuild = std::move(names);
    if (!recovery.indexes_to_rebuild.empty()) search::SNAPSHOT_INDEX_REBUILD.store(true);
    recovery.hnsw_from_snapshot = persistence::snapshot::graphs_restored();
  }
  // Loaded hashes with field deadlines join the active field-expiry pass.
  if (from_dump || from_rdb || !recovery.dataset_is_snapshot) keyspace::field_expiry::rescan(keyspace);
  // Cluster mode: a clean shutdown left a marker with the fingerprint of the
  // snapshot it saved; it serves this one start. Whether it counted decides
  // the lost-dataset check of a cluster master, which needs the cluster's
  // node and slot tables (not served yet: a node owns no slot), so nothing
  // more follows from it here.
  if (o.cluster_enabled) {
    const bool clean_exit = replication::take_clean_exit_marker(
        from_dump ? persistence::snapshot::loaded_dump_fingerprint() : std::nullopt);
    // A master that came back from an unclean exit with neither the log nor a
    // preload may have lost writes its replicas still hold.
    if (!clean_exit && !o.aof && o.preload_file.empty())
      cluster::check_lost_dataset(*services->cluster, replica_client::count_keys(*services));
  }
  // What was promised of a dataset loaded from files is not known here: WAIT
  // may have counted replicas for any of it before this start.
  if (replica_client::count_keys(*services) != 0) services->repl->note_promises_unknown();
  // A dataset that is exactly dump.vmr goes on from the stream position saved
  // with it.
  const bool follows_master = o.replicaof_addr().has_value();
  if (!replication::resume_from_saved_point(*services->repl, from_dump && recovery.dataset_is_snapshot,
                                            follows_master) &&
      !follows_master)
    replication::fingerprint_if_holding_keys(*services->repl, keyspace);

  int listener_fd = -1;
  if (!recovery.indexes_to_rebuild.empty()) {
    // Clients may connect while the indexes are completed; they are answered
    // LOADING until the backfill ends.
    if (o.port != 0) {
      net::listeners::Bound bound = net::listeners::bind_listener(address);
      if (!bound.ok()) co_return bound.message;
      listener_fd = bound.fd;
    }
    if (recovery.hnsw_from_snapshot) {
      info("Listening on " + address.text() +
           " — HNSW graph(s) loaded from snapshot; running text/numeric index pass in background");
    } else {
      info("Listening on " + address.text() + " — rebuilding " +
           std::to_string(recovery.indexes_to_rebuild.size()) +
           " search index(es) in the background (most commands return LOADING until rebuild finishes; see "
           "INFO logs for progress)");
    }
    search::spawn_index_refill(recovery.indexes_to_rebuild, keyspace, services->search, true);
  }

  // The client port is taken before anything starts that runs on its own
  // (the log writer, the cluster bus and its loops): a port another process
  // holds stops the start with its FATAL line as the last word.
  if (listener_fd < 0 && o.port != 0) {
    net::listeners::Bound bound = net::listeners::bind_listener(address);
    if (!bound.ok()) co_return bound.message;
    listener_fd = bound.fd;
  }

  if (o.aof_rewrite_percentage == 0) info("AOF: automatic rewrite disabled (aof-rewrite-percentage 0)");
  persistence::aof::start_aof_rewrite();
  persistence::failpoints::failpoint("before-log-writer");
  persistence::aof::start_aof_writer(o);
  keyspace::expiry::lower(keyspace::expiry::LOADING);
  {
    cluster::ClusterHooks hooks;
    // Weak: the state lives in the services it would otherwise keep alive.
    hooks.follow = [weak = std::weak_ptr<command_context::Services>(services)](std::string host, uint16_t port) {
      if (std::shared_ptr<command_context::Services> live = weak.lock())
        replica_client::ReplicaStarter(std::move(live)).start(host, port);
    };
    // The deletions of keys of lost slots (the first may start right here,
    // for imports that did not complete before a restart) need the keyspace.
    cluster::migration::install_handles(cluster::migration::Env{services->store, services->search, services->repl,
                                                                services->propagation, services->cluster,
                                                                services->options, &search::maybe_unindex,
                                                                &search::schema_to_give});
    // What other nodes publish reaches this node's subscribers, as no client.
    hooks.publish = [](std::string_view channel, std::string_view message, bool sharded) -> std::size_t {
      const pubsub::PubSubHub hub = pubsub::server_hub();
      return sharded ? hub.spublish_from(channel, message, std::nullopt) : hub.publish_from(channel, message, std::nullopt);
    };
    std::optional<std::string> bus_failed =
        cluster::bus::start_cluster(services->cluster, o, *services->repl, std::move(hooks));
    if (bus_failed) co_return std::move(*bus_failed);
  }

  std::shared_ptr<net::listeners::ServerPort> record =
      net::listeners::register_listener(o.port, o.tls_port, address, listener_fd >= 0);
  connect_config_hooks(keyspace, o.port, o.tls_port);

  // A configured master is followed from the start (cluster mode refused the
  // directive already).
  if (const std::optional<std::pair<std::string, uint16_t>> master = o.replicaof_addr(); master && !o.cluster_enabled)
    replica_client::ReplicaStarter(services).start(master->first, master->second);
  // A cluster replica follows the master its nodes.conf records; one whose
  // address it does not know yet takes the replica role and waits for gossip
  // to name it (the failure detector then points replication there).
  if (o.cluster_enabled)
    if (const std::optional<cluster::RecordedMaster> m = cluster::recorded_master(*services->cluster)) {
      if (!m->ip.empty() && m->port != 0) {
        info("Cluster: Restored replica role of master " + m->id + " \u2192 restarting replication client");
        replica_client::ReplicaStarter(services).start(m->ip, m->port);
      } else {
        info("Cluster: Recorded master " + m->id +
             " has no known address yet \u2014 waiting for gossip before replicating");
        services->repl->become_slave();
      }
    }

  auto state = std::make_shared<net::ServerState>();
  state->services = std::move(services);
  state->aof = persistence::aof::client_sink();

  net::AcceptLoopArgs args;
  args.runtime = &rt;
  args.listener_fd = listener_fd;
  args.watch = std::make_unique<net::listeners::PortWatch>(std::move(record));
  args.state = std::move(state);
  args.on_ready = [port = o.port, ready = address.text()] {
    // A stop that arrived while start-up ran reaches the loop's handlers now.
    if (const int signo = early_stop_signal(); signo != 0) ::raise(signo);
    if (port != 0) {
      info("Ready to accept connections on " + ready);
    } else {
      info("No plaintext port (port 0): accepting TLS connections only");
    }
  };
  net::AcceptLoopEnd end = co_await net::run_accept_loop(std::move(args));
  if (end.error) co_return "Can't install the signal handlers: " + end.error.message();

  co_await shut_down(rt);
  co_return std::nullopt;
}

}  // namespace

MaybeError run_async_main(runtime::Runtime& rt, Clock::time_point started,
                          std::shared_ptr<const config::Config> options) {
  std::promise<MaybeError> done;
  asio::co_spawn(rt.worker(0), async_main(rt, started, std::move(options)),
                 [&done](std::exception_ptr error, MaybeError result) {
                   if (!error) {
                     done.set_value(std::move(result));
                     return;
                   }
                   try {
                     std::rethrow_exception(error);
                   } catch (const std::exception& e) {
                     done.set_value(std::string(e.what()));
                   } catch (...) {
                     done.set_value(std::string("the asynchronous start-up failed"));
                   }
                 });
  return done.get_future().get();
}

}  // namespace velmor::process::startup
