// net::connection_task: the connection task, one coroutine per client connection.
//
// `handle_client` owns the accepted socket for the connection's whole life: it
// checks protected mode, registers the client in the client registry, reads
// requests into the connection's own input buffer (resp::input), frames and
// parses them, runs each one — connection-level commands here, ordinary ones
// through pipeline::execute_command — appends every reply to the
// connection's reply batch, and when the input in hand is used up writes the
// batch in one socket write. QUIT answers "+OK" and closes after the batch; a
// protocol error is answered after the earlier replies of its batch and then
// closes. At the end the client is unregistered.
//
// Threads: the task runs on the worker the socket is bound to and never moves.
// Its helper coroutine (the push writer) runs on the same executor, and
// wake-ups from other threads (CLIENT KILL, pushed frames) are posted onto it,
// so the connection's state needs no lock. Commands run synchronously inside
// the task: nothing is awaited while a command runs.
//
// Caller: the accept loop (accept_loop.h), after admission; the admission is
// held by the caller's task and given back when this returns.
//
// Hot path: the read loop, request framing and the batch write run for every
// request.
#pragma once

#include <string>
#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "net/server_state.h"

namespace velmor::net {

// Serves one client until it goes. Returns nothing for a normal end (EOF, QUIT,
// protocol error, kill) and the socket error that ended it otherwise; the
// error's message holds "unexpected end of file" or "Connection reset" for a
// peer that vanished.
// REQUIRES: `socket` is open, connected and bound to the executor the task
// runs on; `peer` is "ip:port".
asio::awaitable<std::error_code> handle_client(asio::ip::tcp::socket socket, std::string peer,
                                               std::shared_ptr<const ServerState> state);

}  // namespace velmor::net
