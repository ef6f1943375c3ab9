#include "process/log_replay.h"

#include "base/loglevel.h"
#include "keyspace/expiry.h"
#include "persistence/aof/sink.h"
#include "persistence/snapshot/files.h"
#include "pipeline/handler.h"
#include "store/store.h"
#include "vector/indexes.h"

namespace velmor::process {

namespace {

// The apply context's state across the replayed commands: the selected
// database moves with the log's SELECTs.
struct ApplyState {
  std::shared_ptr<commands::Services> services;
  uint64_t db = 0;
  persistence::aof::NoopAofSender nowhere;
};

}  // namespace

persistence::aof::ReplayEnv log_replay_env(std::shared_ptr<commands::Services> services) {
  auto st = std::make_shared<ApplyState>();
  st->services = std::move(services);
  persistence::aof::ReplayEnv env;
  env.apply = [st](std::span<const std::string_view> argv) {
    commands::CommandContext ctx{.argv = argv, .db = st->db, .services = *st->services};
    ctx.aof = &st->nowhere;
    ctx.aof_on = false;
    ctx.replicated = true;
    ctx.skip_routing = true;
    const pipeline::Outcome out = pipeline::execute_command(ctx);
    if (!out.reply.empty() && out.reply[0] == '-') {
      if (base::loglevel::enabled(base::loglevel::WARN)) {
        std::string_view text(out.reply);
        text.remove_prefix(1);
        if (text.size() >= 2 && text.substr(text.size() - 2) == "\r\n") text.remove_suffix(2);
        base::loglevel::write(base::loglevel::WARN,
                              "Replication: Replicated command error (non-fatal): " + std::string(text));
      }
      return false;
    }
    return true;
  };
  env.install = [st](persistence::snapshot::LoadedSnapshot& snap) {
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
      vector::DEFER_INDEXING.store(true);
    } else {
      if (keyspace::expiry::HELD > 0) --keyspace::expiry::HELD;
      if (keyspace::expiry::FIELDS_HELD > 0) --keyspace::expiry::FIELDS_HELD;
      if (keyspace::expiry::REPLAYING > 0) --keyspace::expiry::REPLAYING;
      keyspace::expiry::LOADING.fetch_sub(1);
      vector::DEFER_INDEXING.store(false);
    }
  };
  return env;
}

}  // namespace velmor::process
