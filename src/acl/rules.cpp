/*
 * Turns rule words into changes of a user and renders a user back as words. apply_rule takes the
 * words that concern the whole user, builds selectors, and passes the rest to
 * apply_permission_rule, which works on one set of commands, keys and channels and so serves both
 * the user's own set and each selector. Rendering goes through describe_with for both as well; the
 * quoted form is used for the users file and undone by unquote_pattern when file_quoting is set.
 * Words are applied in place one by one, so a caller that wants all or nothing must work on a
 * copy.
 */
#include "acl/rules.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "base/secrets.h"
#include "base/text.h"
#include "command_table/categories.h"
#include "command_table/registry.h"
#include "command_table/table.h"

namespace velmor::acl {

namespace {

constexpr std::string_view SYNTAX = "Syntax error";
constexpr std::string_view UNKNOWN = "Unknown command or category name in ACL";
constexpr std::string_view HASH_FORMAT =
    "The password hash must be exactly 64 characters and contain only lowercase hexadecimal characters";
constexpr std::string_view NO_PASSWORD = "The password you are trying to remove from the user does not exist";
constexpr std::string_view AFTER_ALL_KEYS =
    "Adding a pattern after the * pattern (or the 'allkeys' flag) is not valid and does not have any effect. Try "
    "'resetkeys' to start with an empty list of patterns";
constexpr std::string_view AFTER_ALL_CHANNELS =
    "Adding a pattern after the * pattern (or the 'allchannels' flag) is not valid and does not have any effect. "
    "Try 'resetchannels' to start with an empty list of channels";
constexpr std::string_view UNMATCHED = "Unmatched parenthesis in acl selector starting at '('.";

// Changes ASCII letters only and leaves other bytes alone, whatever the locale; command_rule looks
// commands up by this form.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

// Upper-case hex is refused because digests are compared as plain strings: two spellings of one
// digest would otherwise count as two passwords.
bool is_digest(std::string_view d) {
  return d.size() == 64 &&
         std::all_of(d.begin(), d.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A digest already held is not added twice, but nopass is cleared in either case.
void add_digest(AclUser& user, std::string digest) {
  if (std::find(user.passwords.begin(), user.passwords.end(), digest) == user.passwords.end())
    user.passwords.push_back(std::move(digest));
  user.nopass = false;
}

// A pattern text as written: in the users file a quoted form is read back.
std::optional<std::string> pattern_text(std::string_view text, bool file_quoting) {
  // The first character alone decides. Without file_quoting a leading quote is an ordinary part of
  // the pattern; with it, a badly quoted text gives nullopt, which the callers report as a syntax
  // error.
  if (file_quoting && !text.empty() && text.front() == '"') return unquote_pattern(text);
  return std::string(text);
}

// The command and category forms ("+..." / "-...").
PermissionResult command_rule(std::string& commands, std::string_view word, std::string& error) {
  if (word.size() >= 2 && word[1] == '@') {
    const std::string cat = base::ascii_lower(word.substr(2));
    // "all" in any letter case names every command; only the exact words
    // "+@all" and "-@all" (taken earlier) start the rules afresh, so another
    // spelling is kept as written, like any category rule.
    if (cat != "all" && (cat.empty() || !command_table::categories::members(cat))) {
      error = UNKNOWN;
      return PermissionResult::error;
    }
    push_command_rule(commands, word);
    return PermissionResult::applied;
  }
  // For "+config|get" the command looked up is "CONFIG" and the part after the bar is "get".
  // Without a bar, find gives npos and substr takes the whole rest.
  const std::string_view rest = word.substr(1);
  const std::size_t bar = rest.find('|');
  const std::string cmd = ascii_upper(rest.substr(0, bar));
  if (cmd.empty() || !command_table::registry::is_registered(cmd)) {
    error = UNKNOWN;
    return PermissionResult::error;
  }
  if (bar != std::string_view::npos) {
    const std::string_view sub = rest.substr(bar + 1);
    // Exactly one non-empty part may follow the command, so "+config|" and "+config|get|x" are
    // both syntax errors.
    if (sub.empty() || sub.find('|') != std::string_view::npos) {
      error = SYNTAX;
      return PermissionResult::error;
    }
    if (!command_table::marked(command_table::find_command(cmd), command_table::mark::BY_SUBCOMMAND)) {
      error = "Allowing first-arg of a subcommand is not supported";
      return PermissionResult::error;
    }
  }
  // The rule is stored as typed, letter case included; the upper-case form serves the lookups
  // only.
  push_command_rule(commands, word);
  return PermissionResult::applied;
}

// The words of a selector's text, split at runs of white space.
std::vector<std::string> selector_words(std::string_view inner) { return base::split_words(inner); }

bool needs_quoting(std::string_view p) {
  if (p.empty()) return false;
  // An opening quote would make the loader take the pattern for a quoted one. A quote further in,
  // as in a"b, does no harm and does not force quoting by itself.
  if (p.front() == '"') return true;
  std::size_t i = 0;
  while (i < p.size()) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '(' || c == ')' || c == '\\') return true;
    const std::size_t at = i;
    if (base::is_unicode_space(base::next_code_point(p, i))) return true;
    // Steps over a byte the decoder did not consume, so that the loop always ends.
    if (i == at) ++i;
  }
  return false;
}

// Full access is written "~p", read only "%R~p" and write only "%W~p". The parser refuses a '%'
// rule without a letter, so the last form stands for write access.
std::string render_key_pattern_with(const KeyPattern& k, bool quoted) {
  std::string out = k.read && k.write ? "~" : k.read ? "%R~" : "%W~";
  out += quoted && needs_quoting(k.pattern) ? quote_pattern(k.pattern) : k.pattern;
  return out;
}

// Writes keys, channels, then commands. An empty list is written as its reset word, so the text
// states that there are none: no keys, channel "a" and "+@all" give "resetkeys &a +@all".
std::string describe_with(const std::vector<KeyPattern>& keys, const std::vector<std::string>& channels,
                          std::string_view commands, bool quoted) {
  std::string out;
  if (keys.empty()) out = "resetkeys";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ' ';
    out += render_key_pattern_with(keys[i], quoted);
  }
  out += ' ';
  if (channels.empty()) out += "resetchannels";
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (i) out += ' ';
    out += '&';
    out += quoted && needs_quoting(channels[i]) ? quote_pattern(channels[i]) : channels[i];
  }
  out += ' ';
  out += commands;
  return out;
}

