// runtime: the worker threads and the blocking pool that every connection,
// listener and asynchronous task runs on.
//
// Each worker thread runs its own `asio::io_context`; a connection is placed on
// one worker for its whole life (`connection_executor`: in turn, passing over
// a worker that is inside a command) and spawns its helper coroutines on the
// same executor, so per-connection state needs no lock. Work that must block
// (file sync, waits that cannot be parked) goes to `blocking_pool()`; workers
// `co_await` its completion and never block themselves.
//
// Callers: process start-up creates one Runtime after the data directory is
// locked (`worker_count_for` turns the `threads` option into the count) and
// runs the asynchronous main on worker 0; the accept loop hands each accepted
// socket to `connection_executor()`; graceful shutdown calls `stop()`.
//
// Concurrency: `worker_count`, `worker`, `next_worker_executor`,
// `connection_executor` and `blocking_pool` may be called from any thread once
// the constructor returned (the set of workers never changes). `stop` may be called from any thread,
// also from a worker, and more than once. `join` must be called from a thread
// that is not one of the workers (repeat calls return at once). The io_contexts
// stay valid until the Runtime is destroyed, which stops and joins it first.
//
// Asio stays out of this header's includers where possible: only the forward
// declarations and `any_io_executor` (needed for the return type) are pulled in.
#pragma once

#include <cstddef>
#include <optional>

#include <asio/any_io_executor.hpp>

namespace asio {
class io_context;
class thread_pool;
}  // namespace asio

namespace velmor::runtime {

// The worker count for the `threads` option: the option itself when it is
// positive; for 0 the CPU count minus 2 when there are at least 4 CPUs, else
// the CPU count; 12 when the CPU count is unknown (`cpus` empty or 0).
std::size_t worker_count_for(std::size_t threads_option, std::optional<std::size_t> cpus);

// The number of CPUs the process may run on, or empty when it cannot be read.
std::optional<std::size_t> cpu_count();

class Runtime {
 public:
  // Starts `workers` threads, each running its own io_context until `stop`, and
  // a blocking pool of `blocking_threads` threads. Worker threads are named
  // "velmor-worker" (see thread_names). Throws std::system_error when the
  // system refuses a thread (start-up reports it and ends); nothing is left
  // running then.
  // REQUIRES: workers >= 1, blocking_threads >= 1.
  Runtime(std::size_t workers, std::size_t blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  std::size_t worker_count() const;

  // The io_context of worker `i`.
  // REQUIRES: i < worker_count().
  asio::io_context& worker(std::size_t i);

  // The executor of the next worker in round-robin order; lock-free, any thread.
  asio::any_io_executor next_worker_executor();

  // The executor a new connection should live on. A command runs to its end
  // on its worker, so a connection placed on a worker that is inside a long
  // one would wait for all of it before its first reply. The choice starts
  // at the next worker in turn and takes the first that is not inside a
  // command; when every one is, the one whose command started last. One
  // relaxed load per worker (base::clock::COMMAND_WALL_MS, which every
  // command sets anyway); nothing is added on the command path.
  // REQUIRES: `stop` has not been called.
  asio::any_io_executor connection_executor();

  // The pool for work that blocks.
  asio::thread_pool& blocking_pool();

  // True when the calling thread is one of this runtime's workers.
  bool on_worker_thread() const;

  // Asks every worker loop and the blocking pool to end. Pending handlers are
  // abandoned: coroutines suspended on a worker are destroyed by `join`.
  void stop();

  // Waits until every worker thread and the blocking pool have ended.
  // REQUIRES: not called from a worker or blocking-pool thread.
  void join();

 private:
  struct State;
  State* state_;
};

}  // namespace velmor::runtime
