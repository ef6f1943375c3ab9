// command_table: one row per command and per subcommand, and the lookup every
// command goes through.
//
// A row holds everything the server knows about a command before running it:
// its argument count, its flags (write, fast, runs while loading, …), where its
// keys are, and the family that serves it. The arity check, key positions,
// classifications, the command-name registry and the dispatch to families are
// all read from here (command_table/arity.h, command_table/keyspec.h,
// pipeline/dispatch.h), so a command's facts live in one place: its row in
// command_table/rows.cpp.
//
// Names: upper case (ASCII letters), compared byte for byte; a subcommand row
// is named "CONTAINER|SUB" (e.g. "CLIENT|KILL"). The pipeline upper-cases the
// name before it asks.
//
// A new family lands by creating its folder under commands/ and adding its
// handler to commands/registry.cpp; its rows are here already (every command
// the server knows has a row, served or not) or are added to its group in
// rows.cpp.
//
// Concurrency: everything here is built at compile time (constant
// initialisation), read-only, and safe to read from any thread without locks.
//
// Hot path: find runs once per command. A name of up to 8 bytes costs one or
// two word loads, one multiplication and, most of the time, one slot read with
// no string comparison; nothing allocates.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace velmor::command_table {

static_assert(std::endian::native == std::endian::little, "name keys read bytes little-endian");

// The families commands are handed to, by module (commands/<family>/). A
// family whose module has not landed has no handler: its commands answer the
// unknown-command error.
enum class Family : uint8_t {
  strings, bitmap, hyperloglog, generics, sets, lists, hash, zset, geo, streams, pubsub,
  server, memory, acl, cluster, migrate, json, ts, vector, vset, array, connection,
  txn, latency, slowlog, hotkeys, backup,
  count_,
};
inline constexpr std::size_t FAMILY_COUNT = static_cast<std::size_t>(Family::count_);

// Row flags.
namespace flag {
inline constexpr uint16_t WRITE = 1u << 0;      // changes data: replicated, logged, refused on a read-only replica
inline constexpr uint16_t FAST = 1u << 1;       // its latency events are "fast-command"
inline constexpr uint16_t LOADING = 1u << 2;    // still runs while the server is loading
inline constexpr uint16_t SCHEMA = 1u << 3;     // a search-schema change a cluster spreads to the other masters
inline constexpr uint16_t SCRIPT = 1u << 4;     // runs a script (EVAL, FCALL and their variants)
inline constexpr uint16_t OWN_COUNT = 1u << 5;  // the family checks the argument count itself, with its own message
inline constexpr uint16_t CONN = 1u << 6;       // answered by the connection itself (net/connection_level.h), not by its family
// Derived when the table is built, never written in a row:
inline constexpr uint16_t CONTAINER = 1u << 14;   // "NAME|SUB" rows exist
inline constexpr uint16_t SUBCOMMAND = 1u << 15;  // the row is "CONTAINER|SUB"
}  // namespace flag

struct CommandRow {
  std::string_view name;
  // Argument count including the name (for a subcommand, including the
  // container and the subcommand): a > 0 means exactly a, a < 0 at least -a,
  // 0 no check by the table (the family checks it).
  int16_t arity = 0;
  uint16_t flags = 0;
  // The key layout (1..18, see command_table/keyspec.h); 0: no keys.
  uint8_t keys = 0;
  Family family = Family::count_;
  // Place in the command-name registry's listing (1-based); 0: not listed.
  uint16_t listed = 0;
  // One line of documentation; empty while the command has none.
  std::string_view summary;

  constexpr bool has(uint16_t f) const noexcept { return (flags & f) != 0; }
};

inline constexpr std::size_t ROW_COUNT = 523;  // 373 commands and 150 subcommands
// The longest name of any row ("SENTINEL|GET-MASTER-ADDR-BY-NAME").
inline constexpr std::size_t LONGEST_NAME = 32;
// Every row, byte-sorted by name.
extern const std::array<CommandRow, ROW_COUNT> ROWS;

