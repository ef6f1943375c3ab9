// keyspec: which arguments of a command are keys.
//
// One question, answered from the command table (command_table/table.h):
// given the upper-cased command name, or its row, and the argument vector
// (argv[0] is the name), the argument positions that hold keys. Each of the
// 279 commands with keys names one of 18 layouts in its row, a small rule over
// the argument count and, for some commands, option words or a count
// argument. A command without a layout has no keys.
//
// Callers: cluster routing, access-control key patterns, the pipeline's
// write-order stripes and lazy expiry, settlement of written keys, WATCH and
// tracking, slot migration holds, CLUSTER SYNCSLOTS and the COMMAND key summary.
//
// Names are compared byte for byte: pass the name upper-cased (a lower-case
// name has no keys). Option words inside argv are compared ASCII
// case-insensitively, whole arguments only.
//
// Concurrency: every function is pure and may run on any thread at once.
//
// Hot path: key_positions runs on every command. It allocates nothing; only
// layouts 10 (ZUNIONSTORE-style) and 14 (GEORADIUS stores) build a list.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "command_table/table.h"

namespace velmor::command_table::keyspec {

using Argv = std::span<const std::string_view>;

// The layout number (1..18) of an upper-cased command name; nothing when the
// command has no keys by the table.
std::optional<uint8_t> layout_number(std::string_view upper_name) noexcept;

// --- Key positions ---------------------------------------------------------------

class Keys;

// Yields the positions of a Keys value in its order, never reordered nor
// deduplicated.
class KeyIter {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = std::size_t;

  KeyIter() = default;
  KeyIter(const Keys* keys, std::size_t i) noexcept : keys_(keys), i_(i) {}
  std::size_t operator*() const noexcept;
  KeyIter& operator++() noexcept {
    ++i_;
    return *this;
  }
  KeyIter operator++(int) noexcept {
    KeyIter t = *this;
    ++i_;
    return t;
  }
  bool operator==(const KeyIter& o) const noexcept { return i_ == o.i_; }

 private:
  const Keys* keys_ = nullptr;
  std::size_t i_ = 0;
};

// The key positions of one command: none, one, two, a stepped range (first,
// first + step, … up to and including last), or an owned list.
class Keys {
 public:
  enum class Form : uint8_t { None, One, Two, Range, List };

  Keys() = default;
  static Keys one(std::size_t a) noexcept { return Keys(Form::One, a, a, 1); }
  static Keys two(std::size_t a, std::size_t b) noexcept { return Keys(Form::Two, a, b, 1); }
  // REQUIRES: step >= 1.
  static Keys range(std::size_t first, std::size_t last, std::size_t step) noexcept {
    assert(step >= 1);
    return Keys(Form::Range, first, last, step);
  }
  static Keys list(std::vector<std::size_t> positions) noexcept {
    Keys k(Form::List, 0, 0, 1);
    k.list_ = std::move(positions);
    return k;
  }

  Form form() const noexcept { return form_; }
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  // The i-th position. REQUIRES: i < size().
  std::size_t operator[](std::size_t i) const noexcept;
  KeyIter begin() const noexcept { return KeyIter(this, 0); }
  KeyIter end() const noexcept { return KeyIter(this, size()); }

 private:
  Keys(Form f, std::size_t a, std::size_t b, std::size_t step) noexcept : form_(f), a_(a), b_(b), step_(step) {}

  Form form_ = Form::None;
  std::size_t a_ = 0;  // One/Two: first position; Range: first
  std::size_t b_ = 0;  // Two: second position; Range: last
  std::size_t step_ = 1;
  std::vector<std::size_t> list_;
};

inline std::size_t KeyIter::operator*() const noexcept { return (*keys_)[i_]; }

// The key positions of the command of `row` with arguments `argv`. Pure:
// reads only the row and the arguments. No row, a row without a layout, or
// argc < 2: none.
Keys key_positions(const CommandRow* row, Argv argv) noexcept;

// The same for the command `upper_name` (find_command).
inline Keys key_positions(std::string_view upper_name, Argv argv) noexcept {
  return key_positions(find_command(upper_name), argv);
}

// A count of keys at argv[count_index] followed by that many keys from
// argv[first_key]: a step-1 range, or none when the count is missing, not an
// unsigned decimal (optional "+"), 0, or more than the arguments left.
Keys numkeys(Argv argv, std::size_t count_index, std::size_t first_key) noexcept;

// The index of the first argument from index 6 on that is the word KEYS
// (case-insensitive), as in MIGRATE.
std::optional<std::size_t> find_option(Argv argv) noexcept;

// The key summary input of COMMAND: the positions key_positions yields for the
// name followed by n − 1 copies of `filler`, as a list (empty for none).
std::vector<std::size_t> layout(std::string_view name, std::size_t n, std::string_view filler);

}  // namespace velmor::command_table::keyspec
