// acl (rules): the rule words that build and change users, and the rendering
// of a user back into rule words (ACL LIST, ACL GETUSER, the users file).
//
// Rules apply one at a time; a failing rule leaves the user as it was and
// gives an error text without code word (the caller wraps it). Callers that
// want all or nothing apply rules to a copy.
//
// Concurrency: pure functions over the values passed in.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acl/users.h"

namespace velmor::acl {

// Nothing on success, else the error text.
using RuleError = std::optional<std::string>;

// One rule word applied to `user`. With `file_quoting` a pattern written in
// the users file's quoted form (see render_pattern_for_file) is read back.
RuleError apply_rule(AclUser& user, std::string_view word, bool file_quoting = false);

// The permission forms (commands, keys, channels) against one permission set.
enum class PermissionResult { applied, not_permission, error };
PermissionResult apply_permission_rule(std::string& commands, std::vector<KeyPattern>& keys,
                                       std::vector<std::string>& channels, std::string_view word,
                                       std::string& error, bool file_quoting = false);

void push_command_rule(std::string& commands, std::string_view rule);
RuleError add_key_pattern(std::vector<KeyPattern>& keys, KeyPattern pattern);
RuleError remove_password(AclUser& user, std::string_view digest);

// Joins a selector written across several arguments into one word.
std::variant<std::vector<std::string>, std::string> merge_selector_args(std::span<const std::string> args);

// How the users file's refusal, which the start logs, names rule `i` of
// `rules`: between single quotes, or base::HIDDEN, unquoted, when it
// may hold a password: a clear-text password or a digest (">pw", "<pw",
// "#...", "!..."), a selector holding such a word, or a rule right after a
// clear-text password (the rest of one with a blank, left unquoted).
std::string rule_as_shown(std::span<const std::string> rules, std::size_t i);

// Rendering.
std::string render_key_pattern(const KeyPattern& k);
std::string join(const std::vector<KeyPattern>& keys);
std::string channels_string(const std::vector<std::string>& channels);
std::string describe_permissions(const std::vector<KeyPattern>& keys, const std::vector<std::string>& channels,
                                 std::string_view commands);
// "user NAME on|off [nopass] [#digest...] <permissions> [(<permissions>)...]"
std::string to_acl_string(const AclUser& user);
// The same line as the users file writes it: a pattern holding white space,
// a parenthesis, a double quote, a backslash or a control byte is written in
// double quotes with those bytes as \xHH, so that it reads back as saved.
std::string to_file_line(const AclUser& user);

// The quoted form: the text with every troublesome byte as \xHH, in quotes.
std::string quote_pattern(std::string_view pattern);
// Reverse of quote_pattern for a text that begins with a double quote; nothing
// when the text is not in that form.
std::optional<std::string> unquote_pattern(std::string_view text);

}  // namespace velmor::acl
