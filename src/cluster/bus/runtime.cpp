#include "cluster/bus/runtime.h"

#include <atomic>
#include <exception>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/loglevel.h"
#include "base/thread_names.h"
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

asio::awaitable<void> bus_main(std::shared_ptr<ClusterState> state, replication::ReplState* repl, std::string bind,
                               uint16_t port) {
  spawn(run_heartbeat_loop(state));
  spawn(run_failure_detection_loop(state, repl));
  if (std::optional<std::string> e = run_bus_listener(state, bind, port)) {
    if (log::enabled(log::ERROR)) log::write(log::ERROR, "Cluster: Bus listener exited: " + *e);
    // Without a listener the bus ends with all its tasks, as a bus whose
    // listener died would; the node serves on without a bus.
    Bus* bus = the_bus.load(std::memory_order_acquire);
    bus->stopped.store(true, std::memory_order_release);
    bus->io.stop();
  }
  co_return;
}

void bus_thread(BusStart start, std::promise<bool> ready) {
  base::thread_names::set_current("velmor-cluster-bus");
  Bus* bus = nullptr;
  try {
    bus = new Bus();
  } catch (const std::exception& e) {
    log::log_at(log::ERROR, std::string("Cluster: could not start the bus runtime: ") + e.what());
    ready.set_value(false);
    return;
  }
  bus->repl = start.repl;
  the_bus.store(bus, std::memory_order_release);
  asio::io_context& io = bus->io;
  (void)start.state->bus_runtime.set([&io](std::function<void()> f) { asio::post(io, std::move(f)); });
  ready.set_value(true);
  auto guard = asio::make_work_guard(io);
  spawn(bus_main(start.state, start.repl, start.bind, start.bus_port));
  io.run();
  bus->stopped.store(true, std::memory_order_release);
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

bool start_bus(BusStart start) {
  if (the_bus.load(std::memory_order_acquire) != nullptr) return bus_running();
  std::promise<bool> ready;
  std::future<bool> is_ready = ready.get_future();
  try {
    std::thread(bus_thread, std::move(start), std::move(ready)).detach();
  } catch (const std::system_error& e) {
    log::log_at(log::ERROR, std::string("Cluster: could not start the bus runtime: ") + e.what());
    return false;
  }
  if (!is_ready.get()) return false;
  spawn_bus_watchdog();
  return true;
}

}  // namespace velmor::cluster::bus
