// acl (log): the recent refusals of access control — denied commands, keys and
// channels, failed logins — merged per user and kind within a minute and
// bounded by acllog-max-len. Memory only.
//
// Concurrency: one mutex over the entries, held only for the deque work.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"
#include "clients/registry.h"

namespace velmor::acl {

// "toplevel", or "multi" while a command queued inside MULTI is refused.
extern thread_local std::string_view LOG_CONTEXT;

struct AclLogEntry {
  uint64_t count = 1;
  std::string reason;   // command, key, channel or auth
  std::string context;  // toplevel or multi
  std::string object;
  std::string username;
  double age_seconds = 0;
  std::string client_info;
  uint64_t entry_id = 0;
  uint64_t timestamp_created = 0;       // Unix ms
  uint64_t timestamp_last_updated = 0;  // Unix ms
};

class AclLog {
 public:
  AclLog() = default;
  // The limit is read from `limit` (the acllog-max-len setting) when given,
  // else from the log's own value.
  void set_limit_source(const std::atomic<uint64_t>* limit) { limit_ = limit; }
  void set_max_len(uint64_t n) { own_max_len_.store(n, std::memory_order_relaxed); }

  void record(std::string_view reason, std::string_view object, std::string_view user, std::string client_info);
  // Test seam: record at a given wall-clock time.
  void record_at(uint64_t now_ms, std::string_view reason, std::string_view object, std::string_view user,
                 std::string client_info);
  // At most `count` entries, newest first, with age_seconds filled in.
  std::vector<AclLogEntry> get(uint64_t count) const;
  void reset();

 private:
  uint64_t max_len() const {
    return (limit_ != nullptr ? *limit_ : own_max_len_).load(std::memory_order_relaxed);
  }

  const std::atomic<uint64_t>* limit_ = nullptr;
  std::atomic<uint64_t> own_max_len_{128};
  mutable base::Mutex mu_;
  std::deque<AclLogEntry> entries_ VELMOR_GUARDED_BY(mu_);  // oldest first
  std::atomic<uint64_t> next_entry_id_{0};
};

// The client's CLIENT LIST line, or `peer_addr` when the registry lacks it.
std::string log_client_info(const clients::ClientRegistryInner& registry, uint64_t client_id,
                            std::string_view peer_addr);

}  // namespace velmor::acl
