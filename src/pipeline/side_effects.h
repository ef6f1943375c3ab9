// commands::handler (side effects): what the server owes the rest of the system
// after a command has produced its reply.
//
// Callers: the pipeline, once for every dispatched command, with the command's
// locks still held (so propagations of writes to the same keys leave in
// execution order); the connection's SET-only transaction fast path, once per
// applied SET ("SET", "+OK\r\n", mutates).
//
// For a write that did not fail, in this order: settlement of the written keys
// (field-expiry registration, index hooks, removal of emptied collections with
// "del", wake-ups of clients waiting on the keys), clearing of a stale resync
// point, and unless the handler set `left_unchanged`: propagation of the
// deterministic commands (when observed and the reply does not say nothing
// changed), WATCH dirtying, the changes-since-last-save counter, and for a
// change the mark its connection's replies wait on (cluster::WROTE_DATA).
// Then, for every
// command, client-side-caching tracking; last the thread's unchanged-keys list
// is emptied. A failed write has none of the write effects.
//
// The reply is never changed here. What the caller learns: whether a log record
// of this command was lost (the caller then answers the write with an error,
// see persistence/aof/sink.h).
//
// Concurrency: runs on the command's thread; takes shard locks one at a time
// (read, and write only to remove an emptied collection) and never while the
// wait table's mutexes are held.
//
// Hot path: a write nobody observes, watches or waits on pays for a few reads
// of its row's facts, a read of the wait table's counters and one counter
// increase; a read only for a comparison with PUBLISH and the tracking test.
#pragma once

#include <string_view>

#include "pipeline/command.h"

namespace velmor::pipeline {

struct SideEffects {
  // A record could not be handed to the append-only log since the loss mark
  // was last taken: the pipeline takes it before the command runs, so this
  // covers the records the run itself handed over too.
  bool record_lost = false;
};

// `mutates`: replication::command_mutates_for_replication(name, argv). A
// command whose write class is stream_only (SELECT) changes no data: it only
// travels on the stream and to the log, where it sets the database of what
// follows.
SideEffects write_side_effects(CommandContext& ctx, const Command& c, std::string_view reply, bool mutates);
// The same for a caller that holds only the upper-cased name.
SideEffects write_side_effects(CommandContext& ctx, std::string_view name, std::string_view reply, bool mutates);

// Brings field expiry, search indexes, emptied collections and waiting clients
// up to date with a successful write's keys.
// REQUIRES: this thread holds no shard lock.
void settle_written_keys(CommandContext& ctx, const Command& c);

// The commands whose settlement registers hashes with field expiry: the rows
// whose `settle` registers field deadlines, and the ones that reach another
// database (COPY, MOVE).
bool tracks_field_ttls(const CommandRow* row) noexcept;

// Watch, keyspace-event and tracking stretches of a command. The held events
// and tracking do nothing until keyspace events and tracking land; the WATCH
// dirtying is in changed_keys.cpp.
// Held keyspace events around a write that replaces values.
void replace_watch_begin(command_context::CommandContext& ctx, const Command& c);
void replace_watch_end(command_context::CommandContext& ctx, std::string_view reply);
// Dirties the watchers of the keys the write changed.
void notify_watchers_of_changed_keys(command_context::CommandContext& ctx, const Command& c, std::string_view reply);
void notify_watchers_of_changed_keys(command_context::CommandContext& ctx, std::string_view name, std::string_view reply);
// Registers the keys a read read, or invalidates those a write changed
// (tracking_effects.cpp).
void track_for_clients(command_context::CommandContext& ctx, const Command& c, std::string_view reply, bool wrote,
                       bool mutates);

}  // namespace velmor::pipeline
