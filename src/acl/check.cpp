#include "acl/check.h"

#include <algorithm>
#include <array>
#include <memory>

#include <absl/container/flat_hash_map.h>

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

// Categories as bits: the category lists never change while the process
// runs, so each command name (upper case, "CONTAINER|SUB" for subcommand
// members) maps to the set of categories that list it, built once.
struct CategoryIndex {
  absl::flat_hash_map<std::string, int> bit_of;          // lower-case category name
  absl::flat_hash_map<std::string, uint32_t> mask_of;    // member name -> categories

  CategoryIndex() {
    int bit = 0;
    for (std::string_view cat : command_table::categories::CATEGORY_NAMES) {
      const std::optional<std::vector<std::string_view>> names = command_table::categories::members(cat);
      for (std::string_view n : *names) mask_of[std::string(n)] |= uint32_t{1} << bit;
      bit_of.emplace(std::string(cat), bit++);
    }
    bit_of.emplace("sorted_set", bit_of.at("sortedset"));
    bit_of.emplace("transactions", bit_of.at("transaction"));
  }

  static const CategoryIndex& get() {
    static const CategoryIndex* index = new CategoryIndex();
    return *index;
  }

  uint32_t mask(std::string_view upper_name) const {
    auto it = mask_of.find(absl::string_view(upper_name.data(), upper_name.size()));
    return it == mask_of.end() ? 0 : it->second;
  }

  // The bit of a category name in any letter case; -1 when unknown.
  int bit(std::string_view name) const {
    char buf[32];
    if (name.size() >= sizeof buf) return -1;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      buf[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
    auto it = bit_of.find(absl::string_view(buf, name.size()));
    return it == bit_of.end() ? -1 : it->second;
  }
};

// The command as the rules see it: the full name (NAME or NAME|SUB, upper
// case), its base name and the categories that list either.
struct RuleName {
  std::string full_storage;
  std::string_view full;
  std::string_view base;

  RuleName(std::string_view name, std::span<const std::string_view> argv) : base(name) {
    if (argv.size() >= 2 && listed(CONTAINERS, name)) {
      full_storage = acl_command_name(name, argv[1]);
      full = full_storage;
    } else {
      full = name;
    }
  }

  uint32_t categories() const {
    if (!categories_) {
      const CategoryIndex& index = CategoryIndex::get();
      uint32_t m = index.mask(full);
      if (full.size() != base.size()) m |= index.mask(base);
      categories_ = m;
    }
    return *categories_;
  }

 private:
  mutable std::optional<uint32_t> categories_;
};

bool commands_allow(std::string_view commands, const RuleName& cmd) {
  bool allowed = false;
  std::size_t i = 0;
  while (i < commands.size()) {
    // A single blank separates the words of a stored rule text.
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
      const std::string_view cat = w.substr(2);
      // Any letter case of @all covers every command.
      bool hit = base::ascii_iequal(cat, "all");
      if (!hit) {
        const int bit = CategoryIndex::get().bit(cat);
        hit = bit >= 0 && (cmd.categories() >> bit & 1u) != 0;
      }
      if (hit) allowed = w[0] == '+';
    } else if (w[0] == '+' || w[0] == '-') {
      const std::string_view text = w.substr(1);
      if (base::ascii_iequal(text, cmd.full) || base::ascii_iequal(text, cmd.base)) allowed = w[0] == '+';
    }
  }
  return allowed;
}

// The verdict of a rule text for a command depends on nothing else (the
// categories are fixed), so each thread keeps its recent verdicts: a
// restricted client repeating its commands walks its rule text once.
bool commands_allow_cached(std::string_view commands, const RuleName& cmd) {
  struct Slot {
    std::string text;
    std::string full;
    bool allowed = false;
  };
  thread_local std::array<Slot, 64> slots;
  Slot& slot = slots[(std::hash<std::string_view>{}(cmd.full) + commands.size()) & 63];
  if (!slot.full.empty() && slot.full == cmd.full && slot.text == commands) return slot.allowed;
  const bool allowed = commands_allow(commands, cmd);
  slot.text.assign(commands);
  slot.full.assign(cmd.full);
  slot.allowed = allowed;
  return allowed;
}

std::optional<Denied> allow(std::string_view commands, const std::vector<KeyPattern>& keys,
                            const std::vector<std::string>& channels, std::string_view name,
                            std::span<const std::string_view> argv, const RuleName& cmd);

// Glob match with a quick refusal when the text does not begin with the
// pattern's literal head (most patterns of a user fail there).
bool glob_matches(std::string_view pattern, std::string_view text) {
  std::size_t i = 0;
  for (; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '*' || c == '?' || c == '[' || c == '\\') break;
    if (i >= text.size() || text[i] != c) return false;
  }
  if (i == pattern.size()) return text.size() == pattern.size();
  return base::glob::matches(pattern, text);
}

bool channel_matches(const std::vector<std::string>& patterns, std::string_view channel) {
  for (const std::string& p : patterns)
    if (glob_matches(p, channel)) return true;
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
    if (p.pattern == "*" || glob_matches(p.pattern, key)) return true;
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
  return allow(commands, keys, channels, name, argv, RuleName(name, argv));
}

namespace {

std::optional<Denied> allow(std::string_view commands, const std::vector<KeyPattern>& keys,
                            const std::vector<std::string>& channels, std::string_view name,
                            std::span<const std::string_view> argv, const RuleName& cmd) {
  if (commands != "+@all" && !commands_allow_cached(commands, cmd))
    return Denied{Denied::Kind::command, lower(cmd.full)};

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

}  // namespace

std::optional<Denied> check_permission(const AclUser& user, std::string_view name,
                                       std::span<const std::string_view> argv) {
  if (name == "AUTH" || name == "HELLO") return std::nullopt;
  if (!user.enabled) return command_denial(name, argv);
  const RuleName cmd(name, argv);
  std::optional<Denied> own = allow(user.commands, user.keys, user.channels, name, argv, cmd);
  if (!own) return std::nullopt;
  for (const Selector& s : user.selectors)
    if (!allow(s.commands, s.keys, s.channels, name, argv, cmd)) return std::nullopt;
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
