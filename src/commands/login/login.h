// commands::login: AUTH and HELLO — how a connection comes to run as a user,
// chooses its RESP protocol and may name itself in one go.
//
// The connection task answers AUTH and HELLO itself (they change the
// connection, not the data): it builds a Login over its own login state for
// each of them and appends the finished reply bytes.
//
// Concurrency: the user table's read lock is held only for the lookup and the
// password test; the registry's lock for each single record update. The login
// state belongs to the connection task.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "acl/check.h"
#include "acl/log.h"
#include "acl/users.h"
#include "clients/registry.h"

namespace velmor::replication {
class ReplState;
}

namespace velmor::commands::login {

using Argv = std::span<const std::string_view>;

// A connection's login: the user it runs as (none: not logged in), its place
// in the restriction counters and the ACL epoch it last saw.
struct LoginState {
  std::optional<std::string> user;
  // The incarnation of the user logged in as: a user deleted and made again
  // under the same name is not the one this connection logged in as.
  uint64_t incarnation = 0;
  ::velmor::acl::RestrictionFlags flags;
  uint64_t epoch = 0;

  bool logged_in() const { return user.has_value(); }
  // Connection start: logged in as "default" when that user is open.
  void start(const ::velmor::acl::Users& users);
  // Before each command: when the epoch moved, the user is looked up again and
  // the counters follow it. False when the user is gone, or its name now
  // belongs to another incarnation (close the connection).
  bool refresh(const ::velmor::acl::Users& users);
  // RESET: "default" when open, else logged out.
  void reset(const ::velmor::acl::Users& users);
  // Connection end: the counters forget this connection.
  void release();
};

// The built-in module list for HELLO's "modules" field (installed at
// start-up by the administration family; an empty array until then).
extern std::string (*MODULE_LIST)(uint8_t protocol);

struct Login {
  const ::velmor::acl::Users& users;
  ::velmor::acl::AclLog& log;
  clients::ClientRegistryInner& registry;
  std::string_view peer;
  uint64_t client_id;
  LoginState& state;

  // AUTH, and HELLO with AUTH, end what another node proved on the
  // connection (cluster/peer_proof.h) whether the login succeeds or not.
  std::string auth(Argv argv);
  std::string hello(Argv argv, uint8_t& protocol, const replication::ReplState& repl);
  // Whether the connection is now logged in as `user` (a failure is logged).
  // Either way the connection's proof as a node is gone.
  bool log_in(std::string_view word, std::string_view user, std::string_view password);
};

// An optional minus then 0 or a digit 1-9 and more digits, within int64.
std::optional<int64_t> strict_integer(std::string_view text);

}  // namespace velmor::commands::login
