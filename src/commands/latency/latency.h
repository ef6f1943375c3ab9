// commands::latency: the LATENCY command (LATEST, HISTORY, GRAPH, RESET,
// DOCTOR, HISTOGRAM, HELP) over the latency monitor (stats/latency.h) and the
// per-command duration histograms (stats/cmdstats/cmdstats.h), and the ASCII
// chart of LATENCY GRAPH.
//
// A front of the dispatcher under the handler contract (command_context/context.h):
// it answers LATENCY and nothing else. Subcommands are matched without regard
// to ASCII case; an unknown one is quoted back as the client sent it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "command_context/context.h"
#include "stats/latency.h"

namespace velmor::commands::latency {

// LATENCY; nothing for any other name.
MaybeReply handle(CommandContext& ctx, std::string_view name);

// The chart of one event: a header with the highest and lowest latency, a
// ruler, then blocks of up to 80 columns, one per sample (oldest first), each
// four bar rows, a blank row and the samples' ages written downward.
// REQUIRES: !samples.empty().
std::string graph(std::string_view event, std::span<const stats::latency::LatencySample> samples, uint64_t now);

}  // namespace velmor::commands::latency
