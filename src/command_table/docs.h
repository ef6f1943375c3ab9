// command_table::docs: the command documentation table COMMAND DOCS answers
// from: one record per registered command and per subcommand of the
// containers, and the RESP encoding of records (maps under RESP3, flat arrays
// under RESP2). The complete reply is encoded once per protocol and copied.
//
// Concurrency: the table and the two cached replies are built once (static
// initialisation on first use) and only read afterwards. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::command_table::docs {

struct Arg {
  std::string name;
  std::string_view type;  // string, integer, double, key, pattern, unix-time, pure-token, oneof, block
  std::vector<std::string_view> flags;  // optional, multiple, multiple_token
  std::vector<Arg> args;                // oneof and block
  std::optional<std::string> display_text;
  std::optional<std::string_view> token, summary, since, deprecated_since;
  int64_t key_spec_index = -1;
};

struct Docs {
  std::string name;  // upper case; "CONTAINER|SUB" for a subcommand
  std::string_view summary, since, group, complexity;
  std::vector<std::string_view> doc_flags;
  std::vector<std::pair<std::string_view, std::string_view>> history;
  std::vector<Arg> arguments;
  std::vector<std::string> subcommands;  // record names, containers only
  std::optional<std::string_view> module, deprecated_since, replaced_by;
};

// The documentation texts, one compact source per family (docs_text.cpp).
// A record:
//   @NAME | since | complexity | summary
//   = argument grammar (several "=" lines are joined with a blank)
//   + version: what changed                  (one history entry per line)
//   ! deprecated_since <version> / ! replaced_by <text> / ! doc_flags <word>
// The argument grammar: `name[:type]` (types i integer, d double, k key,
// s string, p pattern, t unix-time, pure a keyword named apart from its
// text as in `~=approximately:pure`; `key` and `pattern` are their own type,
// any other bare name a string), `TOKEN=name[:type]` for an argument behind a
// keyword, an upper-case word alone for a pure token, `[...]` optional and
// `(...)` required groups: alternatives split by `|` make a oneof, several
// items a block, and a group may open with `name:` or `TOKEN=name:` to name
// it. Suffixes: `...` multiple, `**` multiple with the keyword repeated,
// `{version}` the version that added the argument, `@n` / `@-` the
// key spec of a key (by default the keys are numbered in order).
std::span<const std::string_view> source_texts();

// Parses one argument grammar; nothing when it is malformed. Key arguments
// of a module's command carry no key spec and no display text.
std::optional<std::vector<Arg>> parse_arguments(std::string_view grammar, bool module_command);

// The names of the records whose source text is missing or whose argument
// grammar does not parse (empty when the table is whole).
std::vector<std::string> incomplete_records();

// The record named exactly `upper_name`; null when none.
const Docs* lookup(std::string_view upper_name);
// Number of records (commands and subcommands).
std::size_t record_count();

// COMMAND DOCS: every command in registered order when `names` is empty;
// otherwise each given name that names a command or "CONTAINER|SUB" record,
// in the given order (others dropped).
std::string reply(uint8_t protocol, std::span<const std::string_view> names);

}  // namespace velmor::command_table::docs
