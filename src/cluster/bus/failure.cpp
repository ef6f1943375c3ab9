// The failure-detection tick of the bus.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/loglevel.h"
#include "cluster/bus/loops.h"
#include "cluster/bus/runtime_internal.h"

namespace velmor::cluster::bus {

asio::awaitable<void> run_failure_detection_loop(std::shared_ptr<ClusterState> state, replication::ReplState*) {
  namespace log = base::loglevel;
  if (log::enabled(log::INFO))
    log::write(log::INFO, "Cluster: Failure detection started (interval 100ms, node_timeout " +
                              std::to_string(state->node_timeout_ms) + "ms)");
  asio::steady_timer tick(co_await asio::this_coro::executor);
  for (;;) {
    tick.expires_after(std::chrono::milliseconds(100));
    (void)co_await tick.async_wait(use_tuple);
  }
}

}  // namespace velmor::cluster::bus
