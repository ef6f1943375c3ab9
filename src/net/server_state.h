// net::ServerState: what the accept loop hands to every client connection.
//
// Built once by the asynchronous start-up after every shared service exists,
// then shared read-only (by reference count) by the accept loop and every
// connection task for the life of the server. The services themselves carry
// their own locks; this record only bundles the handles.
//
// Callers: start-up builds it and passes it to `net::run_accept_loop`
// (accept_loop.h); `net::handle_client` (server.h) reads it.
#pragma once

#include <cstdint>
#include <memory>

#include "command_context/context.h"

namespace velmor::persistence::aof {
class AofSender;
}

namespace velmor::net {

struct ServerState {
  // Every service a command may reach: the keyspace, the option set, the
  // client registry (which owns the admissions), users, replication state, …
  std::shared_ptr<const command_context::Services> services;
  // Where client writes are logged: the append-only-log channel's sender.
  // Null until the log machinery exists; commands then log nowhere.
  std::shared_ptr<persistence::aof::AofSender> aof;
};

}  // namespace velmor::net
