#include "acl/revocation.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <span>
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

namespace {

// Whether the user a login holds may still run one of `commands` (each the
// command first), as the table has it now.
bool may_still_run(const Users& users, const std::string& user, uint64_t incarnation,
                   std::initializer_list<std::span<const std::string_view>> commands) {
  return users.read_login(user, incarnation, [&](const AclUser* u) {
    return u != nullptr && std::any_of(commands.begin(), commands.end(), [&](std::span<const std::string_view> argv) {
             return !check_permission(*u, argv[0], argv);
           });
  });
}

// Ends a client whose user may no longer keep what it runs, and says why.
void end_client(clients::ClientRegistryInner& registry, uint64_t client, std::string_view which,
                const std::string& user, std::string_view why) {
  registry.kill(client);
  if (base::loglevel::enabled(base::loglevel::INFO))
    base::loglevel::write(base::loglevel::INFO, std::string(which) + " id=" + std::to_string(client) +
                                                    " closed: user '" + user + "' " + std::string(why));
}

}  // namespace

std::size_t close_revoked_monitors(const Users& users, events::monitor::MonitorRegistry& monitors,
                                   clients::ClientRegistryInner& registry) {
  static constexpr std::string_view MONITOR[1] = {"MONITOR"};
  std::size_t closed = 0;
  for (const uint64_t client : monitors.clients()) {
    const std::optional<std::pair<std::string, uint64_t>> login =
        registry.update(client, [](clients::ClientInfo& c) { return std::pair{c.user, c.user_incarnation}; });
    if (!login || may_still_run(users, login->first, login->second, {MONITOR})) continue;
    // Fed no more from here on, then closed.
    monitors.stop(client);
    end_client(registry, client, "Client", login->first, "may no longer run MONITOR");
    ++closed;
  }
  return closed;
}

std::size_t close_revoked_replicas(const Users& users, clients::ClientRegistryInner& registry) {
  static constexpr std::string_view PSYNC[3] = {"PSYNC", "?", "-1"};
  static constexpr std::string_view SYNC[1] = {"SYNC"};
  std::size_t closed = 0;
  for (const auto& [client, user_name, incarnation] : registry.replica_users()) {
    if (may_still_run(users, user_name, incarnation, {PSYNC, SYNC})) continue;
    end_client(registry, client, "Replica link", user_name, "may no longer follow this master");
    ++closed;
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
