#include "commands/server/config_backend.h"
#include "resp/errors.h"
#include "acl/file.h"
#include "acl/rules.h"
#include "acl/users.h"

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <variant>

#include "config/options_table.h"
#include "config/redis_settings.h"
#include "commands/server/config_set_table.h"
#include "base/secrets.h"
#include "base/text.h"
#include "keyspace/eviction.h"

namespace velmor::commands::server {

namespace {

namespace in_force = config::in_force;

struct Pair {
  std::string name;
  std::string value;
};


// Port changes go last, and those that close a listener after those that
// open or move one, so a request never leaves the server unreachable midway.
// Among those that open or move one, tls-port goes first: this server has no
// TLS and refuses any TLS port but 0, and a plaintext listener that has
// already moved cannot be moved back at once (its old socket is only closed
// once the accept loop has taken the new one), so nothing that can fail comes
// after it.
uint8_t order_key(const Pair& p) {
  if (p.name != "port" && p.name != "tls-port") return 0;
  std::optional<uint64_t> n = base::read_unsigned(p.value, 65535);
  if (n && *n == 0) return 3;
  return p.name == "tls-port" ? 1 : 2;
}

// Strips trailing white space and every leading "ERR ".
std::string reason_of(std::string text) {
  while (!text.empty() && (text.back() == ' ' || (text.back() >= '\t' && text.back() <= '\r')))
    text.pop_back();
  while (text.rfind("ERR ", 0) == 0) text.erase(0, 4);
  return text;
}

// Names the setting table answers under another name than its row's. The
// roll-back looks a pair's earlier value up under the row's name.
std::string_view row_name_of(std::string_view name) {
  if (name == "primaryauth") return "masterauth";
  if (name == "primaryuser") return "masteruser";
  if (name == "aof-rewrite-percentage") return "auto-aof-rewrite-percentage";
  if (name == "aof-rewrite-min-size") return "auto-aof-rewrite-min-size";
  return config_name(name);
}

// A secret's state as it is kept, taken before a request changes it, and the
// way to put it back. The snapshot cannot do this: it shows a set secret as
// the marker only. The users table keeps the password as digests, so that is
// what is taken aside and restored there.
std::function<void()> take_secret_aside(const ConfigContext& ctx, std::string_view name) {
  if (name == "requirepass") {
    in_force::DefaultUser& mirror = ctx.services.users;
    in_force::DefaultUser::State before = mirror.state();
    std::shared_ptr<acl::Users> users = acl::server_users();
    std::optional<acl::Users::Passwords> acl_before =
        users ? users->passwords_of("default") : std::nullopt;
    return [&mirror, before = std::move(before), users = std::move(users),
            acl_before = std::move(acl_before)]() mutable {
      mirror.restore(std::move(before));
      if (users && acl_before) users->restore_passwords("default", std::move(*acl_before));
    };
  }
  if (name == "masterauth" || name == "primaryauth") {
    // Presented to the master as it is, so the replication state keeps it
    // whole; the copy lives only until the request ends.
    in_force::ReplSettings& repl = ctx.services.repl;
    return [&repl, before = repl.master_auth()]() mutable { repl.set_master_auth(std::move(before)); };
  }
  // The others are remembered texts, or cannot change at run time.
  return [name = std::string(name), before = config::remembered_config(name)] {
    if (before) {
      config::remember_config(name, *before);
    } else {
      config::forget_config(name);
    }
  };
}

// Another server's name for an option (replica-announce-port): the option
// in force and whether the name was remembered, both put back. The snapshot's
// row, when the name has one, would act again but leave a name remembered
// that was not before.
std::function<void()> take_alias_aside(const ConfigContext& ctx, std::string_view name) {
  return [&ctx, name = std::string(name), in_force_before = *alias_in_force(ctx, name),
          before = config::remembered_config(name)] {
    (void)config_set_one(ctx, name, in_force_before);
    if (before) {
      config::remember_config(name, *before);
    } else {
      config::forget_config(name);
    }
  };
}

struct Alias {
  std::string_view older;
  std::string_view current;
};
constexpr std::array<Alias, 19> ALIASES = {{
    {"slaveof", "replicaof"},
    {"slave-priority", "replica-priority"},
    {"slave-read-only", "replica-read-only"},
    {"slave-lazy-flush", "replica-lazy-flush"},
    {"slave-announce-ip", "replica-announce-ip"},
    {"slave-announce-port", "replica-announce-port"},
    {"slave-serve-stale-data", "replica-serve-stale-data"},
    {"slave-ignore-maxmemory", "replica-ignore-maxmemory"},
    {"repl-ping-slave-period", "repl-ping-replica-period"},
    {"min-slaves-to-write", "min-replicas-to-write"},
    {"min-slaves-max-lag", "min-replicas-max-lag"},
    {"cluster-slave-no-failover", "cluster-replica-no-failover"},
    {"cluster-slave-validity-factor", "cluster-replica-validity-factor"},
    {"lua-time-limit", "busy-reply-threshold"},
    {"list-max-ziplist-size", "list-max-listpack-size"},
    {"hash-max-ziplist-entries", "hash-max-listpack-entries"},
    {"hash-max-ziplist-value", "hash-max-listpack-value"},
    {"zset-max-ziplist-entries", "zset-max-listpack-entries"},
    {"zset-max-ziplist-value", "zset-max-listpack-value"},
}};

// The requirepass line that brings the default user back as it is now, or
// why no such line exists.
struct RequirepassLine {
  std::string value;  // empty: no line (nopass)
  std::optional<std::string> refusal;
};

// The default user as it is now, and as the users file the server reads at
// start has it when that file names it: a start then takes the user from
// the file, and reads requirepass only for a file that does not. Read once
// per rewrite.
struct DefaultUsers {
  std::optional<acl::AclUser> in_force;
  std::optional<acl::AclUser> in_file;
};

DefaultUsers default_users(const ConfigContext& ctx) {
  DefaultUsers out;
  if (std::shared_ptr<acl::Users> users = acl::server_users()) {
    out.in_force =
        users->read_user("default", [](const acl::AclUser* u) { return u ? std::optional(*u) : std::nullopt; });
  }
  if (ctx.options.aclfile.empty()) return out;
  std::variant<acl::UserMap, std::string> file = acl::read_users_file(ctx.options.aclfile);
  if (const acl::UserMap* map = std::get_if<acl::UserMap>(&file)) {
    if (auto it = map->find("default"); it != map->end()) out.in_file = std::move(it->second);
  }
  return out;
}

// What a start from requirepass alone would not rebuild of the default user
// beside its passwords ("is off", "has the permissions '~k* &* +@all'"), or
// nothing: a start makes it on, with every key, channel and command, and
// no selector.
std::vector<std::string> beyond_requirepass(const acl::AclUser& user) {
  acl::AclUser rebuilt = acl::AclUser::default_user_with_digest("");
  std::vector<std::string> out;
  if (!user.enabled) out.emplace_back("is off");
  if (user.commands != rebuilt.commands || user.keys != rebuilt.keys || user.channels != rebuilt.channels) {
    out.push_back("has the permissions '" + acl::describe_permissions(user.keys, user.channels, user.commands) +
                  "'");
  }
  if (!user.selectors.empty()) {
    out.push_back("has " + std::to_string(user.selectors.size()) +
                  (user.selectors.size() == 1 ? " selector" : " selectors"));
  }
  return out;
}

RequirepassLine requirepass_in_force(const ConfigContext& ctx, const DefaultUsers& default_user) {
  const in_force::DefaultUser& known = ctx.services.users;
  const std::optional<acl::AclUser>& now = default_user.in_force;
  if (!now) return {};
  // A server that was closed must not come back open: off, restricted or
  // given selectors, the user is more than requirepass can say.
  std::vector<std::string> beyond = beyond_requirepass(*now);
  std::optional<std::string> password_refusal;
  std::string password;
  if (!now->nopass) {
    std::optional<std::string> clear;
    if (now->passwords.size() == 1) clear = known.clear_text_of(now->passwords.front());
    if (clear) {
      password = std::move(*clear);
    } else {
      password_refusal = now->passwords.empty() ? std::string("the default user has no password and is not nopass")
                         : now->passwords.size() > 1
                             ? "the default user has " + std::to_string(now->passwords.size()) + " passwords"
                             : std::string("the default user's password is known here only by its digest");
    }
  }
  if (beyond.empty() && !password_refusal) return {std::move(password), {}};
  if (default_user.in_file) return {known.password(), {}};
  const std::string keep = std::string("keep the default user in the users file (") +
                           (ctx.options.aclfile.empty() ? "aclfile, then ACL SAVE" : "ACL SAVE") + ")";
  if (!beyond.empty()) {
    std::string why = "the default user";
    for (std::size_t i = 0; i < beyond.size(); ++i) why += (i == 0 ? " " : " and ") + beyond[i];
    return {{}, why + ", which requirepass cannot bring back at the next start: " + keep};
  }
  return {{},
          *password_refusal +
              ", which requirepass cannot bring back at the next start: set its password with CONFIG SET "
              "requirepass, or " +
              keep};
}

// What the next start sets back of what the rewrite wrote, by name: the
// settings the command line gives with another value than the one in force
// (it wins over the file), and the default user, when the users file names
// it and has it otherwise. No value is named: some are secrets.
std::vector<std::string> set_back_at_the_next_start(const ConfigContext& ctx, const config::Config& in_force,
                                                    const DefaultUsers& default_user) {
  std::vector<std::string> out;
  for (std::string& name : ctx.options.set_back_by_command_line(in_force)) {
    out.push_back("'" + name + "' (given on the command line)");
  }
  if (default_user.in_file && default_user.in_file != default_user.in_force) {
    out.push_back("the default user (as the users file has it; ACL SAVE writes the one in force)");
  }
  return out;
}

}  // namespace

void seed_settings_in_force(const config::Config& options, in_force::Services& services) {
  in_force::seed_from(options, services);
  const config::Config o = in_force::as_started(options);
  namespace eviction = keyspace::eviction;
  constexpr auto R = std::memory_order_relaxed;
  eviction::TRACK_ALWAYS.store(o.key_access_tracking, R);
  eviction::set_policy(in_force::parse_eviction_policy(o.maxmemory_policy).value_or(0));
  eviction::SAMPLES.store(o.maxmemory_samples, R);
  eviction::LFU_LOG_FACTOR.store(o.lfu_log_factor, R);
  eviction::LFU_DECAY_MINUTES.store(o.lfu_decay_time, R);
  eviction::STALLED_AT.store(0, R);
  (void)config_set_global("appendfsync", o.appendfsync);
}

std::string_view config_name(std::string_view name) {
  // The older names are 7 to 29 bytes long.
  if (name.size() < 7 || name.size() > 29) return name;
  for (const Alias& a : ALIASES) {
    if (a.older.size() == name.size() && a.older == name) return a.current;
  }
  return name;
}

Reply remember_checked(std::string_view name, std::string_view value) {
  // CONFIG REWRITE writes what is remembered and the next start reads it:
  // a value that start would refuse would block every rewrite, and some
  // are refused there because they cannot take effect (a dbfilename other
  // than the snapshot's): taking them now would report a failure as done.
  if (std::optional<std::string> refusal = config::directive_refusal(name, value)) {
    return set_failed(name, *refusal);
  }
  config::remember_config(name, value);
  return Reply::ok();
}

Reply config_set_one(const ConfigContext& ctx, std::string_view name, std::string_view value) {
  Reply answer = [&] {
    if (MaybeReply r = config_set_table(ctx, name, value)) return *r;
    if (MaybeReply r = config_set_global(name, value)) return *r;
    std::vector<Row> rows = config_rows(ctx);
    if (const Row* row = find_row(rows, name)) {
      if (row->value == value) return Reply::ok();
      return set_failed(name, "can't set immutable config");
    }
    if (config::options::find(name) != nullptr) return set_failed(name, "can't set immutable config");
    if (name.rfind("cluster-", 0) == 0 || !config::redis_settings::is_redis_setting(name)) {
      return Reply::error("ERR Unknown option or number of arguments for CONFIG SET - '" + std::string(name) +
                          "'");
    }
    return remember_checked(name, value);
  }();
  if (answer.is_ok()) {
    in_force::log(in_force::LOG_INFO,
                  "CONFIG SET " + std::string(name) + " " +
                      (base::is_secret_setting(name) ? std::string(base::HIDDEN) : std::string(value)));
  }
  return answer;
}

bool config_set_turns_log_on(const std::vector<std::string>& args) {
  if (args.size() < 2 || args.size() % 2 != 0) return false;
  bool on = false;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    std::string name = base::ascii_lower(base::to_utf8_lossy(args[i]));
    const std::string& value = args[i + 1];
    if (name == "appendonly" && (value == "yes" || value == "1" || value == "true")) on = true;
    names.push_back(std::string(config_name(name)));
  }
  std::sort(names.begin(), names.end());
  return on && std::adjacent_find(names.begin(), names.end()) == names.end();
}

