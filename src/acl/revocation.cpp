#include "acl/revocation.h"

#include <optional>
#include <string>
#include <vector>

#include "acl/check.h"
#include "base/loglevel.h"
#include "base/text.h"

namespace velmor::acl {

namespace {

// The first subscription `user` (null: the user is gone) no longer allows:
// its kind and name; nothing when all are allowed.
std::optional<std::pair<std::size_t, std::string>> first_revoked(const AclUser* user, const pubsub::Subscriber& sub) {
  for (std::size_t table : {pubsub::CHANNELS, pubsub::PATTERNS, pubsub::SHARD_CHANNELS}) {
    for (std::string& name : sub.names(table)) {
      if (user == nullptr || !may_subscribe(*user, table == pubsub::PATTERNS, name))
        return std::pair{table, std::move(name)};
    }
  }
  return std::nullopt;
}

}  // namespace

bool close_if_revoked(const Users& users, const std::shared_ptr<pubsub::Subscriber>& sub,
                      clients::ClientRegistryInner& registry) {
  if (sub->dropped.load(std::memory_order_relaxed)) return false;
  // A client no longer registered is closing already.
  const std::optional<std::pair<std::string, uint64_t>> login = registry.update(
      sub->client_id, [](clients::ClientInfo& c) { return std::pair{c.user, c.user_incarnation}; });
  if (!login) return false;
  const auto& [user_name, incarnation] = *login;
  // A copy of the user, so that no other lock is taken under the users' one.
  const std::optional<AclUser> user = users.read_login(
      user_name, incarnation, [](const AclUser* u) { return u ? std::optional<AclUser>(*u) : std::nullopt; });
  const std::optional<std::pair<std::size_t, std::string>> revoked = first_revoked(user ? &*user : nullptr, *sub);
  if (!revoked || !pubsub::condemn_now(*sub)) return false;
  if (base::loglevel::enabled(base::loglevel::INFO)) {
    std::string line = "Client id=" + std::to_string(sub->client_id) + " closed: user '" + user_name + "' ";
    if (!user) {
      line += "no longer exists and the client was subscribed";
    } else {
      line += revoked->first == pubsub::PATTERNS        ? "may no longer subscribe to the pattern '"
              : revoked->first == pubsub::SHARD_CHANNELS ? "may no longer subscribe to the shard channel '"
                                                         : "may no longer subscribe to the channel '";
      line += base::to_utf8_lossy(revoked->second);
      line += "'";
    }
    base::loglevel::write(base::loglevel::INFO, line);
  }
  return true;
}

std::size_t close_revoked_monitors(const Users& users, events::monitor::MonitorRegistry& monitors,
                                   clients::ClientRegistryInner& registry) {
  std::size_t closed = 0;
  for (const uint64_t client : monitors.clients()) {
    const std::optional<std::pair<std::string, uint64_t>> login =
        registry.update(client, [](clients::ClientInfo& c) { return std::pair{c.user, c.user_incarnation}; });
    if (!login) continue;
    const std::string& user_name = login->first;
    const std::string_view argv[1] = {"MONITOR"};
    const bool allowed = users.read_login(user_name, login->second, [&](const AclUser* u) {
      return u != nullptr && !check_permission(*u, "MONITOR", argv);
    });
    if (allowed) continue;
    // Fed no more from here on, then closed.
    monitors.stop(client);
    registry.kill(client);
    ++closed;
    if (base::loglevel::enabled(base::loglevel::INFO))
      base::loglevel::write(base::loglevel::INFO, "Client id=" + std::to_string(client) + " closed: user '" +
                                                      user_name + "' may no longer run MONITOR");
  }
  return closed;
}

std::size_t close_revoked_replicas(const Users& users, clients::ClientRegistryInner& registry) {
  std::size_t closed = 0;
  for (const auto& [client, user_name, incarnation] : registry.replica_users()) {
    const std::string_view psync[3] = {"PSYNC", "?", "-1"};
    const std::string_view sync[1] = {"SYNC"};
    const bool allowed = users.read_login(user_name, incarnation, [&](const AclUser* u) {
      return u != nullptr && (!check_permission(*u, "PSYNC", psync) || !check_permission(*u, "SYNC", sync));
    });
    if (allowed) continue;
    registry.kill(client);
    ++closed;
    if (base::loglevel::enabled(base::loglevel::INFO))
      base::loglevel::write(base::loglevel::INFO, "Replica link id=" + std::to_string(client) + " closed: user '" +
                                                      user_name + "' may no longer follow this master");
  }
  return closed;
}

std::size_t close_revoked_subscribers(const Users& users, const pubsub::PubSubHub& hub,
                                      clients::ClientRegistryInner& registry) {
  std::size_t closed = 0;
  for (const std::shared_ptr<pubsub::Subscriber>& sub : hub.subscribers())
    if (close_if_revoked(users, sub, registry)) ++closed;
  return closed;
}

}  // namespace velmor::acl
