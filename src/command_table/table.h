// command_table: one row per command and per subcommand, and the lookup every
// command goes through.
//
// A row holds everything the server knows about a command before running it:
// its argument count, its flags (write, fast, runs while loading, …), where its
// keys are, the family that serves it, and its facts (Facts below: marks and
// columns for its write class and stream rewrite, the access its keys need,
// whether it may run out of memory, may empty its key, changed nothing by its
// reply, which write-order stripes it takes, the keyspace events raised for
// it, …). The arity check, key positions, classifications, the command-name
// registry and the dispatch to families are all read from here
// (command_table/arity.h, command_table/keyspec.h, pipeline/dispatch.h), and so
// are the pipeline's, access control's, eviction's, replication's and the
// keyspace events' per-command rules, so a command's facts live in one place:
// its row in command_table/rows.cpp. No other file keeps a list of command
// names (scripts/check_command_lists.py, run by the tests, fails on one).
//
// Names: upper case (ASCII letters), compared byte for byte; a subcommand row
// is named "CONTAINER|SUB" (e.g. "CLIENT|KILL"). The pipeline upper-cases the
// name before it asks.
//
// A new family lands by creating its folder under commands/ and adding its
// handler to commands/registry/families.cpp; its rows are here already (every command
// the server knows has a row, served or not) or are added to its group in
// rows.cpp.
//
// Concurrency: everything here is built at compile time (constant
// initialisation), read-only, and safe to read from any thread without locks.
//
// Hot path: find runs once per command. A name of up to 8 bytes costs one or
// two word loads, one multiplication and, most of the time, one slot read with
// no string comparison; nothing allocates. The pipeline keeps the row it found
// and reads each fact as one field.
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

// Per-command facts the pipeline and the subsystems beside it read from the
// row instead of keeping name lists of their own. Each mark or column below
// names the rule and who reads it; a row without a value has the default.
namespace mark {
// Named with its first argument ("CONFIG|GET") by the access rules and the
// per-command statistics, subcommand rows or not.
inline constexpr uint32_t BY_SUBCOMMAND = 1u << 0;
// Checked against the user's channel patterns, not key patterns.
inline constexpr uint32_t CHANNELS = 1u << 1;
// Needs no rights (logging in).
inline constexpr uint32_t NO_RIGHTS = 1u << 2;
// A single-key write that never needs the gate alone.
inline constexpr uint32_t ONE_KEY = 1u << 3;
// Still runs when memory is over the limit and nothing can be evicted.
inline constexpr uint32_t OOM_OK = 1u << 4;
// May leave a collection without elements behind (removed with "del").
inline constexpr uint32_t MAY_EMPTY = 1u << 5;
// Raises its own events at once even while events on replaced values are held.
inline constexpr uint32_t UNHELD_EVENTS = 1u << 6;
// Never shown to MONITOR clients (administration).
inline constexpr uint32_t UNMONITORED = 1u << 7;
// An EVAL-style script: numkeys at argv[2], keys after it (a hash tag may let
// it run beside others).
inline constexpr uint32_t EVAL = 1u << 8;
// Answered with the no-scripting error when no family serves it.
inline constexpr uint32_t SCRIPTING_ERROR = 1u << 9;
// A multi-key pop whose reply names the key it took from first.
inline constexpr uint32_t NAMES_POPPED_KEY = 1u << 10;
// Changes only a stream's consumer-group state, which WATCH does not count.
inline constexpr uint32_t GROUP_STATE_ONLY = 1u << 11;
// Neither registers reads nor invalidates for client-side caching.
inline constexpr uint32_t UNTRACKED = 1u << 12;
// Not refused for lack of good replicas (min-replicas-to-write).
inline constexpr uint32_t MIN_REPLICAS_EXEMPT = 1u << 13;
// Only asks about keys: no access stamp, no use of the keys it names.
inline constexpr uint32_t ASKS_ONLY = 1u << 14;
// Held by a write pause although it writes nothing itself (it may replicate).
inline constexpr uint32_t PAUSED_AS_WRITE = 1u << 15;
// Never held by a write pause, whatever it writes.
inline constexpr uint32_t NOT_PAUSED = 1u << 16;
// A key it names that does not exist raises no "keymiss" event.
inline constexpr uint32_t NO_KEYMISS = 1u << 17;
// Takes its write-gate slot and its keys' write-order stripes itself, on a
// thread that may wait for them (MIGRATE): the pipeline takes neither.
inline constexpr uint32_t LOCKS_ITSELF = 1u << 18;
// Not a write by its row, yet may put records of its own in the append-only
// log before it answers (a hard CLUSTER RESET empties the keyspace; a slot
// taken back deletes the keys an earlier owner left): its reply waits for the
// log as a write's does, so an answered emptying survives a crash. The one
// mark a subcommand row carries (the connection reads it by subcommand).
inline constexpr uint32_t LOGS_ITSELF = 1u << 19;
}  // namespace mark

