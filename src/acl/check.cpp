#include "acl/check.h"

#include <algorithm>
#include <array>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "base/glob.h"
#include "base/names.h"
#include "base/text.h"
#include "command_table/categories.h"
#include "command_table/keyspec.h"
#include "command_table/table.h"

namespace velmor::acl {

namespace {

constexpr std::array<std::string_view, 18> CONTAINERS = {
    "ACL",     "BACKUP",  "CLIENT", "CLUSTER", "COMMAND", "CONFIG",  "FUNCTION", "HIMPORT", "HOTKEYS",
    "LATENCY", "MEMORY",  "MODULE", "OBJECT",  "PUBSUB",  "SCRIPT",  "SLOWLOG",  "XGROUP",  "XINFO",
};

constexpr std::array<std::string_view, 46> WRITE_ONLY_COMMANDS = {
    "APPEND", "DEL",      "EXPIRE",  "EXPIREAT", "GEOADD",  "HDEL",   "HMSET",  "HSET",    "HSETNX",  "JSON.DEL",
    "JSON.SET", "LINSERT", "LPUSH",  "LPUSHX",   "LREM",    "LSET",   "LTRIM",  "MSET",    "MSETEX",  "MSETNX",
    "PERSIST", "PEXPIRE", "PEXPIREAT", "PFADD",  "PSETEX",  "RESTORE", "RPUSH", "RPUSHX",  "SADD",    "SETEX",
    "SETNX",  "SETRANGE", "SREM",    "TS.ADD",   "TS.CREATE", "TS.MADD", "UNLINK", "XACK",  "XADD",    "XDEL",
    "XTRIM",  "ZADD",     "ZREM",    "ZREMRANGEBYLEX", "ZREMRANGEBYRANK", "ZREMRANGEBYSCORE",
};

bool listed(std::span<const std::string_view> table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

std::string lower(std::string_view s) { return base::ascii_lower(s); }

// The lower-cased members of every category, built once: the lists never
// change while the process runs.
const std::unordered_set<std::string>* category_set(std::string_view category) {
  static const auto* sets = [] {
    auto* m = new std::unordered_map<std::string, std::unordered_set<std::string>>();
    auto add = [&](std::string_view cat) {
      std::unordered_set<std::string> s;
      const std::optional<std::vector<std::string_view>> names = command_table::categories::members(cat);
      for (std::string_view n : *names) s.insert(lower(n));
      m->emplace(std::string(cat), std::move(s));
    };
    for (std::string_view cat : command_table::categories::CATEGORY_NAMES) add(cat);
    add("sorted_set");
    add("transactions");
    return m;
  }();
  auto it = sets->find(std::string(category));
  return it == sets->end() ? nullptr : &it->second;
}

// Whether a rule's text names the command (full or base name, ASCII case
// ignored).
bool names(std::string_view text, std::string_view full, std::string_view base) {
  return base::ascii_iequal(text, full) || base::ascii_iequal(text, base);
}

bool commands_allow(std::string_view commands, std::string_view full, std::string_view base) {
  bool allowed = false;
  std::size_t i = 0;
  while (i < commands.size()) {
    // Rule texts are ASCII in practice; a single blank separates words.
    while (i < commands.size() && (commands[i] == ' ' || commands[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < commands.size() && commands[j] != ' ' && commands[j] != '\t') ++j;
    const std::string_view w = commands.substr(i, j - i);
    i = j;
    if (w.empty()) continue;
    if (w == "+@all" || w == "allcommands") {
      allowed = true;
    } else if (w == "-@all" || w == "nocommands") {
      allowed = false;
    } else if (w.size() >= 2 && (w[0] == '+' || w[0] == '-') && w[1] == '@') {
      const std::string cat = lower(w.substr(2));
      bool hit = false;
      if (cat == "all") {
        hit = true;  // any letter case of @all covers every command
      } else if (const auto* set = category_set(cat)) {
        hit = set->count(std::string(full)) != 0 || set->count(std::string(base)) != 0;
      }
      if (hit) allowed = w[0] == '+';
    } else if (w[0] == '+' || w[0] == '-') {
      if (names(w.substr(1), full, base)) allowed = w[0] == '+';
    }
  }
  return allowed;
}

bool channel_matches(const std::vector<std::string>& patterns, std::string_view channel) {
  for (const std::string& p : patterns)
    if (base::glob::matches(p, channel)) return true;
  return false;
}

struct Need {
  bool read, write;
};

Need key_need(std::string_view name, std::span<const std::string_view> argv, std::size_t k, bool is_write) {
  if (name == "MIGRATE") return {true, true};
  if (name == "GEORADIUS" || name == "GEORADIUSBYMEMBER") return k == 0 ? Need{true, false} : Need{false, true};
  if (!is_write) return {true, false};
  if (name == "COPY" || name == "SORT") return k == 0 ? Need{true, false} : Need{false, true};
  if (name == "SET") {
    bool get = false;
    for (std::size_t i = 3; i < argv.size(); ++i) get = get || base::ascii_iequal(argv[i], "GET");
    return {get, true};
  }
  if (listed(WRITE_ONLY_COMMANDS, name)) return {false, true};
  static constexpr std::string_view STORE[] = {"BITOP",       "SDIFFSTORE",  "ZDIFFSTORE", "SINTERSTORE", "SUNIONSTORE",
                                               "ZINTERSTORE", "ZRANGESTORE", "ZUNIONSTORE", "GEOSEARCHSTORE"};
  if (listed(STORE, name)) return k == 0 ? Need{false, true} : Need{true, false};
  static constexpr std::string_view MOVE[] = {"LMOVE",   "SMOVE",    "BLMOVE",    "LMOVEM",    "BLMOVEM",
                                              "RENAME",  "RENAMENX", "RPOPLPUSH", "BRPOPLPUSH"};
  if (listed(MOVE, name)) return k == 0 ? Need{true, true} : Need{false, true};
  return {true, true};
}

bool key_granted(const std::vector<KeyPattern>& keys, std::string_view key, Need need) {
  for (const KeyPattern& p : keys) {
    if ((need.read && !p.read) || (need.write && !p.write)) continue;
    if (p.pattern == "*" || base::glob::matches(p.pattern, key)) return true;
  }
  return false;
}

Denied command_denial(std::string_view name, std::span<const std::string_view> argv) {
  std::optional<std::string_view> first;
  if (argv.size() >= 2) first = argv[1];
  return Denied{Denied::Kind::command, lower(acl_command_name(name, first))};
}

}  // namespace

std::string Denied::message(std::string_view user) const {
  std::string text = "NOPERM User ";
  text += user;
  text += kind == Kind::command ? " has no permissions to run the '" : " has no permissions to access the '";
  text += object;
  text += kind == Kind::command ? "' command" : kind == Kind::key ? "' key" : "' channel";
  return text;
}

std::string acl_command_name(std::string_view name, std::optional<std::string_view> first_arg) {
  std::string out(name);
  if (first_arg && listed(CONTAINERS, name)) {
    out += '|';
    std::string sub = base::to_utf8_lossy(*first_arg);
    for (char& c : sub)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    out += sub;
  }
  return out;
}

std::optional<Denied> permissions_allow(std::string_view commands, const std::vector<KeyPattern>& keys,
                                        const std::vector<std::string>& channels, std::string_view name,
                                        std::span<const std::string_view> argv) {
  // Command rules. The full name is only built for containers; every other
  // name is its own base name.
  if (commands != "+@all") {
    std::string full = lower(acl_command_name(name, argv.size() >= 2 ? std::optional(argv[1]) : std::nullopt));
    const std::string_view base = std::string_view(full).substr(0, full.find('|'));
    if (!commands_allow(commands, full, base)) return Denied{Denied::Kind::command, std::move(full)};
  }

  // Channels.
  const bool publish = name == "PUBLISH" || name == "SPUBLISH";
  const bool subscribe = name == "SUBSCRIBE" || name == "SSUBSCRIBE";
  const bool psubscribe = name == "PSUBSCRIBE";
  if (publish || subscribe || psubscribe) {
    if (std::find(channels.begin(), channels.end(), "*") != channels.end()) return std::nullopt;
    const std::size_t end = publish ? std::min<std::size_t>(argv.size(), 2) : argv.size();
    for (std::size_t i = 1; i < end; ++i) {
      const bool ok = psubscribe ? std::find(channels.begin(), channels.end(), argv[i]) != channels.end()
                                 : channel_matches(channels, argv[i]);
      if (!ok) return Denied{Denied::Kind::channel, base::to_utf8_lossy(argv[i])};
    }
    return std::nullopt;
  }

  // Keys.
  if (keys.size() == 1 && keys[0].all_keys()) return std::nullopt;
  if (std::any_of(keys.begin(), keys.end(), [](const KeyPattern& p) { return p.all_keys(); })) return std::nullopt;
  const command_table::CommandRow* row = command_table::find_command(name);
  const command_table::keyspec::Keys positions = command_table::keyspec::key_positions(row, argv);
  const bool is_write = row != nullptr && row->has(command_table::flag::WRITE);
  std::size_t k = 0;
  for (std::size_t p : positions) {
    if (!key_granted(keys, argv[p], key_need(name, argv, k, is_write)))
      return Denied{Denied::Kind::key, base::to_utf8_lossy(argv[p])};
    ++k;
  }
  return std::nullopt;
}

std::optional<Denied> check_permission(const AclUser& user, std::string_view name,
                                       std::span<const std::string_view> argv) {
  if (name == "AUTH" || name == "HELLO") return std::nullopt;
  if (!user.enabled) return command_denial(name, argv);
  std::optional<Denied> own = permissions_allow(user.commands, user.keys, user.channels, name, argv);
  if (!own) return std::nullopt;
  for (const Selector& s : user.selectors)
    if (!permissions_allow(s.commands, s.keys, s.channels, name, argv)) return std::nullopt;
  return own;
}

bool may_read_key(const AclUser& user, std::string_view key) {
  if (!user.enabled) return false;
  const Need read{true, false};
  if (key_granted(user.keys, key, read)) return true;
  for (const Selector& s : user.selectors)
    if (key_granted(s.keys, key, read)) return true;
  return false;
}

bool holds_all_keys(const AclUser& user) {
  return user.enabled && std::any_of(user.keys.begin(), user.keys.end(), [](const KeyPattern& p) { return p.all_keys(); });
}

void track_restriction_counters(const AclUser* user, RestrictionFlags& flags) {
  bool key_restricted = false;
  bool command_restricted = false;
  if (user != nullptr) {
    key_restricted = !std::any_of(user->keys.begin(), user->keys.end(), [](const KeyPattern& p) { return p.all_keys(); });
    command_restricted = !(user->enabled && user->commands == "+@all" &&
                           std::find(user->channels.begin(), user->channels.end(), "*") != user->channels.end());
  }
  auto move = [](bool& flag, bool now, std::atomic<uint64_t>& counter) {
    if (flag == now) return;
    if (now) {
      counter.fetch_add(1, std::memory_order_relaxed);
    } else {
      counter.fetch_sub(1, std::memory_order_relaxed);
    }
    flag = now;
  };
  move(flags.key_restricted, key_restricted, RESTRICTED_KEY_CLIENTS);
  move(flags.command_restricted, command_restricted, RESTRICTED_CMD_CLIENTS);
}

}  // namespace velmor::acl
