// commands::zset internals shared by the family's files: the per-command entry
// points the dispatcher hands commands to. Not for other families: they use
// zset.h and access.h.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "command_context/context.h"
#include "commands/zset/zset.h"
#include "resp/write.h"

namespace velmor::commands::zset::detail {

inline Reply err(std::string_view text) { return resp::write::resp_error(text); }

// Raises a class-z keyspace event for `key` in the context's database.
void notify(const CommandContext& ctx, std::string_view event, std::string_view key);

// The ranks [first, second) of the members a pair of lexicographic bounds
// selects, found by seeking, when every member has one score (rank order is
// then byte order); nothing when the scores differ. REQUIRES: the set's lock.
std::optional<std::pair<std::size_t, std::size_t>> lex_ranks(const types::SortedSetInner::Order& order,
                                                             const LexBound& lower, const LexBound& upper);

// zset.cpp: the single-key commands carried out in the dispatcher.
Reply zrem(CommandContext& ctx);
Reply zcard(CommandContext& ctx);
Reply zscore(CommandContext& ctx);
Reply zmscore(CommandContext& ctx);
Reply zlexcount(CommandContext& ctx);
Reply zremrangebylex(CommandContext& ctx);
Reply zremrangebyrank(CommandContext& ctx);
// write.cpp
Reply zadd(CommandContext& ctx);
Reply zincrby(CommandContext& ctx);
// range.cpp
Reply execute_range(const CommandContext& ctx, std::string_view key, const ZRangeQuery& q, bool withscores);
Reply zrange(CommandContext& ctx);
Reply zrevrange(CommandContext& ctx);
Reply range_by(CommandContext& ctx, bool by_lex, bool rev);
Reply zrangestore(CommandContext& ctx);
// rank.cpp
Reply zrank(CommandContext& ctx, bool rev);
Reply zcount(CommandContext& ctx);
Reply zremrangebyscore(CommandContext& ctx);
// algebra.cpp
enum class Algebra : uint8_t { Union, Inter, Diff };
Reply combine(CommandContext& ctx, Algebra op, bool store, std::string_view name);
Reply zintercard(CommandContext& ctx);
// pop.cpp
Reply zset_pop(CommandContext& ctx, bool max);
Reply zmpop(CommandContext& ctx);
// BZPOPMIN, BZPOPMAX and BZMPOP: the waiting forms.
Reply bzpop(CommandContext& ctx, bool max);
Reply bzmpop(CommandContext& ctx);
// random.cpp
Reply zrandmember(CommandContext& ctx);
Reply zscan(CommandContext& ctx);

}  // namespace velmor::commands::zset::detail
