// acl (check): whether a user may run one command with its arguments — the
// command itself, the keys it touches with the access it needs, the channels
// it names — and the restriction counters that let the pipeline skip the check
// while no connected client is restricted.
//
// Callers: the pipeline (every command while a counter is non-zero), the
// connection task (AUTH/HELLO login, the epoch check), ACL DRYRUN, client-side
// caching (may_read_key), the FT entry (may_reach_prefixes), and the
// time-series label searches and SORT's patterns (reached_keys).
//
// Concurrency: the caller holds the user table's read lock across the lookup
// and the check; the check takes no lock. The counters are atomics.
// check_user, may_reach_prefixes and reached_keys take the read lock only to
// copy a user into its thread's cache.
//
// Hot path: runs for every command of a restricted client. Category lists
// are built once per process into lookup sets; globs are matched directly.
// What a command's keys need and whether it is named with its subcommand or
// checked by channels are facts of its row (command_table/table.h).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acl/reach.h"
#include "acl/users.h"

namespace velmor::command_table {
struct CommandRow;
namespace keyspec {
class Keys;
}  // namespace keyspec
}  // namespace velmor::command_table

namespace velmor::acl {

struct Denied {
  // `index`: the keys a search index covers (the object is the index's
  // name); the ACL log records it as a refused key.
  enum class Kind : uint8_t { command, key, channel, index };
  Kind kind;
  std::string object;
  // "NOPERM User <user> has no permissions to ..." for this denial.
  std::string message(std::string_view user) const;
};
// Nothing, or why the user may not run the command (`name` upper-case, argv
// with the command first).
std::optional<Denied> check_permission(const AclUser& user, std::string_view name,
                                       std::span<const std::string_view> argv);
// The name rules use: NAME, or NAME|SUB for a container with a first argument.
std::string acl_command_name(std::string_view name, std::optional<std::string_view> first_arg);

// The check of the pipeline: the user named `user` of `users` looked up and
// checked as check_permission does. Each thread keeps compiled copies of the
// users it checks (command verdicts per command row, key patterns sorted into
// everything / literal prefix / exact / glob), valid until the next change of
// any users table (USERS_VERSION), so the common case takes no lock.
//
// `incarnation` is the one the caller's login holds (Incarnation::value; 0:
// whichever user has the name, for the server's own contexts). The copy that
// gives the rights also tells which incarnation they belong to, so a login
// whose user was deleted and made again is never judged by the new user's
// rights: the name gone, or held by another incarnation, is `user_missing`.
struct UserCheck {
  bool user_missing = false;
  std::optional<Denied> denial;
};
// `row` is command_table::find_command(name), which the caller has at hand;
// `keys` its key positions when the caller has found them (else found here).
UserCheck check_user(const Users& users, std::string_view user, uint64_t incarnation,
                     const command_table::CommandRow* row, std::string_view name,
                     std::span<const std::string_view> argv, const command_table::keyspec::Keys* keys = nullptr);

// Whether the user named `user` may run the command on every key that
// begins with one of `prefixes` (the empty prefix: every key), reading them,
// or with `write` writing them: its own permission set, or one of its
// selectors, must allow the command and hold, for each prefix, one pattern
// with the right that matches every key under it. A pattern that might
// leave some key under a prefix unmatched does not cover it. False for a
// user the table lacks or of another incarnation (as check_user). Uses the
// same per-thread copies as check_user.
bool may_reach_prefixes(const Users& users, std::string_view user, uint64_t incarnation,
                        const command_table::CommandRow* row, std::string_view name,
                        std::span<const std::string_view> argv, std::span<const std::string> prefixes, bool write);
// What the login `user` (of `incarnation`, as check_user) may read through
// the command `name` (its row `row`, upper-case name, argv with the command
// first) among keys the command reaches by their content rather than by the
// names it is given: the read patterns of the permission sets that, alone,
// allow this command with the keys and channels it names, by the same
// verdict as check_user. Nothing for a user missing, of another
// incarnation, or off, and for a command without a row or a container.
ReachedKeys reached_keys(const Users& users, std::string_view user, uint64_t incarnation,
                         const command_table::CommandRow* row, std::string_view name,
                         std::span<const std::string_view> argv);
// Whether the name `user` still belongs to the incarnation a login holds
// (0: to any user), from the same per-thread copies as check_user.
bool holds_login(const Users& users, std::string_view user, uint64_t incarnation);

// Whether every key that begins with `prefix` matches the glob `pattern`
// (exact for `*` and for patterns ending in an unescaped run of stars; any
// other pattern is taken to miss some key).
bool pattern_covers_prefix(std::string_view pattern, std::string_view prefix);

// Whether the user may read `key` (any of its own or its selectors' patterns).
bool may_read_key(const AclUser& user, std::string_view key);
// Whether the channel patterns of the user, its own or one selector's, allow
// a subscription to `name`: a channel or shard channel they match, or (with
// `pattern`) a pattern one of them equals, as SUBSCRIBE, SSUBSCRIBE and
// PSUBSCRIBE are checked. Command rules play no part.
bool may_subscribe(const AclUser& user, bool pattern, std::string_view name);

// A connection's place in the two counters.
struct RestrictionFlags {
  bool key_restricted = false;
  bool command_restricted = false;
};
// Brings the flags (and the counters) in line with `user`; null counts as
// unrestricted in both (a logged-out connection).
void track_restriction_counters(const AclUser* user, RestrictionFlags& flags);

}  // namespace velmor::acl
