// blocking::wait_table: per-key queues of blocked clients. Until blocking
// commands land no client waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
#include "types/key_bytes.h"

namespace velmor::blocking::wait_table {
class WaitTable {
 public:
  std::atomic<uint64_t> waiting{0};    // waiting tickets
  std::atomic<uint64_t> receivers{0};  // signal receivers
  bool is_empty() const noexcept { return waiting.load() == 0 && receivers.load() == 0; }
  // Every key of the signal map and both lines, once per map it is in.
  std::vector<types::key_bytes::KeyBytes> keys_in_maps() const;
  // Wakes the key's first live waiter of each line and signals its receivers.
  void notify_signal(std::string_view key);
};
}  // namespace velmor::blocking::wait_table
