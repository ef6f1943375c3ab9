// acl (users file): one line of rule words per user, loaded all or nothing
// (at start-up and by ACL LOAD) and saved by ACL SAVE.
//
// Saving writes "<path>.tmp" with mode 0600, syncs it, renames it over the
// path and syncs the directory; saves are serialised. Patterns that would
// not read back as written (white space, parentheses, quotes) are written in
// a quoted form that loading understands.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acl/users.h"

namespace velmor::config {
struct Config;
}

namespace velmor::acl {

// The users of the file at `path` when every line is good, else the error
// text, every bad line with its number; a rule that may hold a password is
// named by the marker (rule_as_shown). Reads only.
std::variant<UserMap, std::string> read_users_file(const std::string& path);

// Parses the file at `path` into a new table and, when every line is good,
// replaces the table's users (ACL_EPOCH moves) and, with `dropped`, stores
// there the names the table held that the file lacks. Else the error text
// and nothing changes. A file without a "default" line gets the default user
// of requirepass, given as its password's digest (empty = nopass).
std::optional<std::string> load_users_file(Users& users, const std::string& path,
                                           std::string_view requirepass_digest,
                                           std::vector<std::string>* dropped = nullptr);

// Writes every user to `path`; the operating-system error text on failure.
std::optional<std::string> save_users_file(const std::string& path, const Users& users);

// Start-up: loads `aclfile` when set and logs "ACL file loaded: <path>" at
// INFO. On failure nothing changes and the FATAL text that refuses the start
// is returned; the caller ends the process (other threads already run).
std::optional<std::string> load_acl_file(const config::Config& options, Users& users);

}  // namespace velmor::acl
