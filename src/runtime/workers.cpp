#include "runtime/workers.h"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <memory>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include "runtime/event_loop.h"

#include "base/clock.h"
#include "base/thread_names.h"

namespace velmor::runtime {

std::size_t worker_count_for(std::size_t threads_option, std::optional<std::size_t> cpus) {
  if (threads_option > 0) return threads_option;
  if (!cpus || *cpus == 0) return 12;
  return *cpus >= 4 ? *cpus - 2 : *cpus;
}

std::optional<std::size_t> cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  if (n > 0) return static_cast<std::size_t>(n);
  return std::nullopt;
}

std::string_view event_loop_name() noexcept {
  // What the workers' io_contexts are built on here: the same Asio
  // configuration compiles every file of the server.
#if defined(ASIO_HAS_IO_URING_AS_DEFAULT)
  return "io_uring";
#elif defined(ASIO_HAS_EPOLL)
  return "epoll";
#else
  return "select";
#endif
}

namespace {
thread_local const void* CURRENT_RUNTIME = nullptr;
}

struct Runtime::State {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;

  // io_contexts are neither movable nor copyable, hence the indirection.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<Guard> guards;
  std::vector<std::thread> threads;
  asio::thread_pool pool;
  std::atomic<std::size_t> next{0};
  // Each worker's base::clock::COMMAND_WALL_MS, published by the worker as it
  // starts (null until then).
  std::unique_ptr<std::atomic<const std::atomic<uint64_t>*>[]> command_start;
  std::atomic<bool> joined{false};

  explicit State(std::size_t blocking_threads) : pool(blocking_threads) {}
};

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : state_(new State(blocking_threads)) {
  assert(workers >= 1 && blocking_threads >= 1);
  state_->contexts.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    // Each context is run by its own thread only, and its sockets are used
    // from that thread only (other threads post to it), so the per-socket
    // state of its event loop needs no locking; the handler queue keeps its
    // lock for those posts.
    state_->contexts.push_back(std::make_unique<asio::io_context>(ASIO_CONCURRENCY_HINT_UNSAFE_IO));
    state_->guards.emplace_back(state_->contexts.back()->get_executor());
  }
  state_->command_start = std::make_unique<std::atomic<const std::atomic<uint64_t>*>[]>(workers);
  state_->threads.reserve(workers);
  try {
    // The event loop's kernel side starts with the first timer or socket. Start
    // it here, so that a system refusing it (io_uring forbidden) fails startup
    // with its reason instead of the first connection.
    for (auto& ctx : state_->contexts) asio::steady_timer start_loop(*ctx);
    for (std::size_t i = 0; i < workers; ++i) {
      asio::io_context* ctx = state_->contexts[i].get();
      std::atomic<const std::atomic<uint64_t>*>* started = &state_->command_start[i];
      state_->threads.emplace_back([this, ctx, started] {
        base::thread_names::set_current("velmor-worker");
        CURRENT_RUNTIME = this;
        started->store(&base::clock::COMMAND_WALL_MS, std::memory_order_release);
        ctx->run();
        started->store(nullptr, std::memory_order_release);
        CURRENT_RUNTIME = nullptr;
      });
    }
  } catch (...) {
    // The system refused a thread: end the ones already running before the
    // error leaves the constructor, or their joinable handles would abort.
    stop();
    join();
    delete state_;
    throw;
  }
}

Runtime::~Runtime() {
  stop();
  join();
  // The contexts' pending handlers (suspended coroutines included) are destroyed
  // here, on a non-worker thread, after every worker has ended.
  delete state_;
}

std::size_t Runtime::worker_count() const { return state_->contexts.size(); }

asio::io_context& Runtime::worker(std::size_t i) {
  assert(i < state_->contexts.size());
  return *state_->contexts[i];
}

asio::any_io_executor Runtime::next_worker_executor() {
  std::size_t i = state_->next.fetch_add(1, std::memory_order_relaxed) % state_->contexts.size();
  return state_->contexts[i]->get_executor();
}

asio::any_io_executor Runtime::connection_executor() {
  const std::size_t n = state_->contexts.size();
  const std::size_t first = state_->next.load(std::memory_order_relaxed) % n;
  std::size_t chosen = first;
  uint64_t latest_start = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = (first + k) % n;
    const std::atomic<uint64_t>* started = state_->command_start[i].load(std::memory_order_acquire);
    const uint64_t since = started == nullptr ? 0 : started->load(std::memory_order_relaxed);
    if (since == 0) {
      chosen = i;
      break;
    }
    if (since > latest_start) {
      latest_start = since;
      chosen = i;
    }
  }
  // The turn goes on after the chosen worker, so that the workers passed over
  // do not all hand their share to the one after them.
  state_->next.store(chosen + 1, std::memory_order_relaxed);
  return state_->contexts[chosen]->get_executor();
}

asio::thread_pool& Runtime::blocking_pool() { return state_->pool; }

bool Runtime::on_worker_thread() const { return CURRENT_RUNTIME == this; }

void Runtime::stop() {
  // io_context::stop and thread_pool::stop are thread-safe; the guards are left
  // alone here because resetting them from another thread would race with join.
  for (auto& ctx : state_->contexts) ctx->stop();
  state_->pool.stop();
}

void Runtime::join() {
  assert(!on_worker_thread());
  if (state_->joined.exchange(true)) return;
  for (std::thread& t : state_->threads) {
    if (t.joinable()) t.join();
  }
  state_->pool.join();
}

}  // namespace velmor::runtime
