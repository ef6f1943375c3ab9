// commands::arity: the argument-count table of every command and subcommand,
// and the wrong-number refusal.
//
// The arity check is the first check of every command, before routing, access
// control and the unknown-command test. A name the table does not know passes
// here; it is refused as unknown later. Callers: the command pipeline, the pause
// gate and the connection task (the check), COMMAND, COMMAND GETKEYS, CLIENT
// LIST and CLUSTER (of / is_known / is_container / ROWS).
//
// Names: every operation takes the name upper-cased (ASCII letters) by the
// pipeline and compares it byte for byte; a lower-case name is not found.
// Subcommand rows are named "CONTAINER|SUB" (e.g. "CLIENT|KILL").
//
// Arity: the argument count including the name (for a subcommand, including
// the container and the subcommand). a >= 0 means exactly a; a < 0 means at
// least -a.
//
// HSETEX has a row but is left out of every lookup: the hash family checks its
// count itself with its own message.
//
// Concurrency: everything here is built at compile time (constant
// initialisation), read-only, and safe to read from any thread without locks.
//
// Hot path: check() runs on every command. A known name of up to 8 bytes costs
// one multiplication and a few slot reads with no string comparison; a passing
// command allocates nothing. Only a refusal builds a string.
#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmor::command_table::arity {

static_assert(std::endian::native == std::endian::little, "name packing reads bytes little-endian");

struct Row {
  std::string_view name;
  int16_t arity;
};

inline constexpr std::size_t ROW_COUNT = 405;
// Every row, byte-sorted by name: 255 plain names and 150 "CONTAINER|SUB" rows.
// COMMAND lists the plain names from here, in this order.
extern const std::array<Row, ROW_COUNT> ROWS;

// Hash of a name, used only to place entries in the name maps (every lookup
// still compares the bytes). K = 0x517CC1B727220A95; whole 8-byte words are
// folded with rotate-xor-multiply, then the tail and the length are mixed in.
struct NameHasher {
  static constexpr uint64_t K = 0x517CC1B727220A95ull;
  constexpr uint64_t operator()(std::string_view name) const noexcept {
    uint64_t h = 0;
    std::size_t i = 0;
    for (; i + 8 <= name.size(); i += 8) h = (std::rotl(h, 5) ^ load_le(name.substr(i, 8))) * K;
    const uint64_t a = i > 0 ? std::rotl(h, 5) : 0;
    const uint64_t t = load_le(name.substr(i));
    const uint64_t v = (t ^ a ^ (static_cast<uint64_t>(name.size()) << 56)) * K;
    return v ^ (v >> 32);
  }
  // Up to 8 bytes packed little-endian, zero-extended.
  static constexpr uint64_t load_le(std::string_view bytes) noexcept {
    uint64_t x = 0;
    for (std::size_t j = 0; j < bytes.size() && j < 8; ++j)
      x |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[j])) << (8 * j);
    return x;
  }
};

// One slot of the short-name probe table (plain names of 1 to 8 bytes).
struct ShortSlot {
  uint64_t packed;    // the name's bytes from the least significant byte
  int16_t arity;
  uint8_t len;        // 1..8; 0 marks an empty slot
  uint8_t container;  // 0 or 1
  uint32_t zero;
};
static_assert(sizeof(ShortSlot) == 16);

struct NameSlot {
  std::string_view name;  // empty: free slot
  int16_t arity;
  bool container;  // at least one "NAME|SUB" row exists
};

struct SubSlot {
  std::string_view name;  // "CONTAINER|SUB"; empty: free slot
  int16_t arity;
};

// The derived lookups over ROWS (HSETEX excluded). Open addressing, linear
// probing; every map is at most half full.
struct Arities {
  static constexpr std::size_t SHORT_SLOTS = 1024;
  static constexpr std::size_t NAME_SLOTS = 512;
  static constexpr std::size_t SUB_SLOTS = 512;
  static constexpr uint64_t GOLDEN = 0x9E3779B97F4A7C15ull;

  std::array<NameSlot, NAME_SLOTS> by_name;
  std::array<SubSlot, SUB_SLOTS> by_subcommand;
  std::array<ShortSlot, SHORT_SLOTS> short_table;
  std::array<std::string_view, 16> containers;  // byte-sorted

  const NameSlot* find_name(std::string_view name) const noexcept;
  const SubSlot* find_subcommand(std::string_view joined) const noexcept;

  static constexpr std::size_t short_start(uint64_t packed) noexcept {
    return static_cast<std::size_t>((packed * GOLDEN) >> 54);
  }
};

// Built at compile time from ROWS.
extern const Arities ARITIES;

// Whether `argc` arguments (name included) fit arity `a`.
constexpr bool fits(int16_t a, std::size_t argc) noexcept {
  if (a >= 0) return argc == static_cast<std::size_t>(a);
  return argc >= static_cast<uint16_t>(-static_cast<int32_t>(a));
}

// The arity of a plain name, else of a "CONTAINER|SUB" name; nothing when
// neither is in the table (HSETEX included).
std::optional<int16_t> of(std::string_view name) noexcept;
// Whether `name` is a plain command name of the table (HSETEX is not).
bool is_known(std::string_view name) noexcept;
// Whether `name` is one of the 16 containers of subcommands.
bool is_container(std::string_view name) noexcept;

// The finished error reply for a wrong argument count:
// "-ERR wrong number of arguments for '<name in lower case>' command\r\n",
// counted in the error statistics.
std::string wrong_number(std::string_view name);

// The reply for a command whose count fails `arity`, or whose name is a
// container and whose subcommand ("NAME|ARGV[1]", upper-cased) has a row whose
// count fails; nothing when it passes after all. An unknown subcommand passes
// (the family refuses it).
// REQUIRES: argv[0] is the command (argv.size() >= 1).
std::optional<std::string> refusal(std::string_view name, std::span<const std::string_view> argv,
                                   int16_t arity);

// The check for names the short table cannot hold (empty, or over 8 bytes).
std::optional<std::string> check_long(std::string_view name, std::span<const std::string_view> argv);

// The short-name probe: the check for names of 1 to 8 bytes.
// REQUIRES: 1 <= name.size() <= 8.
inline std::optional<std::string> check_short(std::string_view name,
                                              std::span<const std::string_view> argv) {
  assert(!name.empty() && name.size() <= 8);
  uint64_t x = 0;
  std::memcpy(&x, name.data(), name.size());
  const auto len = static_cast<uint8_t>(name.size());
  for (std::size_t i = Arities::short_start(x);; i = (i + 1) & (Arities::SHORT_SLOTS - 1)) {
    const ShortSlot& s = ARITIES.short_table[i];
    if (s.len == 0) return std::nullopt;
    if (s.len == len && s.packed == x) {
      if (fits(s.arity, argv.size()) && s.container == 0) return std::nullopt;
      return refusal(name, argv, s.arity);
    }
  }
}

// The arity check of the pipeline: the refusal reply, or nothing when the
// command passes (an unknown name passes).
// REQUIRES: argv[0] is the command.
inline std::optional<std::string> check(std::string_view name, std::span<const std::string_view> argv) {
  if (!name.empty() && name.size() <= 8) return check_short(name, argv);
  return check_long(name, argv);
}

}  // namespace velmor::command_table::arity
