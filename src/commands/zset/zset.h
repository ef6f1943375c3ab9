// commands::zset: the sorted-set command family.
//
// `handle` answers ZADD, ZINCRBY, ZREM, ZCARD, ZSCORE, ZMSCORE, ZLEXCOUNT,
// ZREMRANGEBYLEX, ZREMRANGEBYRANK, ZREMRANGEBYSCORE, ZRANGE, ZREVRANGE,
// ZRANGEBYSCORE, ZREVRANGEBYSCORE, ZRANGEBYLEX, ZREVRANGEBYLEX, ZRANGESTORE,
// ZRANK, ZREVRANK, ZCOUNT, ZUNION, ZINTER, ZDIFF, ZUNIONSTORE, ZINTERSTORE,
// ZDIFFSTORE, ZINTERCARD, ZPOPMIN, ZPOPMAX, ZMPOP, ZRANDMEMBER, ZSCAN and the
// blocking pops BZPOPMIN, BZPOPMAX and BZMPOP (served through
// blocking_wait::wait_for_keys, which raise their own pop event on the key
// served). Every other name answers nothing. After a command has answered,
// `handle` raises its class-z keyspace event judged from the reply bytes alone;
// only ZADD raises its own, since its reply does not tell whether anything
// changed.
//
// Callers: the pipeline (after arity, routing, access and the write-order
// stripes); the geo family uses the score parsers, the reply writers and the
// key access of commands/zset/access.h.
//
// Concurrency contract: a command holds the key's shard lock shared and the
// set's own lock (shared to read, exclusive to change) while it works; a key is
// created under the shard lock held exclusively after a second lookup; the
// multi-key commands read their inputs one at a time into private copies and
// write a destination under its shard lock alone, never holding two shards.
// Events are raised after every lock is released. Emptied sets are left under
// their key for the pipeline's settle step to delete.
//
// Hot path: ZADD, ZSCORE, ZRANGE and ZRANK run here; the parsers allocate
// nothing, and replies are written into one buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "command_context/context.h"
#include "commands/helpers/helpers.h"
#include "types/elem_bytes.h"
#include "types/zset.h"

namespace velmor::commands::zset {

// The family entry (handler contract of command_context/context.h).
MaybeReply handle(CommandContext& ctx, std::string_view name);

// Keyspace-event class of sorted sets.
inline constexpr uint32_t CLASS_ZSET = 0x40;

// ---- Scores and bounds ---------------------------------------------------------

struct ScoreBound {
  double value = 0;
  bool exclusive = false;
};
// "(" for exclusive, leading ASCII white space skipped, bytes after a zero
// byte ignored, any infinity accepted; else "ERR min or max is not a float".
helpers::Or<ScoreBound> parse_score_bound(std::string_view bytes);

struct LexBound {
  enum class Kind : uint8_t { Min, Max, Inclusive, Exclusive };
  Kind kind = Kind::Min;
  std::string member;  // the member forms only
};
// "-", "+", "[member" or "(member"; else "ERR min or max not valid string
// range item".
helpers::Or<LexBound> parse_lex_bound(std::string_view bytes);
// Whether `member` passes both bounds (unsigned byte order, a prefix first).
bool lex_in_range(std::string_view member, const LexBound& lower, const LexBound& upper) noexcept;

// A LIMIT offset or count, or a rank index: signed 64-bit decimal; else
// "ERR value is not an integer or out of range".
helpers::Or<int64_t> parse_limit(std::string_view bytes);

// The half-open score interval [lo, hi) a pair of bounds selects (hi open when
// `open_top`); nothing when it holds no score.
struct ScoreSpan {
  double lo;
  bool open_bottom;  // lo is -inf: start at the lowest entry
  double hi;
  bool open_top;
};
std::optional<ScoreSpan> score_span(ScoreBound lower, ScoreBound upper) noexcept;

// ---- Range queries ---------------------------------------------------------------

inline constexpr uint64_t NO_LIMIT = UINT64_MAX;

struct ZRangeOptions {
  uint64_t offset = 0;
  uint64_t count = NO_LIMIT;
  bool by_score = false, by_lex = false, rev = false, withscores = false;
  bool limit = false;
};
// The option words of ZRANGE (first index 4) and ZRANGESTORE (first index 5,
// WITHSCORES refused), with their errors.
helpers::Or<ZRangeOptions> range_options(Argv argv, std::size_t first, bool refuse_withscores);

struct ZRangeQuery {
  std::string_view first, second;  // the range arguments as sent
  uint64_t offset = 0;
  uint64_t count = NO_LIMIT;
  bool by_score = false, by_lex = false, rev = false;
};
// The error reply for the first bad range argument, or nothing.
std::optional<Reply> range_error(const ZRangeQuery& q);

using Pair = std::pair<types::ElemBytes, double>;
// The entries a query selects, in reply order.
// REQUIRES: range_error(q) is empty; the caller holds the set's lock.
std::vector<Pair> zrange_pairs(const types::SortedSetInner& z, const ZRangeQuery& q);

// ---- Replies ----------------------------------------------------------------------

// Appends an array header of n elements.
void array_header(std::string& out, std::size_t n);
// One score: a RESP3 double, or for RESP2 a bulk string of format_score.
void score_reply(std::string& out, uint8_t protocol, double score);
// A member and its score as array items: two items in RESP2, one nested pair
// in RESP3. Returns the number of items appended (for the array header).
std::size_t push_member_score(std::string& out, uint8_t protocol, std::string_view member, double score);
// The reply of a range: members, or members with scores in the shapes above.
Reply range_reply(const std::vector<Pair>& pairs, uint8_t protocol, bool withscores);

// Replaces `key` by a new sorted set holding `members`, or deletes it when
// `members` is empty; the old value of any kind goes, with its deadline.
// Member bytes are shared with the map, not copied.
using ScoreMap = absl::flat_hash_map<types::ElemBytes, double, types::ElemHash, types::ElemEq>;
void store_zset(const store::Store& s, uint64_t db, std::string_view key, const ScoreMap& members);

// The first element of an array reply when it is a bulk string.
std::optional<std::string_view> first_bulk(std::string_view reply) noexcept;

}  // namespace velmor::commands::zset
