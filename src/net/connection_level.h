// net (connection level): which requests the connection task answers itself
// instead of handing them to the command pipeline.
//
// Requests that change the connection rather than the data — login (AUTH,
// HELLO, RESET), transactions (MULTI, EXEC, DISCARD, WATCH, UNWATCH), pub/sub
// subscriptions, MONITOR, WAIT/WAITAOF and the replica hand-off (SYNC, PSYNC) —
// belong to the connection. So does every request of a client that has not
// logged in, is inside MULTI, or is a RESP2 subscriber. QUIT is answered before
// any of this.
//
// Callers: the connection task, once per request. Pure functions.
//
// Hot path: `is_connection_level_name` runs for every request; a first test on
// length and first letter lets ordinary names through without a comparison.
#pragma once

#include <string_view>

namespace velmor::net {

// What an unauthenticated client is told for anything but AUTH, HELLO, RESET
// and QUIT.
inline constexpr std::string_view NOAUTH_REPLY = "-NOAUTH Authentication required.\r\n";

// ASCII case-insensitive equality.
bool ascii_eq_ignore_case(std::string_view a, std::string_view b);

// QUIT in any letter case.
bool is_quit(std::string_view name);

// SYNC, EXEC, AUTH, WAIT, PSYNC, MULTI, WATCH, RESET, HELLO, DISCARD, UNWATCH,
// WAITAOF, MONITOR, SUBSCRIBE, PSUBSCRIBE, SSUBSCRIBE, UNSUBSCRIBE,
// PUNSUBSCRIBE, SUNSUBSCRIBE, in any letter case.
bool is_connection_level_name(std::string_view name);

// The names an unauthenticated client may still send: AUTH, HELLO, RESET.
bool allowed_before_login(std::string_view name);

}  // namespace velmor::net
