/*
 * Decides whether a master's report of lost data ends the session, and which origin a full sync is
 * expected to have. Both answers weigh the recorded stream origin against an id and then consult
 * the cluster link.
 */
#include "replica_client/cluster_hooks.h"

#include <algorithm>

namespace velmor::replica_client {

std::optional<SessionError> lost_data_refusal(const replication::ReplState& repl, uint64_t local_keys, std::string_view lost_id,
                                              uint8_t guard_mode) {
  const std::optional<std::string> origin = repl.stream_origin();
  if (local_keys == 0 || (origin && *origin != lost_id) || guard_mode == 0) return std::nullopt;
  std::string m = "the master lost its dataset in a restart, and this replica holds " + std::to_string(local_keys) +
                  " keys of it";
  // The link gets its own copy of the id and reads m, which must stay intact because both returns
  // still build their text from it.
  if (repl.cluster_link.take_over(std::string(lost_id), m)) return SessionError::not_syncing(m + "; taking over from it");
  return SessionError::not_syncing(std::move(m));
}

std::optional<std::string> expected_origin(const replication::ReplState& repl, const std::optional<replication::ResyncPoint>& first_point,
                                           std::string_view id, uint64_t now_ms) {
  const uint64_t down_since = repl.master_link_down_since_ms.load(std::memory_order_acquire);
  // The clamp turns a time-out of 0 into 1 second and keeps the multiplication by 1000 from
  // overflowing.
  const uint64_t secs = std::clamp<uint64_t>(repl.repl_timeout_secs.load(std::memory_order_relaxed), 1, UINT64_MAX / 1000);
  const uint64_t limit_ms = secs * 1000;
  // A down_since of 0 counts as recent, and so does one later than now_ms, where the unsigned
  // subtraction would wrap.
  const bool recent = down_since == 0 || (now_ms >= down_since ? now_ms - down_since : 0) <= limit_ms;
  if (!recent || !first_point || first_point->repl_id == id) return std::nullopt;
  std::optional<std::string> master = repl.cluster_link.master_node_id();
  if (!master || repl.stream_origin() != master) return std::nullopt;
  return master;
}

}  // namespace velmor::replica_client
