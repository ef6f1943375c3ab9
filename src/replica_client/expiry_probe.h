// replication (expiry probe): whether the master a replica follows sends the
// deletion of the keys and hash fields it expires, judged from its answer to
// INFO server during the handshake.
//
// While the master sends those deletions, a replica must not expire keys (or
// fields) on its own while it applies the master's commands, or its dataset
// drifts from the master's; when it does not, the replica expires them itself.
// The session stores both answers in the replication state; the apply context
// holds key or field expiry on its thread accordingly.
//
// Lines are split at "\n" with a trailing "\r" dropped; comparisons are exact
// (case-sensitive). Pure functions, no state.
#pragma once

#include <optional>
#include <string_view>

namespace velmor::replica_client {

// True when the master sends the deletion of the keys it expires: no INFO
// answer, a "velmor_expired_keys_propagated:1" line, a master that does not
// name a release of ours, or one of ours from 1.1.3 on (1.2.0 pre-releases
// excepted).
bool expiry_propagated_by(std::optional<std::string_view> info);

// True when the master sends the deletion of the hash fields it expires: a
// "velmor_expired_fields_propagated:1" line, or a master that reports only a
// "redis_version:" line among the version lines.
bool field_expiry_propagated_by(std::optional<std::string_view> info);

}  // namespace velmor::replica_client