Reply config_set(const ConfigContext& ctx, const std::vector<std::string>& args) {
  if (args.size() < 2) return Reply::error(resp::errors::wrong_arity("config|set"));
  if (args.size() % 2 != 0) return Reply::error(resp::errors::SYNTAX);
  std::vector<Pair> pairs;
  pairs.reserve(args.size() / 2);
  for (std::size_t i = 0; i < args.size(); i += 2) {
    pairs.push_back(
        {base::ascii_lower(base::to_utf8_lossy(args[i])), base::to_utf8_lossy(args[i + 1])});
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Pair& a, const Pair& b) { return order_key(a) < order_key(b); });

  for (std::size_t i = 1; i < pairs.size(); ++i) {
    std::string_view folded = config_name(pairs[i].name);
    for (std::size_t j = 0; j < i; ++j) {
      if (config_name(pairs[j].name) == folded) {
        // Exactly 30 blanks between the "-" and the words: set_failed writes
        // the first one.
        return set_failed(pairs[i].name, std::string(29, ' ') + "duplicate parameter");
      }
    }
  }

  // The snapshot is what CONFIG GET would show: a set password or secret is
  // only its marker there, so secrets are taken aside in the form they are
  // kept in (take_secret_aside).
  std::vector<Row> snapshot;
  // A setting without a row (a hidden one) is put back from the value it was
  // remembered under before this request, so a failed request never loses it.
  std::vector<std::optional<std::string>> remembered_before(pairs.size());
  std::vector<std::function<void()>> put_back(pairs.size());
  if (pairs.size() >= 2) {
    snapshot = config_rows(ctx);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (base::is_secret_setting(pairs[i].name)) {
        put_back[i] = take_secret_aside(ctx, pairs[i].name);
      } else if (config::option_of_alias(pairs[i].name)) {
        put_back[i] = take_alias_aside(ctx, pairs[i].name);
      } else if (!find_row(snapshot, pairs[i].name) && !find_row(snapshot, row_name_of(pairs[i].name))) {
        remembered_before[i] = config::remembered_config(pairs[i].name);
      }
    }
  }

  for (std::size_t i = 0; i < pairs.size(); ++i) {
    Reply reply = config_set_one(ctx, pairs[i].name, pairs[i].value);
    if (reply.is_ok()) continue;
    if (reply.text().rfind("ERR CONFIG SET failed", 0) != 0 &&
        reply.text().rfind("ERR Unknown option", 0) != 0) {
      reply = set_failed(pairs[i].name, reason_of(reply.text()));
    }
    // Last applied first: each pair goes back to its value in the state it
    // was applied to, so a setting checked against another (array-sparse-kmax
    // above array-sparse-kmin) is never refused on the way back.
    for (std::size_t j = i; j-- > 0;) {
      const Pair& done = pairs[j];
      if (put_back[j]) {
        put_back[j]();
        continue;
      }
      const Row* row = find_row(snapshot, done.name);
      if (!row) row = find_row(snapshot, row_name_of(done.name));
      if (row) {
        (void)config_set_one(ctx, done.name, row->value);
      } else if (remembered_before[j]) {
        config::remember_config(done.name, *remembered_before[j]);
      } else {
        config::forget_config(done.name);
      }
    }
    return reply;
  }
  return Reply::ok();
}

