/*
 * Keeps refusals in a bounded deque ordered by latest recording. record stamps the time and hands
 * over to record_at, which folds a repeat into its recent entry and moves that to the back, or
 * appends a new entry and trims the front. get walks from the back and fills ages into its copies
 * only. The context comes from the calling thread's LOG_CONTEXT, so it must be set before
 * recording.
 */
#include "acl/log.h"

#include <chrono>

#include "base/text.h"

namespace velmor::acl {

thread_local std::string_view LOG_CONTEXT = "toplevel";

namespace {

uint64_t wall_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

}  // namespace

void AclLog::record(std::string_view reason, std::string_view object, std::string_view user,
                    std::string client_info) {
  record_at(wall_ms(), reason, object, user, std::move(client_info));
}

void AclLog::record_at(uint64_t now, std::string_view reason, std::string_view object, std::string_view user,
                       std::string client_info) {
  AclLogEntry e;
  e.reason = reason;
  e.context = LOG_CONTEXT;
  e.object = object;
  e.username = user;
  e.client_info = std::move(client_info);
  const uint64_t limit = max_len();
  base::MutexLock g(mu_);
  // A limit of 0 turns recording off and also drops what was held.
  if (limit == 0) {
    entries_.clear();
    return;
  }
  std::size_t looked = 0;
  // Only the ten newest entries are compared, which bounds the work under the lock.
  for (auto it = entries_.end(); it != entries_.begin() && looked < 10; ++looked) {
    --it;
    const uint64_t last = it->timestamp_last_updated;
    // The wall clock may step back; a plain unsigned now - last would then wrap to a huge gap.
    const uint64_t gap = now > last ? now - last : last - now;
    if (it->reason == e.reason && it->context == e.context && it->object == e.object &&
        it->username == e.username && gap <= 60000) {
      // The merged entry keeps its entry_id and creation time.
      AclLogEntry merged = std::move(*it);
      entries_.erase(it);
      ++merged.count;
      merged.timestamp_last_updated = now;
      merged.client_info = std::move(e.client_info);
      entries_.push_back(std::move(merged));
      return;
    }
  }
  e.entry_id = next_entry_id_.fetch_add(1, std::memory_order_relaxed);
  e.timestamp_created = e.timestamp_last_updated = now;
  entries_.push_back(std::move(e));
  while (entries_.size() > limit) entries_.pop_front();
}

std::vector<AclLogEntry> AclLog::get(uint64_t count) const {
  const uint64_t now = wall_ms();
  std::vector<AclLogEntry> out;
  base::MutexLock g(mu_);
  for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < count; ++it) {
    out.push_back(*it);
    // 2500 ms gives 2.5; an update time ahead of the clock gives 0.
    out.back().age_seconds =
        now >= it->timestamp_last_updated ? static_cast<double>(now - it->timestamp_last_updated) / 1000.0 : 0.0;
  }
  return out;
}

void AclLog::reset() {
  base::MutexLock g(mu_);
  entries_.clear();
}

std::string log_client_info(const clients::ClientRegistryInner& registry, uint64_t client_id,
                            std::string_view peer_addr) {
  std::optional<clients::ClientInfo> c = registry.get(client_id);
  if (!c) return std::string(peer_addr);
  std::string line = c->to_list_line();
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r' || line.back() == '\t'))
    line.pop_back();
  return line;
}

}  // namespace velmor::acl
