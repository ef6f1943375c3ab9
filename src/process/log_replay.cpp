#include "process/log_replay.h"

#include "keyspace/expiry.h"
#include "persistence/aof/sink.h"
#include "persistence/snapshot/files.h"
#include "replica_client/apply_env.h"
#include "store/store.h"
#include "txn/watch.h"
#include "search/catalogue/hooks.h"

namespace velmor::process {

namespace {

namespace rc = replica_client;

// The apply context's state across the replayed commands: the selected
// database moves with the log's SELECTs.
struct ApplyState {
  std::shared_ptr<command_context::Services> services;
  std::unique_ptr<rc::ReplicationApplyEnv> env;
  uint64_t db = 0;
  txn::watch::NoopWatchRegistry no_watchers;
};

}  // namespace

persistence::aof::ReplayEnv log_replay_env(std::shared_ptr<command_context::Services> services) {
  auto st = std::make_shared<ApplyState>();
  st->services = std::move(services);
  // The context's channel keeps its receiver; nothing reads it, and replayed
  // commands send nothing there anyway (they are not propagated).
  auto [hub, receiver] = replication::channel::make<replication::HubMsg>();
  st->env = rc::ReplicationApplyEnv::with_hub(*st->services, std::move(hub), std::move(receiver),
                                              std::make_unique<persistence::aof::NoopAofSender>(), false);
  persistence::aof::ReplayEnv env;
  env.apply = [st](std::span<const std::string_view> argv) {
    // A refusal only means the record cannot be followed: replay goes on.
    const rc::Applied a = st->env->apply_command(argv, rc::ApplyInputs{st->db, &st->no_watchers, "aof-replay"});
    return !a.error_reply && !a.refusal;
  };
  env.install = [st](persistence::snapshot::LoadedSnapshot& snap) {
    persistence::snapshot::install_search(st->services->store, snap.search);
    return persistence::snapshot::restore_into_store(snap, st->services->store).keys;
  };
  env.loaded = [st] {
    if (st->services->ts_labels) store::rebuild_ts_label_index(st->services->store, *st->services->ts_labels);
  };
  env.count_keys = [st] {
    uint64_t n = 0;
    const store::Store& s = st->services->store;
    for (std::size_t d = 0; d < s->size(); ++d)
      for (const auto& shard : *store::db_of(s, d)) n += shard->read().map().len();
    return n;
  };
  env.hold = [](int delta) {
    if (delta > 0) {
      ++keyspace::expiry::HELD;
      ++keyspace::expiry::FIELDS_HELD;
      ++keyspace::expiry::REPLAYING;
      keyspace::expiry::LOADING.fetch_add(1);
      ::velmor::search::DEFER_INDEXING.store(true);
    } else {
      if (keyspace::expiry::HELD > 0) --keyspace::expiry::HELD;
      if (keyspace::expiry::FIELDS_HELD > 0) --keyspace::expiry::FIELDS_HELD;
      if (keyspace::expiry::REPLAYING > 0) --keyspace::expiry::REPLAYING;
      keyspace::expiry::LOADING.fetch_sub(1);
      ::velmor::search::DEFER_INDEXING.store(false);
    }
  };
  return env;
}

}  // namespace velmor::process