// Whether the command changes data, for the replication stream and for a
// read-only replica (command_table/write_class.h).
enum class WriteClass : uint8_t {
  by_flag,              // the row's WRITE flag, both ways
  never,                // a script: its own effects travel, never the command
  stream_only,          // goes on the stream (it sets the database of what follows), changes no data;
                        // a read-only replica lets clients run it
  script_cache,         // SCRIPT: LOAD, FLUSH and RESET write
  function_store,       // FUNCTION: LOAD, FLUSH, DELETE and RESTORE write
  sketch_debug,         // PFDEBUG: RESET and TODENSE write
  debug_populate,       // DEBUG: POPULATE writes
  moves_keys,           // MIGRATE: writes (deletes what it moved); a replica lets the COPY form run
  import_set,           // HIMPORT SET writes
  radius_store,         // GEORADIUS: writes with STORE or STOREDIST from argv[6]; a replica refuses it
  member_radius_store,  // GEORADIUSBYMEMBER: the same from argv[5]
};

// What stands for an executed write on the replication stream
// (replication/script_feed.h); `as_sent` for most.
enum class Feed : uint8_t {
  as_sent,
  nothing,       // the write's own effects travel, or nothing at all
  set_deadline,  // SET: a relative EX/PX made absolute
  setex,         // SETEX: SET ... PXAT, from seconds
  psetex,        // PSETEX: the same from milliseconds
  msetex,        // MSETEX: EX/PX after the pairs made absolute
  getex,         // GETEX: PERSIST, PEXPIREAT or DEL
  expire,        // EXPIRE and its kind: PEXPIREAT or DEL, only when set
  restore,       // RESTORE: the ttl made absolute
  float_result,  // INCRBYFLOAT: SET of the result
  popped,        // SPOP: SREM of the members taken
  plain_pop,     // blocking pops: the non-blocking pop of the key the reply names
  plain_move,    // BLMOVE/BRPOPLPUSH: the non-blocking move (`plain`), when an element moved
  lmovem,        // LMOVEM/BLMOVEM: LMOVEM without the timeout
  ts_add,        // TS.ADD: the stored timestamp
  ts_madd,       // TS.MADD: the stored samples
  ts_incrby,     // TS.INCRBY/DECRBY: with the sample's timestamp
  effects,       // the effects the family recorded
  trim,          // XTRIM: the effects for "~", else as sent
  script_cache,  // SCRIPT: as sent unless held back
  imported,      // HIMPORT: the family's expansion
};

// Which reply of a write says it changed nothing.
enum class Unchanged : uint8_t {
  never,
  zero,               // ":0"
  zero_or_minus_one,  // ":0" or ":-1"
  set,                // a null SET without GET, or with a condition
  empty_pop,          // a null, null array or empty aggregate
};

// Which access to its keys a user needs (the key patterns' %R / %W).
enum class KeyAccess : uint8_t {
  by_write_flag,  // read for a read; read and write for a write
  write_only,     // write only
  store,          // the first key written, the others read
  move,           // the first read and written, the others written
  read_first,     // the first read, the others written (also without the write flag)
  read_write,     // read and write (also without the write flag)
  set,            // written, and read when GET asks for the old value
};

// The write-order stripes a write takes while nobody observes writes
// (pipeline/key_locks.h); `each_key` is every key's stripe exclusively.
enum class Stripes : uint8_t {
  each_key,
  shared,            // argv[1]'s stripe, shared
  shared_unindexed,  // argv[1]'s stripe, shared while no search index exists
  shared_pairs,      // argv[1], argv[3], ...: shared
};

// Where a write may reach beyond the keys it names.
enum class Reach : uint8_t {
  keys,
  move,   // MOVE: the key lands in the database of argv[2]
  copy,   // COPY: the copy may land in another database (DB)
  flush,  // every key of a database, or of all
  swap,   // two whole databases
  // An append to a time series: the compaction destinations of its rules
  // (the series the keys name) are written too.
  compactions,
};

