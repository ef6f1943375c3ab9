// command_table::key_specs: the key specifications of 239 commands and
// subcommands, in the form clients know from COMMAND INFO: where the search for
// keys begins, how the keys are found from there, and the flag words saying
// what the command does to each key (RO, RW, OW, RM, access, update, insert,
// delete, not_key, variable_flags).
//
// Callers: COMMAND GETKEYS / GETKEYSANDFLAGS (through keys_of), the docs
// table's key_spec_index, the changed-key walk after writes (through
// read_only_positions, by the command's row).
//
// Concurrency: the table is constant; keys_of is pure. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velmor::command_table {
struct CommandRow;
}

namespace velmor::command_table::key_specs {

struct Begin {
  enum class Kind : uint8_t { index, keyword, unknown };
  Kind kind = Kind::unknown;
  int64_t pos = 0;                 // index
  std::string_view word;           // keyword
  int64_t startfrom = 0;           // keyword: negative searches backwards from the end
  static constexpr Begin index(int64_t p) { return Begin{Kind::index, p, {}, 0}; }
  static constexpr Begin keyword(std::string_view w, int64_t from) { return Begin{Kind::keyword, 0, w, from}; }
  static constexpr Begin unknown() { return Begin{}; }
};

struct Find {
  enum class Kind : uint8_t { range, keynum, unknown };
  Kind kind = Kind::unknown;
  int64_t a = 0;  // range: lastkey; keynum: keynumidx
  int64_t b = 0;  // range: keystep; keynum: firstkey
  int64_t c = 0;  // range: limit; keynum: keystep
  static constexpr Find range(int64_t lastkey, int64_t keystep, int64_t limit) {
    return Find{Kind::range, lastkey, keystep, limit};
  }
  static constexpr Find keynum(int64_t keynumidx, int64_t firstkey, int64_t keystep) {
    return Find{Kind::keynum, keynumidx, firstkey, keystep};
  }
  static constexpr Find unknown() { return Find{}; }
};

struct Spec {
  Begin begin;
  Find find;
  std::string_view flags;  // words separated by single blanks
};

struct Row {
  std::string_view name;  // upper case; "CONTAINER|SUB" for subcommands
  bool allow_empty = false;
  std::vector<Spec> specs;
};

// The table, byte-sorted by name.
const std::vector<Row>& table();
// The row named exactly `upper_name`; null when none.
const Row* find(std::string_view upper_name);

enum class Refusal : uint8_t { unknown_command, no_key_arguments, wrong_count, invalid_arguments };

// The error text of a refusal ("ERR Invalid command specified", ...).
std::string_view refusal_text(Refusal r) noexcept;

struct Key {
  std::size_t position;
  std::string_view flags;
};

// The keys of the command line `argv` (argv[0] its name, any letter case) with
// their flag words, in the order found; or why there are none to give.
std::variant<std::vector<Key>, Refusal> keys_of(std::span<const std::string_view> argv);

// The positions keys_of gives flags beginning "RO" (only read), for the
// command of `row` (the pipeline has it already; null: none): the specs are
// found by the row, not by the name.
std::vector<std::size_t> read_only_positions(const CommandRow* row, std::span<const std::string_view> argv);

}  // namespace velmor::command_table::key_specs