// The names of the command-name registry, in its listing order.
inline constexpr std::size_t LISTED_COUNT = 369;
extern const std::array<std::string_view, LISTED_COUNT> REGISTRY;

// ---- The name index ---------------------------------------------------------

namespace detail {

constexpr uint64_t byte_at(const char* p, std::size_t i) noexcept {
  return static_cast<uint64_t>(static_cast<unsigned char>(p[i]));
}

template <class T>
constexpr T load_le(const char* p) noexcept {
  if (std::is_constant_evaluated()) {
    T x = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) x |= static_cast<T>(byte_at(p, i) << (8 * i));
    return x;
  }
  T x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// The name's first 8 bytes, as one integer that, with the length, tells two
// names of up to 8 bytes apart: overlapping fixed-size loads instead of a
// variable-length copy. Longer names keep their first 8 bytes here.
constexpr uint64_t head_of(std::string_view name) noexcept {
  const char* p = name.data();
  const std::size_t n = name.size();
  if (n >= 8) return load_le<uint64_t>(p);
  if (n >= 4) return load_le<uint32_t>(p) | static_cast<uint64_t>(load_le<uint32_t>(p + n - 4)) << 32;
  if (n > 0) return byte_at(p, 0) | byte_at(p, n / 2) << 8 | byte_at(p, n - 1) << 16;
  return 0;
}

// The last 8 bytes of a name longer than 8 bytes (spreads names that share a
// prefix such as "CLUSTER|"); 0 otherwise.
constexpr uint64_t tail_of(std::string_view name) noexcept {
  return name.size() > 8 ? load_le<uint64_t>(name.data() + name.size() - 8) : 0;
}

}  // namespace detail

struct Index {
  static constexpr std::size_t SLOTS = 2048;
  static constexpr uint64_t GOLDEN = 0x9E3779B97F4A7C15ull;

  struct Slot {
    uint64_t head;          // detail::head_of(row->name)
    const CommandRow* row;  // null: free slot
  };

  std::array<Slot, SLOTS> slots;

  // Where the probe for a name starts; linear probing from there, wrapping.
  static constexpr std::size_t start(uint64_t head, uint64_t tail, std::size_t len) noexcept {
    return static_cast<std::size_t>(((head ^ std::rotl(tail, 31) ^ (static_cast<uint64_t>(len) << 57)) * GOLDEN) >>
                                    (64 - std::countr_zero(SLOTS)));
  }
};
extern const Index INDEX;

// The row named exactly `upper_name` (a command or "CONTAINER|SUB"); null
// when there is none.
inline const CommandRow* find(std::string_view upper_name) noexcept {
  const std::size_t n = upper_name.size();
  if (n - 1 >= LONGEST_NAME) return nullptr;  // empty, or longer than every row
  const uint64_t head = detail::head_of(upper_name);
  for (std::size_t i = Index::start(head, detail::tail_of(upper_name), n);; i = (i + 1) & (Index::SLOTS - 1)) {
    const Index::Slot& s = INDEX.slots[i];
    if (s.row == nullptr) return nullptr;
    if (s.head == head && s.row->name.size() == n &&
        (n <= 8 || std::memcmp(s.row->name.data() + 8, upper_name.data() + 8, n - 8) == 0))
      return s.row;
  }
}

// The row of the command `upper_name` as a client names it: subcommand rows
// are not commands of their own ("CLIENT|KILL" sent as a name is unknown).
inline const CommandRow* find_command(std::string_view upper_name) noexcept {
  const CommandRow* row = find(upper_name);
  return row != nullptr && !row->has(flag::SUBCOMMAND) ? row : nullptr;
}

// find, with ASCII letters compared without regard to case.
const CommandRow* find_any_case(std::string_view name) noexcept;

}  // namespace velmor::command_table
