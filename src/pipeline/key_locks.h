// commands::handler (key locks): the write-order stripes a command takes, and
// the replication note of the first SELECT.
//
// Callers: the pipeline's gate entry (every write), which takes the stripes
// after the write-gate slot and the script tag lock and holds them until the
// command's side effects are done; the replica's apply loop for the same
// decisions. Lock order: write-gate slot, tag lock, these stripes (ascending),
// shard locks.
//
// Concurrency: stripes belong to the thread that took them
// (sync::write_order::HELD is per thread); nested requests take nothing.
//
// Hot path: `key_stripes` runs for every write: a single-key write of the
// common kinds takes one stripe, shared while nobody observes writes, and
// allocates nothing.
#pragma once

#include <string_view>

#include "pipeline/command.h"
#include "sync/write_order.h"

namespace velmor::pipeline {

// The stripes of the running command (see the .cpp for the cases): none for a
// read; only the HELD mark while this thread holds the command gate alone; one
// shared stripe for the common single-key writes nobody observes; the shared
// pair stripes of MSET/MSETNX nobody observes; both databases' stripes for MOVE
// and COPY ... DB to another database; else every key's stripe exclusively.
// `observed` is replication::write_is_observed(ctx).
sync::write_order::OrderGuard key_stripes(CommandContext& ctx, std::string_view name, bool is_write, bool observed);
// The same on the command the pipeline carries. The row's `stripes` column
// names the shared cases and its `reach` the two-database ones.
sync::write_order::OrderGuard key_stripes(CommandContext& ctx, const Command& c, bool is_write, bool observed);

// The shared stripes of an MSET-style command: argv[1], argv[3], ... of the
// selected database, ascending; empty when this thread already holds stripes.
sync::write_order::OrderGuard order_of_pairs_shared(const CommandContext& ctx);

// Exchanges a hash write's shared stripe for the exclusive one, when a search
// index appeared after the shared stripe was chosen. An empty guard is left.
void ask_again_for_an_index(const CommandContext& ctx, sync::write_order::OrderGuard& guard);

// Tells the replication state about the first SELECT of a database other than 0
// (argc 2, an unsigned decimal below the database count).
void first_select_of_another_database(const CommandContext& ctx);

}  // namespace velmor::pipeline
