#include "acl/check.h"

#include <algorithm>
#include <array>
#include <cstring>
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

using command_table::KeyAccess;
namespace mark = command_table::mark;

// Named with its first argument by the rules ("CONFIG|GET").
bool by_subcommand(std::string_view upper_name) {
  return command_table::marked(command_table::find_command(upper_name), mark::BY_SUBCOMMAND);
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
    if (argv.size() >= 2 && by_subcommand(name)) {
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

// Where the last element of a glob that is not a star ends, as the matcher
// reads the glob (`\x` one byte, `[...]` one class), when the glob ends in a
// run of stars; nothing otherwise, and for a class it never closes (which the
// matcher reads in its own way).
std::optional<std::size_t> head_before_trailing_stars(std::string_view p) {
  std::size_t head_end = 0;
  bool star_tail = false;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '*') {
      star_tail = true;
      ++i;
      continue;
    }
    star_tail = false;
    if (c == '\\') {
      i += i + 1 < p.size() ? 2 : 1;
    } else if (c == '[') {
      std::size_t j = i + 1;
      if (j < p.size() && p[j] == '^') ++j;
      bool closed = false;
      while (j < p.size()) {
        if (p[j] == '\\' && j + 1 < p.size()) {
          j += 2;
        } else if (p[j] == ']') {
          closed = true;
          ++j;
          break;
        } else if (j + 2 < p.size() && p[j + 1] == '-') {
          j += 3;
        } else {
          ++j;
        }
      }
      if (!closed) return std::nullopt;
      i = j;
    } else {
      ++i;
    }
    head_end = i;
  }
  if (!star_tail) return std::nullopt;
  return head_end;
}

bool channel_matches(const std::vector<std::string>& patterns, std::string_view channel) {
  for (const std::string& p : patterns)
    if (glob_matches(p, channel)) return true;
  return false;
}

bool is_channel_command(const command_table::CommandRow* row) { return command_table::marked(row, mark::CHANNELS); }

// The channels a publish or subscribe names against the set's patterns.
std::optional<Denied> channels_allow(const std::vector<std::string>& channels, std::string_view name,
                                     std::span<const std::string_view> argv) {
  const bool publish = name == "PUBLISH" || name == "SPUBLISH";
  const bool psubscribe = name == "PSUBSCRIBE";
  if (std::find(channels.begin(), channels.end(), "*") != channels.end()) return std::nullopt;
  const std::size_t end = publish ? std::min<std::size_t>(argv.size(), 2) : argv.size();
  for (std::size_t i = 1; i < end; ++i) {
    const bool ok = psubscribe ? std::find(channels.begin(), channels.end(), argv[i]) != channels.end()
                               : channel_matches(channels, argv[i]);
    if (!ok) return Denied{Denied::Kind::channel, base::to_utf8_lossy(argv[i])};
  }
  return std::nullopt;
}

struct Need {
  bool read, write;
};

// The access the k-th key of the command (its row) needs: the row's key
// access rule, and for most rows its write flag.
Need key_need(const command_table::CommandRow* row, std::span<const std::string_view> argv, std::size_t k,
              bool is_write) {
  const KeyAccess access = row != nullptr ? row->facts.access : KeyAccess::by_write_flag;
  // These two decide also for a command without the write flag.
  if (access == KeyAccess::read_write) return {true, true};
  if (access == KeyAccess::read_first) return k == 0 ? Need{true, false} : Need{false, true};
  if (!is_write) return {true, false};
  switch (access) {
    case KeyAccess::set: {
      bool get = false;
      for (std::size_t i = 3; i < argv.size(); ++i) get = get || base::ascii_iequal(argv[i], "GET");
      return {get, true};
    }
    case KeyAccess::write_only: return {false, true};
    case KeyAccess::store: return k == 0 ? Need{false, true} : Need{true, false};
    case KeyAccess::move: return k == 0 ? Need{true, true} : Need{false, true};
    default: return {true, true};
  }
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
  text += kind == Kind::command ? " has no permissions to run the '"
          : kind == Kind::index ? " has no permissions to access the keys of the '"
                                : " has no permissions to access the '";
  text += object;
  text += kind == Kind::command ? "' command" : kind == Kind::key ? "' key" : kind == Kind::index ? "' index" : "' channel";
  return text;
}

