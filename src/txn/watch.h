// txn::watch: the WATCH registry as the pipeline sees it. Until
// transactions land nothing is watched.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include <utility>
#include "types/key_bytes.h"

namespace velmor::txn::watch {
// The connection's WATCH interface. The stand-in watches nothing.
class WatchNotifier {
 public:
  virtual ~WatchNotifier() = default;
  virtual bool has_watchers() const { return false; }
};
// Keys handlers reported as left unchanged during the running command.
extern thread_local std::vector<std::pair<uint64_t, types::key_bytes::KeyBytes>> UNCHANGED;
}  // namespace velmor::txn::watch
