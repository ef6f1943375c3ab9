// search::aggregate (formatting): the two pattern formatters of the
// expression language, `format` (printf-like) and `timefmt` (UTC date-time).
//
// Both read their pattern byte by byte and copy every byte that is not part
// of a directive, so non-ASCII text passes through unchanged; an unknown
// directive comes out as written and a trailing "%" is kept.
//
// Concurrency: pure functions.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "search/aggregate/value.h"

namespace velmor::search::aggregate {

// The pattern timefmt uses when it is given none: 1970-01-01T00:00:00Z.
inline constexpr std::string_view DEFAULT_TIME_PATTERN = "%FT%TZ";

// `format(pattern, values...)`: args[0] is the pattern (none gives the empty
// text), the rest are consumed by %d, %f, %g and %s in order; a directive
// without a value prints null's form (0, 0.000000, 0, nothing).
std::string format(std::span<const Value> args);

// A Unix time in seconds (truncated toward zero) formatted as UTC with the
// directives %Y %m %d %H %M %S %j %F %T %A %B %p %%; nothing when `t` is not
// finite or lies outside 0001-01-01T00:00:00Z .. 9999-12-31T23:59:59Z.
std::optional<std::string> timefmt(double t, std::string_view pattern);

}  // namespace velmor::search::aggregate
