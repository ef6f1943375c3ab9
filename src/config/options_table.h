// config::options: the table of the 87 command-line options.
//
// One row per option in help order: long name, value kind, default text, help
// text and the field of `config::Config` it fills. The command line
// (command_line.cpp) builds its definitions from it, CONFIG SET reads the
// names to refuse immutable settings, and the tests check every default text
// against the defaults of `Config`.
//
// Concurrency: an immutable table built at first use; read from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.h"

namespace velmor::config::options {

// The command-line value rule of an option.
enum class Kind : uint8_t {
  port,              // 0..65535
  u32,               // 0..4294967295
  u32_priority,      // 0..2147483647
  u64,               // 0..18446744073709551615
  threshold,         // signed 64-bit, a negative value (or all ones) meaning off, kept as all ones
  count,             // unsigned machine word, standard unsigned parse
  memory,            // a memory size (parse_memory), named after the option
  flag,              // alone means on, or one word read with parse_yes_no (yes/no, true/false, 1/0)
  yes_no,            // one word read with parse_yes_no; not valid alone
  choice,            // one of `words`, any ASCII case, kept in lower case
  io_model,          // "auto", "uring", "evloop", any ASCII case
  text,              // any text
  host_port,         // two values per occurrence, repeatable
};

using Field =
    std::variant<uint16_t Config::*, uint32_t Config::*, uint64_t Config::*, bool Config::*,
                 std::string Config::*, IoModel Config::*, std::optional<std::vector<std::string>> Config::*>;

struct OptionDef {
  std::string_view name;  // long name without the dashes
  Kind kind;
  std::string_view default_text;
  std::string_view help;
  Field field;
  std::span<const std::string_view> words = {};  // for Kind::choice and io_model
  bool hidden = false;                           // left out of the help listing
  bool has_directive = true;                     // false: configfile, query-buffer-...
};

// The 87 options in help order.
std::span<const OptionDef> all();
// The option with this long name, or null.
const OptionDef* find(std::string_view name);
// The option's id: the name with "-" as "_".
std::string id_of(std::string_view name);

// The command-line reading of one value: empty when `text` follows the
// option's rule, else the reason it does not. host_port takes no single value
// and always passes.
std::string check_value(const OptionDef& def, std::string_view text);
// Stores a value that passed `check_value` into its field.
// REQUIRES: check_value(def, text).empty(); def.kind is not host_port.
void store_value(const OptionDef& def, Config& config, std::string_view text);

}  // namespace velmor::config::options