Reply config_rewrite(const ConfigContext& ctx) {
  if (!ctx.options.config_file_read) return Reply::error("ERR The server is running without a config file");
  // The values in force as CONFIG GET shows them. A set password or secret
  // shows only as its marker, which with_values skips, so the two that change
  // at run time are taken from where they are kept: a restart must ask for
  // the passwords the default user has now, and log in to the master with
  // the one it takes now. cluster-bus-secret cannot change; the option holds
  // it.
  std::vector<config::RunTimeRow> run_time;
  std::vector<Row> rows = config_rows(ctx, &run_time);
  config::Config copy = ctx.options.with_values(rows);
  const DefaultUsers default_user = default_users(ctx);
  RequirepassLine requirepass = requirepass_in_force(ctx, default_user);
  if (requirepass.refusal) return Reply::error("ERR Rewriting config file: " + *requirepass.refusal);
  copy.requirepass = std::move(requirepass.value);
  copy.masterauth = ctx.services.repl.master_auth();
  // The data directory as configured (start-up made it absolute without
  // resolving links, so a link re-pointed on upgrade is followed again);
  // without one the server stays in the directory it was started in, and so
  // does the next start: no line.
  copy.dir = ctx.options.dir;
  config::RewriteOutcome outcome = copy.rewrite_to_disk(in_force::KS_FLAGS.load(std::memory_order_relaxed),
                                                        ctx.options.run_time_settings_to_write(run_time));
  switch (outcome.kind) {
    case config::RewriteOutcome::Kind::written:
      if (std::vector<std::string> back = set_back_at_the_next_start(ctx, copy, default_user); !back.empty()) {
        std::string line = "CONFIG REWRITE wrote the settings in force, but the next start sets back ";
        for (std::size_t i = 0; i < back.size(); ++i) line += (i == 0 ? "" : ", ") + back[i];
        in_force::log(in_force::LOG_WARN, line);
      }
      return Reply::ok();
    case config::RewriteOutcome::Kind::no_config_file:
      return Reply::error("ERR The server is running without a config file");
    case config::RewriteOutcome::Kind::os_error:
    case config::RewriteOutcome::Kind::unreadable:
      return Reply::error("ERR Rewriting config file: " + outcome.error);
  }
  return Reply::ok();
}

}  // namespace velmor::commands::server
