// persistence::aof (reply wait): holding a batch's replies until the log has
// its writes (aof-ack-after-write), or has synced them (appendfsync always).
//
// The connection task awaits `written` before it sends the replies of a batch
// that may have logged records. A barrier marker is queued behind the
// connection's records; the first reply that gets the log lock writes every
// queued record itself (group commit), the others wake the writer and wait.
// Under everysec a reply waits at most 5 s and then goes without its write
// (counted in aof_acks_before_write, WARN throttled); under always it waits
// for its sync however long it takes.
//
// Concurrency: runs on the connection's worker; it only tries the log lock and
// never blocks the worker. Completion comes from any thread as a post.
#pragma once

#include <asio/awaitable.hpp>

#include "persistence/aof/sink.h"

namespace velmor::persistence::aof {

// REQUIRES: the caller holds no write-gate slot and no open record group.
asio::awaitable<void> written(AofSender& sink);

// The record-queue sink client connections log through (one per process).
std::shared_ptr<AofSender> client_sink();

}  // namespace velmor::persistence::aof
