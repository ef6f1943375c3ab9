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
  std::string_view name;
  std::string_view type;  // string, integer, double, key, pattern, unix-time, pure-token, oneof, block
  std::vector<std::string_view> flags;  // optional, multiple, multiple_token
  std::vector<Arg> args;                // oneof and block
  std::optional<std::string_view> display_text, token, summary, since, deprecated_since;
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

// The record named exactly `upper_name`; null when none.
const Docs* lookup(std::string_view upper_name);
// Number of records (commands and subcommands).
std::size_t record_count();

// COMMAND DOCS: every command in registered order when `names` is empty;
// otherwise each given name that names a command or "CONTAINER|SUB" record,
// in the given order (others dropped).
std::string reply(uint8_t protocol, std::span<const std::string_view> names);

}  // namespace velmor::command_table::docs