bool pattern_covers_prefix(std::string_view pattern, std::string_view prefix) {
  if (pattern == "*") return true;
  // Only the lone star matches the empty key.
  if (prefix.empty()) return false;
  // A glob H followed by stars matches a key when H matches some start of
  // it, the stars taking the rest: every key under the prefix matches when
  // H matches a start of the prefix itself.
  const std::optional<std::size_t> head = head_before_trailing_stars(pattern);
  if (!head) return false;
  const std::string_view h = pattern.substr(0, *head);
  if (h.empty()) return true;
  for (std::size_t j = 1; j <= prefix.size(); ++j)
    if (base::glob::matches(h, prefix.substr(0, j))) return true;
  return false;
}

std::string acl_command_name(std::string_view name, std::optional<std::string_view> first_arg) {
  std::string out(name);
  if (first_arg && by_subcommand(name)) {
    out += '|';
    std::string sub = base::to_utf8_lossy(*first_arg);
    for (char& c : sub)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    out += sub;
  }
  return out;
}

namespace {

std::optional<Denied> allow(std::string_view commands, const std::vector<KeyPattern>& keys,
                            const std::vector<std::string>& channels, std::string_view name,
                            std::span<const std::string_view> argv, const RuleName& cmd) {
  if (commands != "+@all" && !commands_allow_cached(commands, cmd))
    return Denied{Denied::Kind::command, lower(cmd.full)};

  const command_table::CommandRow* row = command_table::find_command(name);
  // Channels.
  if (is_channel_command(row)) return channels_allow(channels, name, argv);

  // Keys.
  if (keys.size() == 1 && keys[0].all_keys()) return std::nullopt;
  if (std::any_of(keys.begin(), keys.end(), [](const KeyPattern& p) { return p.all_keys(); })) return std::nullopt;
  const command_table::keyspec::Keys positions = command_table::keyspec::key_positions(row, argv);
  const bool is_write = row != nullptr && row->has(command_table::flag::WRITE);
  std::size_t k = 0;
  for (std::size_t p : positions) {
    if (!key_granted(keys, argv[p], key_need(row, argv, k, is_write)))
      return Denied{Denied::Kind::key, base::to_utf8_lossy(argv[p])};
    ++k;
  }
  return std::nullopt;
}

}  // namespace

bool may_subscribe(const AclUser& user, bool pattern, std::string_view name) {
  const std::string_view command = pattern ? "PSUBSCRIBE" : "SUBSCRIBE";
  const std::string_view argv[2] = {command, name};
  if (!channels_allow(user.channels, command, argv)) return true;
  for (const Selector& s : user.selectors)
    if (!channels_allow(s.channels, command, argv)) return true;
  return false;
}

std::optional<Denied> check_permission(const AclUser& user, std::string_view name,
                                       std::span<const std::string_view> argv) {
  if (command_table::marked(command_table::find_command(name), mark::NO_RIGHTS)) return std::nullopt;
  if (!user.enabled) return command_denial(name, argv);
  const RuleName cmd(name, argv);
  std::optional<Denied> own = allow(user.commands, user.keys, user.channels, name, argv, cmd);
  if (!own) return std::nullopt;
  for (const Selector& s : user.selectors)
    if (!allow(s.commands, s.keys, s.channels, name, argv, cmd)) return std::nullopt;
  return own;
}

namespace {

// ---- The compiled check ------------------------------------------------------

// Byte equality of two short runs, inline (a library call costs more than the
// few bytes of a user name or a key prefix).
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// What a command row is to the check, the same for every user: whether its
// name is a container (checked with its subcommand, the general road) or a
// publish/subscribe command (checked by channels), and whether it writes.
struct RowTraits {
  std::array<uint8_t, command_table::ROW_COUNT> bits{};
  static constexpr uint8_t CONTAINER = 1, CHANNELS = 2, LOGIN = 4, OWN_NEEDS = 8;

  RowTraits() {
    for (std::size_t i = 0; i < command_table::ROW_COUNT; ++i) {
      const command_table::CommandRow& r = command_table::ROWS[i];
      if (r.marked(mark::BY_SUBCOMMAND)) bits[i] |= CONTAINER;
      if (r.marked(mark::CHANNELS)) bits[i] |= CHANNELS;
      if (r.marked(mark::NO_RIGHTS)) bits[i] |= LOGIN;
      // key_need answers these before it looks at the write flag.
      if (r.facts.access == KeyAccess::read_write || r.facts.access == KeyAccess::read_first) bits[i] |= OWN_NEEDS;
    }
  }
  static const RowTraits& get() {
    static const RowTraits* traits = new RowTraits();
    return *traits;
  }
};

// A key pattern sorted by how it can be matched: the lone `*`, a literal
// prefix followed only by stars (`foo:*`), a literal (no glob bytes), or a
// general glob. The first three give the same answers as the glob matcher.
struct CompiledKey {
  enum class Form : uint8_t { all, prefix, exact, glob };
  Form form;
  bool read, write;
  std::string text;  // the prefix without its stars, the literal, or the glob

