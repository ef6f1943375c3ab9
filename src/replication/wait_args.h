// replication (WAIT's arguments): the checks WAIT runs before it asks the hub
// how many replicas acknowledged. Stateless; call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace velmor::replication {

struct WaitRequest {
  int64_t numreplicas = 0;  // may be 0 or negative: answered at once
  int64_t timeout_ms = 0;   // 0: no deadline
};

// WAIT's arguments (name included), or the whole error reply to write, the
// first failing test answering: the argument count, this node being a
// replica, numreplicas, then the timeout (not a number, or negative).
std::variant<WaitRequest, std::string> wait_args(std::span<const std::string_view> args, bool is_replica);

// A signed 64-bit decimal: valid UTF-8, optional "+" or "-", digits, in range.
std::optional<int64_t> wait_integer(std::string_view arg);

}  // namespace velmor::replication