// The default user without a password becomes "user default on nopass ~* &* +@all". Passwords
// appear as '#' digests, which apply_rule reads back without hashing them again. Each selector
// follows in its own parentheses.
std::string user_line(const AclUser& u, bool quoted) {
  std::string out = "user ";
  out += u.name;
  out += u.enabled ? " on" : " off";
  if (u.nopass) out += " nopass";
  for (const std::string& d : u.passwords) {
    out += " #";
    out += d;
  }
  out += ' ';
  out += describe_with(u.keys, u.channels, u.commands, quoted);
  for (const Selector& s : u.selectors) {
    out += " (";
    out += describe_with(s.keys, s.channels, s.commands, quoted);
    out += ')';
  }
  return out;
}

}  // namespace

// Works one code point at a time and escapes all the bytes of one that must not appear plainly, so
// a multi-byte space becomes several \x groups. The pattern "a b" gives "a\x20b" between quotes,
// which holds no white space or parenthesis and therefore stays one word when a line or selector
// is split.
std::string quote_pattern(std::string_view p) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < p.size()) {
    const std::size_t at = i;
    const char32_t cp = base::next_code_point(p, i);
    if (i == at) i = at + 1;
    bool escape = base::is_unicode_space(cp);
    // The single-byte tests apply only to one-byte units; longer ones are judged by the space test
    // alone.
    if (i - at == 1) {
      const unsigned char c = static_cast<unsigned char>(p[at]);
      escape = escape || c < 0x20 || c == 0x7f || c == '(' || c == ')' || c == '"' || c == '\\';
    }
    if (!escape) {
      out.append(p.substr(at, i - at));
      continue;
    }
    for (std::size_t j = at; j < i; ++j) {
      const unsigned char c = static_cast<unsigned char>(p[j]);
      out += "\\x";
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  out += '"';
  return out;
}

// The inverse of quote_pattern, and strict: both quotes must be there, no bare quote may stand
// inside, and \x with two hex digits is the only escape. Anything else gives nullopt rather than a
// guess at the pattern. Hex digits of either case are read, though the writer emits lower case.
std::optional<std::string> unquote_pattern(std::string_view t) {
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::nullopt;
  t = t.substr(1, t.size() - 2);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '"') return std::nullopt;
    if (t[i] != '\\') {
      out += t[i];
      continue;
    }
    // Three characters must follow the backslash: in \x20 at index 0 the last is at 3, so the text
    // must be at least 4 long.
    if (i + 3 >= t.size()) return std::nullopt;
    if (t[i + 1] != 'x' || hex(t[i + 2]) < 0 || hex(t[i + 3]) < 0) return std::nullopt;
    // For \x20 this is 2 * 16 + 0 = 32, a space. The loop's own step then passes the last of the
    // four characters.
    out += static_cast<char>(hex(t[i + 2]) * 16 + hex(t[i + 3]));
    i += 3;
  }
  return out;
}

