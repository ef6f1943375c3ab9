/*
 * Turns a time budget in milliseconds into a point on the monotonic clock and tells when that
 * point is reached.
 */
#include "search/query/deadline.h"

#include <limits>
#include <string>

#include "base/clock.h"
#include "base/text.h"
#include "search/settings/settings.h"

namespace velmor::search::query {

std::optional<int64_t> deadline_after(int64_t now_us, uint64_t budget_ms) noexcept {
  if (budget_ms == 0) return std::nullopt;
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  // Both range checks come before the arithmetic they protect, so neither the product nor the sum
  // can overflow. At now_us = 1000000, a budget of 250 gives 1250000.
  if (budget_ms > static_cast<uint64_t>(MAX / 1000)) return std::nullopt;
  const int64_t budget_us = static_cast<int64_t>(budget_ms) * 1000;
  if (now_us > MAX - budget_us) return std::nullopt;
  return now_us + budget_us;
}

std::optional<int64_t> search_deadline(std::optional<uint64_t> timeout_ms) {
  // A query's own 0 counts as given: it lifts the limit even when the setting has one.
  const uint64_t budget = timeout_ms ? *timeout_ms : settings::config_number("TIMEOUT", 0);
  if (budget == 0) return std::nullopt;
  return deadline_after(base::clock::mono_us(), budget);
}

bool on_timeout_fails() {
  const std::string value = base::ascii_lower(settings::config_value("ON_TIMEOUT"));
  return value == "fail" || value == "return_strict";
}

bool deadline_reached(int64_t deadline_us) noexcept { return base::clock::mono_us() >= deadline_us; }

}  // namespace velmor::search::query
