// search::query (deadline): how a query's time budget becomes a deadline, and
// whether a query that ran past it fails or returns what it found.
//
// A deadline is a point of the monotonic clock in microseconds
// (base::clock::mono_us); none means the query may run as long as it needs.
// Long loops read the clock at most once per 1024 items and end with what
// they have and a timed-out flag, never with an error; the command decides
// with `on_timeout_fails` what that flag means for the client.
//
// Concurrency: both functions may run on any thread; `on_timeout_fails`
// holds the search settings' mutex for one lookup, so a change of ON_TIMEOUT
// takes effect for the next query.
#pragma once

#include <cstdint>
#include <optional>

namespace velmor::search::query {

// The deadline of a query: its own TIMEOUT in ms when given, else the TIMEOUT
// search setting (0 when it is not a number); 0 means no deadline, and so
// does a budget the clock cannot represent.
std::optional<int64_t> search_deadline(std::optional<uint64_t> timeout_ms);
// The deadline `budget_ms` after the monotonic instant `now_us` (none for 0
// or beyond the clock's range): the arithmetic of `search_deadline`.
std::optional<int64_t> deadline_after(int64_t now_us, uint64_t budget_ms) noexcept;
// True when the ON_TIMEOUT setting is "fail" or "return_strict" (ASCII case
// ignored): a late query then answers an error instead of partial results.
bool on_timeout_fails();
// Whether the monotonic clock is at or past the deadline.
bool deadline_reached(int64_t deadline_us) noexcept;

}  // namespace velmor::search::query
