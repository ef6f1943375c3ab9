// ReplicaStarter: makes this node a replica and starts its replication client
// on the "velmor-replica" thread.
#include "replica_client/starter.h"

#include <exception>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/loglevel.h"
#include "base/thread_names.h"
#include "blocking/role_change.h"
#include "blocking/slot.h"
#include "clients/registry.h"
#include "command_context/context.h"
#include "persistence/failpoints/failpoints.h"
#include "replication/state.h"

namespace velmor::replica_client {

namespace {

using base::loglevel::log_at;

// No client of `epoch` runs any more: a start for its master may start one
// again. A newer start's record stays.
void client_stopped(replication::ReplState& repl, uint64_t epoch) {
  uint64_t mine = epoch;
  (void)repl.client_epoch.compare_exchange_strong(mine, 0, std::memory_order_acq_rel);
}

}  // namespace

ReplicaStarter::ReplicaStarter(std::shared_ptr<const command_context::Services> services) : services_(std::move(services)) {}

ReplicaStarter ReplicaStarter::from_ctx(const command_context::CommandContext& ctx) {
  return ReplicaStarter(std::make_shared<const command_context::Services>(ctx.services));
}

replication::ReplState& ReplicaStarter::repl() const { return *services_->repl; }

bool ReplicaStarter::start(std::string host, uint16_t port) const {
  replication::ReplState& r = repl();
  uint64_t epoch = 0;
  {
    // The mutex a full-sync load holds: a start waits for a load to finish.
    // The test and the new epoch, address and client under one hold: of two
    // callers asking for the same master at once, one starts the client.
    base::MutexLock g(r.role_switch);
    if (r.client_follows(host, port)) return false;
    epoch = r.replicaof_epoch.fetch_add(1, std::memory_order_acq_rel) + 1;
    r.set_master_addr(std::make_pair(host, port));
    r.client_epoch.store(epoch, std::memory_order_release);
  }
  // Tests hold a start here, its epoch and address set, the role not yet taken.
  persistence::failpoints::failpoint("replica-start-switching");
  r.become_slave();
  // A switch to master that came between the hold above and the role just
  // taken (REPLICAOF NO ONE, CLUSTER RESET, a promotion) has the last word:
  // it left no address, and this start must not leave a replica of nobody
  // that refuses writes. A newer start set its own address and takes the
  // role itself: one that comes while this start switches back waits for
  // the switch, which must not undo it.
  if (r.replicaof_epoch.load(std::memory_order_acquire) != epoch && r.become_master_unless_following()) {
    client_stopped(r, epoch);
    return true;
  }

  const bool was_up = r.master_link_up.exchange(false, std::memory_order_acq_rel);
  r.sync_phase.store(0, std::memory_order_release);
  if (was_up || r.master_link_down_since_ms.load(std::memory_order_acquire) == 0)
    r.master_link_down_since_ms.store(base::clock::real_ms(), std::memory_order_release);
  r.replica_starts.fetch_add(1, std::memory_order_acq_rel);

  // Clients blocked before the change end their waits with the role-change
  // error; parked waits look at the start counter again.
  const std::size_t ended =
      services_->registry ? services_->registry->unblock_all(blocking::Unblock::kRoleChange) : 0;
  blocking::role_change::notify_all();
  if (ended > 0)
    log_at(base::loglevel::INFO,
           "Replication: ended " + std::to_string(ended) + " blocked client(s): this node is now a replica");

  try {
    std::thread([starter = *this, host = std::move(host), port, epoch]() mutable {
      base::thread_names::set_current("velmor-replica");
      run_replica_client(starter, std::move(host), port, epoch);
      client_stopped(starter.repl(), epoch);
    }).detach();
  } catch (const std::system_error& e) {
    log_at(base::loglevel::ERROR, std::string("Replication: could not start replication thread: ") + e.what());
    client_stopped(r, epoch);
  }
  return true;
}

void stop_following(replication::ReplState& repl) { repl.become_master(); }

}  // namespace velmor::replica_client
