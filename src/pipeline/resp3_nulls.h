// Which commands keep the RESP2 null ("$-1" or "*-1") for a RESP3 client.
//
// The pipeline's last step turns a whole reply that is exactly "$-1\r\n" or
// "*-1\r\n" into the RESP3 null "_\r\n" for a RESP3 client. Many commands
// instead answer the RESP2 null in both protocols; they are listed here, by
// family where every whole null of the family is of that kind, by name where
// only some commands of a family are. A family listed here that also has
// replies meant to be the RESP3 null (JSON.ARRPOP of an empty array, JSON.RESP
// of a null, HOTKEYS GET without a session) writes "_\r\n" itself, so the
// rewrite has nothing left to decide for it. Nulls inside an array are never
// rewritten: each family writes those in the client's protocol itself.
//
// Called by dispatch_and_settle for a RESP3 client only when the reply is
// exactly one of the two nulls, so the hot path pays two length compares.
//
// Concurrency: pure functions over constant tables.
#pragma once

#include <array>
#include <string_view>

#include "base/names.h"
#include "command_table/table.h"

namespace velmor::pipeline {

namespace resp3_nulls_detail {

using command_table::Family;

constexpr std::array<bool, command_table::FAMILY_COUNT> keeping_families() {
  std::array<bool, command_table::FAMILY_COUNT> keep{};
  auto set = [&](Family f) { keep[static_cast<std::size_t>(f)] = true; };
  // DUMP and OBJECT of a missing key, RANDOMKEY on an empty database.
  set(Family::generics);
  // Every list command: pops, moves, LINDEX, LPOS and the blocking forms when
  // their wait ends empty.
  set(Family::lists);
  // SPOP and SRANDMEMBER without a count on a missing key.
  set(Family::sets);
  // HGET of a missing field or key, HRANDFIELD without a count on a missing key.
  set(Family::hash);
  // ZSCORE, ZRANK/ZREVRANK (with WITHSCORE "*-1"), ZADD INCR that skipped,
  // ZRANDMEMBER without a count, ZMPOP and the blocking pops when they end empty.
  set(Family::zset);
  // GEODIST with a missing key or member.
  set(Family::geo);
  // XADD NOMKSTREAM on a missing key; XREAD and XREADGROUP that read nothing.
  set(Family::streams);
  // A missing key, a legacy path that selects nothing, JSON.SET that did not
  // write.
  set(Family::json);
  // TS.GET of a missing key.
  set(Family::ts);
  // Every vector-set command.
  set(Family::vset);
  // ARGET of an empty position, ARNEXT past the last index, AROP with nothing
  // to fold.
  set(Family::array);
  // MEMORY USAGE of a missing key.
  set(Family::memory);
  // HOTKEYS STOP without a running session.
  set(Family::hotkeys);
  // ACL GETUSER of a missing user.
  set(Family::acl);
  return keep;
}

inline constexpr std::array<bool, command_table::FAMILY_COUNT> KEEPING_FAMILIES = keeping_families();

}  // namespace resp3_nulls_detail

// True when `reply` is exactly the RESP2 null bulk string or null array.
inline bool is_resp2_null(std::string_view reply) noexcept { return reply == "$-1\r\n" || reply == "*-1\r\n"; }

// True when the command answers a whole RESP2 null to RESP3 clients too.
// `row` is the command's row (null for an unknown command), `name` its
// upper-cased name.
inline bool keeps_resp2_null(const command_table::CommandRow* row, std::string_view name) noexcept {
  if (row != nullptr && row->family != command_table::Family::count_ &&
      resp3_nulls_detail::KEEPING_FAMILIES[static_cast<std::size_t>(row->family)])
    return true;
  // CLIENT GETNAME of a connection without a name.
  return base::name_is(name, "CLIENT");
}

}  // namespace velmor::pipeline
