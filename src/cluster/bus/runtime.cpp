#include "cluster/bus/runtime.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/loglevel.h"
#include "base/thread_names.h"
#include "cluster/bus/heartbeat.h"
#include "cluster/bus/listener.h"
#include "cluster/bus/loops.h"
#include "cluster/bus/runtime_internal.h"

namespace velmor::cluster::bus {

namespace {

namespace log = base::loglevel;

// The manual-failover write cut is the only blocking step of the bus; two
// threads leave room for a second one while the first waits.
constexpr std::size_t BLOCKING_THREADS = 2;

struct Bus {
  asio::io_context io{1};
  asio::thread_pool pool{BLOCKING_THREADS};
  replication::ReplState* repl = nullptr;
  std::atomic<bool> stopped{false};
};

// Set once by the bus thread before it reports ready; never freed (the bus
// lives as long as the process).
std::atomic<Bus*> the_bus{nullptr};

asio::awaitable<void> bus_main(std::shared_ptr<ClusterState> state, replication::ReplState* repl) {
  spawn(run_heartbeat_loop(state));
  spawn(run_failure_detection_loop(state, repl));
  co_return;
}

void bus_thread(BusStart start, std::promise<std::optional<std::string>> ready) {
  base::thread_names::set_current("velmor-cluster-bus");
  Bus* bus = nullptr;
  try {
    bus = new Bus();
  } catch (const std::exception& e) {
    ready.set_value(std::string("Cluster: could not start the bus runtime: ") + e.what());
    return;
  }
  bus->repl = start.repl;
  the_bus.store(bus, std::memory_order_release);
  asio::io_context& io = bus->io;
  (void)start.state->bus_runtime.set([&io](std::function<void()> f) { asio::post(io, std::move(f)); });
  (void)start.state->replicas_hear.set(
      [weak = std::weak_ptr<ClusterState>(start.state)](int64_t until_us) -> std::shared_ptr<const HeardRound> {
        if (std::shared_ptr<ClusterState> state = weak.lock()) return spawn_round_heard_by_replicas(state, until_us);
        return std::make_shared<HeardRound>();
      });
  ready.set_value(std::nullopt);
  auto guard = asio::make_work_guard(io);
  spawn(bus_main(start.state, start.repl));
  io.run();
  bus->stopped.store(true, std::memory_order_release);
}

// The line that ends the start when the bus port cannot be had, in the words
// of the client port's.
std::string cannot_listen(const BusStart& start, const BusListener& l) {
  std::string line = "Can't listen on " + start.bind + ":" + std::to_string(start.bus_port) +
                     " (the cluster bus port): " + l.text + ". ";
  if (l.error == EADDRINUSE)
    return line + "Another process is using the cluster bus port, the client port plus 10000. Stop it, or start "
                  "this server with another --port";
  return line + "Check --bind and --port";
}

}  // namespace

bool bus_running() noexcept {
  const Bus* bus = the_bus.load(std::memory_order_acquire);
  return bus != nullptr && !bus->stopped.load(std::memory_order_acquire);
}

asio::io_context& bus_io() { return the_bus.load(std::memory_order_acquire)->io; }

asio::thread_pool& bus_blocking_pool() { return the_bus.load(std::memory_order_acquire)->pool; }

replication::ReplState* bus_replication() {
  const Bus* bus = the_bus.load(std::memory_order_acquire);
  return bus == nullptr ? nullptr : bus->repl;
}

void spawn(asio::awaitable<void> task) {
  if (!bus_running()) return;
  asio::co_spawn(bus_io(), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::log_at(log::WARN, std::string("Cluster: a bus task ended with an error: ") + ex.what());
    } catch (...) {
      log::log_at(log::WARN, "Cluster: a bus task ended with an error");
    }
  });
}

asio::awaitable<void> sleep_for(Millis d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  (void)co_await t.async_wait(use_tuple);
}

std::optional<std::string> start_bus(BusStart start) {
  if (the_bus.load(std::memory_order_acquire) != nullptr) return std::nullopt;
  // The port first: a node that cannot listen on it would serve its clients
  // and never be reached by a peer, so it does not start at all.
  const BusListener listener = open_bus_listener(start.bind, start.bus_port);
  if (listener.fd < 0) return cannot_listen(start, listener);
  const std::shared_ptr<ClusterState> state = start.state;
  std::promise<std::optional<std::string>> ready;
  std::future<std::optional<std::string>> is_ready = ready.get_future();
  try {
    std::thread(bus_thread, std::move(start), std::move(ready)).detach();
  } catch (const std::system_error& e) {
    ::close(listener.fd);
    return std::string("Cluster: could not start the bus runtime: ") + e.what();
  }
  if (std::optional<std::string> failed = is_ready.get()) {
    ::close(listener.fd);
    return failed;
  }
  if (std::optional<std::string> failed = start_accepting(listener.fd, state))
    return "Cluster: could not start accepting on the bus port: " + *failed;
  spawn_bus_watchdog(state);
  return std::nullopt;
}

}  // namespace velmor::cluster::bus
