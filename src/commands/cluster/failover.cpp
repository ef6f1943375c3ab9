#include "commands/cluster/failover.h"

#include <optional>
#include <string>

#include "base/loglevel.h"
#include "base/names.h"
#include "base/text.h"
#include "cluster/bus/election.h"
#include "cluster/bus/manual_failover.h"
#include "cluster/lock_order.h"
#include "cluster/persist.h"
#include "cluster/state.h"
#include "replication/state.h"
#include "resp/write.h"

namespace velmor::commands::cluster {

namespace {

namespace w = resp::write;
namespace cl = ::velmor::cluster;
namespace log = base::loglevel;

enum class Mode { Default, Force, Takeover };

}  // namespace

Reply cmd_failover(const CommandContext& ctx, cl::ClusterState& s) {
  const auto& argv = ctx.argv;
  if (!s.enabled.load(std::memory_order_relaxed)) return w::resp_error("ERR This instance has cluster support disabled");
  Mode mode = Mode::Default;
  if (argv.size() == 3) {
    if (!base::is_valid_utf8(argv[2])) return w::resp_error("ERR invalid argument");
    if (base::is_word(argv[2], "FORCE"))
      mode = Mode::Force;
    else if (base::is_word(argv[2], "TAKEOVER"))
      mode = Mode::Takeover;
    else
      return w::resp_error("ERR syntax: CLUSTER FAILOVER [FORCE | TAKEOVER]");
  } else if (argv.size() != 2) {
    return w::resp_error("ERR wrong number of arguments for 'cluster|failover' command");
  }
  const std::optional<cl::NodeId> master = s.my_master();
  if (!master) return w::resp_error("ERR You should send CLUSTER FAILOVER to a replica");
  {
    cl::lock_order::Read n(s.nodes_lock);
    if (!s.nodes.contains(*master)) return w::resp_error("ERR Master is unknown. Please use CLUSTER FAILOVER FORCE.");
  }
  if (!s.bus_runtime.has()) return w::resp_error("ERR the cluster bus is not running");
  // Every mode takes a new epoch, by a vote or without one.
  if (s.epochs_exhausted()) return w::resp_error("ERR " + std::string(cl::EPOCHS_EXHAUSTED));
  const std::shared_ptr<cl::ClusterState>& state = ctx.services.cluster;
  replication::ReplState* repl = ctx.services.repl.get();
  switch (mode) {
    case Mode::Force:
      cl::bus::spawn_forced_election(state, *master);
      return w::resp_simple("OK");
    case Mode::Takeover: {
      const std::optional<uint64_t> bumped = s.bump_epoch();
      if (!bumped) return w::resp_error("ERR " + std::string(cl::EPOCHS_EXHAUSTED));
      const uint64_t epoch = *bumped;
      if (!cl::bus::promote(s, repl, *master, epoch, cl::EpochBasis::took_over)) {
        // Since the master was read: an election won, or the shard's last
        // slot taken by another master, which this node follows now.
        const std::optional<cl::NodeId> now_following = s.my_master();
        return w::resp_error("ERR this node stopped replicating " + master->str() + " before it could take over (" +
                             (now_following ? "it follows " + now_following->str() + " now"
                                            : std::string("it was promoted meanwhile")) +
                             "); nothing was taken over");
      }
      if (log::enabled(log::INFO))
        log::write(log::INFO, "Cluster: Manual TAKEOVER promoted us to master at epoch " + std::to_string(epoch));
      cl::bus::spawn_heartbeat_round(state);
      // The promotion saved nodes.conf; a save that failed is tried once more
      // (nothing is written when the first one held), and a file still behind
      // is the operator's to know: after a restart from it this node would
      // come back as the replica it was.
      if (std::optional<std::string> e = cl::persist::save_from_state(s))
        return w::resp_error("ERR FAILOVER TAKEOVER applied in memory but disk save failed: " + *e);
      return w::resp_simple("OK");
    }
    case Mode::Default:
      if (repl == nullptr || !repl->master_link_up.load(std::memory_order_acquire))
        return w::resp_error("ERR Master is down or failed, please use CLUSTER FAILOVER FORCE");
      cl::bus::spawn_manual_failover(state, repl, *master);
      return w::resp_simple("OK");
  }
  return w::resp_simple("OK");
}

}  // namespace velmor::commands::cluster
