// commands::hotkeys: HOTKEYS sampling sessions. HOTKEYS START opens a session
// tracking CPU time and/or network bytes; while it runs, the pipeline charges
// every command (stats/hotkeys.h) to process-wide totals and, for a sample of
// its keys, to a per-key table; GET reports the totals and the top keys, STOP
// ends the session keeping its results, RESET discards them.
//
// A front of the dispatcher under the handler contract (command_context/context.h):
// it answers HOTKEYS and nothing else.
//
// Concurrency: one mutex over the optional session, taken by the four
// subcommands and by a worker thread's first charge of a session. Each worker
// charges its own shard of the session (totals and per-key costs, pruned on
// their own) under the shard's mutex, which only GET and STOP also take, so
// commands never queue behind each other; GET merges the shards. STOP clears
// the running generation and then takes every shard's mutex once, after which
// no charge lands. stats::hotkeys::ACTIVE is read without any lock, so commands
// pay nothing but that read while no session runs. The sampling generator is
// per thread.
//
// Durations saturate: a DURATION too large for the clock means "no end in
// practice", never a wrapped deadline in the past.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command_context/context.h"

namespace velmor::commands::hotkeys {

// HOTKEYS; nothing for any other name.
MaybeReply handle(CommandContext& ctx, std::string_view name);

// The pipeline's charging step (installed into stats::hotkeys::CHARGE).
void charge(const CommandContext& ctx, std::string_view name, std::string_view reply,
            std::chrono::steady_clock::time_point started) noexcept;

// The monotonic end of a session started at `start_us` lasting `seconds`,
// saturating at INT64_MAX.
int64_t end_of(int64_t start_us, uint64_t seconds) noexcept;

// The selected slots merged into runs of consecutive numbers.
// REQUIRES: `slots` sorted, without duplicates.
std::vector<std::pair<uint16_t, uint16_t>> slot_ranges(std::span<const uint16_t> slots);

// The keys of `costs` whose metric is above 0, largest first, ties in
// ascending key bytes, at most `count` of them.
std::vector<std::pair<std::string, uint64_t>> top(std::vector<std::pair<std::string, uint64_t>> costs,
                                                  uint64_t count);

// Ends any session and discards it (tests).
void reset_for_tests();

}  // namespace velmor::commands::hotkeys
