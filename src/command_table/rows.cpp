// The rows of the command table, one group per family, and everything built
// from them at compile time: the sorted rows, the name index and the registry.
//
// A row's facts (table.h: marks and columns) are written after its registry
// place, only where they differ from the default.
#include <algorithm>
#include <span>

#include "base/names.h"
#include "command_table/table.h"

namespace velmor::command_table {

namespace {

using namespace flag;
using namespace mark;

// One row as written below: name, arity, flags, key layout, place in the
// registry's listing, facts (see CommandRow). The family is the group's;
// CONTAINER and SUBCOMMAND are derived.
struct Entry {
  // Lookups compare exact bytes, so the spelling here is the one a caller has to pass. The view
  // points at a string literal, which is why the copies kept later in ROWS and REGISTRY stay valid
  // for the life of the program.
  std::string_view name;
  // The command's own name counts: GET's 2 is the word and one key. A negative number is a
  // minimum, so SET's -3 takes SET key value and any options after it. In a subcommand row both
  // words count, which makes OBJECT|ENCODING 3. Zero means the table states no count.
  int16_t arity;
  // Bits joined with |, or 0 for none. A row that can write without the WRITE bit, such as
  // GEORADIUS with its STORE option, says so in the write column of its facts instead.
  uint16_t flags;
  // Selects the case of the switch in keyspec's key_positions: 0 is no keys, 1 the single key at
  // position 1, and so on up to 18. Callers of key_positions act on the arguments it names, so the
  // number has to agree with the command's argument order.
  uint8_t keys;
  // One-based place in REGISTRY, or 0 to keep the name out of it: GET's 60 lands in REGISTRY[59].
  // A new listed command takes the next number and LISTED_COUNT grows by one with it; a number
  // used twice or a gap in the sequence does not compile.
  uint16_t listed;
  // Written with designated initialisers, which C++ requires in the order the members are
  // declared: marks before feed, feed before access, access before replaces. A column left out
  // keeps its default, so a row with nothing unusual needs no braces here.
  Facts facts = {};
};

// clang-format off
constexpr Entry STRINGS[] = {
    {"APPEND",         3, WRITE | FAST,   1,      1, {.marks = ONE_KEY, .access = KeyAccess::write_only}},
    {"DECR",           2, WRITE | FAST,   1,     40, {.marks = ONE_KEY, .stripes = Stripes::shared}},
    {"DECRBY",         3, WRITE | FAST,   1,     41, {.marks = ONE_KEY, .stripes = Stripes::shared}},
    {"DELEX",          0, WRITE,          1,     43, {.marks = OOM_OK}},
    {"DIGEST",         0, 0,              1,     44},
    {"EXISTS",        -2, FAST,           3,     47, {.marks = ASKS_ONLY | NO_KEYMISS}},
    {"GET",            2, FAST,           1,     60},
    {"GETDEL",         2, WRITE | FAST,   1,     62, {.marks = ONE_KEY | OOM_OK}},
    {"GETEX",         -2, WRITE | FAST,   1,     63, {.feed = Feed::getex}},
    {"GETRANGE",       4, 0,              1,     64},
    {"GETSET",         3, WRITE | FAST,   1,     65, {.marks = ONE_KEY, .replaces = Replaces::first}},
    {"INCR",           2, WRITE | FAST,   1,     94, {.marks = ONE_KEY, .stripes = Stripes::shared}},
    {"INCRBY",         3, WRITE | FAST,   1,     95, {.marks = ONE_KEY, .stripes = Stripes::shared}},
    {"INCRBYFLOAT",    3, WRITE | FAST,   1,     96,
     {.marks = ONE_KEY, .feed = Feed::float_result, .stripes = Stripes::shared}},
    {"INCREX",         0, WRITE,          1,     97, {.feed = Feed::effects}},
    {"LCS",           -3, 0,              2,    101},
    {"MGET",          -2, FAST,           3,    117},
    {"MSET",          -3, WRITE,          4,    120,
     {.access = KeyAccess::write_only, .stripes = Stripes::shared_pairs, .replaces = Replaces::pairs}},
    {"MSETEX",         0, WRITE,          5,    122,
     {.feed = Feed::msetex, .access = KeyAccess::write_only, .replaces = Replaces::counted_pairs}},
    {"MSETNX",        -3, WRITE,          4,    121,
     {.unchanged = Unchanged::zero, .access = KeyAccess::write_only, .stripes = Stripes::shared_pairs,
      .replaces = Replaces::pairs}},
    {"PSETEX",         4, WRITE,          1,    132,
     {.marks = ONE_KEY, .feed = Feed::psetex, .access = KeyAccess::write_only, .replaces = Replaces::first}},
    {"SET",           -3, WRITE,          1,    155,
     {.marks = ONE_KEY, .feed = Feed::set_deadline, .unchanged = Unchanged::set, .access = KeyAccess::set,
      .stripes = Stripes::shared, .replaces = Replaces::first}},
    {"SETEX",          4, WRITE,          1,    157,
     {.marks = ONE_KEY, .feed = Feed::setex, .access = KeyAccess::write_only, .replaces = Replaces::first}},
    {"SETNX",          3, WRITE | FAST,   1,    359,
     {.marks = ONE_KEY, .unchanged = Unchanged::zero, .access = KeyAccess::write_only, .replaces = Replaces::first}},
    {"SETRANGE",       4, WRITE,          1,    158,
     {.access = KeyAccess::write_only, .events = Events::nonempty_value, .event = "setrange"}},
    {"STRLEN",         2, FAST,           1,    361},
    {"SUBSTR",         4, 0,              1,    362},
};

// BITOP is the one row here with layout 11, because its first argument is the operation and not a
// key: BITOP AND dest a b has argc 5 and gives positions 2 to 4, the destination first. BITFIELD
// carries WRITE whatever its arguments ask for; BITFIELD_RO is the separate row without it.
constexpr Entry BITMAP[] = {
    {"BITCOUNT",      -2, 0,       1,     23},
    {"BITFIELD",      -2, WRITE,   1,     24, {.events = Events::bitfield, .event = "setbit"}},
    {"BITFIELD_RO",   -2, 0,       1,    333},
    {"BITOP",         -4, WRITE,  11,     25,
     {.access = KeyAccess::store, .events = Events::bitop, .replaces = Replaces::second}},
    {"BITPOS",        -3, 0,       1,     26},
    {"GETBIT",         3, FAST,    1,     61},
    {"SETBIT",         4, WRITE,   1,    156, {.events = Events::always, .event = "setbit"}},
};

// PFDEBUG takes its key after a subcommand word, hence layout 16: PFDEBUG ENCODING k gives
// position 2, and HELP in place of the word gives none. PFMERGE uses layout 3, since its
// destination and its sources are all keys. PFCOUNT has no WRITE bit, yet its mark has it paused
// like a write.
constexpr Entry HYPERLOGLOG[] = {
    {"PFADD",        -2, WRITE | FAST,   1,    128,
     {.marks = ONE_KEY, .access = KeyAccess::write_only, .stripes = Stripes::shared, .events = Events::on_one,
      .event = "pfadd"}},
    {"PFCOUNT",      -2, 0,              3,    129, {.marks = PAUSED_AS_WRITE}},
    {"PFDEBUG",       3, WRITE,         16,    353, {.marks = UNMONITORED, .write = WriteClass::sketch_debug}},
    {"PFMERGE",      -2, WRITE,          3,    130, {.events = Events::always, .event = "pfadd"}},
    {"PFSELFTEST",    1, 0,              0,    354, {.marks = UNMONITORED}},
};

// OBJECT's subcommands have layout 0 because the key is found through the container row: OBJECT
// FREQ k goes through OBJECT's layout 16 and gives position 2. MOVE has layout 1 and not 2, as its
// second argument is a database number. KEYS takes a pattern and SWAPDB two database numbers, so
// neither has key positions, although SWAPDB writes.
constexpr Entry GENERICS[] = {
    {"COPY",              -3, WRITE,          2,     37,
     {.marks = UNHELD_EVENTS, .unchanged = Unchanged::zero, .access = KeyAccess::read_first, .reach = Reach::copy,
      .replaces = Replaces::copy}},
    {"DEL",               -2, WRITE,          3,     42,
     {.marks = OOM_OK, .unchanged = Unchanged::zero, .access = KeyAccess::write_only}},
    {"DUMP",               2, 0,              1,     45},
    {"EXPIRE",            -3, WRITE | FAST,   1,     48,
     {.marks = OOM_OK, .feed = Feed::expire, .unchanged = Unchanged::zero, .access = KeyAccess::write_only}},
    {"EXPIREAT",          -3, WRITE | FAST,   1,     49,
     {.marks = OOM_OK, .feed = Feed::expire, .unchanged = Unchanged::zero, .access = KeyAccess::write_only}},
    {"EXPIRETIME",         2, FAST,           1,     50, {.marks = ASKS_ONLY}},
    {"KEYS",               2, 0,              0,     99},
    {"MOVE",               3, WRITE,          1,    119,
     {.marks = OOM_OK, .unchanged = Unchanged::zero, .reach = Reach::move, .events = Events::move}},
    {"OBJECT",            -2, 0,             16,    123, {.marks = BY_SUBCOMMAND | ASKS_ONLY | NO_KEYMISS}},
    {"OBJECT|ENCODING",    3, 0,              0,      0},
    {"OBJECT|FREQ",        3, 0,              0,      0},
    {"OBJECT|HELP",        2, 0,              0,      0},
    {"OBJECT|IDLETIME",    3, 0,              0,      0},
    {"OBJECT|REFCOUNT",    3, 0,              0,      0},
    {"PERSIST",            2, WRITE | FAST,   1,    124,
     {.marks = ONE_KEY | OOM_OK, .unchanged = Unchanged::zero, .access = KeyAccess::write_only}},
    {"PEXPIRE",           -3, WRITE | FAST,   1,    125,
     {.marks = OOM_OK, .feed = Feed::expire, .unchanged = Unchanged::zero, .access = KeyAccess::write_only}},
    {"PEXPIREAT",         -3, WRITE | FAST,   1,    126,
     {.marks = ONE_KEY | OOM_OK, .feed = Feed::expire, .unchanged = Unchanged::zero, .access = KeyAccess::write_only}},
    {"PEXPIRETIME",        2, FAST,           1,    127, {.marks = ASKS_ONLY}},
    {"PTTL",               2, FAST,           1,    134, {.marks = ASKS_ONLY}},
    {"RANDOMKEY",          1, 0,              0,    138},
    {"RENAME",             3, WRITE,          2,    139,
     {.marks = OOM_OK | UNHELD_EVENTS, .access = KeyAccess::move, .settle = Settle::whole_value,
      .replaces = Replaces::second}},
    {"RENAMENX",           3, WRITE,          2,    140,
     {.marks = OOM_OK | UNHELD_EVENTS, .unchanged = Unchanged::zero, .access = KeyAccess::move,
      .settle = Settle::whole_value, .replaces = Replaces::second}},
    {"RESTORE",           -4, WRITE,          1,    142,
     {.marks = UNHELD_EVENTS | ASKS_ONLY, .feed = Feed::restore, .access = KeyAccess::write_only,
      .settle = Settle::whole_value, .replaces = Replaces::first}},
    {"SCAN",              -2, 0,              0,    150},
    {"SORT",              -2, WRITE,         13,    169,
     {.marks = MAY_EMPTY, .access = KeyAccess::read_first, .replaces = Replaces::sort_store}},
    {"SORT_RO",           -2, 0,              1,    170},
    {"SWAPDB",             3, WRITE,          0,    180, {.marks = OOM_OK, .reach = Reach::swap}},
    {"TOUCH",             -2, FAST,           3,    182, {.marks = NO_KEYMISS}},
    {"TTL",                2, FAST,           1,    183, {.marks = ASKS_ONLY}},
    {"TYPE",               2, FAST,           1,    184, {.marks = ASKS_ONLY | NO_KEYMISS}},
    {"UNLINK",            -2, WRITE | FAST,   3,    185,
     {.marks = OOM_OK, .unchanged = Unchanged::zero, .access = KeyAccess::write_only}},
};

// The STORE forms use layout 3, so the destination at position 1 is returned ahead of the sources.
// The CARD forms that take a key count use layout 8: SINTERCARD 2 a b LIMIT 5 has argc 6, room for
// four keys and a count of 2, so it gives positions 2 and 3 and leaves LIMIT alone. SCARD has a
// single key and layout 1.
constexpr Entry SETS[] = {
    {"SADD",          -3, WRITE | FAST,   1,    148,
     {.marks = ONE_KEY, .unchanged = Unchanged::zero, .access = KeyAccess::write_only, .stripes = Stripes::shared}},
    {"SCARD",          2, FAST,           1,    151},
    {"SDIFF",         -2, 0,              3,    152},
    {"SDIFFCARD",      0, 0,              8,    319},
    {"SDIFFSTORE",    -3, WRITE,          3,    153,
     {.marks = MAY_EMPTY, .access = KeyAccess::store, .replaces = Replaces::first}},
    {"SINTER",        -2, 0,              3,    160},
    {"SINTERCARD",    -3, 0,              8,    161},
    {"SINTERSTORE",   -3, WRITE,          3,    162,
     {.marks = MAY_EMPTY, .access = KeyAccess::store, .replaces = Replaces::first}},
    {"SISMEMBER",      3, FAST,           1,    163},
    {"SMEMBERS",       2, 0,              1,    166},
    {"SMISMEMBER",    -3, FAST,           1,    167},
    {"SMOVE",          4, WRITE | FAST,   2,    168,
     {.marks = MAY_EMPTY, .unchanged = Unchanged::zero, .access = KeyAccess::move}},
    {"SPOP",          -2, WRITE | FAST,   1,    171,
     {.marks = OOM_OK | MAY_EMPTY, .feed = Feed::popped, .unchanged = Unchanged::empty_pop}},
    {"SRANDMEMBER",   -2, 0,              1,    172},
    {"SREM",          -3, WRITE | FAST,   1,    173,
     {.marks = ONE_KEY | OOM_OK | MAY_EMPTY, .unchanged = Unchanged::zero, .access = KeyAccess::write_only}},
    {"SSCAN",         -3, 0,              1,    174},
    {"SUNION",        -2, 0,              3,    177},
    {"SUNIONCARD",     0, 0,              8,    320},
    {"SUNIONSTORE",   -3, WRITE,          3,    178,
     {.marks = MAY_EMPTY, .access = KeyAccess::store, .replaces = Replaces::first}},
};

// Layout 7 drops the last argument, which is the timeout: BLPOP a b 0 has argc 4 and gives
// positions 1 and 2. BLMPOP has its timeout first, so its count is at 2 and its keys start at 3
// (layout 9), one place later than in LMPOP (layout 8). The plain column names the non-blocking
// command; BLMPOP leaves it empty because the direction is among its arguments.
constexpr Entry LISTS[] = {
    {"BLMOVE",        6, WRITE,          2,     27,
     {.marks = MAY_EMPTY, .feed = Feed::plain_move, .unchanged = Unchanged::empty_pop, .access = KeyAccess::move,
      .plain = "LMOVE"}},
    {"BLMOVEM",       0, WRITE,          2,    315,
     {.marks = MAY_EMPTY, .feed = Feed::lmovem, .unchanged = Unchanged::empty_pop, .access = KeyAccess::move}},
    {"BLMPOP",       -5, WRITE,          9,     28,
     {.marks = OOM_OK | MAY_EMPTY | NAMES_POPPED_KEY, .feed = Feed::plain_pop, .unchanged = Unchanged::empty_pop}},
    {"BLPOP",        -3, WRITE,          7,     29,
     {.marks = OOM_OK | MAY_EMPTY | NAMES_POPPED_KEY, .feed = Feed::plain_pop, .unchanged = Unchanged::empty_pop,
      .plain = "LPOP"}},
    {"BRPOP",        -3, WRITE,          7,     30,
     {.marks = OOM_OK | MAY_EMPTY | NAMES_POPPED_KEY, .feed = Feed::plain_pop, .unchanged = Unchanged::empty_pop,
      .plain = "RPOP"}},
    {"BRPOPLPUSH",    4, WRITE,          2,     31,
     {.marks = MAY_EMPTY, .feed = Feed::plain_move, .unchanged = Unchanged::empty_pop, .access = KeyAccess::move,
      .plain = "RPOPLPUSH"}},
    {"LINDEX",        3, 0,              1,    102},
    {"LINSERT",       5, WRITE,          1,    103,
     {.unchanged = Unchanged::zero_or_minus_one, .access = KeyAccess::write_only}},
    {"LLEN",          2, FAST,           1,    104},
    {"LMOVE",         5, WRITE,          2,    105,
     {.marks = MAY_EMPTY, .unchanged = Unchanged::empty_pop, .access = KeyAccess::move}},
    {"LMOVEM",        0, WRITE,          2,    318,
     {.marks = MAY_EMPTY, .feed = Feed::lmovem, .unchanged = Unchanged::empty_pop, .access = KeyAccess::move}},
    {"LMPOP",        -4, WRITE,          8,    106,
     {.marks = OOM_OK | MAY_EMPTY | NAMES_POPPED_KEY, .unchanged = Unchanged::empty_pop}},
    {"LPOP",         -2, WRITE | FAST,   1,    108,
     {.marks = ONE_KEY | OOM_OK | MAY_EMPTY, .unchanged = Unchanged::empty_pop}},
    {"LPOS",         -3, 0,              1,    109},
    {"LPUSH",        -3, WRITE | FAST,   1,    110,
     {.marks = ONE_KEY, .access = KeyAccess::write_only, .stripes = Stripes::shared}},
    {"LPUSHX",       -3, WRITE | FAST,   1,    111, {.unchanged = Unchanged::zero, .access = KeyAccess::write_only}},
    {"LRANGE",        4, 0,              1,    112},
    {"LREM",          4, WRITE,          1,    113,
     {.marks = OOM_OK | MAY_EMPTY, .unchanged = Unchanged::zero, .access = KeyAccess::write_only}},
    {"LSET",          4, WRITE,          1,    114, {.access = KeyAccess::write_only}},
    {"LTRIM",         4, WRITE,          1,    115, {.marks = OOM_OK | MAY_EMPTY, .access = KeyAccess::write_only}},
    {"RPOP",         -2, WRITE | FAST,   1,    144,
     {.marks = ONE_KEY | OOM_OK | MAY_EMPTY, .unchanged = Unchanged::empty_pop}},
    {"RPOPLPUSH",     3, WRITE,          2,    145,
     {.marks = MAY_EMPTY, .unchanged = Unchanged::empty_pop, .access = KeyAccess::move}},
    {"RPUSH",        -3, WRITE | FAST,   1,    146,
     {.marks = ONE_KEY, .access = KeyAccess::write_only, .stripes = Stripes::shared}},
    {"RPUSHX",       -3, WRITE | FAST,   1,    147, {.unchanged = Unchanged::zero, .access = KeyAccess::write_only}},
};

// Field names are not keys, so even the rows that take many fields have layout 1. HIMPORT is the
// exception with layout 17: only its SET form has a key, at position 2. It is marked BY_SUBCOMMAND
// but has no subcommand rows, so build_rows does not make it a CONTAINER. HSETEX is the single row
// in the table with OWN_COUNT.
constexpr Entry HASH[] = {
    {"HDEL",           -3, WRITE | FAST,        1,     66,
     {.marks = ONE_KEY | OOM_OK | MAY_EMPTY, .unchanged = Unchanged::zero, .access = KeyAccess::write_only,
      .settle = Settle::hash_fields}},
    {"HEXISTS",         3, FAST,                1,     67},
    {"HEXPIRE",        -6, WRITE,               1,     68,
     {.marks = OOM_OK | MAY_EMPTY, .feed = Feed::effects, .settle = Settle::field_deadlines}},
    {"HEXPIREAT",      -6, WRITE,               1,     69,
     {.marks = OOM_OK | MAY_EMPTY, .feed = Feed::effects, .settle = Settle::field_deadlines}},
    {"HEXPIRETIME",    -5, 0,                   1,     70},
    {"HGET",            3, FAST,                1,     71},
    {"HGETALL",         2, 0,                   1,     72},
    {"HGETDEL",        -5, WRITE,               1,     73,
     {.marks = OOM_OK | MAY_EMPTY, .settle = Settle::hash_fields}},
    {"HGETEX",         -5, WRITE,               1,     74,
     {.marks = MAY_EMPTY, .feed = Feed::effects, .settle = Settle::field_deadlines}},
    {"HIMPORT",         0, WRITE,              17,    316,
     {.marks = BY_SUBCOMMAND, .write = WriteClass::import_set, .feed = Feed::imported, .settle = Settle::import,
      .replaces = Replaces::import}},
    {"HINCRBY",         4, WRITE | FAST,        1,     75,
     {.marks = ONE_KEY, .stripes = Stripes::shared_unindexed, .settle = Settle::hash_fields}},
    {"HINCRBYFLOAT",    4, WRITE | FAST,        1,     76,
     {.marks = ONE_KEY, .stripes = Stripes::shared_unindexed, .settle = Settle::hash_fields}},
    {"HKEYS",           2, 0,                   1,     77},
    {"HLEN",            2, FAST,                1,     78},
    {"HMGET",          -3, FAST,                1,     79},
    {"HMSET",          -4, WRITE | FAST,        1,     80,
     {.marks = ONE_KEY, .access = KeyAccess::write_only, .stripes = Stripes::shared_unindexed}},
    {"HPERSIST",       -5, WRITE,               1,     84, {.marks = OOM_OK, .feed = Feed::effects}},
    {"HPEXPIRE",       -6, WRITE,               1,     81,
     {.marks = OOM_OK | MAY_EMPTY, .feed = Feed::effects, .settle = Settle::field_deadlines}},
    {"HPEXPIREAT",     -6, WRITE,               1,     82,
     {.marks = ONE_KEY | OOM_OK | MAY_EMPTY, .feed = Feed::effects, .settle = Settle::field_deadlines}},
    {"HPEXPIRETIME",   -5, 0,                   1,     83},
    {"HPTTL",          -5, 0,                   1,     88},
    {"HRANDFIELD",     -2, 0,                   1,     85},
    {"HSCAN",          -3, 0,                   1,     86},
    {"HSET",           -4, WRITE | FAST,        1,     89,
     {.marks = ONE_KEY, .access = KeyAccess::write_only, .stripes = Stripes::shared_unindexed}},
    {"HSETEX",         -6, WRITE | OWN_COUNT,   1,     90,
     {.marks = MAY_EMPTY, .feed = Feed::effects, .settle = Settle::field_deadlines}},
    {"HSETNX",          4, WRITE | FAST,        1,     91,
     {.marks = ONE_KEY, .unchanged = Unchanged::zero, .access = KeyAccess::write_only,
      .stripes = Stripes::shared_unindexed, .settle = Settle::hash_fields}},
    {"HSTRLEN",         3, FAST,                1,     92},
    {"HTTL",           -5, 0,                   1,     87},
    {"HVALS",           2, 0,                   1,     93},
};

// Layout 10 serves the STORE forms with a count: ZUNIONSTORE d 2 a b gives 1, 3, 4, the
// destination and then the sources. With a count that cannot be used, such as 0 or 3 for two
// sources, it still gives the destination alone. ZRANGESTORE has exactly one source and no count,
// so layout 2 is enough.
constexpr Entry ZSET[] = {
    {"BZMPOP",             -5, WRITE,          9,     32,
     {.marks = OOM_OK | MAY_EMPTY | NAMES_POPPED_KEY, .feed = Feed::plain_pop, .unchanged = Unchanged::empty_pop}},
    {"BZPOPMAX",           -3, WRITE,          7,     33,
     {.marks = OOM_OK | MAY_EMPTY | NAMES_POPPED_KEY, .feed = Feed::plain_pop, .unchanged = Unchanged::empty_pop,
      .plain = "ZPOPMAX"}},
    {"BZPOPMIN",           -3, WRITE,          7,     34,
     {.marks = OOM_OK | MAY_EMPTY | NAMES_POPPED_KEY, .feed = Feed::plain_pop, .unchanged = Unchanged::empty_pop,
      .plain = "ZPOPMIN"}},
    {"ZADD",               -4, WRITE | FAST,   1,    221,
     {.marks = ONE_KEY | MAY_EMPTY, .access = KeyAccess::write_only, .stripes = Stripes::shared}},
    {"ZCARD",               2, FAST,           1,    222},
    {"ZCOUNT",              4, FAST,           1,    363},
    {"ZDIFF",              -3, 0,              8,    223},
    {"ZDIFFSTORE",         -4, WRITE,         10,    224,
     {.marks = MAY_EMPTY, .access = KeyAccess::store, .replaces = Replaces::first}},
    {"ZINCRBY",             4, WRITE | FAST,   1,    225, {.marks = ONE_KEY | MAY_EMPTY, .stripes = Stripes::shared}},
    {"ZINTER",             -3, 0,              8,    226},
    {"ZINTERCARD",         -3, 0,              8,    227},
    {"ZINTERSTORE",        -4, WRITE,         10,    228,
     {.marks = MAY_EMPTY, .access = KeyAccess::store, .replaces = Replaces::first}},
    {"ZLEXCOUNT",           4, FAST,           1,    229},
    {"ZMPOP",              -4, WRITE,          8,    230,
     {.marks = OOM_OK | MAY_EMPTY | NAMES_POPPED_KEY, .unchanged = Unchanged::empty_pop}},
    {"ZMSCORE",            -3, FAST,           1,    231},
    {"ZPOPMAX",            -2, WRITE | FAST,   1,    232,
     {.marks = OOM_OK | MAY_EMPTY, .unchanged = Unchanged::empty_pop}},
    {"ZPOPMIN",            -2, WRITE | FAST,   1,    233,
     {.marks = OOM_OK | MAY_EMPTY, .unchanged = Unchanged::empty_pop}},
    {"ZRANDMEMBER",        -2, 0,              1,    234},
    {"ZRANGE",             -4, 0,              1,    235},
    {"ZRANGEBYLEX",        -4, 0,              1,    236},
    {"ZRANGEBYSCORE",      -4, 0,              1,    237},
    {"ZRANGESTORE",        -5, WRITE,          2,    238,
     {.marks = MAY_EMPTY, .access = KeyAccess::store, .replaces = Replaces::first}},
    {"ZRANK",              -3, FAST,           1,    239},
    {"ZREM",               -3, WRITE,          1,    240,
     {.marks = ONE_KEY | OOM_OK | MAY_EMPTY, .unchanged = Unchanged::zero, .access = KeyAccess::write_only}},
    {"ZREMRANGEBYLEX",      4, WRITE,          1,    241,
     {.marks = OOM_OK | MAY_EMPTY, .access = KeyAccess::write_only}},
    {"ZREMRANGEBYRANK",     4, WRITE,          1,    243,
     {.marks = OOM_OK | MAY_EMPTY, .access = KeyAccess::write_only}},
    {"ZREMRANGEBYSCORE",    4, WRITE,          1,    242,
     {.marks = OOM_OK | MAY_EMPTY, .access = KeyAccess::write_only}},
    {"ZREVRANGE",          -4, 0,              1,    244},
    {"ZREVRANGEBYLEX",     -4, 0,              1,    245},
    {"ZREVRANGEBYSCORE",   -4, 0,              1,    246},
    {"ZREVRANK",           -3, FAST,           1,    247},
    {"ZSCAN",              -3, 0,              1,    248},
    {"ZSCORE",              3, FAST,           1,    249},
    {"ZUNION",             -3, 0,              8,    250},
    {"ZUNIONSTORE",        -4, WRITE,         10,    251,
     {.marks = MAY_EMPTY, .access = KeyAccess::store, .replaces = Replaces::first}},
};

// Both radius rows share layout 14, which picks its first option position by comparing the name
// with GEORADIUS: 6 for that one, 5 for the other. GEORADIUS k 1 2 3 km STORE d therefore gives 1
// and 7. Renaming the row would change that choice. In byte order '_' comes after the capital
// letters, so GEORADIUS_RO stands behind GEORADIUSBYMEMBER.
constexpr Entry GEO[] = {
    {"GEOADD",                 -5, WRITE,   1,     53,
     {.access = KeyAccess::write_only, .events = Events::zadd, .event = "zadd"}},
    {"GEODIST",                -4, 0,       1,     54},
    {"GEOHASH",                -2, 0,       1,    346},
    {"GEOPOS",                 -2, 0,       1,     55},
    {"GEORADIUS",              -6, 0,      14,     56,
     {.marks = MAY_EMPTY, .write = WriteClass::radius_store, .access = KeyAccess::read_first,
      .replaces = Replaces::radius_store}},
    {"GEORADIUSBYMEMBER",      -5, 0,      14,     57,
     {.marks = MAY_EMPTY, .write = WriteClass::member_radius_store, .access = KeyAccess::read_first,
      .replaces = Replaces::radius_store}},
    {"GEORADIUSBYMEMBER_RO",   -5, 0,       1,    347},
    {"GEORADIUS_RO",           -6, 0,       1,    348},
    {"GEOSEARCH",              -7, 0,       1,     58},
    {"GEOSEARCHSTORE",         -8, WRITE,   2,     59,
     {.marks = MAY_EMPTY, .access = KeyAccess::store, .replaces = Replaces::first}},
};

// XREAD and XREADGROUP share layout 12, which finds the word STREAMS and takes the first half of
// what follows: XREAD STREAMS a b 0 0 has argc 6, so h is 2 and the keys are at 2 and 3. The
// XGROUP subcommand rows have no WRITE bit of their own; it stands on the container row, as
// subcommands_consistent requires.
constexpr Entry STREAMS[] = {
    {"XACK",                    -4, WRITE | FAST,   1,    204,
     {.marks = OOM_OK | GROUP_STATE_ONLY, .access = KeyAccess::write_only}},
    {"XACKDEL",                  0, WRITE,          1,    325, {.marks = OOM_OK}},
    {"XADD",                    -5, WRITE | FAST,   1,    205,
     {.marks = ONE_KEY, .feed = Feed::effects, .access = KeyAccess::write_only}},
    {"XAUTOCLAIM",              -6, WRITE,          1,    206, {.marks = GROUP_STATE_ONLY, .feed = Feed::effects}},
    {"XCFGSET",                  0, WRITE,          1,    326},
    {"XCLAIM",                  -6, WRITE,          1,    207, {.marks = GROUP_STATE_ONLY, .feed = Feed::effects}},
    {"XDEL",                    -3, WRITE,          1,    208, {.marks = OOM_OK, .access = KeyAccess::write_only}},
    {"XDELEX",                   0, WRITE,          1,    209, {.marks = OOM_OK}},
    {"XGROUP",                  -2, WRITE,         16,    210, {.marks = BY_SUBCOMMAND | OOM_OK}},
    {"XGROUP|CREATE",           -5, 0,              0,      0},
    {"XGROUP|CREATECONSUMER",    5, 0,              0,      0},
    {"XGROUP|DELCONSUMER",       5, 0,              0,      0},
    {"XGROUP|DESTROY",           4, 0,              0,      0},
    {"XGROUP|HELP",              2, 0,              0,      0},
    {"XGROUP|SETID",            -5, 0,              0,      0},
    {"XIDMPRECORD",              5, WRITE,          1,    327},
    {"XINFO",                   -2, 0,             16,    211, {.marks = BY_SUBCOMMAND}},
    {"XINFO|CONSUMERS",          4, 0,              0,      0},
    {"XINFO|GROUPS",             3, 0,              0,      0},
    {"XINFO|HELP",               2, 0,              0,      0},
    {"XINFO|STREAM",            -3, 0,              0,      0},
    {"XLEN",                     2, FAST,           1,    212},
    {"XNACK",                    0, WRITE,          1,    213},
    {"XPENDING",                -3, 0,              1,    214},
    {"XRANGE",                  -4, 0,              1,    215},
    {"XREAD",                   -4, 0,             12,    216},
    {"XREADGROUP",              -7, WRITE,         12,    217, {.marks = GROUP_STATE_ONLY, .feed = Feed::effects}},
    {"XREVRANGE",               -4, 0,              1,    218},
    {"XSETID",                  -3, WRITE,          1,    219, {.marks = GROUP_STATE_ONLY}},
    {"XTRIM",                   -4, WRITE,          1,    220,
     {.marks = OOM_OK, .feed = Feed::trim, .access = KeyAccess::write_only}},
};

// SPUBLISH is the only row here with a key layout: its channel at position 1 is returned as a key,
// while PUBLISH gives none. The unsubscribing commands take -1 because they may come without a
// channel name, whereas the subscribing ones need at least one. SSUBSCRIBE and SUNSUBSCRIBE lack
// the LOADING bit that their four counterparts carry.
constexpr Entry PUBSUB[] = {
    {"PSUBSCRIBE",             -2, LOADING | CONN, 0,    133, {.marks = CHANNELS}},
    {"PUBLISH",                 3, FAST,      0,    135, {.marks = CHANNELS | PAUSED_AS_WRITE}},
    {"PUBSUB",                 -2, 0,         0,    355, {.marks = BY_SUBCOMMAND}},
    {"PUBSUB|CHANNELS",        -2, 0,         0,      0},
    {"PUBSUB|HELP",             2, 0,         0,      0},
    {"PUBSUB|NUMPAT",           2, 0,         0,      0},
    {"PUBSUB|NUMSUB",          -2, 0,         0,      0},
    {"PUBSUB|SHARDCHANNELS",   -2, 0,         0,      0},
    {"PUBSUB|SHARDNUMSUB",     -2, 0,         0,      0},
    {"PUNSUBSCRIBE",           -1, LOADING | CONN, 0,    136},
    {"SPUBLISH",                3, FAST,      1,    360, {.marks = CHANNELS | PAUSED_AS_WRITE}},
    {"SSUBSCRIBE",             -2, CONN,      0,    175, {.marks = CHANNELS}},
    {"SUBSCRIBE",              -2, LOADING | CONN, 0,    176, {.marks = CHANNELS}},
    {"SUNSUBSCRIBE",           -1, CONN,      0,    179},
    {"UNSUBSCRIBE",            -1, LOADING | CONN, 0,    186},
};

// With the persistence, role, replication, module, scripting and COMMAND names
// the family declines until their commands land.
constexpr Entry SERVER[] = {
    {"BGREWRITEAOF",                        1, 0,                0,     22,
     {.marks = UNMONITORED, .turn_on_order = TurnOnOrder::seen}},
    {"BGSAVE",                             -1, 0,                0,     21, {.marks = UNMONITORED}},
    {"CLIENT",                             -2, LOADING,          0,     35, {.marks = BY_SUBCOMMAND | UNTRACKED}},
    {"CLIENT|CACHING",                      3, 0,                0,      0},
    {"CLIENT|GETNAME",                      2, 0,                0,      0},
    {"CLIENT|GETREDIR",                     2, 0,                0,      0},
    {"CLIENT|HELP",                         2, 0,                0,      0},
    {"CLIENT|ID",                           2, 0,                0,      0},
    {"CLIENT|INFO",                         2, 0,                0,      0},
    {"CLIENT|KILL",                        -3, 0,                0,      0},
    {"CLIENT|LIST",                        -2, 0,                0,      0},
    {"CLIENT|NO-EVICT",                     3, 0,                0,      0},
    {"CLIENT|NO-TOUCH",                     3, 0,                0,      0},
    {"CLIENT|PAUSE",                       -3, 0,                0,      0},
    {"CLIENT|REPLY",                        3, 0,                0,      0},
    {"CLIENT|SETINFO",                      4, 0,                0,      0},
    {"CLIENT|SETNAME",                      3, 0,                0,      0},
    {"CLIENT|TRACKING",                    -3, 0,                0,      0},
    {"CLIENT|TRACKINGINFO",                 2, 0,                0,      0},
    {"CLIENT|UNBLOCK",                     -3, 0,                0,      0},
    {"CLIENT|UNPAUSE",                      2, 0,                0,      0},
    {"COMMAND",                            -1, LOADING,          0,     36, {.marks = BY_SUBCOMMAND}},
    {"COMMAND|COUNT",                       2, 0,                0,      0},
    {"COMMAND|DOCS",                       -2, 0,                0,      0},
    {"COMMAND|GETKEYS",                    -3, 0,                0,      0},
    {"COMMAND|GETKEYSANDFLAGS",            -3, 0,                0,      0},
    {"COMMAND|HELP",                        2, 0,                0,      0},
    {"COMMAND|INFO",                       -2, 0,                0,      0},
    {"COMMAND|LIST",                       -2, 0,                0,      0},
    {"CONFIG",                             -2, LOADING,          0,    335, {.marks = BY_SUBCOMMAND | UNMONITORED}},
    {"CONFIG|GET",                         -3, 0,                0,      0, {.turn_on_order = TurnOnOrder::config_get}},
    {"CONFIG|HELP",                         2, 0,                0,      0},
    {"CONFIG|RESETSTAT",                    2, 0,                0,      0},
    {"CONFIG|REWRITE",                      2, 0,                0,      0, {.turn_on_order = TurnOnOrder::seen}},
    {"CONFIG|SET",                         -4, 0,                0,      0, {.turn_on_order = TurnOnOrder::config_set}},
    {"DBSIZE",                              1, FAST,             0,     38},
    {"EVAL",                               -3, SCRIPT,           9,    337,
     {.marks = EVAL | SCRIPTING_ERROR | UNTRACKED | MIN_REPLICAS_EXEMPT | PAUSED_AS_WRITE,
      .write = WriteClass::never}},
    {"EVALSHA",                            -3, SCRIPT,           9,    338,
     {.marks = EVAL | SCRIPTING_ERROR | UNTRACKED | MIN_REPLICAS_EXEMPT | PAUSED_AS_WRITE,
      .write = WriteClass::never}},
    {"EVALSHA_RO",                         -3, SCRIPT,           9,    339,
     {.marks = EVAL | SCRIPTING_ERROR | UNTRACKED | MIN_REPLICAS_EXEMPT | NOT_PAUSED, .write = WriteClass::never}},
    {"EVAL_RO",                            -3, SCRIPT,           9,    340,
     {.marks = EVAL | SCRIPTING_ERROR | UNTRACKED | MIN_REPLICAS_EXEMPT | NOT_PAUSED, .write = WriteClass::never}},
    {"FAILOVER",                           -1, LOADING,          0,    342, {.marks = UNMONITORED}},
    {"FCALL",                              -3, SCRIPT,           9,    343,
     {.marks = UNTRACKED | MIN_REPLICAS_EXEMPT | PAUSED_AS_WRITE, .write = WriteClass::never}},
    {"FCALL_RO",                           -3, SCRIPT,           9,    344,
     {.marks = UNTRACKED | MIN_REPLICAS_EXEMPT | NOT_PAUSED, .write = WriteClass::never}},
    {"FLUSHALL",                           -1, WRITE,            0,     51, {.marks = OOM_OK, .reach = Reach::flush}},
    {"FLUSHDB",                            -1, WRITE,            0,     52, {.marks = OOM_OK, .reach = Reach::flush}},
    {"FUNCTION",                           -2, 0,                0,    345,
     {.marks = BY_SUBCOMMAND | OOM_OK, .write = WriteClass::function_store}},
    {"FUNCTION|DELETE",                     3, 0,                0,      0},
    {"FUNCTION|DUMP",                       2, 0,                0,      0},
    {"FUNCTION|FLUSH",                     -2, 0,                0,      0},
    {"FUNCTION|HELP",                       2, 0,                0,      0},
    {"FUNCTION|KILL",                       2, 0,                0,      0},
    {"FUNCTION|LIST",                      -2, 0,                0,      0},
    {"FUNCTION|LOAD",                      -3, 0,                0,      0},
    {"FUNCTION|RESTORE",                   -3, 0,                0,      0},
    {"FUNCTION|STATS",                      2, 0,                0,      0},
    {"INFO",                               -1, LOADING,          0,     98, {.turn_on_order = TurnOnOrder::info}},
    {"LASTSAVE",                            1, FAST | LOADING,   0,    100,
     {.marks = UNMONITORED, .turn_on_order = TurnOnOrder::seen}},
    {"LOLWUT",                             -1, 0,                0,    107},
    {"MODULE",                             -2, LOADING,          0,    350, {.marks = BY_SUBCOMMAND | UNMONITORED}},
    {"MODULE|HELP",                         2, 0,                0,      0},
    {"MODULE|LIST",                         2, 0,                0,      0},
    {"MODULE|LOAD",                        -3, 0,                0,      0},
    {"MODULE|LOADEX",                      -3, 0,                0,      0},
    {"MODULE|UNLOAD",                       3, 0,                0,      0},
    {"MONITOR",                             1, CONN,             0,    351, {.marks = UNMONITORED}},
    {"PSYNC",                              -3, LOADING | CONN,   0,    366, {.marks = UNMONITORED}},
    {"REPLCONF",                           -1, LOADING,          0,    365, {.marks = UNMONITORED}},
    {"REPLICAOF",                           3, LOADING,          0,    364, {.marks = UNMONITORED}},
    {"ROLE",                                1, FAST | LOADING,   0,    143},
    {"SAVE",                                1, 0,                0,    149, {.marks = UNMONITORED}},
    {"SCRIPT",                             -2, 0,                0,    358,
     {.marks = BY_SUBCOMMAND | OOM_OK | SCRIPTING_ERROR | MIN_REPLICAS_EXEMPT | NOT_PAUSED,
      .write = WriteClass::script_cache, .feed = Feed::script_cache}},
    {"SCRIPT|DEBUG",                        3, 0,                0,      0},
    {"SCRIPT|EXISTS",                      -3, 0,                0,      0},
    {"SCRIPT|FLUSH",                       -2, 0,                0,      0},
    {"SCRIPT|HELP",                         2, 0,                0,      0},
    {"SCRIPT|KILL",                         2, 0,                0,      0},
    {"SCRIPT|LOAD",                         3, 0,                0,      0},
    {"SENTINEL",                           -2, 0,                0,      0},
    {"SENTINEL|CKQUORUM",                   3, 0,                0,      0},
    {"SENTINEL|CONFIG",                    -4, 0,                0,      0},
    {"SENTINEL|DEBUG",                     -2, 0,                0,      0},
    {"SENTINEL|FAILOVER",                  -3, 0,                0,      0},
    {"SENTINEL|FLUSHCONFIG",                2, 0,                0,      0},
    {"SENTINEL|GET-MASTER-ADDR-BY-NAME",    3, 0,                0,      0},
    {"SENTINEL|HELP",                       2, 0,                0,      0},
    {"SENTINEL|INFO-CACHE",                -3, 0,                0,      0},
    {"SENTINEL|IS-MASTER-DOWN-BY-ADDR",     6, 0,                0,      0},
    {"SENTINEL|MASTER",                     3, 0,                0,      0},
    {"SENTINEL|MASTERS",                    2, 0,                0,      0},
    {"SENTINEL|MONITOR",                    6, 0,                0,      0},
    {"SENTINEL|MYID",                       2, 0,                0,      0},
    {"SENTINEL|PENDING-SCRIPTS",            2, 0,                0,      0},
    {"SENTINEL|REMOVE",                     3, 0,                0,      0},
    {"SENTINEL|REPLICAS",                   3, 0,                0,      0},
    {"SENTINEL|RESET",                      3, 0,                0,      0},
    {"SENTINEL|SENTINELS",                  3, 0,                0,      0},
    {"SENTINEL|SET",                       -5, 0,                0,      0},
    {"SENTINEL|SIMULATE-FAILURE",          -3, 0,                0,      0},
    {"SENTINEL|SLAVES",                     3, 0,                0,      0},
    {"SHUTDOWN",                           -1, LOADING,          0,    159, {.marks = UNMONITORED}},
    {"SLAVEOF",                             3, LOADING,          0,    164, {.marks = UNMONITORED}},
    {"SYNC",                                1, CONN,             0,    367, {.marks = UNMONITORED}},
    {"TIME",                                1, FAST | LOADING,   0,    181},
    {"WAIT",                                3, LOADING | CONN,   0,    201},
    {"WAITAOF",                             4, LOADING | CONN,   0,    202, {.turn_on_order = TurnOnOrder::seen}},
};

// Layout 18 gives a key for one subcommand alone: MEMORY USAGE k gives position 2, MEMORY STATS
// gives nothing. That rule sits on the container row, so MEMORY|USAGE itself keeps layout 0.
constexpr Entry MEMORY[] = {
    {"MEMORY",                -2, LOADING,  18,    116, {.marks = BY_SUBCOMMAND}},
    {"MEMORY|DOCTOR",          2, 0,         0,      0},
    {"MEMORY|HELP",            2, 0,         0,      0},
    {"MEMORY|MALLOC-STATS",    2, 0,         0,      0},
    {"MEMORY|PURGE",           2, 0,         0,      0},
    {"MEMORY|STATS",           2, 0,         0,      0},
    {"MEMORY|USAGE",          -3, 0,         0,      0},
};

// Subcommand rows may set turn_on_order, as ACL|LOAD and ACL|SETUSER do, because
// subcommands_consistent does not look at that column. ACL itself leaves it at the default, so a
// new subcommand does not take a value from its container's row. AUTH is grouped here by family
// although it is a command of its own, with an arity of -2 that admits both the password alone and
// a user name before it.
constexpr Entry ACL[] = {
    {"ACL",           -2, 0,                0,    368, {.marks = BY_SUBCOMMAND | UNMONITORED}},
    {"ACL|CAT",       -2, 0,                0,      0},
    {"ACL|DELUSER",   -3, 0,                0,      0, {.turn_on_order = TurnOnOrder::seen}},
    {"ACL|DRYRUN",    -4, 0,                0,      0},
    {"ACL|GENPASS",   -2, 0,                0,      0},
    {"ACL|GETUSER",    3, 0,                0,      0},
    {"ACL|HELP",       2, 0,                0,      0},
    {"ACL|LIST",       2, 0,                0,      0},
    {"ACL|LOAD",       2, 0,                0,      0, {.turn_on_order = TurnOnOrder::seen}},
    {"ACL|LOG",       -2, 0,                0,      0},
    {"ACL|SAVE",       2, 0,                0,      0},
    {"ACL|SETUSER",   -3, 0,                0,      0, {.turn_on_order = TurnOnOrder::seen}},
    {"ACL|USERS",      2, 0,                0,      0},
    {"ACL|WHOAMI",     2, 0,                0,      0},
    {"AUTH",          -2, FAST | LOADING | CONN, 0,     20, {.marks = NO_RIGHTS, .turn_on_order = TurnOnOrder::seen}},
};

// LOGS_ITSELF stands on the subcommand rows and not on CLUSTER, since it holds for four of them
// only: ADDSLOTS, ADDSLOTSRANGE, RESET and SETSLOT. It is the single mark that
// subcommands_consistent lets through. CLUSTER has layout 0, so even GETKEYSINSLOT and KEYSLOT
// give no key positions; a new subcommand that takes a key would need a layout on the container.
constexpr Entry CLUSTER[] = {
    {"ASKING",                           1, FAST | LOADING,   0,    332},
    {"CLUSTER",                         -2, LOADING,          0,    334, {.marks = BY_SUBCOMMAND}},
    {"CLUSTER|ADDSLOTS",                -3, 0,                0,      0, {.marks = LOGS_ITSELF}},
    {"CLUSTER|ADDSLOTSRANGE",           -4, 0,                0,      0, {.marks = LOGS_ITSELF}},
    {"CLUSTER|BUMPEPOCH",                2, 0,                0,      0},
    {"CLUSTER|COUNT-FAILURE-REPORTS",    3, 0,                0,      0},
    {"CLUSTER|COUNTKEYSINSLOT",          3, 0,                0,      0},
    {"CLUSTER|DELSLOTS",                -3, 0,                0,      0},
    {"CLUSTER|DELSLOTSRANGE",           -4, 0,                0,      0},
    {"CLUSTER|FAILOVER",                -2, 0,                0,      0},
    {"CLUSTER|FLUSHSLOTS",               2, 0,                0,      0},
    {"CLUSTER|FORGET",                   3, 0,                0,      0},
    {"CLUSTER|GETKEYSINSLOT",            4, 0,                0,      0},
    {"CLUSTER|HELP",                     2, 0,                0,      0},
    {"CLUSTER|INFO",                     2, 0,                0,      0},
    {"CLUSTER|KEYSLOT",                  3, 0,                0,      0},
    {"CLUSTER|LINKS",                    2, 0,                0,      0},
    {"CLUSTER|MEET",                    -4, 0,                0,      0},
    {"CLUSTER|MYID",                     2, 0,                0,      0},
    {"CLUSTER|MYSHARDID",                2, 0,                0,      0},
    {"CLUSTER|NODES",                    2, 0,                0,      0},
    {"CLUSTER|PEERMARKS",               -2, 0,                0,      0},
    {"CLUSTER|PEERNONCE",                2, 0,                0,      0},
    {"CLUSTER|PEERPROOF",               -5, 0,                0,      0},
    {"CLUSTER|REPLICAS",                 3, 0,                0,      0},
    {"CLUSTER|REPLICATE",                3, 0,                0,      0},
    {"CLUSTER|RESET",                   -2, 0,                0,      0, {.marks = LOGS_ITSELF}},
    {"CLUSTER|SAVECONFIG",               2, 0,                0,      0},
    {"CLUSTER|SCHEMACHECK",             -3, 0,                0,      0},
    {"CLUSTER|SET-CONFIG-EPOCH",         3, 0,                0,      0},
    {"CLUSTER|SETSLOT",                 -4, 0,                0,      0, {.marks = LOGS_ITSELF}},
    {"CLUSTER|SHARDS",                   2, 0,                0,      0},
    {"CLUSTER|SLAVES",                   3, 0,                0,      0},
    {"CLUSTER|SLOTS",                    2, 0,                0,      0},
    {"CLUSTER|SYNCSLOTS",               -4, 0,                0,      0},
    {"READONLY",                         1, FAST | LOADING,   0,    356},
    {"READWRITE",                        1, FAST | LOADING,   0,    357},
};

// With an empty key argument, layout 15 turns to the KEYS option: MIGRATE h p "" 0 1000 KEYS a b
// finds the word at 6 and gives 7 and 8. With a key at position 3 it gives just that.
// RESTORE-ASKING has listing place 0, so it is absent from REGISTRY, but its arity of -4 still
// makes it a command to is_command.
constexpr Entry MIGRATE[] = {
    {"MIGRATE",          -6, 0,     15,    118,
     {.marks = OOM_OK | LOCKS_ITSELF, .write = WriteClass::moves_keys, .feed = Feed::nothing,
      .access = KeyAccess::read_write}},
    {"RESTORE-ASKING",   -4, 0,      1,      0, {.marks = OOM_OK}},
};

// No row here states an argument count. Two layouts go beyond a single leading key: JSON.MGET uses
// 7, which leaves out the path at the end, and JSON.MSET uses 6, which steps over key, path and
// value: with two such triples argc is 7 and the keys are at 1 and 4. JSON.FORGET sets its event
// to json.del, the name of its twin command, where the other rows leave the text out.
constexpr Entry JSON[] = {
    {"JSON.ARRAPPEND",    0, WRITE,   1,    284, {.settle = Settle::json, .events = Events::json}},
    {"JSON.ARRINDEX",     0, 0,       1,    285},
    {"JSON.ARRINSERT",    0, WRITE,   1,    286, {.settle = Settle::json, .events = Events::json}},
    {"JSON.ARRLEN",       0, 0,       1,    287},
    {"JSON.ARRPOP",       0, WRITE,   1,    288, {.settle = Settle::json, .events = Events::json}},
    {"JSON.ARRTRIM",      0, WRITE,   1,    289, {.settle = Settle::json, .events = Events::json}},
    {"JSON.CLEAR",        0, WRITE,   1,    292,
     {.marks = OOM_OK, .settle = Settle::json, .events = Events::json_deleted}},
    {"JSON.DEBUG",        0, 0,      16,    296},
    {"JSON.DEL",          0, WRITE,   1,    278,
     {.marks = OOM_OK, .access = KeyAccess::write_only, .settle = Settle::json, .events = Events::json_deleted}},
    {"JSON.FORGET",       0, WRITE,   1,    331,
     {.marks = OOM_OK, .settle = Settle::json, .events = Events::json_deleted, .event = "json.del"}},
    {"JSON.GET",          0, 0,       1,    275},
    {"JSON.MERGE",        0, WRITE,   1,    294, {.settle = Settle::json, .events = Events::json}},
    {"JSON.MGET",         0, 0,       7,    276},
    {"JSON.MSET",         0, WRITE,   6,    277, {.settle = Settle::json, .events = Events::json}},
    {"JSON.NUMINCRBY",    0, WRITE,   1,    280, {.settle = Settle::json, .events = Events::json}},
    {"JSON.NUMMULTBY",    0, WRITE,   1,    281, {.settle = Settle::json, .events = Events::json}},
    {"JSON.OBJDEL",       0, WRITE,   0,      0, {.settle = Settle::json, .events = Events::json}},
    {"JSON.OBJKEYS",      0, 0,       1,    290},
    {"JSON.OBJLEN",       0, 0,       1,    291},
    {"JSON.RESP",         0, 0,       1,    295},
    {"JSON.SET",          0, WRITE,   1,    274,
     {.access = KeyAccess::write_only, .settle = Settle::json, .events = Events::json}},
    {"JSON.STRAPPEND",    0, WRITE,   1,    282, {.settle = Settle::json, .events = Events::json}},
    {"JSON.STRLEN",       0, 0,       1,    283},
    {"JSON.TOGGLE",       0, WRITE,   1,    293, {.settle = Settle::json, .events = Events::json}},
    {"JSON.TYPE",         0, 0,       1,    279},
};

// The rows that select series by a filter, such as TS.MRANGE, have layout 0, because no argument
// names a key. TS.MADD steps over key, timestamp and value with layout 6, and TS.CREATERULE takes
// a source and a destination key with layout 2. The four rows with Reach::compactions are the ones
// that add samples: TS.ADD, TS.MADD, TS.INCRBY and TS.DECRBY.
constexpr Entry TS[] = {
    {"TS.ADD",            0, WRITE,   1,    299,
     {.feed = Feed::ts_add, .access = KeyAccess::write_only, .reach = Reach::compactions, .events = Events::each_key}},
    {"TS.ALTER",          0, WRITE,   1,    298, {.events = Events::each_key}},
    {"TS.CREATE",         0, WRITE,   1,    297, {.access = KeyAccess::write_only, .events = Events::each_key}},
    {"TS.CREATERULE",     0, WRITE,   2,    312},
    {"TS.DECRBY",         0, WRITE,   1,    302,
     {.feed = Feed::ts_incrby, .reach = Reach::compactions, .events = Events::each_key}},
    {"TS.DEL",            0, WRITE,   1,    303, {.marks = OOM_OK, .events = Events::each_key}},
    {"TS.DELETERULE",     0, WRITE,   2,    313},
    {"TS.GET",            0, 0,       1,    304},
    {"TS.INCRBY",         0, WRITE,   1,    301,
     {.feed = Feed::ts_incrby, .reach = Reach::compactions, .events = Events::each_key}},
    {"TS.INFO",           0, 0,       1,    310},
    {"TS.MADD",           0, WRITE,   6,    300,
     {.feed = Feed::ts_madd, .access = KeyAccess::write_only, .reach = Reach::compactions, .events = Events::ts_samples,
      .event = "ts.add"}},
    {"TS.MGET",           0, 0,       0,    305, {.marks = ASKS_ONLY}},
    {"TS.MRANGE",         0, 0,       0,    307, {.marks = ASKS_ONLY}},
    {"TS.MREVRANGE",      0, 0,       0,    309, {.marks = ASKS_ONLY}},
    {"TS.NRANGE",         0, 0,       8,    321},
    {"TS.NREVRANGE",      0, 0,       8,    322},
    {"TS.QUERYINDEX",     0, 0,       0,    311, {.marks = ASKS_ONLY}},
    {"TS.QUERYLABELS",    0, 0,       0,    323},
    {"TS.RANGE",          0, 0,       1,    306},
    {"TS.READ",           0, 0,       1,    324},
    {"TS.REVRANGE",       0, 0,       1,    308},
};

// Search.
constexpr Entry VECTOR[] = {
    {"FT.AGGREGATE",      0, 0,                0,    254, {.marks = ASKS_ONLY, .index_docs = IndexDocs::read}},
    {"FT.ALIASADD",       0, WRITE | SCHEMA,   0,    259, {.marks = ASKS_ONLY, .feed = Feed::nothing}},
    {"FT.ALIASDEL",       0, WRITE | SCHEMA,   0,    260, {.marks = ASKS_ONLY, .feed = Feed::nothing}},
    {"FT.ALIASLIST",      0, 0,                0,    328, {.marks = ASKS_ONLY}},
    {"FT.ALIASUPDATE",    0, WRITE | SCHEMA,   0,    261, {.marks = ASKS_ONLY, .feed = Feed::nothing}},
    {"FT.ALTER",          0, WRITE | SCHEMA,   0,    258, {.marks = ASKS_ONLY, .feed = Feed::nothing, .index_docs = IndexDocs::read}},
    {"FT.CONFIG",         0, 0,                0,    271, {.marks = ASKS_ONLY}},
    {"FT.CREATE",         0, WRITE | SCHEMA,   0,    252, {.marks = ASKS_ONLY, .feed = Feed::nothing, .index_docs = IndexDocs::made}},
    {"FT.CURSOR",         0, 0,                0,    272, {.marks = ASKS_ONLY, .index_docs = IndexDocs::cursor}},
    {"FT.DEBUG",          0, 0,                0,    273, {.marks = ASKS_ONLY}},
    {"FT.DICTADD",        0, WRITE | SCHEMA,   0,    264, {.marks = ASKS_ONLY, .feed = Feed::nothing}},
    {"FT.DICTDEL",        0, WRITE | SCHEMA,   0,    265, {.marks = ASKS_ONLY, .feed = Feed::nothing}},
    {"FT.DICTDUMP",       0, 0,                0,    266, {.marks = ASKS_ONLY}},
    {"FT.DROP",           0, SCHEMA,           0,      0, {.marks = ASKS_ONLY}},
    {"FT.DROPINDEX",      0, WRITE | SCHEMA,   0,    255, {.marks = OOM_OK | ASKS_ONLY, .feed = Feed::nothing, .index_docs = IndexDocs::drop_dd}},
    {"FT.EXPLAIN",        0, 0,                0,    267, {.marks = ASKS_ONLY}},
    {"FT.EXPLAINCLI",     0, 0,                0,    268, {.marks = ASKS_ONLY}},
    {"FT.HYBRID",         0, 0,                0,    329, {.marks = ASKS_ONLY, .index_docs = IndexDocs::read}},
    {"FT.INFO",           0, 0,                0,    256, {.marks = ASKS_ONLY, .index_docs = IndexDocs::read}},
    {"FT.PROFILE",        0, 0,                0,    269, {.marks = ASKS_ONLY, .index_docs = IndexDocs::read}},
    {"FT.SEARCH",         0, 0,                0,    253, {.marks = ASKS_ONLY, .index_docs = IndexDocs::read}},
    {"FT.SPELLCHECK",     0, 0,                0,    270, {.marks = ASKS_ONLY, .index_docs = IndexDocs::read}},
    {"FT.SYNDUMP",        0, 0,                0,    263, {.marks = ASKS_ONLY}},
    {"FT.SYNUPDATE",      0, WRITE | SCHEMA,   0,    262, {.marks = ASKS_ONLY, .feed = Feed::nothing}},
    {"FT.TAGVALS",        0, 0,                0,    330, {.marks = ASKS_ONLY, .index_docs = IndexDocs::read}},
    {"FT._LIST",          0, 0,                0,    257, {.marks = ASKS_ONLY}},
};

// Vector sets.
constexpr Entry VSET[] = {
    {"VADD",           0, WRITE,   1,    188,
     {.stripes = Stripes::shared, .events = Events::each_key, .event = "vadd"}},
    {"VCARD",          0, 0,       1,    189},
    {"VDIM",           0, 0,       1,    190},
    {"VEMB",           0, 0,       1,    191},
    {"VGETATTR",       0, 0,       1,    192},
    {"VINFO",          0, 0,       1,    193},
    {"VISMEMBER",      0, 0,       1,    194},
    {"VLINKS",         0, 0,       1,    195},
    {"VRANDMEMBER",    0, 0,       1,    196},
    {"VRANGE",         0, 0,       1,    197},
    {"VREM",           0, WRITE,   1,    198, {.marks = OOM_OK | MAY_EMPTY, .events = Events::unless_zero}},
    {"VSETATTR",       0, WRITE,   1,    199, {.events = Events::unless_zero}},
    {"VSIM",           0, 0,       1,    200},
};

// Each row has one leading key, no stated count and default facts, so WRITE is the one thing that
// sets the changing commands apart from the reading ones. ARSEEK carries it and ARNEXT does not,
// so the bit cannot be told from whether a command stores elements.
constexpr Entry ARRAY[] = {
    {"ARCOUNT",        0, 0,       1,      2},
    {"ARDEL",          0, WRITE,   1,      3},
    {"ARDELRANGE",     0, WRITE,   1,      4},
    {"ARGET",          0, 0,       1,      5},
    {"ARGETRANGE",     0, 0,       1,      6},
    {"ARGREP",         0, 0,       1,      7},
    {"ARINFO",         0, 0,       1,      8},
    {"ARINSERT",       0, WRITE,   1,      9},
    {"ARLASTITEMS",    0, 0,       1,     10},
    {"ARLEN",          0, 0,       1,     11},
    {"ARMGET",         0, 0,       1,     12},
    {"ARMSET",         0, WRITE,   1,     13},
    {"ARNEXT",         0, 0,       1,     14},
    {"AROP",           0, 0,       1,     15},
    {"ARRING",         0, WRITE,   1,     16},
    {"ARSCAN",         0, 0,       1,     17},
    {"ARSEEK",         0, WRITE,   1,     18},
    {"ARSET",          0, WRITE,   1,     19},
};

// DEBUG is handed on to commands/debug/.
constexpr Entry CONNECTION[] = {
    {"DEBUG",    -2, 0,                        0,     39,
     {.marks = UNMONITORED | ASKS_ONLY, .write = WriteClass::debug_populate, .feed = Feed::effects}},
    {"ECHO",      2, FAST | LOADING,           0,     46},
    {"HELLO",    -1, FAST | LOADING | CONN,    0,    349, {.marks = NO_RIGHTS, .turn_on_order = TurnOnOrder::hello}},
    {"PING",     -1, FAST | LOADING,           0,    131},
    {"QUIT",     -1, LOADING,                  0,    137},
    {"RESET",     1, LOADING | CONN,           0,    141},
    {"SELECT",    2, WRITE | FAST | LOADING,   0,    154,
     {.marks = OOM_OK | MIN_REPLICAS_EXEMPT | NOT_PAUSED, .write = WriteClass::stream_only}},
};

// WATCH uses layout 3, as its arguments are all keys: WATCH a b gives positions 1 and 2. EXEC is
// the one row of the five without FAST, its cost being that of the commands it runs. The queued
// commands have rows of their own, so EXEC names no keys here.
constexpr Entry TXN[] = {
    {"DISCARD",    1, FAST | CONN, 0,    336, {.marks = OOM_OK}},
    {"EXEC",       1, CONN,   0,    341, {.marks = OOM_OK}},
    {"MULTI",      1, FAST | CONN, 0,    352, {.marks = OOM_OK}},
    {"UNWATCH",    1, FAST | CONN, 0,    187},
    {"WATCH",     -2, FAST | CONN, 3,    203},
};

// The counts include both words: LATENCY GRAPH event is 3, and the -2 of LATENCY|RESET allows any
// number of event names or none. LATENCY holds the last listing place, 369, so a command added to
// the registry continues from there.
constexpr Entry LATENCY[] = {
    {"LATENCY",             -2, LOADING,   0,    369, {.marks = BY_SUBCOMMAND | UNMONITORED}},
    {"LATENCY|DOCTOR",       2, 0,         0,      0},
    {"LATENCY|GRAPH",        3, 0,         0,      0},
    {"LATENCY|HELP",         2, 0,         0,      0},
    {"LATENCY|HISTOGRAM",   -2, 0,         0,      0},
    {"LATENCY|HISTORY",      3, 0,         0,      0},
    {"LATENCY|LATEST",       2, 0,         0,      0},
    {"LATENCY|RESET",       -2, 0,         0,      0},
};

// SLOWLOG|GET has -2 because its entry count is optional. The LOADING bit stands on the container
// row only; copied to a subcommand row it would fail subcommands_consistent.
constexpr Entry SLOWLOG[] = {
    {"SLOWLOG",         -2, LOADING,   0,    165, {.marks = BY_SUBCOMMAND | UNMONITORED}},
    {"SLOWLOG|GET",     -2, 0,         0,      0},
    {"SLOWLOG|HELP",     2, 0,         0,      0},
    {"SLOWLOG|LEN",      2, 0,         0,      0},
    {"SLOWLOG|RESET",    2, 0,         0,      0},
};

// Marked BY_SUBCOMMAND, but with no subcommand rows it does not become a CONTAINER. Adding one
// means giving HOTKEYS an arity first, because subcommands_consistent refuses a container whose
// count is 0.
constexpr Entry HOTKEYS[] = {
    {"HOTKEYS",    0, 0,      0,    317, {.marks = BY_SUBCOMMAND | UNMONITORED}},
};

// The same shape as HOTKEYS: a name known to the registry and marked BY_SUBCOMMAND, with neither
// an argument count nor rows for its subcommands.
constexpr Entry BACKUP[] = {
    {"BACKUP",    0, 0,      0,    314, {.marks = BY_SUBCOMMAND | UNMONITORED}},
};
// clang-format on

struct Group {
  // Copied into each row of the group by build_rows. An Entry has no family of its own, so moving
  // a row to another array changes its family, and may shift what depends on it.
  Family family;
  // A view of one of the arrays above. They have static storage, so the span stays valid, and its
  // size follows the array when a row is added or removed.
  std::span<const Entry> entries;
};

// In Family order.
constexpr Group GROUPS[] = {
    {Family::strings, STRINGS},
    {Family::bitmap, BITMAP},
    {Family::hyperloglog, HYPERLOGLOG},
    {Family::generics, GENERICS},
    {Family::sets, SETS},
    {Family::lists, LISTS},
    {Family::hash, HASH},
    {Family::zset, ZSET},
    {Family::geo, GEO},
    {Family::streams, STREAMS},
    {Family::pubsub, PUBSUB},
    {Family::server, SERVER},
    {Family::memory, MEMORY},
    {Family::acl, ACL},
    {Family::cluster, CLUSTER},
    {Family::migrate, MIGRATE},
    {Family::json, JSON},
    {Family::ts, TS},
    {Family::vector, VECTOR},
    {Family::vset, VSET},
    {Family::array, ARRAY},
    {Family::connection, CONNECTION},
    {Family::txn, TXN},
    {Family::latency, LATENCY},
    {Family::slowlog, SLOWLOG},
    {Family::hotkeys, HOTKEYS},
    {Family::backup, BACKUP},
};

// Compares each group's family with its own index. Together with the size test this shows that
// every family has exactly one group: a missing one changes the size, and a duplicate or a swap
// puts a wrong value at some index. With SETS and LISTS exchanged, for example, the first mismatch
// is already at index 4.
constexpr bool groups_in_family_order() {
  // Checked first so that a family added at the end of the enumeration without a group is noticed.
  // The loop below visits existing groups only and would find nothing amiss.
  if (std::size(GROUPS) != FAMILY_COUNT) return false;
  for (std::size_t i = 0; i < std::size(GROUPS); ++i)
    if (GROUPS[i].family != static_cast<Family>(i)) return false;
  return true;
}
// Evaluated by the compiler like the other checks in this file, so a broken rule stops the build
// and costs nothing at run time.
static_assert(groups_in_family_order(), "one group per family, in Family order");

// Names are what the pipeline looks up: upper case, no blank, and each group
// byte-sorted so that a reader finds a row where expected.
constexpr bool entries_well_formed() {
  // Checks each group by itself. Clashes between names of different groups cannot be seen here;
  // rows_unique finds them once the groups have been merged and sorted.
  for (const Group& g : GROUPS) {
    for (std::size_t i = 0; i < g.entries.size(); ++i) {
      const Entry& s = g.entries[i];
      // The limit of 18 matches the highest case in key_positions. A larger number would fall out
      // of that switch and give no keys, without any error, so a new layout needs both a case
      // there and a new limit here.
      if (s.name.empty() || s.keys > 18) return false;
      // Both bits must come from build_rows, which derives them from the names. Written by hand,
      // CONTAINER could stand on a command without subcommands, and the counts further down could
      // not tell it from a derived one.
      if ((s.flags & (CONTAINER | SUBCOMMAND)) != 0) return false;
      // Accepts '!' to '~' except the small letters, so '|', '-', '.', '_' and digits pass. A row
      // named "Get" could never be found by find_any_case, which raises the letters before it
      // looks, nor by a caller that passes upper case.
      for (char c : s.name)
        if (c <= ' ' || c > '~' || (c >= 'a' && c <= 'z')) return false;
      // The strict comparison refuses a repeated name as well as a wrong order: GETEX placed
      // before GETDEL fails, and so does GETDEL twice. The test on i keeps the first entry from
      // reading the one before the array.
      if (i > 0 && !(g.entries[i - 1].name < s.name)) return false;
    }
  }
  return true;
}
static_assert(entries_well_formed(), "rows: upper-case names, sorted within each family, layouts 0..18, no derived flag");

// Adds up the group sizes so that they can be compared with ROW_COUNT, the size of the array
// build_rows fills.
constexpr std::size_t entry_count() {
  std::size_t n = 0;
  for (const Group& g : GROUPS) n += g.entries.size();
  return n;
}
// build_rows stores rows without a bounds test, so one entry too many would run past its array.
// One too few would leave a blank row, which rows_unique would accept, because an empty name sorts
// before all others. Adding or removing a row means changing ROW_COUNT too.
static_assert(entry_count() == ROW_COUNT);

// The order build_rows sorts by. It must agree with the comparison inside named, since a binary
// search over rows in a different order can miss names that are there.
constexpr bool by_name(const CommandRow& a, const CommandRow& b) { return a.name < b.name; }

// The row named `name` among byte-sorted `rows`, or rows.end().
template <class Rows>
constexpr auto named(Rows& rows, std::string_view name) {
  // Needs rows sorted by name. It stops at the first name not less than the one sought, found or
  // not, in a number of steps that grows with the logarithm of the table size.
  auto it = std::lower_bound(rows.begin(), rows.end(), name,
                             [](const CommandRow& r, std::string_view n) { return r.name < n; });
  // The equality test is what tells a hit from a neighbour: a search for GETX stops at HDEL, the
  // next name in the table, and has to report rows.end(). The test for the end comes first because
  // that position must not be read.
  return it != rows.end() && it->name == name ? it : rows.end();
}

// Merges the groups into one array, sorts it, then derives SUBCOMMAND and CONTAINER from the
// names. The steps depend on each other: the container is looked up by binary search, which works
// only after the sort. The flags written later do not disturb the order, which rests on names
// alone.
constexpr std::array<CommandRow, ROW_COUNT> build_rows() {
  std::array<CommandRow, ROW_COUNT> rows{};
  std::size_t n = 0;
  // CommandRow is filled by position, so the values must follow its declaration; the family comes
  // from the group, and the empty braces value-initialise the one member that Entry has no value
  // for. After the loop n equals ROW_COUNT, by the assertion on entry_count.
  for (const Group& g : GROUPS)
    for (const Entry& s : g.entries) rows[n++] = CommandRow{s.name, s.arity, s.flags, s.keys, g.family, s.listed, {}, s.facts};
  // From here on the rows are no longer in group order. Indexes into the groups mean nothing in
  // this array, and a row is reached by name.
  std::sort(rows.begin(), rows.end(), by_name);
  for (CommandRow& r : rows) {
    // The bar divides container and subcommand: in OBJECT|FREQ it is at 6, and the part before it
    // is OBJECT. Names without one are ordinary commands and are skipped.
    const std::size_t bar = r.name.find('|');
    if (bar == std::string_view::npos) continue;
    // Added to the row's own flags with |=. subcommands_consistent later requires this to be the
    // only bit a subcommand row has.
    r.flags |= SUBCOMMAND;
    // Finds the container by name and not by stepping back, because its position relative to the
    // subcommand depends on how many siblings sort between them. The iterator is not const, as the
    // container's flags are changed through it.
    auto container = named(rows, r.name.substr(0, bar));
    // A subcommand without its container's row does not compile.
    if (container == rows.end()) throw "subcommand without a container row";
    // Reached once for each subcommand, so XGROUP is marked six times; setting a bit again changes
    // nothing. A command without subcommand rows never gets here, which is why HOTKEYS and BACKUP
    // stay without CONTAINER.
    container->flags |= CONTAINER;
  }
  return rows;
}

}  // namespace

// The slots of INDEX hold pointers to these elements, so the array has to stay a single object
// with static storage. A copy of the table would not be the one that lookups lead to.
constexpr std::array<CommandRow, ROW_COUNT> ROWS = build_rows();

namespace {

// Counts the rows a predicate accepts. It is constexpr and reads ROWS directly, so the assertions
// below can use it with a lambda, and it sees the derived flags as well as the written ones.
constexpr std::size_t count_if(auto pred) {
  std::size_t n = 0;
  for (const CommandRow& r : ROWS) n += pred(r) ? 1 : 0;
  return n;
}

// Equal names become neighbours after the sort, so comparing each row with the one before it is
// enough. This catches what the check by group cannot: the same name in two families, such as
// RESTORE-ASKING added to CLUSTER as well. Starting at 1 gives every compared row a predecessor.
constexpr bool rows_unique() {
  for (std::size_t i = 1; i < ROWS.size(); ++i)
    if (!(ROWS[i - 1].name < ROWS[i].name)) return false;
  return true;
}
static_assert(rows_unique(), "one row per name");

// A subcommand row carries only its count, under its container's family, and
// the one mark read by subcommand (LOGS_ITSELF).
constexpr bool subcommands_consistent() {
  // Looks at subcommand rows only, each beside its container. The aim is that a fact is stated in
  // one place: flags, layout and listing are held by the container, and a copy on a subcommand row
  // is refused here because the two could drift apart.
  for (const CommandRow& r : ROWS) {
    if (!r.has(SUBCOMMAND)) continue;
    // Dereferenced without testing for the end. That is sound because build_rows has already
    // refused any subcommand whose container has no row, so this search finds one.
    const CommandRow& c = *named(ROWS, r.name.substr(0, r.name.find('|')));
    // Both rows need a count. The container's covers the bare command and the subcommand's its
    // full form: XGROUP has -2 and XGROUP|DESTROY has 4. The family test stops a subcommand from
    // being written into another group's array.
    if (r.family != c.family || r.arity == 0 || c.arity == 0) return false;
    // The SUBCOMMAND bit was added by build_rows, so it is masked out before the test for other
    // flags. A layout here would be refused even if it were right: OBJECT|FREQ has 0, and its key
    // comes from OBJECT's layout 16.
    if ((r.flags & ~SUBCOMMAND) != 0 || r.keys != 0 || r.listed != 0) return false;
    // Tests marks, write and feed only. The remaining columns are not looked at, which leaves room
    // for turn_on_order on rows such as CONFIG|GET and CONFIG|SET.
    if ((r.facts.marks & ~LOGS_ITSELF) != 0 || r.facts.write != WriteClass::by_flag || r.facts.feed != Feed::as_sent)
      return false;
  }
  return true;
}
static_assert(subcommands_consistent());

// The longest is SENTINEL|GET-MASTER-ADDR-BY-NAME with 32 characters: 8 for the container, 1 for
// the bar and 23 for the rest. Subcommand rows count too, since they are found by their joined
// names.
constexpr std::size_t longest_name() {
  std::size_t n = 0;
  for (const CommandRow& r : ROWS) n = std::max(n, r.name.size());
  return n;
}
// find_any_case sizes its buffer by LONGEST_NAME and turns away anything longer. If the constant
// were too small, the longest commands could not be found there; if too large, names that cannot
// match would still be copied and searched.
static_assert(longest_name() == LONGEST_NAME);

// The counts of the lists the table replaced, so that a row lost or gained by
// mistake does not compile.
static_assert(count_if([](const CommandRow& r) { return r.has(SUBCOMMAND); }) == 155);
// Rows that received the derived bit, so this number grows only when a command gets its first
// subcommand row. SENTINEL is among them although it is not marked BY_SUBCOMMAND.
static_assert(count_if([](const CommandRow& r) { return r.has(CONTAINER); }) == 16);
// Commands with a stated argument count, subcommands left out. Rows with arity 0, such as those of
// the JSON and FT groups, are not in it; giving one of them a count means raising this number.
static_assert(count_if([](const CommandRow& r) { return r.arity != 0 && !r.has(SUBCOMMAND); }) == 255);
// Rows with a layout. Subcommand rows add nothing to it, as subcommands_consistent holds them at
// 0.
static_assert(count_if([](const CommandRow& r) { return r.keys != 0; }) == 279);
// Counts the flag, not every command that may change data: GEORADIUS and MIGRATE have no WRITE bit
// and describe their writing in the write column. SORT is counted even when it is used without
// STORE.
static_assert(count_if([](const CommandRow& r) { return r.has(WRITE); }) == 159);
static_assert(count_if([](const CommandRow& r) { return r.has(FAST); }) == 85);
static_assert(count_if([](const CommandRow& r) { return r.has(LOADING); }) == 34);
// One more than the search commands that write: FT.DROP carries SCHEMA without WRITE, which also
// keeps it out of the assertion on Feed::nothing further down.
static_assert(count_if([](const CommandRow& r) { return r.has(SCHEMA); }) == 10);
// EVAL, EVALSHA and FCALL with their _RO forms. The SCRIPT and FUNCTION commands do not carry this
// bit, despite the name of the first.
static_assert(count_if([](const CommandRow& r) { return r.has(SCRIPT); }) == 6);
static_assert(count_if([](const CommandRow& r) { return r.has(OWN_COUNT); }) == 1);
// Six from the publish and subscribe group, five from SERVER, five from TXN, and AUTH, HELLO and
// RESET. A command that gains or loses the bit needs this number changed in the same edit.
static_assert(count_if([](const CommandRow& r) { return r.has(CONN); }) == 19);
// Together with build_registry this rules out gaps. That function accepts each place from 1 to
// LISTED_COUNT once at most, and here exactly as many rows claim one, so every place is filled and
// REGISTRY holds no empty name.
static_assert(count_if([](const CommandRow& r) { return r.listed != 0; }) == LISTED_COUNT);

// The same for the facts: how many rows carry each mark and column value.
constexpr std::size_t marked_count(uint32_t m) {
  // Each call below passes a single mark. A row with several marks is counted once under each of
  // them, so the numbers do not add up to a count of rows: EVAL alone appears in five of them.
  return count_if([m](const CommandRow& r) { return r.marked(m); });
}
// Two more than the containers. HIMPORT, HOTKEYS and BACKUP have the mark without subcommand rows,
// and SENTINEL has subcommand rows without the mark: 18 - 3 + 1 = 16.
static_assert(marked_count(BY_SUBCOMMAND) == 18);
// The subscribing and publishing commands. The three that unsubscribe name channels as well but do
// not carry the mark, nor does PUBSUB.
static_assert(marked_count(CHANNELS) == 5);
static_assert(marked_count(NO_RIGHTS) == 2);
static_assert(marked_count(ONE_KEY) == 32);
static_assert(marked_count(OOM_OK) == 62);
static_assert(marked_count(MAY_EMPTY) == 49);
static_assert(marked_count(UNHELD_EVENTS) == 4);
static_assert(marked_count(UNMONITORED) == 22);
// The mark and the command have the same name. FCALL and FCALL_RO run code too and have the SCRIPT
// flag, but are not counted here.
static_assert(marked_count(EVAL) == 4);
static_assert(marked_count(SCRIPTING_ERROR) == 5);
// Four list and four sorted-set commands, each able to take several keys, so that the reply has to
// say which one was popped. LPOP and ZPOPMIN have one key and go without the mark.
static_assert(marked_count(NAMES_POPPED_KEY) == 8);
static_assert(marked_count(GROUP_STATE_ONLY) == 5);
static_assert(marked_count(UNTRACKED) == 7);
static_assert(marked_count(MIN_REPLICAS_EXEMPT) == 8);
// The 13 are spread over the string, generic, time-series and connection groups; the 26 are the
// rows of VECTOR. A new search command raises the second number, any other command with the mark
// the first.
static_assert(marked_count(ASKS_ONLY) == 13 + 26);  // and every search command
// None of the six has the WRITE flag: PFCOUNT, PUBLISH, SPUBLISH, EVAL, EVALSHA and FCALL. The
// mark exists for commands that the flag alone would leave out of a pause for writes.
static_assert(marked_count(PAUSED_AS_WRITE) == 6);
// No row has this mark together with PAUSED_AS_WRITE. The script commands show the split: EVAL,
// EVALSHA and FCALL have the other one, their _RO forms this one.
static_assert(marked_count(NOT_PAUSED) == 5);
static_assert(marked_count(NO_KEYMISS) == 4);
// The column counts compare with the default, so they find the rows that state something of their
// own. Here these are the six script runners, both radius commands, PFDEBUG, HIMPORT, FUNCTION,
// SCRIPT, MIGRATE, DEBUG and SELECT.
static_assert(count_if([](const CommandRow& r) { return r.facts.write != WriteClass::by_flag; }) == 15);
static_assert(count_if([](const CommandRow& r) { return r.facts.feed != Feed::as_sent; }) == 52);
// A search-schema write records itself under the lock it changed the
// catalogue under (commands/search/search.h, record_change): the pipeline,
// which would record it once that lock is let go, records none.
static_assert(count_if([](const CommandRow& r) { return r.has(WRITE) && r.has(SCHEMA) && r.facts.feed != Feed::nothing; }) == 0);
static_assert(count_if([](const CommandRow& r) { return r.facts.unchanged != Unchanged::never; }) == 42);
static_assert(count_if([](const CommandRow& r) { return r.facts.access != KeyAccess::by_write_flag; }) == 70);
// The twenty use three forms: shared_pairs for MSET and MSETNX, shared_unindexed for five hash
// commands, and shared for the other thirteen.
static_assert(count_if([](const CommandRow& r) { return r.facts.stripes != Stripes::each_key; }) == 20);
// Commands whose effect goes beyond the keys in their arguments, or into another database: COPY,
// MOVE, SWAPDB, both flushes and four time-series commands. FLUSHALL has no key layout at all, so
// key_positions alone would not show that it touches anything.
static_assert(count_if([](const CommandRow& r) { return r.facts.reach != Reach::keys; }) == 9);
static_assert(count_if([](const CommandRow& r) { return r.facts.settle != Settle::none; }) == 30);
static_assert(count_if([](const CommandRow& r) { return r.facts.events != Events::none; }) == 33);
static_assert(count_if([](const CommandRow& r) { return r.facts.replaces != Replaces::none; }) == 25);

// A rewrite to a plain command names one that exists: every plain move, and
// the pops of one direction (the others take it from their arguments).
constexpr bool plain_commands_exist() {
  // Checks the plain column in both directions: a feed that needs a name has one, and a name
  // stands only beside a feed that uses it.
  for (const CommandRow& r : ROWS) {
    if (r.facts.plain.empty()) {
      // A move has no other source for its plain name, so an empty one is refused: BLMOVE must say
      // LMOVE and BRPOPLPUSH must say RPOPLPUSH. An empty name beside Feed::plain_pop passes,
      // which is what BLMPOP and BZMPOP rely on.
      if (r.facts.feed == Feed::plain_move) return false;
      continue;
    }
    // A name beside another feed would have no effect that this file can vouch for. BLMOVEM, with
    // Feed::lmovem, therefore leaves the column empty.
    if (r.facts.feed != Feed::plain_pop && r.facts.feed != Feed::plain_move) return false;
    // Catches a misspelt or removed target at build time. The comparison is exact, so "lpop" would
    // be refused where "LPOP" is accepted.
    if (named(ROWS, r.facts.plain) == ROWS.end()) return false;
  }
  return true;
}
static_assert(plain_commands_exist());

// Builds an open-addressing hash table: each row goes to the slot computed from its name, or to
// the next free one after it. Rows are placed in byte order, and the layout is the same in every
// build. A lookup has to use the same start function and the same step, or it would miss rows that
// were moved along.
constexpr Index build_index() {
  // The empty braces make every row pointer null, and a null row is what marks a slot as free,
  // both here and in chains_short.
  Index t{};
  for (const CommandRow& r : ROWS) {
    // Kept in the slot beside the pointer, so that it can be read without following the pointer
    // into ROWS. chains_short uses the stored value to recompute the start.
    const uint64_t head = detail::head_of(r.name);
    // The mask in the probe below works as a remainder only if SLOTS is a power of two: with 8
    // slots, 7 + 1 = 8 becomes 0. The probe ends at a free slot, so SLOTS has to be larger than
    // the number of rows already placed.
    std::size_t i = Index::start(head, detail::tail_of(r.name), r.name.size());
    while (t.slots[i].row != nullptr) i = (i + 1) & (Index::SLOTS - 1);
    // Stores the address of the element in ROWS, not of a copy; the loop variable is a reference
    // for that reason. With a copy, the pointer would refer to an object gone after the loop turn.
    t.slots[i] = Index::Slot{head, &r};
  }
  return t;
}

// Probe chains stay short: no name lies more than eight slots past its start.
constexpr bool chains_short(const Index& t) {
  // Goes over the slots and not the rows, because a slot's own index is needed to tell how far its
  // row was pushed.
  for (std::size_t i = 0; i < Index::SLOTS; ++i) {
    const CommandRow* r = t.slots[i].row;
    if (r == nullptr) continue;
    // Has to be called with the same three values as in build_index, otherwise the distance below
    // would be measured from a place where the search does not begin.
    const std::size_t start = Index::start(t.slots[i].head, detail::tail_of(r->name), r->name.size());
    // Adding SLOTS before the subtraction keeps the unsigned value from dropping below zero when a
    // chain has wrapped round the end. With 8 slots, a row at 1 that started at 6 gives (1 + 8 -
    // 6) & 7 = 3. If a new name breaks the limit, the table needs more slots or another start
    // function.
    if (((i + Index::SLOTS - start) & (Index::SLOTS - 1)) > 8) return false;
  }
  return true;
}
// Checks a temporary table, as INDEX is defined further down and, being constinit but not
// constexpr, could not be read in a constant expression. build_index depends on nothing but ROWS,
// so both results are equal.
static_assert(chains_short(build_index()));

// Turns the listing places of the rows into an array in listing order. The rows come in byte
// order, so the places arrive scattered and are written by index, not appended.
constexpr std::array<std::string_view, LISTED_COUNT> build_registry() {
  // Starts with empty views, and an empty view means that the place is still free. This works
  // because entries_well_formed refuses a row with an empty name.
  std::array<std::string_view, LISTED_COUNT> out{};
  for (const CommandRow& r : ROWS)
    if (r.listed != 0) {
      // A place beyond the listing, or taken twice, does not compile.
      if (r.listed > LISTED_COUNT || !out[r.listed - 1].empty()) throw "registry places must be 1..LISTED_COUNT, once each";
      // Places count from 1 and the array from 0: APPEND with place 1 goes to out[0]. A 0 never
      // reaches this line, so the subtraction cannot wrap.
      out[r.listed - 1] = r.name;
    }
  return out;
}

}  // namespace

// constinit requires the value to be computed at compile time. The index is therefore complete
// before any code runs, and a lookup from the initialiser of a global object in another source
// file finds it ready. After that it is constant, so threads can read it without a lock.
constinit const Index INDEX = build_index();
// Built at compile time for the same reason. The order is that of the listing, not of the bytes,
// and with_prefix hands its results out in this order.
constinit const std::array<std::string_view, LISTED_COUNT> REGISTRY = build_registry();

// Copies the name with its letters raised to a local buffer and looks that up exactly, so "get",
// "Get" and "GET" reach the same row. It allocates nothing, and a joined name such as
// "object|freq" works too, the bar being left as it is.
const CommandRow* find_any_case(std::string_view name) noexcept {
  // Keeps the copy below inside buf: a name of LONGEST_NAME characters just fits. A longer one
  // cannot equal any row's name, so turning it away loses no match. The name may come from a
  // client and have any length, which is why this test must stay ahead of the loop.
  if (name.empty() || name.size() > LONGEST_NAME) return nullptr;
  // Left uninitialised and without a terminator; the view built from it covers just the characters
  // written by the loop.
  char buf[LONGEST_NAME];
  for (std::size_t i = 0; i < name.size(); ++i) buf[i] = base::ascii_upper(name[i]);
  // The view refers to the local buffer and is good for the duration of the call only. What leaves
  // the function is a row pointer, so nothing that refers to buf is returned.
  return find(std::string_view(buf, name.size()));
}

}  // namespace velmor::command_table
