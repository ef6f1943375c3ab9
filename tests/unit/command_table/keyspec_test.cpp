/*
 * Checks how the positions of a command's keys are found. A name leads to a layout number, and the
 * layout applied to the actual arguments gives a Keys value that is iterated for its positions.
 * The tests follow that path: first the table of names and layouts, then the positions for
 * concrete commands, then the compact forms of the result and the helpers that read a count or
 * look for an option. Positions are indexes into argv with the command name at 0, so 1 is the
 * first argument. Arguments that do not fit a layout give fewer positions or none, not an error.
 */
#include "command_table/keyspec.h"
#include "command_table/table.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <vector>

using namespace velmor;

namespace {

using Positions = std::vector<std::size_t>;

// Copies the positions into a vector so that cases can be compared and printed. at(0) throws on an
// empty argv instead of reading past it, so a case needs at least the command name.
Positions positions_of(const std::vector<std::string_view>& argv) {
  const command_table::keyspec::Keys keys = command_table::keyspec::key_positions(argv.at(0), argv);
  return Positions(keys.begin(), keys.end());
}

// A command name with the number of the layout it must map to; the numbers are those heading the
// groups of position cases further down.
struct LayoutRow {
  std::string_view name;
  uint8_t layout;
};

// Rows of the table read back: at least one command of every layout, names of
// 1..20 bytes, dotted names, and names that share their first and last four
// bytes' packing with nothing else.
constexpr LayoutRow LAYOUT_ROWS[] = {
    {"GET", 1},         {"SET", 1},          {"TTL", 1},          {"ARGREP", 1},          {"VSIM", 1},
    {"JSON.NUMMULTBY", 1}, {"RESTORE-ASKING", 1}, {"GEORADIUSBYMEMBER_RO", 1}, {"HSETEX", 1}, {"XACKDEL", 1},
    {"TS.REVRANGE", 1}, {"ZREMRANGEBYSCORE", 1},
    {"BLMOVE", 2},      {"LMOVEM", 2},       {"TS.DELETERULE", 2},
    {"DEL", 3},         {"WATCH", 3},        {"SUNIONSTORE", 3},
    {"MSET", 4},        {"MSETNX", 4},
    {"MSETEX", 5},
    {"JSON.MSET", 6},   {"TS.MADD", 6},
    {"BLPOP", 7},       {"JSON.MGET", 7},
    {"LMPOP", 8},       {"SUNIONCARD", 8},   {"TS.NREVRANGE", 8},
    {"EVAL", 9},        {"FCALL_RO", 9},     {"BZMPOP", 9},
    {"ZUNIONSTORE", 10}, {"ZDIFFSTORE", 10},
    {"BITOP", 11},
    {"XREAD", 12},      {"XREADGROUP", 12},
    {"SORT", 13},
    {"GEORADIUS", 14},  {"GEORADIUSBYMEMBER", 14},
    {"MIGRATE", 15},
    {"OBJECT", 16},     {"JSON.DEBUG", 16},  {"XINFO", 16},
    {"HIMPORT", 17},
    {"MEMORY", 18},
};

TEST(KeyspecTable, RowsReadBack) {
  // The optional is built explicitly, so a name that is not found fails as nullopt and cannot be
  // mistaken for some layout number.
  for (const LayoutRow& r : LAYOUT_ROWS)
    EXPECT_EQ(command_table::keyspec::layout_number(r.name), std::optional<uint8_t>(r.layout)) << r.name;
}

// Covers names without keys, and near misses that a lookup by hash or by parts of the name could
// confuse with a real row: SORT_RO_ has one byte too many, JSON.ARRAPPENX differs in its last
// letter, and GEORADIUSBYMEMBER_RO_ is 21 bytes long, one more than the longest name.
TEST(KeyspecTable, CommandsWithoutALayoutHaveNone) {
  for (std::string_view name : {"PING", "INFO", "KEYS", "SCAN", "RANDOMKEY", "FLUSHDB", "FT.SEARCH", "TS.MGET",
                                "TS.MRANGE", "TS.QUERYINDEX", "PUBLISH", "SUBSCRIBE", "SORT_RO_", "get",
                                "GEORADIUSBYMEMBER_RO_", "", "JSON.ARRAPPENX"})
    EXPECT_EQ(command_table::keyspec::layout_number(name), std::nullopt) << name;
  // PUBLISH has no layout but SPUBLISH has one: its channel is located like a first-argument key.
  EXPECT_EQ(command_table::keyspec::layout_number("SPUBLISH"), std::optional<uint8_t>(1));
}

// Compares the lookup with the command table itself, row by row, then pins how many commands use
// each layout. Adding a command with keys means raising both the total and the count of its
// layout.
TEST(KeyspecTable, LayoutsOfTheRows) {
  std::size_t with_keys = 0;
  // Nineteen slots for layouts 1 to 18; slot 0 stays at zero because rows without keys are
  // skipped.
  std::vector<std::size_t> per_layout(19, 0);
  for (const command_table::CommandRow& r : command_table::ROWS) {
    if (r.keys == 0) continue;
    ++with_keys;
    // at() throws for a layout above 18, so a new layout cannot be counted without enlarging the
    // vector.
    ++per_layout.at(r.keys);
    EXPECT_EQ(command_table::keyspec::layout_number(r.name), std::optional<uint8_t>(r.keys)) << r.name;
  }
  EXPECT_EQ(with_keys, 279u);
  // Indexed by layout number: 204 commands have layout 1, 15 have layout 2, and so on. The entries
  // add up to the 279 above.
  const std::vector<std::size_t> expected = {0, 204, 15, 14, 2, 1, 2, 5, 11, 8, 3, 1, 2, 1, 2, 1, 5, 1, 1};
  EXPECT_EQ(per_layout, expected);
}

// One complete command line, with what as its label on failure and expected as the argv indexes of
// its keys in the order they are produced.
struct PositionCase {
  std::string_view what;
  std::vector<std::string_view> argv;
  Positions expected;
};

// Each layout appears with a normal command and, where it has one, with its breaking point: too
// few arguments, a count that cannot be met, or an option word standing where a value belongs.
TEST(KeyPositions, EveryLayoutWithConcreteArguments) {
  // A count must fit in full or it yields nothing: MSETEX 3 needs three pairs after the count and
  // finds two, so even those two are not reported. ZUNIONSTORE d 5 a b fails in the same way for
  // its sources but keeps the destination at 1. XREAD gives half of what follows STREAMS, rounded
  // down: a, b and 0 are three arguments, so only a at 2 is a key. For SORT the last STORE wins,
  // which is why d2 at 7 is reported and d1 is not.
  const std::vector<PositionCase> cases = {
      // 1: the first argument.
      {"GET k", {"GET", "k"}, {1}},
      {"GET alone", {"GET"}, {}},
      {"SET k v EX 10", {"SET", "k", "v", "EX", "10"}, {1}},
      {"JSON.GET k path", {"JSON.GET", "k", "$"}, {1}},
      // 2: two keys.
      {"RENAME a b", {"RENAME", "a", "b"}, {1, 2}},
      {"LMOVE a b LEFT RIGHT", {"LMOVE", "a", "b", "LEFT", "RIGHT"}, {1, 2}},
      {"COPY with only a source", {"COPY", "a"}, {}},
      // 3: every argument.
      {"DEL a b c", {"DEL", "a", "b", "c"}, {1, 2, 3}},
      {"EXISTS a", {"EXISTS", "a"}, {1}},
      // 4: pairs.
      {"MSET a 1 b 2", {"MSET", "a", "1", "b", "2"}, {1, 3}},
      {"MSET with a dangling key", {"MSET", "a", "1", "b"}, {1, 3}},
      // 5: counted pairs.
      {"MSETEX 2 a 1 b 2", {"MSETEX", "2", "a", "1", "b", "2"}, {2, 4}},
      {"MSETEX 3 a 1 b 2 (too many)", {"MSETEX", "3", "a", "1", "b", "2"}, {}},
      {"MSETEX 0", {"MSETEX", "0", "a", "1"}, {}},
      {"MSETEX x", {"MSETEX", "x", "a", "1"}, {}},
      {"MSETEX +1 a 1", {"MSETEX", "+1", "a", "1"}, {2}},
      // 6: triples.
      {"JSON.MSET a $ 1 b $ 2", {"JSON.MSET", "a", "$", "1", "b", "$", "2"}, {1, 4}},
      {"TS.MADD a 1 5", {"TS.MADD", "a", "1", "5"}, {1}},
      // 7: every argument but the last.
      {"BLPOP a b 0", {"BLPOP", "a", "b", "0"}, {1, 2}},
      {"BLPOP 0", {"BLPOP", "0"}, {}},
      // 8: numkeys at 1.
      {"ZINTER 2 a b", {"ZINTER", "2", "a", "b"}, {2, 3}},
      {"LMPOP 1 l LEFT", {"LMPOP", "1", "l", "LEFT"}, {2}},
      {"SINTERCARD 3 a b (short)", {"SINTERCARD", "3", "a", "b"}, {}},
      // 9: numkeys at 2.
      {"EVAL s 2 a b x", {"EVAL", "s", "2", "a", "b", "x"}, {3, 4}},
      {"EVAL s 0", {"EVAL", "s", "0"}, {}},
      {"EVAL s +2 a b", {"EVAL", "s", "+2", "a", "b"}, {3, 4}},
      {"EVAL s -1 a", {"EVAL", "s", "-1", "a"}, {}},
      {"EVAL without numkeys", {"EVAL", "s"}, {}},
      {"BLMPOP 0 2 a b LEFT", {"BLMPOP", "0", "2", "a", "b", "LEFT"}, {3, 4}},
      // 10: destination and counted sources.
      {"ZUNIONSTORE d 2 a b", {"ZUNIONSTORE", "d", "2", "a", "b"}, {1, 3, 4}},
      {"ZUNIONSTORE d 5 a b", {"ZUNIONSTORE", "d", "5", "a", "b"}, {1}},
      {"ZUNIONSTORE d 0", {"ZUNIONSTORE", "d", "0"}, {1}},
      {"ZINTERSTORE d", {"ZINTERSTORE", "d"}, {1}},
      // 11: after the operation word.
      {"BITOP AND d a b", {"BITOP", "AND", "d", "a", "b"}, {2, 3, 4}},
      {"BITOP AND", {"BITOP", "AND"}, {}},
      // 12: streams.
      {"XREAD COUNT 10 STREAMS s1 s2 0 0", {"XREAD", "COUNT", "10", "STREAMS", "s1", "s2", "0", "0"}, {4, 5}},
      {"XREADGROUP GROUP g c STREAMS s >", {"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"}, {5}},
      {"XREAD STREAMS s", {"XREAD", "STREAMS", "s"}, {}},
      {"XREAD with an odd middle", {"XREAD", "streams", "a", "b", "0"}, {2}},
      {"XREAD BLOCK value named STREAMS", {"XREAD", "BLOCK", "STREAMS", "STREAMS", "s", "0"}, {4}},
      {"XREAD without STREAMS", {"XREAD", "COUNT", "1", "s", "0"}, {}},
      {"XREADGROUP GROUP too short", {"XREADGROUP", "GROUP", "g", "c"}, {}},
      {"XREADGROUP without GROUP", {"XREADGROUP", "STREAMS", "s", "0"}, {2}},
      // 13: SORT.
      {"SORT k BY w STORE d1 STORE d2", {"SORT", "k", "BY", "w", "STORE", "d1", "STORE", "d2"}, {1, 7}},
      {"SORT k STORE", {"SORT", "k", "STORE"}, {1}},
      {"SORT k LIMIT 0 1 store d", {"SORT", "k", "LIMIT", "0", "1", "store", "d"}, {1, 6}},
      {"SORT k GET STORE", {"SORT", "k", "GET", "STORE"}, {1}},
      // 14: GEORADIUS stores.
      {"GEORADIUS k 1 2 3 m STORE a STOREDIST b",
       {"GEORADIUS", "k", "1", "2", "3", "m", "STORE", "a", "STOREDIST", "b"}, {1, 7, 9}},
      {"GEORADIUS k 1 2 3 m", {"GEORADIUS", "k", "1", "2", "3", "m"}, {1}},
      {"GEORADIUS STORE value that reads STORE", {"GEORADIUS", "k", "1", "2", "3", "m", "STORE", "store", "x"},
       {1, 7, 8}},
      {"GEORADIUSBYMEMBER k m 3 km STORE d", {"GEORADIUSBYMEMBER", "k", "m", "3", "km", "STORE", "d"}, {1, 6}},
      {"GEORADIUS STORE before the options", {"GEORADIUS", "k", "STORE", "2", "3", "m"}, {1}},
      // 15: MIGRATE.
      {"MIGRATE h p k 0 1000", {"MIGRATE", "h", "p", "k", "0", "1000"}, {3}},
      {"MIGRATE h p \"\" 0 1000 KEYS a b", {"MIGRATE", "h", "p", "", "0", "1000", "keys", "a", "b"}, {7, 8}},
      {"MIGRATE empty key, no KEYS", {"MIGRATE", "h", "p", "", "0", "1000", "COPY"}, {}},
      {"MIGRATE empty key, KEYS last", {"MIGRATE", "h", "p", "", "0", "1000", "KEYS"}, {}},
      {"MIGRATE too short", {"MIGRATE", "h", "p", "k", "0"}, {}},
      // 16: subcommand then key, HELP has none.
      {"OBJECT ENCODING k", {"OBJECT", "ENCODING", "k"}, {2}},
      {"OBJECT help", {"OBJECT", "help"}, {}},
      {"OBJECT ENCODING without the key", {"OBJECT", "ENCODING"}, {}},
      {"XINFO", {"XINFO", "STREAM"}, {}},
      // 17: HIMPORT SET only.
      {"HIMPORT SET k", {"HIMPORT", "set", "k"}, {2}},
      {"HIMPORT OTHER k", {"HIMPORT", "OTHER", "k"}, {}},
      // 18: MEMORY USAGE only.
      {"MEMORY USAGE k", {"MEMORY", "usage", "k"}, {2}},
      {"MEMORY STATS", {"MEMORY", "STATS", "x"}, {}},
      {"MEMORY USAGE alone", {"MEMORY", "USAGE"}, {}},
      // Not in the table.
      {"unknown name", {"FOO", "a"}, {}},
      {"lower-case name", {"get", "k"}, {}},
      {"name over 20 bytes", {"GEORADIUSBYMEMBER_ROX", "k"}, {}},
  };
  for (const PositionCase& c : cases) EXPECT_EQ(positions_of(c.argv), c.expected) << c.what;
}

// The form tells how a result is held, apart from which positions it contains, so a change of
// representation shows here even when the position cases still pass.
TEST(KeyPositions, FormsOfTheResult) {
  using Form = command_table::keyspec::Keys::Form;
  // Takes argv by value so that the braces of each call can build the vector; it exists until
  // form() has been read.
  auto form = [](std::vector<std::string_view> argv) { return command_table::keyspec::key_positions(argv[0], argv).form(); };
  EXPECT_EQ(form({"GET", "k"}), Form::One);
  EXPECT_EQ(form({"RENAME", "a", "b"}), Form::Two);
  // The key at 1 and the destination at 3 are not adjacent, yet fit the form for two positions.
  EXPECT_EQ(form({"SORT", "k", "STORE", "d"}), Form::Two);
  EXPECT_EQ(form({"DEL", "a", "b"}), Form::Range);
  EXPECT_EQ(form({"ZUNIONSTORE", "d", "1", "a"}), Form::List);
  // A count of 9 cannot be met by one argument, so only the destination is left and the form falls
  // back to One.
  EXPECT_EQ(form({"ZUNIONSTORE", "d", "9", "a"}), Form::One);
  // Two positions, 1 and 7, but still a List: unlike SORT, this layout can hold a key and more
  // than one destination.
  EXPECT_EQ(form({"GEORADIUS", "k", "1", "2", "3", "m", "STORE", "a"}), Form::List);
  EXPECT_EQ(form({"PING", "x"}), Form::None);

  // The arguments are the first position, the bound and the step: 1, 4 and 7 are within the bound,
  // the next would be 10.
  const command_table::keyspec::Keys r = command_table::keyspec::Keys::range(1, 8, 3);
  EXPECT_EQ(Positions(r.begin(), r.end()), (Positions{1, 4, 7}));
  EXPECT_EQ(r.size(), 3u);
  // A first position beyond the bound makes an empty range, with begin equal to end, so a loop
  // over it does not run and no length is computed below zero.
  const command_table::keyspec::Keys empty_range = command_table::keyspec::Keys::range(3, 2, 1);
  EXPECT_TRUE(empty_range.empty());
  EXPECT_EQ(empty_range.begin(), empty_range.end());
}

// numkeys takes the index of the count and the index of the first key. Zeros in front are
// accepted, so 002 is two, but signs without digits, blanks, a fraction, hexadecimal and -0 are
// not.
TEST(KeyPositions, NumkeysReadsAStrictUnsignedCount) {
  // c is the index of the count and f that of the first key; the result is copied into a vector
  // for comparison.
  auto nk = [](std::vector<std::string_view> argv, std::size_t c, std::size_t f) {
    const command_table::keyspec::Keys k = command_table::keyspec::numkeys(argv, c, f);
    return Positions(k.begin(), k.end());
  };
  EXPECT_EQ(nk({"X", "2", "a", "b"}, 1, 2), (Positions{2, 3}));
  EXPECT_EQ(nk({"X", "002", "a", "b"}, 1, 2), (Positions{2, 3}));
  EXPECT_EQ(nk({"X", "1", "a", "b"}, 1, 2), (Positions{2}));
  // Three keys are announced and two are there, so none is returned; a caller never gets a
  // shortened list.
  EXPECT_EQ(nk({"X", "3", "a", "b"}, 1, 2), Positions{});
  EXPECT_EQ(nk({"X"}, 1, 2), Positions{});
  // 18446744073709551616 is 2 to the power 64, one more than an unsigned 64-bit integer can hold,
  // so it must be refused as overflow and not wrap round to 0. The count below it fits, but adding
  // it to the first index 2 would wrap to 1 and appear to fit, which is what that case guards
  // against.
  for (std::string_view bad : {"", "+", "-", "-0", " 1", "1 ", "1.0", "0x1", "18446744073709551616", "\xFF"})
    EXPECT_EQ(nk({"X", bad, "a"}, 1, 2), Positions{}) << bad;
  // The largest count is read, then refused for want of arguments.
  EXPECT_EQ(nk({"X", "18446744073709551615", "a"}, 1, 2), Positions{});
  // First key beyond the arguments: no room.
  EXPECT_EQ(nk({"X", "1"}, 1, 5), Positions{});
}

// The fixed arguments of MIGRATE fill the indexes up to 5, so a host, port or key that happens to
// read KEYS must not be taken for the option.
TEST(KeyPositions, FindOptionLooksFromIndexSix) {
  // KEYS at 3 is passed over and Keys at 6 is found, which also shows that case is ignored.
  std::vector<std::string_view> argv = {"MIGRATE", "h", "p", "KEYS", "0", "1", "Keys", "a"};
  EXPECT_EQ(command_table::keyspec::find_option(argv), std::optional<std::size_t>(6));
  // Six arguments end at index 5, so the search has nothing to look at and must return nullopt.
  argv = {"MIGRATE", "h", "p", "KEYS", "0", "1"};
  EXPECT_EQ(command_table::keyspec::find_option(argv), std::nullopt);
}

// layout() answers for a command of a given length whose arguments all read as the same filler
// text, without a real argv. The filler decides the counted layouts: "a" is no number, "2" is a
// count of two.
TEST(KeyPositions, LayoutSummaryForCommand) {
  EXPECT_EQ(command_table::keyspec::layout("GET", 7, "a"), (Positions{1}));
  EXPECT_EQ(command_table::keyspec::layout("PING", 7, "a"), Positions{});
  EXPECT_EQ(command_table::keyspec::layout("DEL", 7, "a"), (Positions{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(command_table::keyspec::layout("MSET", 7, "a"), (Positions{1, 3, 5}));
  EXPECT_EQ(command_table::keyspec::layout("EVAL", 7, "a"), Positions{});
  // Every argument is "2", so the count at index 2 asks for two keys and gives 3 and 4; with "a"
  // as filler the same command gives none.
  EXPECT_EQ(command_table::keyspec::layout("EVAL", 7, "2"), (Positions{3, 4}));
  // The destination does not depend on the count, so it is kept even though "a" cannot be read as
  // one.
  EXPECT_EQ(command_table::keyspec::layout("ZUNIONSTORE", 7, "a"), (Positions{1}));
  EXPECT_EQ(command_table::keyspec::layout("ZUNIONSTORE", 13, "2"), (Positions{1, 3, 4}));
  // Thirteen arguments run from 0 to 12; the last one is the timeout, so the keys end at 11.
  EXPECT_EQ(command_table::keyspec::layout("BLPOP", 13, "a"), (Positions{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  // A length of 1 is the bare command name, which leaves no argument to be a key.
  EXPECT_EQ(command_table::keyspec::layout("GET", 1, "a"), Positions{});
}

}  // namespace