  explicit CompiledKey(const KeyPattern& p) : form(Form::glob), read(p.read), write(p.write), text(p.pattern) {
    const std::string_view t = p.pattern;
    if (t == "*") {
      form = Form::all;
      return;
    }
    const std::size_t special = t.find_first_of("*?[\\");
    if (special == std::string_view::npos) {
      form = Form::exact;
    } else if (special > 0 && t.find_first_not_of('*', special) == std::string_view::npos) {
      // A star run at the end matches any rest, the empty one included.
      form = Form::prefix;
      text.resize(special);
    }
  }

  bool matches(std::string_view key) const {
    switch (form) {
      case Form::all: return true;
      case Form::prefix:
        // Most patterns of a user fail at the first byte: test it inline.
        return key.size() >= text.size() && key[0] == text[0] &&
               same_bytes(key.data() + 1, text.data() + 1, text.size() - 1);
      case Form::exact:
        return key.size() == text.size() && (key.empty() || key[0] == text[0]) && key == text;
      case Form::glob: return glob_matches(text, key);
    }
    return false;
  }

  // Whether every key that begins with `prefix` matches.
  bool covers(std::string_view prefix) const {
    switch (form) {
      case Form::all: return true;
      case Form::prefix: return prefix.size() >= text.size() && prefix.compare(0, text.size(), text) == 0;
      case Form::exact: return false;  // one key, never all those under a prefix
      case Form::glob: return pattern_covers_prefix(text, prefix);
    }
    return false;
  }
};

// One permission set (the user's own or a selector's) compiled; `verdicts`
// caches, per command row, whether the rule text allows the command
// (0 not yet known, 1 allowed, 2 denied).
struct CompiledSet {
  const std::string* commands;
  const std::vector<std::string>* channels;
  bool all_commands;
  bool all_keys;
  // The patterns ordered by the byte a matching key must begin with; those
  // that can match a key beginning with any byte (or the empty key) last.
  // A key is tried against its first byte's run and the last run only: a
  // key is granted when any pattern matches, whatever the order.
  std::vector<CompiledKey> keys;
  std::array<uint32_t, 257> run{};  // keys[run[b], run[b + 1]) begin with b
  uint32_t any_from = 0;            // keys[any_from, end) begin with anything
  std::array<uint8_t, command_table::ROW_COUNT> verdicts{};

  // The byte every key a pattern matches begins with, or -1.
  static int lead(const CompiledKey& p) {
    if (p.form == CompiledKey::Form::all || p.text.empty()) return -1;
    const char c = p.text[0];
    if (p.form == CompiledKey::Form::glob && (c == '*' || c == '?' || c == '[' || c == '\\')) return -1;
    return static_cast<unsigned char>(c);
  }

  CompiledSet(const std::string& c, const std::vector<KeyPattern>& k, const std::vector<std::string>& ch)
      : commands(&c), channels(&ch), all_commands(c == "+@all"),
        all_keys(std::any_of(k.begin(), k.end(), [](const KeyPattern& p) { return p.all_keys(); })) {
    keys.reserve(k.size());
    for (const KeyPattern& p : k) keys.emplace_back(p);
    std::stable_sort(keys.begin(), keys.end(), [](const CompiledKey& a, const CompiledKey& b) {
      return static_cast<unsigned>(lead(a)) < static_cast<unsigned>(lead(b));  // -1 sorts last
    });
    std::size_t i = 0;
    for (int b = 0; b < 256; ++b) {
      run[static_cast<std::size_t>(b)] = static_cast<uint32_t>(i);
      while (i < keys.size() && lead(keys[i]) == b) ++i;
    }
    run[256] = static_cast<uint32_t>(i);
    any_from = static_cast<uint32_t>(i);
  }

  bool granted_in(std::size_t from, std::size_t to, std::string_view key, Need need) const {
    for (std::size_t i = from; i < to; ++i) {
      const CompiledKey& p = keys[i];
      if ((need.read && !p.read) || (need.write && !p.write)) continue;
      if (p.matches(key)) return true;
    }
    return false;
  }

  bool granted(std::string_view key, Need need) const {
    if (!key.empty()) {
      const std::size_t b = static_cast<unsigned char>(key[0]);
      if (granted_in(run[b], run[b + 1], key, need)) return true;
    }
    return granted_in(any_from, keys.size(), key, need);
  }

