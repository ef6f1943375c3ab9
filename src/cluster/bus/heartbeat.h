// cluster::bus (heartbeat): once a second this node's PING to every peer it
// has an address for, each reply applied exactly as if it had arrived as a
// bus message. The replies keep the liveness stamps moving (failure
// detection reads them) and bring each peer's gossip and slot claims.
//
// Each peer keeps one connection from round to round (a slot per address and
// id, pruned when the peer is no longer pinged); at most one ping per slot is
// in flight: a peer slower than a second finds its next ping skipped, and its
// `ping_sent` keeps the time of the first unanswered one. A failure on a
// reused connection (the peer restarted) is retried once on a fresh one.
//
// Callers: the bus start (the loop), the failure-detection tick after a won
// election and CLUSTER FAILOVER TAKEOVER (one round at once, so a new role is
// announced without waiting for the next tick), and an import's take-over,
// which answers its source once its replicas have heard the claim.
//
// Concurrency: bus thread only. The connection slots are touched by bus
// coroutines alone (one thread, no lock); the node table is taken as a reader
// to collect targets and as a writer to stamp `ping_sent`, never across an
// await. While `TEST_BUS_MUTED` is set no PING leaves.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "cluster/bus/links.h"
#include "cluster/state.h"

namespace velmor::cluster::bus {

// Every node but this one and HANDSHAKE nodes, with an ip and a bus port;
// PFAIL and FAIL nodes included.
std::vector<Peer> ping_targets(const ClusterState& state);

// Runs every task at once on the calling coroutine's executor and waits for
// all of them; the results come in the order the tasks finished, each with
// its index. A task that throws gives no result. (The bus's "task set": the
// questions of an election check or a held-write check run side by side.)
template <typename T>
asio::awaitable<std::vector<std::pair<std::size_t, T>>> gather(std::vector<asio::awaitable<T>> tasks) {
  struct Shared {
    explicit Shared(asio::any_io_executor ex, std::size_t n) : done(ex), left(n) {}
    asio::steady_timer done;
    std::size_t left;
    std::vector<std::pair<std::size_t, T>> out;
  };
  auto ex = co_await asio::this_coro::executor;
  auto shared = std::make_shared<Shared>(ex, tasks.size());
  if (tasks.empty()) co_return std::move(shared->out);
  shared->done.expires_at(asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < tasks.size(); ++i)
    asio::co_spawn(ex, std::move(tasks[i]), [shared, i](std::exception_ptr e, T v) {
      if (!e) shared->out.emplace_back(i, std::move(v));
      if (--shared->left == 0) shared->done.cancel();
    });
  // One thread runs every task: `left` needs no lock, and a cancel before the
  // wait starts is seen as left == 0.
  while (shared->left > 0) {
    std::error_code ec;
    co_await shared->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return std::move(shared->out);
}

// Starts one round: one detached ping task per target. Completes at once.
void send_one_round(const std::shared_ptr<ClusterState>& state);

// How many of this node's replicas have applied its claims as they stood when
// the round below began (cluster/state.h).
using ::velmor::cluster::HeardRound;
// One round, and a PING of its own on a connection of its own to each replica
// of this node that is not failed (the kept connection may have a ping in
// flight, which would skip it). Callable from any thread. A replica elected
// in this node's place claims only the slots it knew this node to own: a
// claim it never heard stays with a node that let the slots go. A replica
// that does not answer (stopped, its connection cut) is asked again, with a
// PING of the claims as they are then, until `until_us` (monotonic).
std::shared_ptr<const HeardRound> spawn_round_heard_by_replicas(const std::shared_ptr<ClusterState>& state,
                                                                int64_t until_us);

}  // namespace velmor::cluster::bus
