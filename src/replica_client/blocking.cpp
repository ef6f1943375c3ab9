#include "replica_client/blocking.h"

#include <chrono>
#include <thread>

#include "base/loglevel.h"
#include "base/thread_annotations.h"
#include "keyspace/active_expiry.h"
#include "keyspace/field_expiry.h"
#include "persistence/aof/checkpoint.h"
#include "persistence/aof/writer.h"
#include "replication/digest.h"
#include "replication/resync_files.h"
#include "replication/state.h"

namespace velmor::replica_client {

uint64_t dataset_digest_task(const store::Store& store) { return replication::digest::dataset_digest(store); }

uint64_t delete_keys_expired_before(const store::Store& store, uint64_t cutoff_ms) {
  uint64_t total = 0;
  if (cutoff_ms == 0) return 0;
  // The removals are this node's own: its log records them, else a restart
  // from it would bring the keys back, past their deadline, until the next
  // catch-up.
  const std::optional<keyspace::expiry::Target> own = keyspace::expiry::find_target(store::identity_of(store));
  for (uint32_t d = 0; d < store->size(); ++d) {
    for (const auto& shard : *store::db_of(store, d)) {
      if (shard->deadline_count() == 0) continue;
      for (;;) {
        keyspace::active_expiry::Collected c = keyspace::active_expiry::collect(*shard, cutoff_ms);
        const uint64_t n =
            c.keys.empty() ? 0 : commands::helpers::expire_batch_counted(store, d, c.keys, cutoff_ms, own, true);
        total += n;
        // A full batch of which nothing went (refreshed meanwhile) ends the
        // shard: collecting again would find the same keys.
        if (c.keys.size() != keyspace::active_expiry::COLLECT_MAX || n == 0) break;
      }
    }
  }
  return total;
}

uint64_t remove_fields_expired_before(const store::Store& store, uint64_t cutoff_ms) {
  if (cutoff_ms == 0) return 0;
  return keyspace::field_expiry::expire_fields_due_before(store, cutoff_ms);
}

namespace {

struct Rebase {
  base::Mutex mu;
  RebaseStatus status VELMOR_GUARDED_BY(mu);
  store::Store store VELMOR_GUARDED_BY(mu);          // the dataset the failing rebase was for
  replication::ReplState* repl VELMOR_GUARDED_BY(mu) = nullptr;   // the process's state (lives to the end)
  uint64_t generation VELMOR_GUARDED_BY(mu) = 0;     // raised by every new rebase and every cancel
  bool retrying VELMOR_GUARDED_BY(mu) = false;       // the retry thread runs
};

Rebase& rebase() {
  static Rebase r;
  return r;
}

using base::loglevel::log_at;

std::optional<std::string> save_once(const store::Store& store, replication::ReplState& repl) {
  return replication::save_dataset(store, repl);
}

// Tries the failing rebase again each second until one succeeds, it is
// cancelled, or the log is turned off.
void retry_loop() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    store::Store store;
    replication::ReplState* repl;
    uint64_t generation;
    {
      base::MutexLock g(rebase().mu);
      if (!rebase().status.failing || !persistence::aof::AOF_ENABLED.load()) {
        rebase().retrying = false;
        return;
      }
      store = rebase().store;
      repl = rebase().repl;
      generation = rebase().generation;
    }
    std::optional<std::string> e = save_once(store, *repl);
    base::MutexLock g(rebase().mu);
    if (rebase().generation != generation) continue;
    if (!e) {
      rebase().status = RebaseStatus{};
      rebase().store.reset();
      log_at(base::loglevel::INFO, "Replication: post-sync AOF rebase succeeded on a retry");
      continue;
    }
    ++rebase().status.attempts;
    rebase().status.error = *e;
  }
}

}  // namespace

std::optional<std::string> rebase_log_after_sync(const store::Store& store, replication::ReplState& repl) {
  uint64_t generation;
  {
    base::MutexLock g(rebase().mu);
    generation = ++rebase().generation;
    rebase().status = RebaseStatus{};
    rebase().store.reset();
  }
  std::optional<std::string> e = save_once(store, repl);
  if (!e) return std::nullopt;
  base::MutexLock g(rebase().mu);
  if (rebase().generation != generation) return e;
  rebase().status = RebaseStatus{true, *e, 1};
  rebase().store = store;
  rebase().repl = &repl;
  if (!rebase().retrying) {
    rebase().retrying = true;
    std::thread(retry_loop).detach();
  }
  return e;
}

RebaseStatus rebase_status() {
  base::MutexLock g(rebase().mu);
  return rebase().status;
}

void cancel_rebase_retries() {
  base::MutexLock g(rebase().mu);
  ++rebase().generation;
  rebase().status = RebaseStatus{};
  rebase().store.reset();
}

}  // namespace velmor::replica_client
