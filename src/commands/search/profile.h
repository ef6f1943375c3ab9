// commands::search (profile): FT.PROFILE, which runs one FT.SEARCH,
// FT.AGGREGATE or FT.HYBRID and returns its reply together with a profile:
// the parsing and execution times, the query tree described as iterators,
// and the chain of result processors.
//
// The inner command runs through the same FT switch as a client's, with the
// context's words swapped for the inner command's for the call and put back
// after; its reply, errors and time-outs are its own, and an error reply
// passes through as FT.PROFILE's reply. Every figure in the profile other
// than the measured times is the number of results the inner reply reports
// (its total), so the profile shows a shape, not per-stage counts.
//
// Concurrency: the handler copies the index definition under the
// catalogue's read lock and holds no lock while the inner command runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command_context/context.h"
#include "commands/search/search.h"
#include "resp/write.h"
#include "search/query/tree.h"

namespace velmor::commands::search {

using command_context::CommandContext;
using command_context::MaybeReply;

// Milliseconds of `ns` nanoseconds with exactly three decimals ("0.042").
std::string millis(int64_t ns);
// The total an encoded search or aggregate reply reports: the first element
// of a RESP2 array when it is an integer, else the integer after a
// "total_results" key of the top-level array or map, or the total of the
// page a cursor reply ([page, cursor id]) starts with; 0 when there is none.
int64_t total_of(std::string_view reply);
// The iterator description of a node and its children, each with `count`.
resp::write::Frame iterator_profile(const ::velmor::search::query::Filter& node, int64_t count);

MaybeReply ft_profile(CommandContext& ctx, const NamedIndex& index);

}  // namespace velmor::commands::search
