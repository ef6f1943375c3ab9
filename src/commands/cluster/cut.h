// commands::cluster cut runner: the CLUSTER subcommands that must see or
// change the keyspace and the slot table at one point between writes
// (RESET, FLUSHSLOTS, the barrier after SETSLOT MIGRATING) stop every writer
// with the write-gate cut, without ever stopping a worker's event loop.
//
// On a worker thread outside the write gate, the cut and the work under it
// run on a plain thread of their own ("velmor-cluster-cut"); the request is
// held (pipeline::HELD_MARKER) and its re-runs on the same worker collect the
// reply once that thread is done. Everywhere else the work runs in place: on a
// plain thread (which may wait for the cut), or inside the gate or under a cut
// of the calling thread (EXEC), where the cut is empty and nothing waits.
//
// The work must not refer to the request's arguments or to the connection:
// it may outlive both (a client that leaves while its cut runs). It captures
// what it needs by value.
//
// Concurrency: the held jobs live in a thread-local table of the worker, by
// client id (a connection stays on its worker); entries of clients that left
// are dropped once their job is done.
#pragma once

#include <functional>
#include <optional>

#include "command_context/context.h"

namespace velmor::commands::cluster {

struct CutWork {
  // Runs while every writer is stopped. A reply ends the command there and
  // `after` does not run.
  std::function<std::optional<Reply>()> under;
  // Runs once writers may go on again, on the same thread; gives the reply.
  std::function<Reply()> after;
};

// Whether `run_with_cut` would run its work on the calling thread.
bool cut_runs_in_place(const CommandContext& ctx) noexcept;

// A job this client's connection started earlier on this worker: its reply
// once it is done (the entry is dropped), HELD_MARKER while it runs. None
// when the client has no job.
std::optional<Reply> collect_cut(const CommandContext& ctx);

// Runs `work` as the file comment says: its reply, or HELD_MARKER when it
// went to its own thread.
Reply run_with_cut(const CommandContext& ctx, CutWork work);

}  // namespace velmor::commands::cluster