  // Whether the rule text allows the command (the row's verdict cached,
  // but for a container, which is named with its subcommand).
  bool allows_command(std::string_view name, std::span<const std::string_view> argv, std::size_t index,
                      uint8_t traits) {
    if (all_commands) return true;
    if ((traits & RowTraits::CONTAINER) != 0 && argv.size() >= 2) return commands_allow(*commands, RuleName(name, argv));
    uint8_t& v = verdicts[index];
    if (v == 0) v = commands_allow(*commands, RuleName(name, argv)) ? 1 : 2;
    return v == 1;
  }

  // Whether one pattern with the right covers every key under each prefix.
  bool covers(std::span<const std::string> prefixes, Need need) const {
    if (all_keys) return true;
    for (const std::string& prefix : prefixes) {
      const bool covered = std::any_of(keys.begin(), keys.end(), [&](const CompiledKey& p) {
        return (!need.read || p.read) && (!need.write || p.write) && p.covers(prefix);
      });
      if (!covered) return false;
    }
    return true;
  }

  // allow() for a command that is known, no container and no channel command.
  std::optional<Denied> allow(std::string_view name, std::span<const std::string_view> argv,
                              const command_table::CommandRow* row, std::size_t index, uint8_t traits,
                              const command_table::keyspec::Keys* found) {
    const bool channels_checked = (traits & RowTraits::CHANNELS) != 0;
    if (!allows_command(name, argv, index, traits)) return Denied{Denied::Kind::command, lower(name)};
    if (channels_checked) return channels_allow(*channels, name, argv);
    if (all_keys) return std::nullopt;
    const bool plain_read = !row->has(command_table::flag::WRITE) && (traits & RowTraits::OWN_NEEDS) == 0;
    if (plain_read && row->keys == 1 && argv.size() >= 2) {
      // One key at argv[1] (GET and its kind), read.
      if (granted(argv[1], Need{true, false})) return std::nullopt;
      return Denied{Denied::Kind::key, base::to_utf8_lossy(argv[1])};
    }
    std::optional<command_table::keyspec::Keys> own;
    if (found == nullptr) own = command_table::keyspec::key_positions(row, argv);
    const command_table::keyspec::Keys& positions = found != nullptr ? *found : *own;
    // Reads need read access to every key (key_need's own first answers).
    std::size_t k = 0;
    for (std::size_t p : positions) {
      const Need need = plain_read ? Need{true, false} : key_need(row, argv, k, row->has(command_table::flag::WRITE));
      if (!granted(argv[p], need))
        return Denied{Denied::Kind::key, base::to_utf8_lossy(argv[p])};
      ++k;
    }
    return std::nullopt;
  }
};

// A thread's copy of one user (passwords left out) with its sets compiled.
struct CompiledUser {
  AclUser user;
  std::vector<CompiledSet> sets;  // the user's own first, then its selectors

  explicit CompiledUser(const AclUser& u) : user(u) {
    user.passwords.clear();
    sets.reserve(1 + user.selectors.size());
    sets.emplace_back(user.commands, user.keys, user.channels);
    for (const Selector& s : user.selectors) sets.emplace_back(s.commands, s.keys, s.channels);
  }

  std::optional<Denied> check(const command_table::CommandRow* row, std::string_view name,
                              std::span<const std::string_view> argv, const command_table::keyspec::Keys* keys) {
    if (row == nullptr) return check_permission(user, name, argv);
    const std::size_t index = static_cast<std::size_t>(row - command_table::ROWS.data());
    const uint8_t traits = RowTraits::get().bits[index];
    if ((traits & RowTraits::LOGIN) != 0) return std::nullopt;
    if (!user.enabled) return command_denial(name, argv);
    if ((traits & RowTraits::CONTAINER) != 0 && argv.size() >= 2) return check_permission(user, name, argv);
    std::optional<Denied> own = sets[0].allow(name, argv, row, index, traits, keys);
    if (!own) return std::nullopt;
    for (std::size_t i = 1; i < sets.size(); ++i)
      if (!sets[i].allow(name, argv, row, index, traits, keys)) return std::nullopt;
    return own;
  }

  ReachedKeys reached(const command_table::CommandRow* row, std::string_view name,
                      std::span<const std::string_view> argv) {
    if (row == nullptr || !user.enabled) return {};
    const std::size_t index = static_cast<std::size_t>(row - command_table::ROWS.data());
    const uint8_t traits = RowTraits::get().bits[index];
    if ((traits & RowTraits::CONTAINER) != 0 && argv.size() >= 2) return {};
    std::vector<std::string> patterns;
    for (std::size_t i = 0; i < sets.size(); ++i) {
      if (sets[i].allow(name, argv, row, index, traits, nullptr)) continue;
      for (const KeyPattern& p : i == 0 ? user.keys : user.selectors[i - 1].keys) {
        if (!p.read) continue;
        if (p.pattern == "*") return ReachedKeys::every_key();
        patterns.push_back(p.pattern);
      }
    }
    return ReachedKeys(std::move(patterns));
  }

