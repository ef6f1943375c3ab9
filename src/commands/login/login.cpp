/*
 * Answers AUTH and HELLO for one connection and keeps its `LoginState` in step with the user
 * table. Both commands pass credentials to `log_in`, which checks them inside a `read_user`
 * callback, moves the restriction counters there, then writes the user into the login state and
 * the client registry. `start` must run first, since it sets the epoch that `refresh` compares
 * against. The incarnation number taken at login is what later lets `refresh` tell the same user
 * from a new one of the same name.
 */
#include "commands/login/login.h"

#include <algorithm>

#include "base/loglevel.h"
#include "base/names.h"
#include "base/text.h"
#include "persistence/failpoints/failpoints.h"
#include "replication/state.h"
#include "resp/errors.h"
#include "resp/write.h"

namespace velmor::commands::login {

namespace {

namespace w = resp::write;
namespace a = ::velmor::acl;

constexpr std::string_view WRONGPASS = "-WRONGPASS invalid username-password pair or user is disabled.\r\n";

std::string empty_modules(uint8_t) { return w::resp_array({}); }

}  // namespace

std::string (*MODULE_LIST)(uint8_t) = &empty_modules;

// Accepts only the one plain spelling of a number: "0" and "-7" pass, while "", "-", "+3", "-0"
// and "007" give nothing. The cap of 19 digits still lets through values such as
// 9999999999999999999, so the final range check rests with `read_signed`.
std::optional<int64_t> strict_integer(std::string_view t) {
  std::string_view digits = t;
  if (!digits.empty() && digits[0] == '-') digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  if (digits[0] == '0' && (digits.size() > 1 || t.size() > 1)) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return base::read_signed(t);
}

void LoginState::start(const a::Users& users) {
  // Loaded before the lookup, so that an epoch change arriving in between makes the next `refresh`
  // look again instead of being missed.
  epoch = a::ACL_EPOCH.load(std::memory_order_acquire);
  users.read_user("default", [&](const a::AclUser* u) {
    if (u != nullptr && u->enabled && u->nopass) {
      a::track_restriction_counters(u, flags);
      user = "default";
      incarnation = u->incarnation.value;
    }
  });
}

bool LoginState::refresh(const a::Users& users) {
  const uint64_t now = a::ACL_EPOCH.load(std::memory_order_acquire);
  if (now == epoch) return true;
  // Stored even when the lookup below fails, so false comes back once per epoch change: a second
  // call would return true. The caller must act on the first false.
  epoch = now;
  if (!user) return true;
  return users.read_user(*user, [&](const a::AclUser* u) {
    // Whether the user is still enabled is not tested here; only a missing user or another
    // incarnation fails.
    if (u == nullptr || u->incarnation.value != incarnation) return false;
    a::track_restriction_counters(u, flags);
    return true;
  });
}

void LoginState::reset(const a::Users& users) {
  const bool open = users.read_user("default", [&](const a::AclUser* u) {
    if (u == nullptr || !u->enabled || !u->nopass) return false;
    a::track_restriction_counters(u, flags);
    incarnation = u->incarnation.value;
    return true;
  });
  if (open) {
    user = "default";
    return;
  }
  // `incarnation` keeps its old value, which does no harm: `refresh` returns before reading it
  // while `user` is empty.
  a::track_restriction_counters(nullptr, flags);
  user.reset();
}

void LoginState::release() { a::track_restriction_counters(nullptr, flags); }

bool Login::log_in(std::string_view word, std::string_view name, std::string_view password) {
  // What another node proved on this connection, and marked its requests
  // with, ends with any login tried on it, one refused included: whoever
  // logs in next finds no proof in place to ride on.
  registry.update(client_id, [](clients::ClientInfo& c) { c.forget_peer(); });
  bool ok = false;
  if (base::is_valid_utf8(name)) {
    // Hashed before `read_user`, so the table's lock is not held during the digest.
    const std::string digest = a::sha256_hex(password);
    ok = users.read_user(name, [&](const a::AclUser* u) {
      if (u == nullptr || !u->enabled) return false;
      // A `nopass` user is let in with whatever password was sent.
      if (!u->nopass && std::find(u->passwords.begin(), u->passwords.end(), digest) == u->passwords.end())
        return false;
      // The counters follow the user as it is now, under the same lock.
      a::track_restriction_counters(u, state.flags);
      // Taken from the very record that passed the check. If the user is deleted and made again
      // before the name is stored below, the numbers differ and a later `refresh` reports it.
      state.incarnation = u->incarnation.value;
      return true;
    });
    if (!ok && base::loglevel::enabled(base::loglevel::VERBOSE))
      base::loglevel::write(base::loglevel::VERBOSE,
                            "Authentication failed for user '" + base::to_utf8_lossy(name) +
                                "': unknown user, wrong password, or user disabled. ACL LOG has the client's address");
  }
  // A refused login leaves `state` untouched, so a connection already logged in goes on as its
  // earlier user. Names that are not valid UTF-8 arrive here without a lookup.
  if (!ok) {
    log.record("auth", base::to_utf8_lossy(word), base::to_utf8_lossy(name),
               a::log_client_info(registry, client_id, peer));
    return false;
  }
  // Tests change the users here, before the record names the user.
  persistence::failpoints::failpoint("login-user-read");
  state.user = std::string(name);
  registry.update(client_id, [&](clients::ClientInfo& c) {
    c.user = std::string(name);
    c.user_incarnation = state.incarnation;
  });
  return true;
}

std::string Login::auth(Argv argv) {
  switch (argv.size()) {
    case 1:
      return "-" + resp::errors::wrong_arity("auth") + "\r\n";
    case 2:
      if (a::default_user_is_open(users)) {
        // This path never reaches `log_in`, so the peer proof has to be dropped here as well.
        registry.update(client_id, [](clients::ClientInfo& c) { c.forget_peer(); });
        return "-ERR AUTH <password> called without any password configured for the default user. Are you sure "
               "your configuration is correct?\r\n";
      }
      return log_in(argv[0], "default", argv[1]) ? "+OK\r\n" : std::string(WRONGPASS);
    case 3:
      return log_in(argv[0], argv[1], argv[2]) ? "+OK\r\n" : std::string(WRONGPASS);
    default:
      return "-" + std::string(resp::errors::SYNTAX) + "\r\n";
  }
}

// Parses every argument before changing anything, so a bad version or option leaves login, name
// and protocol as they were. The login comes next, and name and protocol are set only once the
// connection is logged in.
std::string Login::hello(Argv argv, uint8_t& protocol, const replication::ReplState& repl) {
  std::optional<uint8_t> version;
  if (argv.size() >= 2) {
    std::optional<int64_t> v = strict_integer(argv[1]);
    if (!v) return "-ERR Protocol version is not an integer or out of range\r\n";
    if (*v != 2 && *v != 3) return "-NOPROTO unsupported protocol version\r\n";
    version = static_cast<uint8_t>(*v);
  }
  std::optional<std::pair<std::string_view, std::string_view>> credentials;
  std::optional<std::string_view> name;
  for (std::size_t i = 2; i < argv.size(); ++i) {
    const std::string_view opt = argv[i];
    // AUTH needs two more arguments: in `HELLO 3 AUTH bob`, i is 2 and i + 2 equals the size of 4,
    // so it falls through to the syntax error. A repeated option overrides the earlier one.
    if (base::ascii_iequal(opt, "AUTH") && i + 2 < argv.size()) {
      credentials.emplace(argv[i + 1], argv[i + 2]);
      i += 2;
    } else if (base::ascii_iequal(opt, "SETNAME") && i + 1 < argv.size()) {
      const std::string_view n = argv[i + 1];
      for (char c : n)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
          return "-ERR Client names cannot contain spaces, newlines or special characters.\r\n";
      name = n;
      i += 1;
    } else {
      std::string text = base::to_utf8_lossy(opt);
      // A CR or LF from the client would end the RESP error line early and put the reply stream
      // out of step.
      for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
      return w::resp_error("ERR Syntax error in HELLO option '" + text + "'");
    }
  }
  if (credentials && !log_in(argv[0], credentials->first, credentials->second)) return std::string(WRONGPASS);
  if (!state.logged_in())
    return "-NOAUTH HELLO must be called with the client already authenticated, otherwise the HELLO <proto> AUTH "
           "<user> <pass> option can be used to authenticate the client and select the RESP protocol version at "
           "the same time\r\n";
  if (name) registry.update(client_id, [&](clients::ClientInfo& c) { c.name = std::string(*name); });
  if (version) {
    // Set before the reply is built, so the map below is already encoded in the newly chosen
    // protocol. Without a version argument the current one stays.
    protocol = *version;
    registry.update(client_id, [&](clients::ClientInfo& c) { c.resp = *version; });
  }
  const bool replica = repl.is_replica.load(std::memory_order_relaxed);
  std::vector<w::Frame> f;
  // Eight fields, held flat as name, value, name, value.
  f.reserve(16);
  f.push_back(w::resp_bulk("server"));
  f.push_back(w::resp_bulk("redis"));
  f.push_back(w::resp_bulk("version"));
  f.push_back(w::resp_bulk("8.10.0"));
  f.push_back(w::resp_bulk("velmor_version"));
  f.push_back(w::resp_bulk(VELMOR_VERSION));
  f.push_back(w::resp_bulk("proto"));
  f.push_back(w::resp_integer(protocol));
  f.push_back(w::resp_bulk("id"));
  f.push_back(w::resp_integer(static_cast<int64_t>(client_id)));
  f.push_back(w::resp_bulk("mode"));
  f.push_back(w::resp_bulk("standalone"));
  f.push_back(w::resp_bulk("role"));
  f.push_back(w::resp_bulk(replica ? "slave" : "master"));
  f.push_back(w::resp_bulk("modules"));
  f.push_back(MODULE_LIST(protocol));
  return w::resp_map_for(protocol, std::move(f));
}

}  // namespace velmor::commands::login
