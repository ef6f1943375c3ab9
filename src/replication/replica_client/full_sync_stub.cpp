// Placeholder for the full-sync steps until they land: a full resync cannot
// be followed yet, and a continued stream needs no catch-up deletions.
#include "replication/replica_client/session.h"

namespace velmor::replication::replica_client {

asio::awaitable<StepResult> receive_full_sync(Session&, std::string, uint64_t, uint64_t) {
  co_return StepResult{SessionError::not_following("full-sync payloads are not loaded by this build")};
}

asio::awaitable<StepResult> run_catch_up_deletions(Session&) { co_return std::nullopt; }

}  // namespace velmor::replication::replica_client
