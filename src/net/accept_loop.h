// net::run_accept_loop: the last phase of the asynchronous start-up. Accepts
// client connections on the plaintext listener, admits them against maxclients
// and starts one connection task per admitted client; follows CONFIG SET port
// through the listener's PortWatch; and stops on SIGINT, SIGTERM or a pending
// SHUTDOWN (polled every 50 ms), handing over to graceful shutdown.
//
// Accepting runs on a thread of its own ("velmor-accept", blocking poll and
// accept4), not on a worker's event loop: a listener that an io_uring ring
// holds outlives the process by the ring's teardown, and would go on taking
// and resetting connections after a kill -9. Connections are spread over the
// workers: each accepted socket is bound to the next worker in turn that is
// not inside a command (runtime::Runtime::connection_executor), so a client
// that connects while a long command runs is not made to wait for it, and the
// connection's task runs on that worker for its whole life. Refused connections are answered
// "-ERR max number of clients reached" and closed on the blocking pool, so a
// flood of them never holds up accepting.
//
// Caller: the asynchronous start-up, once, on one of the runtime's workers,
// after binding the listener (net::listeners::bind_listener), registering it
// (net::listeners::register_listener) and logging "Ready to accept connections on …".
// The process must not block SIGINT/SIGTERM in the runtime's threads: the
// loop installs its own handlers for both.
//
// Concurrency: the loop runs on the executor of the coroutine that awaits it;
// the accept thread admits (one compare-and-swap, clients::admit) and posts
// each connection to its worker. The thread is joined before the loop returns.
#pragma once

#include <atomic>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include <asio/awaitable.hpp>

#include "net/listeners.h"
#include "net/stopping.h"
#include "net/server_state.h"

namespace velmor::runtime {
class Runtime;
}

namespace velmor::net {

struct AcceptLoopArgs {
  runtime::Runtime* runtime = nullptr;
  // The start-up listener (a listening descriptor from net::listeners::bind_listener),
  // or -1 when `port` is 0. The loop owns it from now on.
  int listener_fd = -1;
  // The watch of the listener's registry record (net::listeners::register_listener).
  std::unique_ptr<net::listeners::PortWatch> watch;
  std::shared_ptr<const ServerState> state;
  // Called once the SIGINT/SIGTERM handlers are in place (may be empty): a
  // readiness announcement made earlier would let a supervisor's prompt
  // SIGTERM kill the process with the default action.
  std::function<void()> on_ready;
};

enum class StopReason : uint8_t { sigint, sigterm, shutdown_command };

struct AcceptLoopEnd {
  StopReason reason = StopReason::shutdown_command;
  // Set when a signal handler could not be installed (the loop did not run).
  std::error_code error;
};

// Runs until SIGINT, SIGTERM or process::graceful_shutdown::SHUTDOWN_PENDING; logs the signal
// line ("SIGTERM received — shutting down gracefully") and returns. From then
// on nothing is accepted; admitted connections keep being served until the
// process ends.
// REQUIRES: args.runtime and args.state set; awaited on one of the runtime's
// workers.
asio::awaitable<AcceptLoopEnd> run_accept_loop(AcceptLoopArgs args);

}  // namespace velmor::net
