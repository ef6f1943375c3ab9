// command_table::categories: the 29 ACL categories of the commands. A fixed
// list of names per category, or a rule over the rows or other lists (fast is
// the rows' fast flag; json, search, timeseries, slow, dangerous, write,
// read); a command's categories are always derived from these.
//
// Callers: COMMAND (rows and LIST FILTERBY ACLCAT), the ACL rule language and
// ACL CAT, the latency monitor's fast-command test.
//
// Names: members are registered names (upper case, "JSON.SET") or, in admin,
// dangerous and write only, subcommands "CONTAINER|SUB". Category names are
// lower case and compared byte for byte; callers lower-case the client's text.
//
// Concurrency: pure functions over constant tables; any thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmor::command_table::categories {

// The category names in ACL CAT's order (also the order of a command's
// categories in its COMMAND row).
inline constexpr std::array<std::string_view, 29> CATEGORY_NAMES = {
    "admin",     "array",  "bitmap",  "blocking", "cluster",    "connection", "dangerous", "fast",
    "generic",   "geo",    "hash",    "hyperloglog", "json",    "keyspace",   "list",      "pubsub",
    "read",      "scripting", "search", "server",  "set",       "slow",       "sortedset", "stream",
    "string",    "timeseries", "transaction", "vector", "write",
};

// The fast category (85 names) and the admin category (59 names).
extern const std::array<std::string_view, 85> FAST_COMMANDS;
extern const std::array<std::string_view, 59> ADMIN_COMMANDS;

// The members of `category` (exact bytes: one of CATEGORY_NAMES, or the extra
// spellings sorted_set and transactions), a new list in the category's order;
// nothing for any other text.
std::optional<std::vector<std::string_view>> members(std::string_view category);

// For every registered name, its categories in CATEGORY_NAMES order without
// server, cluster and generic (subcommand members count for no command).
std::unordered_map<std::string_view, std::vector<std::string_view>> command_categories();

}  // namespace velmor::command_table::categories
