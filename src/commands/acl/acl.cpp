/*
 * Answers the ACL command: handle picks a subcommand by its upper-cased second argument, and the
 * helpers build the reply from the user table or the denial log in the context's services. Reads
 * copy what they need out of the table inside a callback. SETUSER and DELUSER change it inside one
 * edit call, then raise ACL_EPOCH and close the connections that the new rights no longer allow.
 * LOAD replaces users from the configured file and does the same closing, so in all three the
 * table must be changed before close_revoked compares connections with it.
 */
#include "commands/acl/acl.h"

#include <openssl/rand.h>

#include <algorithm>

#include "acl/file.h"
#include "acl/revocation.h"
#include "acl/rules.h"
#include "base/text.h"
#include "command_table/categories.h"
#include "command_table/registry.h"
#include "commands/login/login.h"
#include "commands/server/server.h"
#include "config/settings_in_force.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "tracking/tracking.h"

namespace velmor::commands::acl {

namespace {

namespace w = resp::write;
namespace a = ::velmor::acl;

Reply err(std::string_view text) { return w::resp_error(text); }
Reply ok() { return w::resp_simple("OK"); }

// Names the subcommand in the container form, so a short SETUSER is reported as acl|setuser rather
// than as plain acl.
Reply wrong_args(std::string_view sub) {
  return err(resp::errors::wrong_arity("acl|" + std::string(sub)));
}

Reply bulk_array(const std::vector<std::string>& items) {
  std::vector<w::Frame> out;
  out.reserve(items.size());
  for (const std::string& s : items) out.push_back(w::resp_bulk(s));
  return w::resp_array(std::move(out));
}

// Help text only: nothing checks it against the branches in handle, so a subcommand added or
// dropped there needs its row changed here by hand.
constexpr server::HelpRow HELP_ROWS[] = {
    {"CAT [<category>]", "List all commands that belong to <category>, or all command categories"},
    {"DELUSER <username> [<username> ...]", "Delete a list of users."},
    {"DRYRUN <username> <command> [<arg> ...]",
     "Returns whether the user can execute the given command without executing the command."},
    {"GETUSER <username>", "Get the user's details."},
    {"GENPASS [<bits>]",
     "Generate a secure 256-bit user password. The optional `bits` argument can be used to specify a different "
     "size."},
    {"LIST", "Show users details in config file format."},
    {"LOAD", "Reload users from the ACL file."},
    {"LOG [<count> | RESET]", "Show the ACL log entries."},
    {"SAVE", "Save the current config to the ACL file."},
    {"SETUSER <username> <attribute> [<attribute> ...]", "Create or modify a user with the specified attributes."},
    {"USERS", "List all the registered usernames."},
    {"WHOAMI", "Return the current connection username."},
};

// After a change of the users: subscribers whose user is gone, or may no
// longer hold one of their subscriptions, are closed, and so are monitors
// and replica links whose user may no longer run what started them (keys and
// commands are checked again at each client's next command anyway).
void close_revoked(const CommandContext& ctx) {
  const Services& svc = ctx.services;
  // The registry is what connections are closed through, so without one there is nothing to do.
  // Events and monitors are optional on their own: a missing one skips just its own step, and
  // replica links are still examined.
  if (svc.registry == nullptr) return;
  if (svc.events != nullptr) a::close_revoked_subscribers(*svc.users, svc.events->hub, *svc.registry);
  if (svc.monitors != nullptr) a::close_revoked_monitors(*svc.users, *svc.monitors, *svc.registry);
  a::close_revoked_replicas(*svc.users, *svc.registry);
}

// Users deleted (ACL DELUSER, or gone after ACL LOAD) take their connections
// with them: a connection logged in as one must not run another command, nor
// be served by a blocking command it waits in. The caller's own connection,
// when it is one of them, ends after this reply. A login racing the deletion
// is caught at its next command (the user's incarnation is gone). Called
// after close_revoked, which finds subscribers by their registry records and
// drops their deliveries at once; this removes the records.
void end_connections_of(const CommandContext& ctx, const std::vector<std::string>& names) {
  if (ctx.services.registry == nullptr) return;
  for (const std::string& name : names) {
    clients::ClientFilter of_user;
    of_user.user = name;
    ctx.services.registry->kill_matching(of_user, ctx.client_id);
  }
}

// ACL SAVE writes a name bare and loading splits its lines at every Unicode
// white-space character: a name holding one would come back as a shorter
// name and a stray rule, and stop ACL LOAD and the next start.
// REQUIRES: `n` is valid UTF-8.
bool bad_name(std::string_view n) {
  if (n.empty()) return true;
  // The loop has no increment of its own: next_code_point moves i past the character it decodes.
  // Stepping by bytes instead would miss white space that UTF-8 encodes in several bytes, such as
  // U+00A0.
  for (std::size_t i = 0; i < n.size();) {
    const char32_t c = base::next_code_point(n, i);
    if (c == U'\0' || base::is_unicode_space(c)) return true;
  }
  return false;
}

// Without an argument the reply is the category names; with one it is the commands of that
// category. The argument is lower-cased before the lookup, so CAT READ and CAT read give the same
// answer, and an unknown category is echoed in its lower-case form.
Reply cat(CommandContext& ctx) {
  if (ctx.argv.size() < 3) {
    std::vector<std::string> names(command_table::categories::CATEGORY_NAMES.begin(),
                                   command_table::categories::CATEGORY_NAMES.end());
    return bulk_array(names);
  }
  const std::string name = base::ascii_lower(base::to_utf8_lossy(ctx.argv[2]));
  std::optional<std::vector<std::string_view>> members = command_table::categories::members(name);
  if (!members) return err("ERR Unknown category '" + name + "', try ACL CAT");
  std::vector<w::Frame> out;
  for (std::string_view m : *members) out.push_back(w::resp_bulk(m));
  return w::resp_array(std::move(out));
}

// Replies with log entries, 10 unless a count is given, or empties the log on RESET. More than one
// argument after LOG is refused before any of them is looked at, so LOG RESET x does not reset.
Reply log(CommandContext& ctx) {
  const a::AclLog& log_ref = *ctx.services.acl_log;
  uint64_t count = 10;
  if (ctx.argv.size() > 3) {
    std::string sub = base::to_utf8_lossy(ctx.argv[1]);
    if (sub.size() > 128) sub.resize(128);
    return err("ERR unknown subcommand or wrong number of arguments for '" + sub + "'. Try ACL HELP.");
  }
  if (ctx.argv.size() == 3) {
    // Tested before the number is parsed, since the word would otherwise be refused as not an
    // integer.
    if (base::ascii_iequal(ctx.argv[2], "reset")) {
      ctx.services.acl_log->reset();
      return ok();
    }
    std::optional<int64_t> n = login::strict_integer(ctx.argv[2]);
    if (!n) return err("ERR value is not an integer or out of range");
    // Negative counts become 0 before the cast; cast directly, -1 would turn into the largest
    // uint64_t and ask for everything.
    count = *n > 0 ? static_cast<uint64_t>(*n) : 0;
  }
  return format_acl_log(log_ref.get(count), ctx.protocol);
}

Reply getuser(CommandContext& ctx) {
  if (ctx.argv.size() < 3) return wrong_args("getuser");
  if (!base::is_valid_utf8(ctx.argv[2])) return err("ERR invalid username");
  // The whole reply is built inside the callback, where the user pointer is valid; the frames must
  // not be assembled after read_user returns. An unknown user gives a null bulk, not an error.
  return ctx.services.users->read_user(ctx.argv[2], [](const a::AclUser* u) -> Reply {
    if (u == nullptr) return w::resp_null_bulk();
    std::vector<std::string> flags = {u->enabled ? "on" : "off"};
    if (u->nopass) flags.push_back("nopass");
    std::vector<w::Frame> selectors;
    for (const a::Selector& s : u->selectors) {
      // Each selector repeats the commands, keys and channels pairs of the user itself, nested one
      // array deeper.
      selectors.push_back(w::resp_array({w::resp_bulk("commands"), w::resp_bulk(s.commands), w::resp_bulk("keys"),
                                         w::resp_bulk(a::join(s.keys)), w::resp_bulk("channels"),
                                         w::resp_bulk(a::channels_string(s.channels))}));
    }
    std::vector<w::Frame> out;
    out.push_back(w::resp_bulk("flags"));
    out.push_back(bulk_array(flags));
    out.push_back(w::resp_bulk("passwords"));
    out.push_back(bulk_array(u->passwords));
    out.push_back(w::resp_bulk("commands"));
    out.push_back(w::resp_bulk(u->commands));
    out.push_back(w::resp_bulk("keys"));
    out.push_back(w::resp_bulk(a::join(u->keys)));
    out.push_back(w::resp_bulk("channels"));
    out.push_back(w::resp_bulk(a::channels_string(u->channels)));
    out.push_back(w::resp_bulk("selectors"));
    out.push_back(w::resp_array(std::move(selectors)));
    return w::resp_array(std::move(out));
  });
}

// Works in three stages: the arguments are turned into valid UTF-8 rules, the rules are applied to
// a copy of the user under the table's edit, and only after success are the epoch raised and
// connections closed. An error at any stage leaves the table as it was.
Reply setuser(CommandContext& ctx) {
  if (ctx.argv.size() < 3) return wrong_args("setuser");
  // Invalidations already gathered were earned under the rights in force:
  // they go out before the change can filter them away.
  const Services& svc = ctx.services;
  if (svc.tracking_table != nullptr && svc.registry != nullptr)
    ::velmor::tracking::flush_pending(*svc.tracking_table, *svc.registry, ctx.client_id);
  const std::string_view name = ctx.argv[2];
  // Must come before bad_name, which decodes the name and relies on it being valid UTF-8.
  if (!base::is_valid_utf8(name)) return err("ERR invalid username");
  if (bad_name(name)) return err("ERR Usernames can't contain spaces or null characters");
  std::vector<std::string> words;
  for (std::size_t i = 3; i < ctx.argv.size(); ++i) {
    const std::string_view arg = ctx.argv[i];
    if (base::is_valid_utf8(arg)) {
      words.emplace_back(arg);
    } else if (!arg.empty() && arg[0] == '>') {
      // A password may be any bytes, but rules are handled as text. One that is not UTF-8 is
      // therefore replaced by its hash form here: '>' plus bytes becomes '#' plus the hex digest,
      // and '<' plus bytes becomes '!' plus the digest. Other arguments that are not UTF-8 have no
      // such form and are refused.
      words.push_back("#" + a::sha256_hex(arg.substr(1)));
    } else if (!arg.empty() && arg[0] == '<') {
      words.push_back("!" + a::sha256_hex(arg.substr(1)));
    } else {
      return err("ERR invalid rule");
    }
  }
  // A selector in parentheses may arrive split over several arguments, as in "(+get" and "~k*)";
  // they are joined into one rule first. The result holds either an error text or the rules.
  auto merged = a::merge_selector_args(words);
  if (const std::string* e = std::get_if<std::string>(&merged)) return err("ERR " + *e);
  const auto& rules = std::get<std::vector<std::string>>(merged);
  std::optional<Reply> failure = ctx.services.users->edit([&](a::UserMap& map) -> std::optional<Reply> {
    auto it = map.find(std::string(name));
    // Rules are applied to this copy, not to the map's entry, so a command is all or nothing: if
    // the third rule fails, the first two are not kept. A name not in the map starts from
    // AclUser::make, and with no rules at all the user is still created.
    a::AclUser user = it != map.end() ? it->second : a::AclUser::make(std::string(name));
    // The rule as the client sent it: the reply goes back to that client
    // only (the users file's refusals, which reach the log, hide passwords).
    for (const std::string& rule : rules)
      if (a::RuleError e = a::apply_rule(user, rule))
        return err("ERR Error in ACL SETUSER modifier '" + rule + "': " + *e);
    if (name == "default") {
      // CONFIG REWRITE writes the default user's password as requirepass,
      // which needs the clear text the table does not keep. Under the
      // table's lock, so that the texts kept match the passwords it holds.
      config::in_force::DefaultUser& known = config::in_force::shared_services().users;
      for (std::size_t i = 3; i < ctx.argv.size(); ++i) {
        const std::string_view arg = ctx.argv[i];
        if (arg.size() > 1 && arg[0] == '>' && base::is_valid_utf8(arg)) known.note_password(arg.substr(1));
      }
      // Runs after the new texts are noted, so that passwords which a later rule of the same
      // command removed are dropped again. It reads user.passwords and so has to stay ahead of the
      // std::move below.
      known.keep_only(user.passwords);
    }
    map.insert_or_assign(std::string(name), std::move(user));
    return std::nullopt;
  });
  if (failure) return std::move(*failure);
  // Raised only once the table holds the new rights; raised earlier, a thread could see the new
  // epoch and still read the old rights.
  a::ACL_EPOCH.fetch_add(1, std::memory_order_acq_rel);
  close_revoked(ctx);
  return ok();
}

// Replies with the number of users actually removed. Unknown names are passed over, and a name
// given twice counts once, because the second erase finds nothing: DELUSER bob bob nobody replies
// 1 if only bob exists.
Reply deluser(CommandContext& ctx) {
  if (ctx.argv.size() < 3) return wrong_args("deluser");
  // All names are checked before any is erased, so DELUSER alice default is refused with alice
  // still in place. The comparison is exact, letter case included.
  for (std::size_t i = 2; i < ctx.argv.size(); ++i)
    if (ctx.argv[i] == "default") return err("ERR The 'default' user cannot be removed");
  const std::vector<std::string> removed = ctx.services.users->edit([&](a::UserMap& map) {
    std::vector<std::string> names;
    for (std::size_t i = 2; i < ctx.argv.size(); ++i)
      if (base::is_valid_utf8(ctx.argv[i]) && map.erase(std::string(ctx.argv[i])) != 0) names.emplace_back(ctx.argv[i]);
    return names;
  });
  // With nothing removed no rights have changed, so the epoch stays and no connection is examined.
  if (!removed.empty()) {
    a::ACL_EPOCH.fetch_add(1, std::memory_order_acq_rel);
    close_revoked(ctx);
    end_connections_of(ctx, removed);
  }
  return w::resp_integer(static_cast<int64_t>(removed.size()));
}

Reply genpass(CommandContext& ctx) {
  uint64_t bits = 256;
  if (ctx.argv.size() >= 3) {
    std::optional<uint64_t> n =
        base::is_valid_utf8(ctx.argv[2]) ? base::read_unsigned(ctx.argv[2], UINT64_MAX) : std::nullopt;
    if (!n || *n < 1 || *n > 4096)
      return err("ERR The optional argument must be between 1 and 4096, and divisible by 4");
    bits = *n;
  }
  // One hex digit carries 4 bits, and both divisions round up. For 256 bits that is 64 digits from
  // 32 bytes; for 12 bits it is 3 digits from 2 bytes, whose 4 digits are cut to 3 by the resize
  // below.
  const std::size_t chars = static_cast<std::size_t>((bits + 3) / 4);
  std::vector<unsigned char> bytes((chars + 1) / 2);
  RAND_bytes(bytes.data(), static_cast<int>(bytes.size()));
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  out.resize(chars);
  return w::resp_bulk(out);
}

// Asks check_permission what it would say of the command without running it. A refusal is a normal
// bulk reply holding the reason, while an unknown user or command is an error; the user is looked
// up first, so with both unknown the user is the one reported.
Reply dryrun(CommandContext& ctx) {
  if (ctx.argv.size() < 4) return wrong_args("dryrun");
  if (!base::is_valid_utf8(ctx.argv[2])) return err("ERR invalid username");
  std::string cmd = base::to_utf8_lossy(ctx.argv[3]);
  for (char& c : cmd)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  const std::string_view user_name = ctx.argv[2];
  // Drops ACL, DRYRUN and the user name, so the arguments look as if the client had sent the
  // command itself: for ACL DRYRUN bob GET k, rest is GET k. The arity check above guarantees at
  // least the command name.
  const Argv rest = ctx.argv.subspan(3);
  return ctx.services.users->read_user(user_name, [&](const a::AclUser* u) -> Reply {
    if (u == nullptr) return err("ERR User '" + std::string(user_name) + "' not found");
    if (!command_table::registry::is_registered(cmd))
      return err("ERR Command '" + base::to_utf8_lossy(ctx.argv[3]) + "' not found");
    std::optional<a::Denied> d = a::check_permission(*u, cmd, rest);
    if (!d) return ok();
    std::string text = d->message(user_name);
    return w::resp_bulk(std::string_view(text).substr(7));  // without "NOPERM "
  });
}

// Loads the configured users file into the table. On an error it returns before any connection is
// touched; on success, dropped holds the names whose connections are to be ended.
Reply load(CommandContext& ctx) {
  const std::string& path = ctx.services.options->aclfile;
  if (path.empty()) return err("ERR This Velmor instance is not configured to use an ACL file");
  const std::string requirepass = config::in_force::shared_services().users.password_digest();
  std::vector<std::string> dropped;
  if (std::optional<std::string> e = a::load_users_file(*ctx.services.users, path, requirepass, &dropped))
    return err("ERR " + *e + ". WARNING: ACL errors detected, no change to the previously active ACL rules was performed");
  close_revoked(ctx);
  end_connections_of(ctx, dropped);
  return ok();
}

Reply save(CommandContext& ctx) {
  const std::string& path = ctx.services.options->aclfile;
  if (path.empty())
    return err(
        "ERR This Velmor instance is not configured to use an ACL file. You may want to specify users via the ACL "
        "SETUSER command and make sure to also set an aclfile configuration directive.");
  if (std::optional<std::string> e = a::save_users_file(path, *ctx.services.users)) return err("ERR saving ACL file: " + *e);
  return ok();
}

}  // namespace

// Writes each entry as ten name and value pairs, hence the reserve of 20 frames. resp_map_for gets
// the protocol to choose the container, and names and values must stay strictly alternating for
// it.
std::string format_acl_log(const std::vector<a::AclLogEntry>& entries, uint8_t protocol) {
  std::vector<w::Frame> out;
  out.reserve(entries.size());
  for (const a::AclLogEntry& e : entries) {
    std::vector<w::Frame> f;
    f.reserve(20);
    f.push_back(w::resp_bulk("count"));
    f.push_back(w::resp_integer(static_cast<int64_t>(e.count)));
    f.push_back(w::resp_bulk("reason"));
    f.push_back(w::resp_bulk(e.reason));
    f.push_back(w::resp_bulk("context"));
    f.push_back(w::resp_bulk(e.context));
    f.push_back(w::resp_bulk("object"));
    f.push_back(w::resp_bulk(e.object));
    f.push_back(w::resp_bulk("username"));
    f.push_back(w::resp_bulk(e.username));
    f.push_back(w::resp_bulk("age-seconds"));
    // The age is a native double from protocol 3 on; older protocols have no such type and get it
    // as formatted text.
    f.push_back(protocol >= 3 ? w::resp_double_resp3(e.age_seconds) : w::resp_bulk(w::format_redis_double(e.age_seconds)));
    f.push_back(w::resp_bulk("client-info"));
    f.push_back(w::resp_bulk(e.client_info));
    f.push_back(w::resp_bulk("entry-id"));
    f.push_back(w::resp_integer(static_cast<int64_t>(e.entry_id)));
    f.push_back(w::resp_bulk("timestamp-created"));
    f.push_back(w::resp_integer(static_cast<int64_t>(e.timestamp_created)));
    f.push_back(w::resp_bulk("timestamp-last-updated"));
    f.push_back(w::resp_integer(static_cast<int64_t>(e.timestamp_last_updated)));
    out.push_back(w::resp_map_for(protocol, std::move(f)));
  }
  return w::resp_array(std::move(out));
}

// Returns nullopt for a name other than ACL, which differs from an error reply. The name is
// compared exactly and so must already be upper-cased, whereas the subcommand is upper-cased here.
MaybeReply handle(CommandContext& ctx, std::string_view name) {
  if (name != "ACL") return std::nullopt;
  if (ctx.argv.size() < 2) return err(resp::errors::wrong_arity("acl"));
  // The lossy conversion keeps the text valid UTF-8 for the unknown-subcommand error at the end,
  // which echoes it.
  std::string sub = base::to_utf8_lossy(ctx.argv[1]);
  for (char& c : sub)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  if (sub == "CAT") return cat(ctx);
  if (sub == "LOG") return log(ctx);
  if (sub == "LIST") {
    std::vector<std::string> lines = ctx.services.users->read_all([](const a::UserMap& map) {
      std::vector<std::string> out;
      for (const auto& [n, u] : map) out.push_back(a::to_acl_string(u));
      return out;
    });
    // Sorted on the copied lines, after read_all has returned, so the order of the reply does not
    // depend on the map's and the sorting is not done inside the table's callback.
    std::sort(lines.begin(), lines.end());
    return bulk_array(lines);
  }
  if (sub == "USERS") {
    std::vector<std::string> names = ctx.services.users->read_all([](const a::UserMap& map) {
      std::vector<std::string> out;
      for (const auto& [n, u] : map) out.push_back(n);
      return out;
    });
    std::sort(names.begin(), names.end());
    return bulk_array(names);
  }
  if (sub == "SAVE") return save(ctx);
  if (sub == "LOAD") return load(ctx);
  if (sub == "HELP") return server::help("ACL", HELP_ROWS);
  if (sub == "WHOAMI") return w::resp_bulk(ctx.user);
  if (sub == "DRYRUN") return dryrun(ctx);
  if (sub == "GETUSER") return getuser(ctx);
  if (sub == "SETUSER") return setuser(ctx);
  if (sub == "DELUSER") return deluser(ctx);
  if (sub == "GENPASS") return genpass(ctx);
  return err("ERR unknown subcommand '" + sub + "'. Try ACL HELP.");
}

}  // namespace velmor::commands::acl