// Each call takes a new incarnation, so a user deleted and made again under the same name differs
// from the one that earlier logins hold. Relaxed order is enough, as the number only has to be
// unique.
AclUser AclUser::make(std::string name) {
  // Never 0, so that a login that saw no user matches none.
  static std::atomic<uint64_t> next_incarnation{1};
  AclUser u;
  u.name = std::move(name);
  u.incarnation.value = next_incarnation.fetch_add(1, std::memory_order_relaxed);
  return u;
}

// An empty password is passed on as an empty digest, meaning nopass. Hashing it would yield a real
// digest and make the user ask for a password.
AclUser AclUser::default_user(std::string_view requirepass) {
  return default_user_with_digest(requirepass.empty() ? std::string() : sha256_hex(requirepass));
}

// The digest is stored as given, without the format check that '#' rules get, so the caller must
// pass a digest and not clear text.
AclUser AclUser::default_user_with_digest(std::string_view digest) {
  AclUser u = make("default");
  u.enabled = true;
  u.nopass = digest.empty();
  if (!digest.empty()) u.passwords.emplace_back(digest);
  u.commands = "+@all";
  u.keys.push_back({"*", true, true});
  u.channels.push_back("*");
  return u;
}

// Drops a rule that adds nothing to a bare "+@all" or "-@all". The comparison is with the whole
// text: "+@all" ignores "+get", but once "-get" has made it "+@all -get", a later "+get" is
// appended.
void push_command_rule(std::string& commands, std::string_view rule) {
  if (commands == "+@all" && !rule.empty() && rule[0] == '+') return;
  if (commands == "-@all" && !rule.empty() && rule[0] == '-') return;
  commands += ' ';
  commands += rule;
}

// A pattern covering all keys replaces the list, while any pattern added after one is an error. A
// repeat of a pattern already held succeeds without a second entry.
RuleError add_key_pattern(std::vector<KeyPattern>& keys, KeyPattern k) {
  if (k.pattern.empty()) return std::string(SYNTAX);
  if (k.all_keys()) {
    keys.assign(1, std::move(k));
    return std::nullopt;
  }
  if (std::any_of(keys.begin(), keys.end(), [](const KeyPattern& p) { return p.all_keys(); }))
    return std::string(AFTER_ALL_KEYS);
  if (std::find(keys.begin(), keys.end(), k) != keys.end()) return std::nullopt;
  keys.push_back(std::move(k));
  return std::nullopt;
}

// Compares sizes to learn whether anything was erased. nopass is left as it was, so removing the
// last password does not open the user to logins without one.
RuleError remove_password(AclUser& user, std::string_view digest) {
  const auto before = user.passwords.size();
  std::erase(user.passwords, std::string(digest));
  if (user.passwords.size() == before) return std::string(NO_PASSWORD);
  return std::nullopt;
}