// What settling a successful write brings up to date besides wake-ups.
enum class Settle : uint8_t {
  none,
  field_deadlines,  // hash field deadlines registered, the key reindexed (vectors kept)
  whole_value,      // field deadlines registered, the key reindexed
  import,           // field deadlines registered
  hash_fields,      // the key reindexed (vectors kept)
  json,             // the JSON key reindexed
};

// The keyspace events the pipeline raises for a write whose family raises
// none itself (events/keyspace_events.h); `event` names the event when it is
// not the command's own name in lower case.
enum class Events : uint8_t {
  none,
  move,             // move_from / move_to when the key moved
  bitop,            // "set", or "del" when the result is empty
  on_one,           // string event when the reply is :1
  always,           // string event
  nonempty_value,   // string event unless the value written is empty
  bitfield,         // string event when SET or INCRBY is asked for
  zadd,             // sorted-set event unless nothing changed (CH and XX count as a change)
  ts_samples,       // module event on every series of the samples
  each_key,         // module event on every key
  json,             // module event on every key unless the reply shows nothing changed
  json_deleted,     // the same, and not for a reply of 0
  unless_zero,      // module event on every key unless the reply is 0
};

// The keys a write may replace whole, watched for "overwritten" and
// "type_changed".
enum class Replaces : uint8_t {
  none,
  first,         // argv[1]
  pairs,         // argv[1], argv[3], ...
  counted_pairs, // MSETEX: the first key of each counted pair
  second,        // argv[2]
  copy,          // argv[2], in the DB option's database
  import,        // argv[2] of HIMPORT SET
  sort_store,    // the STORE destination
  radius_store,  // the STORE and STOREDIST destinations
};

// The documents of a search index a command returns, counts, takes in or
// deletes: the access rules ask for the right to every key the index
// covers, as they would for the keys themselves. An index tells what it
// holds through its counters (FT.INFO) as much as through its results, so
// making or widening one is judged as reading every document it covers.
enum class IndexDocs : uint8_t {
  none,
  read,    // reads, counts or takes in the documents of the index argv[1] names
  cursor,  // with READ or DEL at argv[1], reads those of the index argv[2] names
  drop_dd, // with DD at argv[2], deletes those of the index argv[1] names
  made,    // makes an index: its handler judges the definition it builds
};

// Whether a command queued in a transaction before a CONFIG SET that turns
// the append-only log on would show that the turn-on ran first (a
// transaction turns the log on before its queue runs): it reads what the
// turn-on changes (the appendonly setting, the log, the last save), changes
// it itself, or changes who runs the commands after it, whose rights the
// turn-on would then have been judged by out of order
// (command_table/turn_on_order.h).
enum class TurnOnOrder : uint8_t {
  unseen,
  seen,        // whatever its arguments
  info,        // INFO: when it shows the persistence section
  config_get,  // CONFIG GET: when a pattern matches appendonly
  config_set,  // CONFIG SET: when it turns the log off
  hello,       // HELLO: with AUTH
};

// Every fact above, defaulted; a row names the ones that differ.
struct Facts {
  uint32_t marks = 0;
  WriteClass write = WriteClass::by_flag;
  Feed feed = Feed::as_sent;
  Unchanged unchanged = Unchanged::never;
  KeyAccess access = KeyAccess::by_write_flag;
  Stripes stripes = Stripes::each_key;
  Reach reach = Reach::keys;
  Settle settle = Settle::none;
  Events events = Events::none;
  Replaces replaces = Replaces::none;
  // The event `events` raises when it is not the lower-case name.
  std::string_view event = {};
  // The command that stands for this one on the stream (plain_pop, plain_move).
  std::string_view plain = {};
  IndexDocs index_docs = IndexDocs::none;
  TurnOnOrder turn_on_order = TurnOnOrder::unseen;
};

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
  Facts facts;

  constexpr bool has(uint16_t f) const noexcept { return (flags & f) != 0; }
  constexpr bool marked(uint32_t m) const noexcept { return (facts.marks & m) != 0; }
};

// Whether the row `row` (null: no row) carries the mark `m`, the flag `f`.
constexpr bool marked(const CommandRow* row, uint32_t m) noexcept { return row != nullptr && row->marked(m); }
constexpr bool has_flag(const CommandRow* row, uint16_t f) noexcept { return row != nullptr && row->has(f); }

inline constexpr std::size_t ROW_COUNT = 528;  // 373 commands and 155 subcommands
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