  // REQUIRES: `row` is the command's row.
  bool reaches(const command_table::CommandRow& row, std::string_view name, std::span<const std::string_view> argv,
               std::span<const std::string> prefixes, Need need) {
    if (!user.enabled) return false;
    const std::size_t index = static_cast<std::size_t>(&row - command_table::ROWS.data());
    const uint8_t traits = RowTraits::get().bits[index];
    for (CompiledSet& set : sets)
      if (set.allows_command(name, argv, index, traits) && set.covers(prefixes, need)) return true;
    return false;
  }
};

struct CachedUser {
  uint64_t table = 0;  // Users::id(); 0: an empty slot
  uint64_t version = 0;
  std::string name;
  std::unique_ptr<CompiledUser> compiled;  // null: no such user
};

// The thread's compiled copy of the user as the table has it now; null when
// the table lacks the user.
CompiledUser* compiled_user(const Users& users, std::string_view user) {
  thread_local std::array<CachedUser, 4> cache;
  thread_local std::size_t next_victim = 0;
  thread_local CachedUser* last = nullptr;
  const uint64_t version = USERS_VERSION.load(std::memory_order_acquire);
  auto holds = [&](const CachedUser& c) {
    return c.table == users.id() && c.version == version && c.name.size() == user.size() &&
           same_bytes(c.name.data(), user.data(), user.size());
  };
  CachedUser* slot = last != nullptr && holds(*last) ? last : nullptr;
  for (std::size_t i = 0; slot == nullptr && i < cache.size(); ++i)
    if (holds(cache[i])) slot = &cache[i];
  if (slot == nullptr) {
    slot = &cache[next_victim];
    next_victim = (next_victim + 1) % cache.size();
    users.read_user_versioned(user, [&](const AclUser* u, uint64_t seen) {
      slot->table = users.id();
      slot->version = seen;
      slot->name.assign(user);
      slot->compiled = u ? std::make_unique<CompiledUser>(*u) : nullptr;
    });
  }
  last = slot;
  return slot->compiled.get();
}

// The same, when it is the incarnation a login holds (0: any); null when the
// name now belongs to another one. The copy was made from one read of the
// table, so its incarnation and its rights are of the same user.
CompiledUser* compiled_login(const Users& users, std::string_view user, uint64_t incarnation) {
  CompiledUser* compiled = compiled_user(users, user);
  if (compiled == nullptr || (incarnation != 0 && compiled->user.incarnation.value != incarnation)) return nullptr;
  return compiled;
}

}  // namespace

UserCheck check_user(const Users& users, std::string_view user, uint64_t incarnation,
                     const command_table::CommandRow* row, std::string_view name,
                     std::span<const std::string_view> argv, const command_table::keyspec::Keys* keys) {
  CompiledUser* compiled = compiled_login(users, user, incarnation);
  if (compiled == nullptr) return UserCheck{true, std::nullopt};
  return UserCheck{false, compiled->check(row, name, argv, keys)};
}

ReachedKeys reached_keys(const Users& users, std::string_view user, uint64_t incarnation,
                         const command_table::CommandRow* row, std::string_view name,
                         std::span<const std::string_view> argv) {
  CompiledUser* compiled = compiled_login(users, user, incarnation);
  return compiled != nullptr ? compiled->reached(row, name, argv) : ReachedKeys();
}

bool holds_login(const Users& users, std::string_view user, uint64_t incarnation) {
  return compiled_login(users, user, incarnation) != nullptr;
}

bool may_reach_prefixes(const Users& users, std::string_view user, uint64_t incarnation,
                        const command_table::CommandRow* row, std::string_view name,
                        std::span<const std::string_view> argv, std::span<const std::string> prefixes, bool write) {
  if (row == nullptr) return false;
  CompiledUser* compiled = compiled_login(users, user, incarnation);
  return compiled != nullptr && compiled->reaches(*row, name, argv, prefixes, Need{!write, write});
}

bool may_read_key(const AclUser& user, std::string_view key) {
  if (!user.enabled) return false;
  const Need read{true, false};
  if (key_granted(user.keys, key, read)) return true;
  for (const Selector& s : user.selectors)
    if (key_granted(s.keys, key, read)) return true;
  return false;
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