// Returns not_permission for a word it does not know and leaves the verdict to the caller; error
// is set only with PermissionResult::error. A refused word leaves commands, keys and channels
// unchanged, since each check comes before the change.
PermissionResult apply_permission_rule(std::string& commands, std::vector<KeyPattern>& keys,
                                       std::vector<std::string>& channels, std::string_view word,
                                       std::string& error, bool file_quoting) {
  using R = PermissionResult;
  if (word.empty()) return R::not_permission;
  auto fail = [&](std::string_view e) {
    error = e;
    return R::error;
  };
  if (word == "allkeys" || word == "~*") {
    keys.assign(1, KeyPattern{"*", true, true});
    return R::applied;
  }
  if (word == "resetkeys") {
    keys.clear();
    return R::applied;
  }
  // Taken before the '&' case, which refuses any pattern once "*" is held; there, a second "&*"
  // would fail instead of being harmless.
  if (word == "allchannels" || word == "&*") {
    channels.assign(1, "*");
    return R::applied;
  }
  if (word == "resetchannels") {
    channels.clear();
    return R::applied;
  }
  if (word == "allcommands" || word == "+@all") {
    commands = "+@all";
    return R::applied;
  }
  if (word == "nocommands" || word == "-@all") {
    commands = "-@all";
    return R::applied;
  }
  if (word == "readonly") {
    // Stored as an ordinary category rule, so it is shown and saved as "-@write". After a bare
    // "-@all" it changes nothing.
    push_command_rule(commands, "-@write");
    return R::applied;
  }
  switch (word[0]) {
    case '~': {
      std::optional<std::string> p = pattern_text(word.substr(1), file_quoting);
      if (!p) return fail(SYNTAX);
      if (RuleError e = add_key_pattern(keys, KeyPattern{std::move(*p), true, true})) return fail(*e);
      return R::applied;
    }
    case '%': {
      // The first tilde ends the access letters, so the pattern itself may hold more of them. In
      // "%RW~a" it is at 3 and the letters are the two before it; at 1 there would be no letters,
      // which is refused.
      const std::size_t tilde = word.find('~');
      if (tilde == std::string_view::npos || tilde == 1) return fail(SYNTAX);
      KeyPattern k{"", false, false};
      for (char c : word.substr(1, tilde - 1)) {
        if (c == 'R' || c == 'r') {
          k.read = true;
        } else if (c == 'W' || c == 'w') {
          k.write = true;
        } else {
          return fail(SYNTAX);
        }
      }
      std::optional<std::string> p = pattern_text(word.substr(tilde + 1), file_quoting);
      if (!p) return fail(SYNTAX);
      k.pattern = std::move(*p);
      if (RuleError e = add_key_pattern(keys, std::move(k))) return fail(*e);
      return R::applied;
    }
    case '&': {
      std::optional<std::string> p = pattern_text(word.substr(1), file_quoting);
      // Empty channel patterns are refused here; for keys add_key_pattern does it.
      if (!p || p->empty()) return fail(SYNTAX);
      if (std::find(channels.begin(), channels.end(), "*") != channels.end()) return fail(AFTER_ALL_CHANNELS);
      if (std::find(channels.begin(), channels.end(), *p) == channels.end()) channels.push_back(std::move(*p));
      return R::applied;
    }
    case '+':
    case '-':
      return command_rule(commands, word, error);
    default:
      return R::not_permission;
  }
}

// Applies one word and returns nullopt on success, else the error text. Words for the whole user
// come first, then those told by their first character; what remains is tried as a permission of
// the user's own set, and a word unknown there too is a syntax error.
RuleError apply_rule(AclUser& user, std::string_view word, bool file_quoting) {
  if (word == "on") {
    user.enabled = true;
    return std::nullopt;
  }
  if (word == "off") {
    user.enabled = false;
    return std::nullopt;
  }
  if (word == "nopass") {
    user.nopass = true;
    // nopass and stored passwords exclude each other: this drops the passwords, and add_digest
    // clears the flag. resetpass leaves neither.
    user.passwords.clear();
    return std::nullopt;
  }
  if (word == "resetpass") {
    user.nopass = false;
    user.passwords.clear();
    return std::nullopt;
  }
  if (word == "reset") {
    // The same user with its rules cleared, not a user made again: its
    // logins stay its own.
    const Incarnation same = user.incarnation;
    user = AclUser::make(std::move(user.name));
    user.incarnation = same;
    return std::nullopt;
  }
  if (word == "clearselectors") {
    user.selectors.clear();
    return std::nullopt;
  }
  // Accepted without storing anything, so these words do not appear when the user is rendered.
  if (word == "sanitize-payload" || word == "skip-sanitize-payload") return std::nullopt;
  if (word.empty()) return std::string(SYNTAX);
  switch (word[0]) {
    case '>':
      add_digest(user, sha256_hex(word.substr(1)));
      return std::nullopt;
    case '<':
      // Removal goes by digest, so "<pw" also removes a password that was given as its '#' digest.
      return remove_password(user, sha256_hex(word.substr(1)));
    case '#':
      if (!is_digest(word.substr(1))) return std::string(HASH_FORMAT);
      add_digest(user, std::string(word.substr(1)));
      return std::nullopt;
    case '!':
      if (!is_digest(word.substr(1))) return std::string(HASH_FORMAT);
      return remove_password(user, word.substr(1));
    case '(': {
      if (word.size() < 2 || word.back() != ')') return std::string(SYNTAX);
      // Filled apart from the user and appended only after its last word is accepted, so a bad
      // word never leaves half a selector behind.
      Selector s;
      for (const std::string& w : selector_words(word.substr(1, word.size() - 2))) {
        std::string error;
        switch (apply_permission_rule(s.commands, s.keys, s.channels, w, error, file_quoting)) {
          case PermissionResult::applied: break;
          case PermissionResult::error: return error;
          // Words for the whole user, such as "on" or ">pw", have no meaning inside a selector.
          case PermissionResult::not_permission: return std::string(SYNTAX);
        }
      }
      user.selectors.push_back(std::move(s));
      return std::nullopt;
    }
    default: break;
  }
  std::string error;
  switch (apply_permission_rule(user.commands, user.keys, user.channels, word, error, file_quoting)) {
    case PermissionResult::applied: return std::nullopt;
    case PermissionResult::error: return error;
    case PermissionResult::not_permission: break;
  }
  return std::string(SYNTAX);
}

