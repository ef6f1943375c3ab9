/*
 * Converts time arguments to deadlines and deadlines to remaining time. An argument passes through
 * time_arg_of for its syntax and range, deadline_ms_of for unit, anchoring and limits, and
 * wall_of_ms for the final form. The sums run in 128 bits, so limits are tested on exact results
 * and not on wrapped ones. Lenient mode accepts larger amounts and clamps a deadline that is too
 * late where strict mode refuses it.
 */
#include <cstring>
#include <ctime>
#include <limits>

#include "commands/helpers/helpers.h"
#include "base/clock.h"
#include "resp/errors.h"
#include "base/text.h"
#include "resp/write.h"

namespace velmor::commands::helpers {

namespace {

constexpr __int128 I64_MAX = std::numeric_limits<int64_t>::max();
constexpr __int128 I64_MIN = std::numeric_limits<int64_t>::min();
constexpr __int128 U64_MAX = std::numeric_limits<uint64_t>::max();
constexpr __int128 SECONDS_LIMIT = 9223372036854775;  // ±, so that × 1000 stays in i64

using resp::errors::NOT_INTEGER;

bool valid_utf8(std::string_view s) noexcept { return parse_utf8(s).has_value(); }

}  // namespace

std::optional<TimeArg> time_arg_of_option(std::string_view w) noexcept {
  if (eq_nocase(w, "EX")) return TimeArg::Ex;
  if (eq_nocase(w, "PX")) return TimeArg::Px;
  if (eq_nocase(w, "EXAT")) return TimeArg::ExAt;
  if (eq_nocase(w, "PXAT")) return TimeArg::PxAt;
  return std::nullopt;
}

Or<__int128> time_arg_of(std::string_view arg, bool allow_unsigned) {
  if (!valid_utf8(arg) || arg.empty()) return Or<__int128>::error(resp::write::resp_error(NOT_INTEGER));
  std::size_t i = 0;
  bool neg = false;
  if (arg[0] == '+' || arg[0] == '-') {
    neg = arg[0] == '-';
    i = 1;
  }
  if (i == arg.size()) return Or<__int128>::error(resp::write::resp_error(NOT_INTEGER));
  __int128 v = 0;
  for (; i < arg.size(); ++i) {
    const char c = arg[i];
    if (c < '0' || c > '9') return Or<__int128>::error(resp::write::resp_error(NOT_INTEGER));
    v = v * 10 + (c - '0');
    // Checked after each digit so that a very long argument cannot overflow v; the exact limits
    // follow below, once the sign is known.
    if (v > U64_MAX + 1) return Or<__int128>::error(resp::write::resp_error(NOT_INTEGER));
  }
  if (neg) v = -v;
  // allow_unsigned raises just the upper limit; the lower one stays INT64_MIN.
  const __int128 hi = allow_unsigned ? U64_MAX : I64_MAX;
  if (v < I64_MIN || v > hi) return Or<__int128>::error(resp::write::resp_error(NOT_INTEGER));
  return v;
}

Or<__int128> deadline_ms_of(__int128 amount, TimeArg unit, std::string_view error, bool lenient,
                            bool require_positive) {
  const bool relative = unit == TimeArg::Ex || unit == TimeArg::Px;
  const bool seconds = unit == TimeArg::Ex || unit == TimeArg::ExAt;
  if (require_positive && amount <= 0) {
    // Lenient mode lets a zero pass for EXAT and PXAT, where it means the epoch. Zero EX or PX and
    // negative amounts are refused in both modes.
    if (relative || !(amount == 0 && lenient)) return Or<__int128>::error(resp::write::resp_error(error));
  }
  __int128 ms = amount;
  if (seconds) {
    // Lenient amounts skip this test: even 2^64-1 seconds times 1000 fits in 128 bits, and the
    // clamp below handles the result.
    if ((amount > SECONDS_LIMIT || amount < -SECONDS_LIMIT) && !lenient)
      return Or<__int128>::error(resp::write::resp_error(error));
    ms = amount * 1000;
  }
  // PX 5000 at 1,700,000,000,000 gives 1,700,000,005,000; EXAT and PXAT amounts count from the
  // epoch already.
  if (relative) ms += static_cast<__int128>(now_ms());
  if (ms > I64_MAX) {
    if (!lenient) return Or<__int128>::error(resp::write::resp_error(error));
    ms = I64_MAX;
  }
  // Too early a deadline is refused in lenient mode as well; the clamp works at the upper end
  // only.
  if (ms < I64_MIN) return Or<__int128>::error(resp::write::resp_error(error));
  return ms;
}

namespace {
WallTime wall_of_ms(__int128 ms) noexcept {
  // Floor division so that the nanoseconds stay non-negative before the epoch.
  __int128 secs = ms / 1000;
  // C++ division truncates toward zero, so -1 ms gives 0 s and remainder -1, which becomes -1 s
  // and 999,000,000 ns.
  __int128 rem = ms % 1000;
  if (rem < 0) {
    rem += 1000;
    secs -= 1;
  }
  return {static_cast<int64_t>(secs), static_cast<uint32_t>(rem * 1000000)};
}
}  // namespace

Or<WallTime> key_deadline(std::string_view arg, TimeArg unit, std::string_view error, bool lenient) {
  // lenient doubles as allow_unsigned, so an amount above INT64_MAX can reach the clamp and is not
  // refused as a non-integer.
  Or<__int128> amount = time_arg_of(arg, lenient);
  if (!amount.ok()) return Or<WallTime>::error(amount.take_error());
  Or<__int128> ms = deadline_ms_of(amount.value(), unit, error, lenient, true);
  if (!ms.ok()) return Or<WallTime>::error(ms.take_error());
  return wall_of_ms(ms.value());
}

Or<ExpireDeadline> expire_deadline(std::string_view arg, TimeArg unit, std::string_view error, bool lenient) {
  Or<__int128> amount = time_arg_of(arg, lenient);
  if (!amount.ok()) return Or<ExpireDeadline>::error(amount.take_error());
  Or<__int128> ms = deadline_ms_of(amount.value(), unit, error, lenient, false);
  if (!ms.ok()) return Or<ExpireDeadline>::error(ms.take_error());
  // Hands back the parsed amount too, since the clamped deadline no longer tells what was asked
  // for.
  return ExpireDeadline{amount.value(), wall_of_ms(ms.value())};
}

int64_t ttl_remaining_ms(uint64_t deadline_ms) noexcept {
  const uint64_t now = now_ms();
  if (deadline_ms <= now) return 0;
  // Cannot wrap, as the deadline is later than now here.
  const uint64_t left = deadline_ms - now;
  return left > static_cast<uint64_t>(I64_MAX) ? static_cast<int64_t>(I64_MAX) : static_cast<int64_t>(left);
}

uint64_t unix_ms(WallTime t) noexcept {
  if (t.secs < 0) return 0;
  // Drops the part below a millisecond; the product is taken in 128 bits because secs may be any
  // non-negative int64_t.
  const __int128 ms = static_cast<__int128>(t.secs) * 1000 + t.nanos / 1000000;
  return ms > U64_MAX ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(ms);
}

std::optional<WallTime> system_time_from_unix_millis_i128(__int128 ms) noexcept {
  // Within these bounds the seconds stay below about 1.9e16 and fit WallTime::secs.
  if (ms >= U64_MAX + 1 || ms <= -(U64_MAX + 1)) return std::nullopt;
  return wall_of_ms(ms);
}

WallTime wall_now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return {static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

uint64_t now_ms() noexcept {
  // Zero means that no command time is set. Using the command's time gives every deadline computed
  // within one command the same "now".
  const uint64_t command_now = base::clock::COMMAND_WALL_MS.load(std::memory_order_relaxed);
  if (command_now != 0) return command_now;
  return unix_ms(wall_now());
}

std::optional<uint64_t> field_deadline_after(int64_t amount, bool seconds) noexcept {
  const int64_t now = static_cast<int64_t>(now_ms());
  int64_t ms = amount;
  if (seconds) {
    // The first whole second whose milliseconds exceed 2^46 (70368744177664), so the
    // multiplication cannot overflow; the sum with now is tested again below.
    if (amount >= 70368744178 || amount < 0) return std::nullopt;
    ms = amount * 1000;
  }
  int64_t out = 0;
  if (__builtin_add_overflow(ms, now, &out)) return std::nullopt;
  if (out >= (int64_t{1} << 46)) return std::nullopt;
  return static_cast<uint64_t>(out);
}

void invalid_field_expire_time(std::string& out, std::string_view command_name) {
  out += resp::write::resp_error("ERR invalid expire time in '" + base::ascii_lower(command_name) + "' command");
}

Or<ExpireFlags> parse_expire_modifier_flags(std::span<const std::string_view> argv) {
  ExpireFlags f;
  // Conflicts are tested after the loop, so an unsupported word is reported before a clash of
  // valid ones. Repeating an option changes nothing.
  for (std::size_t i = 3; i < argv.size(); ++i) {
    const std::string_view o = argv[i];
    if (!valid_utf8(o)) return Or<ExpireFlags>::error(resp::write::resp_error(resp::errors::SYNTAX));
    if (eq_nocase(o, "NX")) {
      f.nx = true;
    } else if (eq_nocase(o, "XX")) {
      f.xx = true;
    } else if (eq_nocase(o, "GT")) {
      f.gt = true;
    } else if (eq_nocase(o, "LT")) {
      f.lt = true;
    } else {
      return Or<ExpireFlags>::error(resp::write::resp_error("ERR Unsupported option " + std::string(o)));
    }
  }
  // XX may be combined with GT or with LT; NX stands alone.
  if (f.nx && (f.gt || f.lt || f.xx))
    return Or<ExpireFlags>::error(
        resp::write::resp_error("ERR NX and XX, GT or LT options at the same time are not compatible"));
  if (f.gt && f.lt)
    return Or<ExpireFlags>::error(resp::write::resp_error("ERR GT and LT options at the same time are not compatible"));
  return f;
}

}  // namespace velmor::commands::helpers
