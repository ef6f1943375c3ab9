// replica_client (cluster hooks): where the replica session
// consults the cluster layer through the replication state's cluster link.
// Without a link (no cluster mode) the answers are those of a lone replica:
// no take-over, no master node id, no expected origin.
//
// Called on the replica thread; each call reads the replication state's
// atomics and takes its text lock for a copy, nothing more.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "replica_client/session.h"
#include "replication/state.h"

namespace velmor::replica_client {

// The answer to "+LOSTDATA <lost_id>": the session ends without syncing when
// this replica holds keys of that master's stream (its stream origin is
// absent or `lost_id`) and the full-sync guard is on (`guard_mode` != 0);
// the cluster layer may take over from that master then. None: the replica
// asks for a full resync instead.
std::optional<SessionError> lost_data_refusal(const replication::ReplState& repl, uint64_t local_keys, std::string_view lost_id,
                                              uint8_t guard_mode);

// The origin the full-sync guard expects after "+FULLRESYNC <id>": this
// node's master node id when the link has been down no longer than the
// replication time-out, the session began from a resync point of another
// stream than `id`, and the stream origin is that master. None otherwise.
std::optional<std::string> expected_origin(const replication::ReplState& repl, const std::optional<replication::ResyncPoint>& first_point,
                                           std::string_view id, uint64_t now_ms);

}  // namespace velmor::replica_client