// Joins arguments that were split inside a selector: "(~a*" and "+get)" become "(~a* +get)". An
// argument that both opens and closes passes unchanged. Only the parentheses are looked at here;
// the words inside are judged by apply_rule.
std::variant<std::vector<std::string>, std::string> merge_selector_args(std::span<const std::string> args) {
  std::vector<std::string> out;
  std::optional<std::string> open;
  for (const std::string& a : args) {
    if (!open) {
      if (!a.empty() && a.front() == '(' && a.back() != ')') {
        open = a;
      } else {
        out.push_back(a);
      }
      continue;
    }
    *open += ' ';
    *open += a;
    if (!a.empty() && a.back() == ')') {
      out.push_back(std::move(*open));
      open.reset();
    }
  }
  if (open) return std::string(UNMATCHED);
  return out;
}

namespace {

// A password in clear text (">pw", "<pw") or a digest ("#...", "!...").
bool is_password_word(std::string_view w) {
  // A sign alone carries no text to hide.
  return w.size() > 1 && (w[0] == '>' || w[0] == '<' || w[0] == '#' || w[0] == '!');
}

bool is_clear_text_password(std::string_view w) { return w.size() > 1 && (w[0] == '>' || w[0] == '<'); }

}  // namespace

// Also hides the word right after a clear-text password: if "my pass" was split at its space,
// ">my" is followed by "pass", the rest of the secret. `i` must be a valid index into `rules`.
std::string rule_as_shown(std::span<const std::string> rules, std::size_t i) {
  std::string_view rule = rules[i];
  bool hide = is_password_word(rule) || (i > 0 && is_clear_text_password(rules[i - 1]));
  if (!hide && !rule.empty() && rule.front() == '(') {
    std::string_view inner = rule.substr(1);
    // The closing parenthesis may be absent, since a malformed selector can be the very rule being
    // reported.
    if (!inner.empty() && inner.back() == ')') inner.remove_suffix(1);
    for (const std::string& w : selector_words(inner)) hide = hide || is_password_word(w);
  }
  if (hide) return std::string(base::HIDDEN);
  return "'" + std::string(rule) + "'";
}

std::string render_key_pattern(const KeyPattern& k) { return render_key_pattern_with(k, false); }

// Unlike describe_with, gives an empty string for an empty list, not "resetkeys".
std::string join(const std::vector<KeyPattern>& keys) {
  std::string out;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i) out += ' ';
    out += render_key_pattern(keys[i]);
  }
  return out;
}

std::string channels_string(const std::vector<std::string>& channels) {
  std::string out;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    if (i) out += ' ';
    out += '&';
    out += channels[i];
  }
  return out;
}

// Patterns appear unquoted, so one that holds a space cannot be told from two words here.
std::string describe_permissions(const std::vector<KeyPattern>& keys, const std::vector<std::string>& channels,
                                 std::string_view commands) {
  return describe_with(keys, channels, commands, false);
}

std::string to_acl_string(const AclUser& user) { return user_line(user, false); }
// The form for saving: quoting keeps each pattern one word when the line is split again.
std::string to_file_line(const AclUser& user) { return user_line(user, true); }

}  // namespace velmor::acl
