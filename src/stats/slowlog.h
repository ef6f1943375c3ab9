// stats::slowlog: the slow log. Empty until it lands.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


namespace velmor::stats::slowlog {
class SlowLog {};
}  // namespace velmor::stats::slowlog
