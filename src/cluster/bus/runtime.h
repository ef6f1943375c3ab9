// cluster::bus (runtime): the bus thread "velmor-cluster-bus" and what the rest
// of the server asks of it without seeing Asio.
//
// The bus runs on one thread with its own io_context; every bus task (the
// listener's connections, the heartbeat and failure-detection loops, the
// outgoing links, the one-shot exchanges of MEET, elections and FAILOVER) is a
// coroutine on it. Blocking steps of bus tasks go to the bus's own blocking
// pool, never to the workers' one, so the bus keeps running when the server
// is busy. Accepting runs on a thread of its own ("velmor-bus-accept") so that
// no io_uring ring ever holds the listening socket (see net/accept_loop.h: a
// ring-held listener outlives a kill -9).
//
// Callers: start_cluster (cluster_start.h, cluster mode only) starts the bus once;
// CLUSTER INFO reads the state's counters; everything else goes through the
// state's `bus_runtime` cell or the bus's own headers.
//
// Concurrency: `start_bus` runs once, on the start-up task; it returns after
// the bus thread has published its runtime (or failed to build it). The bus
// thread and its tasks live as long as the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cluster/state.h"

namespace velmor::replication {
class ReplState;
}

namespace velmor::cluster::bus {

struct BusStart {
  std::shared_ptr<ClusterState> state;
  // Passed on to the failure-detection loop and the OFFSET answer; outlives
  // the process's bus (start-up keeps it for the process's life).
  replication::ReplState* repl = nullptr;
  std::string bind;       // the `bind` option's text
  uint16_t bus_port = 0;  // port (or tls-port) + 10000, saturating
};

// Binds the bus port, starts the bus thread and waits until it has set the
// state's bus runtime handle, then accepts on the port and starts the bus
// watchdog. The text of the one FATAL line that must end the start when the
// port cannot be had or the bus cannot run: a node without a bus could never
// join a cluster.
std::optional<std::string> start_bus(BusStart start);

// The replication state the bus was started with; null before.
replication::ReplState* bus_replication();

}  // namespace velmor::cluster::bus
