// Placeholder for the stream application until it lands.
#include "replication/replica_client/session.h"

namespace velmor::replication::replica_client {

asio::awaitable<SessionOutcome> run_stream(Session&) {
  co_return SessionError::not_following("the master's command stream is not applied by this build");
}

}  // namespace velmor::replication::replica_client

namespace velmor::replication {

bool expiry_propagated_by(const std::optional<std::string>&) { return true; }
bool field_expiry_propagated_by(const std::optional<std::string>&) { return true; }

}  // namespace velmor::replication
