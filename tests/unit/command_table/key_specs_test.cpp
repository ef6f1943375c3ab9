// Key specifications: keys_of over the cases whose outcome depends on the
// spec kind, the corrections by command and the refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "command_table/key_specs.h"

using namespace velmor::command_table::key_specs;

namespace {

// "pos:flags pos:flags", or the refusal text.
std::string keys(std::vector<std::string_view> argv) {
  // The result is either a refusal or a list of keys, and the two are told apart by the variant's
  // type. A command that may have keys but was given none yields an empty string here, not an
  // error text.
  auto r = keys_of(argv);
  if (auto* refusal = std::get_if<Refusal>(&r)) return std::string(refusal_text(*refusal));
  std::string out;
  for (const Key& k : std::get<std::vector<Key>>(r)) {
    if (!out.empty()) out += ' ';
    out += std::to_string(k.position) + ":" + std::string(k.flags);
  }
  return out;
}

TEST(KeySpecs, TableHas239SortedRows) {
  EXPECT_EQ(table().size(), 239u);
  // Strictly less, so a duplicate name fails as well as one out of order.
  for (std::size_t i = 1; i < table().size(); ++i) EXPECT_LT(table()[i - 1].name, table()[i].name);
}

TEST(KeySpecs, KeysAndFlagsByCase) {
  struct Case {
    std::vector<std::string_view> argv;
    std::string want;
  };
  // Rows in pairs show what an option changes. SET k v overwrites (OW), but with get it returns
  // the old value and becomes RW access update. EVAL with a count of 0 has no keys and is
  // accepted, while ZUNION with 0 is refused. MSET with a dangling key still reports that key.
  // SORT's BY pattern is not reported, and its STORE destination is found at 5. MIGRATE takes the
  // key at 3, or, when that is empty, the ones after KEYS.
  const std::vector<Case> cases = {
      {{"GET", "k"}, "1:RO access"},
      {{"get", "k"}, "1:RO access"},
      {{"SET", "k", "v"}, "1:OW update"},
      {{"SET", "k", "v", "get"}, "1:RW access update"},
      {{"SET", "k", "v", "IFEQ", "x"}, "1:RW update"},
      {{"MSET", "a", "1", "b", "2"}, "1:OW update 3:OW update"},
      {{"MSET", "a", "1", "b"}, "1:OW update 3:OW update"},
      {{"EVAL", "s", "0"}, ""},
      {{"ZUNION", "0", "x"}, "ERR Invalid arguments specified for command"},
      {{"ZUNIONSTORE", "d", "2", "a", "b"}, "1:OW update 3:RO access 4:RO access"},
      {{"ZUNIONSTORE", "d", "x", "a"}, "ERR Invalid arguments specified for command"},
      {{"PFMERGE", "d"}, "1:RW access insert"},
      {{"PFMERGE", "d", "s1", "s2"}, "1:RW access insert 2:RO access 3:RO access"},
      {{"SORT", "k", "BY", "w", "STORE", "dst"}, "1:RO access 5:OW update"},
      {{"XREAD", "COUNT", "2", "STREAMS", "a", "b", "0", "0"}, "4:RO access 5:RO access"},
      {{"MIGRATE", "h", "1", "", "0", "5000", "KEYS", "a", "b"}, "7:RW access delete 8:RW access delete"},
      {{"MIGRATE", "h", "1", "k", "0", "5000"}, "3:RW access delete"},
      {{"OBJECT", "ENCODING", "k"}, "2:RO"},
      {{"OBJECT", "HELP"}, "ERR The command has no key arguments"},
      {{"PING"}, "ERR The command has no key arguments"},
      {{"CLIENT", "KILL", "x"}, "ERR The command has no key arguments"},
      {{"FOO", "k"}, "ERR Invalid command specified"},
      {{"GET"}, "ERR Invalid number of arguments specified for command"},
      {{"GET", "k", "extra"}, "ERR Invalid number of arguments specified for command"},
      {{"SSUBSCRIBE", "a", "b"}, "1:not_key 2:not_key"},
      {{"BITFIELD", "k", "GET", "u8", "0"}, "1:RO access"},
      {{"BITFIELD", "k", "SET", "u8", "0", "1"}, "1:RW access update"},
      {{"DELEX", "k"}, "1:RM delete"},
      {{"GEORADIUS", "k", "0", "0", "1", "m", "STORE", "d"}, "1:RO access 7:OW update variable_flags"},
  };
  // Only the command name is printed on failure; the compared strings tell apart the rows that
  // share one.
  for (const Case& c : cases) EXPECT_EQ(keys(c.argv), c.want) << c.argv[0];
}

}  // namespace
