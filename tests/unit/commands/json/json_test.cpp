// The JSON family through its handle: reply shapes in RESP2 and RESP3,
// argument errors before any keyspace access, depth limits, all-or-nothing
// writes, and FPHA rounding.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "json_fpha/json_fpha.h"
#include "fixture.h"
#include "types/json_text.h"

using namespace json_test;

namespace {

// One command and the exact reply bytes it must give.
struct Row {
  std::vector<std::string> words;
  std::string expected;
};

// Rows run in order against one store, so a row may depend on what earlier rows wrote. A failed
// row is reported with its command and the rest still run.
void run_rows(Family& f, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    std::string cmd;
    for (const auto& w : r.words) cmd += w + " ";
    EXPECT_EQ(f.run(r.words), r.expected) << cmd;
  }
}

// Arrays nested depth levels deep with nothing inside: a depth of 2 gives [[]].
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// A name the family does not have is declined, and the harness shows that as "<not ours>". Known
// names match in either case and are quoted in lower case in errors. JSON.MSET takes whole triples
// of key, path and value, so "a $ 1 b $" is one word short.
TEST(JsonFamily, NamesAndArity) {
  Family f;
  run_rows(f, {
      {{"JSON.GETX", "k"}, "<not ours>"},
      {{"JSON.", "k"}, "<not ours>"},
      {{"JSON.OBJDEL", "k"}, "<not ours>"},
      {{"json.get"}, err("ERR wrong number of arguments for 'json.get' command")},
      {{"JSON.MSET", "a", "$", "1", "b", "$"}, err("ERR wrong number of arguments for 'json.mset' command")},
      {{"JSON.MSET", "a", "$", "1", "b"}, err("ERR wrong number of arguments for 'json.mset' command")},
      {{"JSON.TOGGLE", "k"}, err("ERR wrong number of arguments for 'json.toggle' command")},
      {{"JSON.CLEAR", "k", "$", "x"}, err("ERR wrong number of arguments for 'json.clear' command")},
      {{"JSON.FORGET"}, err("ERR wrong number of arguments for 'json.forget' command")},
      {{"JSON.MERGE", "k", "$", "1", "2"}, err("ERR wrong number of arguments for 'json.merge' command")},
      {{"JSON.NUMINCRBY", "k", "$"}, err("ERR wrong number of arguments for 'json.numincrby' command")},
      {{"JSON.ARRTRIM", "k", "$", "1"}, err("ERR wrong number of arguments for 'json.arrtrim' command")},
      {{"JSON.DEBUG"}, err("ERR unknown subcommand - try `JSON.DEBUG HELP`")},
      {{"JSON.DEBUG", "memory"}, err("ERR wrong number of arguments for 'json.debug|memory' command")},
      {{"JSON.DEBUG", "help", "x"},
       arr({bulk("MEMORY <key> [path] - reports memory usage"), bulk("HELP                - this message")})},
  });
}

TEST(JsonFamily, ArgumentErrorsComeBeforeTheKeyspace) {
  Family f;
  // If a command looked at the key first, the reply would be the WRONGTYPE error instead of the
  // one expected.
  f.put_list("l");  // every check below fails before the key's kind is seen
  // The order of the checks is visible too: NUMINCRBY with the bad path "$[" and the bad number
  // "3x" reports the number, and reports the path once the number is good. Positions count from 0,
  // so "$.a[" fails at 4, just past its end. A document nested 128 deep is refused here, while the
  // next test stores one of 127.
  run_rows(f, {
      {{"JSON.GET", "l", "$.a["}, err("ERR invalid path: expected a selector at position 4")},
      {{"JSON.GET", "l", "a==1"}, err("ERR invalid path: a legacy path cannot contain an expression")},
      {{"JSON.GET", "l", "\xff"}, err("ERR path must be valid UTF-8")},
      {{"JSON.GET", "l", "SPACE", "\xff"}, err("ERR syntax error")},
      {{"JSON.SET", "l", "$", "{"}, err("ERR invalid JSON")},
      {{"JSON.SET", "l", "$", nested(128)}, err("ERR invalid JSON")},
      {{"JSON.SET", "l", "$", "1", "nx", "XX"}, err("ERR syntax error")},
      {{"JSON.SET", "l", "$", "1", "xx", "nx"}, err("ERR syntax error")},
      {{"JSON.SET", "l", "$", "1", "FPHA"}, err("ERR syntax error")},
      {{"JSON.SET", "l", "$", "1", "FPHA", "FP8"}, err("ERR syntax error")},
      {{"JSON.SET", "l", "$", "[70000]", "FPHA", "fp16"}, err("ERR value out of range")},
      {{"JSON.SET", "l", "$", "1", "bogus"}, err("ERR syntax error")},
      {{"JSON.MSET", "l", "$", "1", "m", "$", "x"}, err("ERR invalid JSON value")},
      {{"JSON.MERGE", "l", "$.a", "{"}, err("ERR invalid JSON value")},
      {{"JSON.MERGE", "l", "count($)", "1"}, err("ERR the path must select values, not compute one")},
      {{"JSON.DEL", "l", "$.a.length()"}, err("ERR the path must select values, not compute one")},
      {{"JSON.ARRINDEX", "l", "$", "x"}, err("ERR invalid JSON scalar")},
      {{"JSON.STRAPPEND", "l", "$", "bare"}, err("ERR value must be a JSON string")},
      {{"JSON.ARRAPPEND", "l", "$", "1", "]"}, err("ERR invalid JSON value")},
      {{"JSON.ARRINSERT", "l", "$", "x", "1"}, err("ERR index must be an integer")},
      {{"JSON.ARRPOP", "l", "$", "1.5"}, err("ERR index must be an integer")},
      {{"JSON.ARRTRIM", "l", "$", "0", "z"}, err("ERR start and stop must be integers")},
      {{"JSON.NUMINCRBY", "l", "$", "\"3\""}, err("ERR value must be a number")},
      {{"JSON.NUMINCRBY", "l", "$[", "3x"}, err("ERR value must be a number")},
      {{"JSON.NUMINCRBY", "l", "$[", "3"}, err("ERR invalid path: expected a selector at position 2")},
  });
}

// A missing parent gives a null reply for a "$" path and an error for a legacy path such as
// ".x.y". NX and XX that do not hold also give null and write nothing.
TEST(JsonFamily, SetGetAndNumberText) {
  Family f;
  // The document changes on the way: $.a.b adds a member to the empty object, and $.arr[-1]
  // replaces the 3 by 9, which gives the text the later GET expects. With several paths the reply
  // is an object keyed by path, and one "$" path among them makes every entry an array; a path
  // given twice appears once. INDENT with no word after it is taken as a path.
  run_rows(f, {
      {{"JSON.SET", "k", "$", nested(127)}, OK},
      {{"JSON.SET", "k", "$", "1e16"}, OK},
      {{"JSON.GET", "k"}, bulk("1e+16")},
      {{"JSON.SET", "k", "$", "-0"}, OK},
      {{"JSON.GET", "k"}, bulk("-0.0")},
      {{"JSON.SET", "n", "$", "[0.1]", "FPHA", "FP16"}, OK},
      {{"JSON.GET", "n"}, bulk("[0.099975586]")},
      {{"JSON.SET", "a", "$.a", "1"}, err("ERR new objects must be created at the root")},
      {{"JSON.SET", "a", "$", "1", "XX"}, NIL},
      {{"JSON.SET", "a", "$", R"({"a":{},"arr":[1,2,3]})", "NX"}, OK},
      {{"JSON.SET", "a", "$", "1", "NX"}, NIL},
      {{"JSON.SET", "a", "$.a.b", "1"}, OK},
      {{"JSON.SET", "a", "$.x.y", "1"}, NIL},
      {{"JSON.SET", "a", ".x.y", "1"}, err("ERR path does not exist")},
      {{"JSON.SET", "a", "$.arr[5]", "9"}, NIL},
      {{"JSON.SET", "a", "$.arr[-1]", "9"}, OK},
      {{"JSON.SET", "a", "$.q", "1", "XX"}, NIL},
      {{"JSON.SET", "a", "$.a", "2", "NX"}, NIL},
      {{"JSON.SET", "a", "$.a.length()", "2"}, err("ERR the path must select values, not compute one")},
      {{"JSON.GET", "a"}, bulk(R"({"a":{"b":1},"arr":[1,2,9]})")},
      {{"JSON.GET", "a", ".a"}, bulk(R"({"b":1})")},
      {{"JSON.GET", "a", ".zz"}, err("ERR Path '.zz' does not exist")},
      {{"JSON.GET", "a", "$.zz"}, bulk("[]")},
      {{"JSON.GET", "a", ".a", "$.arr[0]"}, bulk(R"({".a":[{"b":1}],"$.arr[0]":[1]})")},
      {{"JSON.GET", "a", ".a.b", ".a.b"}, bulk(R"({".a.b":1})")},
      {{"JSON.GET", "a", "INDENT"}, err("ERR Path 'INDENT' does not exist")},
      {{"JSON.GET", "a", "NOESCAPE", "$.a.b"}, bulk("[1]")},
      {{"JSON.GET", "missing"}, NIL},
  });
  // Formatted output.
  run_rows(f, {
      {{"JSON.SET", "fmt", "$", R"({"a":[1,2],"e":{}})"}, OK},
      {{"JSON.GET", "fmt", "INDENT", "\t", "NEWLINE", "\n", "SPACE", " "}, bulk("{\n\t\"a\": [\n\t\t1,\n\t\t2\n\t],\n\t\"e\": {}\n}")},
  });
}

// A write must keep to the nesting limit the parser has for whole documents. Otherwise many small
// writes could build a document deeper than any single JSON.SET may store.
TEST(JsonFamily, DepthLimitsOfWrites) {
  Family f;
  // A path 126 members deep to an empty object.
  std::string doc, path = "$";
  // Document and path grow together, so path names the innermost object.
  for (int i = 0; i < 126; ++i) {
    doc += "{\"a\":";
    path += ".a";
  }
  // The innermost object closes itself, which leaves 126 braces to add and makes 127 nested
  // objects in all.
  doc += "{}" + std::string(126, '}');
  ASSERT_EQ(f.run({"JSON.SET", "d", "$", doc}), OK);
  // The new member lands 127 steps deep: a scalar fits, an empty array not.
  EXPECT_EQ(f.run({"JSON.SET", "d", path + ".x", "1"}), OK);
  // The 127 objects plus this array would be 128 containers. The scalar written above adds no
  // container, so it fits at the same place.
  EXPECT_EQ(f.run({"JSON.SET", "d", path + ".x", "[]"}), err("ERR recursion limit exceeded"));
  // A merge creates the missing member, so its value is held to the same limit.
  EXPECT_EQ(f.run({"JSON.MERGE", "d", path + ".y", "{}"}), err("ERR recursion limit exceeded"));
  // An array 126 steps down takes scalars only.
  std::string adoc, apath = "$";
  // One level less than above, because the array itself takes the 127th place: 125 wrapping
  // objects, the object that holds arr, then arr.
  for (int i = 0; i < 125; ++i) {
    adoc += "{\"a\":";
    apath += ".a";
  }
  adoc += "{\"arr\":[]}" + std::string(125, '}');
  apath += ".arr";
  ASSERT_EQ(f.run({"JSON.SET", "e", "$", adoc}), OK);
  EXPECT_EQ(f.run({"JSON.ARRAPPEND", "e", apath, "1"}), arr({integer(1)}));
  // The array already sits at the limit, so even an empty container inside it is one too many.
  EXPECT_EQ(f.run({"JSON.ARRAPPEND", "e", apath, "[]"}), err("ERR recursion limit exceeded"));
  // The 1 alone would fit, but the object beside it does not, and the command must then insert
  // neither.
  EXPECT_EQ(f.run({"JSON.ARRINSERT", "e", apath, "0", "1", "{}"}), err("ERR recursion limit exceeded"));
  // Still one element, the 1 from the append that succeeded.
  EXPECT_EQ(f.run({"JSON.ARRLEN", "e", apath}), arr({integer(1)}));
}

// A failing triple must leave no trace of the triples before it, while a later triple does see
// what earlier ones set up.
TEST(JsonFamily, MsetIsAllOrNothing) {
  Family f;
  f.put_list("l");
  // In the third row the second triple needs the object that the first one creates. In the fifth,
  // the legacy path .q.r has no parent and fails, so neither a nor c changes. The same triples
  // with $.q.r succeed: a "$" path that matches nothing is passed over, and the other two triples
  // take effect.
  run_rows(f, {
      {{"JSON.MSET", "a", "$", "{}", "b", "$.x", "1"}, err("ERR new objects must be created at the root")},
      {{"JSON.MSET", "a", "$", "{}", "l", "$", "1"},
       err("WRONGTYPE Operation against a key holding the wrong kind of value")},
      {{"JSON.MSET", "a", "$", "{}", "a", "$.x", "1"}, OK},
      {{"JSON.GET", "a"}, bulk(R"({"x":1})")},
      {{"JSON.MSET", "a", "$.y", "2", "c", "$", "[]", "a", ".q.r", "1"}, err("ERR path does not exist")},
      {{"JSON.GET", "a"}, bulk(R"({"x":1})")},
      {{"JSON.GET", "c"}, NIL},
      {{"JSON.MSET", "a", "$.y", "2", "c", "$", "[]", "a", "$.q.r", "1"}, OK},
      {{"JSON.GET", "a"}, bulk(R"({"x":1,"y":2})")},
      {{"JSON.GET", "c"}, bulk("[]")},
  });
  // No triple that named b was ever applied, so the key must not exist.
  EXPECT_FALSE(f.exists("b"));
}

TEST(JsonFamily, ReadRepliesInBothProtocols) {
  Family f;
  // The "é" takes two bytes in UTF-8, and STRLEN counts bytes. The values 1 and 1.0 are stored as
  // different types: TYPE calls the first integer and the second number.
  ASSERT_EQ(f.run({"JSON.SET", "k", "$", R"({"a":[true,null],"s":"é","n":1,"f":1.0,"o":{"x":1}})"}), OK);
  f.put_list("l");
  // The same rows run for RESP2 and RESP3, and f.protocol has to be set before the commands run.
  for (uint8_t proto : {2, 3}) {
    f.protocol = proto;
    // The null inside replies, which follows the protocol. Rows that expect NIL itself, such as
    // GET on a missing key, get the RESP2 form in both.
    const std::string N = proto == 3 ? NULL3 : NIL;
    // A "$" path answers with an array, one entry per match, and puts null where the type does not
    // fit: STRLEN on $.* gives null, 2, null, null, null for a, s, n, f and o. A legacy path gives
    // a single reply, or an error whose text depends on the command. MGET gives null for a key
    // that is missing or of another kind, so one bad key does not fail the rest.
    run_rows(f, {
        {{"JSON.TYPE", "k"}, bulk("object")},
        {{"JSON.TYPE", "k", "$.n"}, arr({bulk("integer")})},
        {{"JSON.TYPE", "k", "$.f"}, arr({bulk("number")})},
        {{"JSON.TYPE", "k", "$..zz"}, "*0\r\n"},
        {{"JSON.TYPE", "k", ".zz"}, NIL},
        {{"JSON.STRLEN", "k", "$.s"}, arr({integer(2)})},
        {{"JSON.STRLEN", "k", "$.*"}, arr({N, integer(2), N, N, N})},
        {{"JSON.STRLEN", "k", ".n"}, err("WRONGTYPE wrong type of path value - expected string")},
        {{"JSON.STRLEN", "k", ".zz"}, err("ERR Path does not exist")},
        {{"JSON.OBJLEN", "k", ".zz"}, NIL},
        {{"JSON.OBJLEN", "k", ".n"}, err("WRONGTYPE wrong type of path value - expected object")},
        {{"JSON.ARRLEN", "k", ".zz"}, err("ERR Path does not exist")},
        {{"JSON.ARRLEN", "k", ".n"}, err("ERR Path does not exist or not an array")},
        {{"JSON.OBJKEYS", "k", "$.o"}, arr({arr({bulk("x")})})},
        {{"JSON.OBJKEYS", "k", "$.n"}, arr({N})},
        {{"JSON.OBJKEYS", "k", ".n"}, err("ERR Path does not exist or not an object")},
        {{"JSON.RESP", "k", ".a"}, arr({"+[\r\n", "+true\r\n", N})},
        {{"JSON.RESP", "k", "$.o"}, arr({arr({"+{\r\n", bulk("x"), integer(1)})})},
        {{"JSON.RESP", "k", "$.f"}, arr({bulk("1.0")})},
        {{"JSON.MGET", "k", "missing", "l", ".n"}, arr({bulk("1"), N, N})},
        {{"JSON.MGET", "k", "missing", "$.n"}, arr({bulk("[1]"), N})},
        {{"JSON.MGET", "k", ".zz"}, arr({N})},
        {{"JSON.GET", "missing"}, NIL},
        {{"JSON.GET", "l"}, err("WRONGTYPE Operation against a key holding the wrong kind of value")},
        {{"JSON.MGET", "l", "$"}, arr({N})},
        {{"JSON.DEBUG", "MEMORY", "missing"}, integer(0)},
        {{"JSON.DEBUG", "MEMORY", "missing", "$"}, "*0\r\n"},
        {{"JSON.DEBUG", "MEMORY", "k", "$.n"}, arr({integer(72)})},
    });
  }
}

// Bounds that point outside the array are no error, and neither are bounds that are not integers.
TEST(JsonFamily, ArrindexBounds) {
  Family f;
  ASSERT_EQ(f.run({"JSON.SET", "k", "$", "[1,2,3,2]"}), OK);
  // In [1,2,3,2] a start of -1 means the last element, so the match is at 3. A stop of -10 lies
  // before the first element and nothing is found. The words x and y have no effect on the result,
  // and 2.0 equals the stored 2.
  run_rows(f, {
      {{"JSON.ARRINDEX", "k", ".", "2"}, integer(1)},
      {{"JSON.ARRINDEX", "k", ".", "2", "-1"}, integer(3)},
      {{"JSON.ARRINDEX", "k", ".", "2", "0", "-1"}, integer(1)},
      {{"JSON.ARRINDEX", "k", ".", "2", "0", "-10"}, integer(-1)},
      {{"JSON.ARRINDEX", "k", "$", "2", "x", "y"}, arr({integer(1)})},
      {{"JSON.ARRINDEX", "k", "$", "2.0"}, arr({integer(1)})},
      {{"JSON.ARRINDEX", "missing", "$", "2"}, err("ERR Path does not exist")},
      {{"JSON.ARRINDEX", "k", ".zz", "2"}, err("ERR Path does not exist")},
  });
}

TEST(JsonFamily, PathWritesInBothProtocols) {
  Family f;
  // Each pass begins its groups of rows with a JSON.SET at the root, so the second protocol starts
  // from the same documents as the first.
  for (uint8_t proto : {2, 3}) {
    f.protocol = proto;
    const std::string N = proto == 3 ? NULL3 : NIL;
    // Pop indexes are clamped: 100 on [1,2] takes the 2, and -100 on [1] takes the 1. ARRTRIM 1 -2
    // on five elements keeps indexes 1 to 3, and a start past the stop empties the array.
    // ARRINSERT at -1 goes before the last element, so [1,2,3] becomes [1,2,9,3]; unlike a pop it
    // does not clamp, and index 5 of 4 elements is refused. TOGGLE flips flag three times in a
    // row, hence false, 1, 0. CLEAR on a missing key answers 0 even for a path it would otherwise
    // reject.
    run_rows(f, {
        {{"JSON.SET", "p", "$", "[1,2,3]"}, OK},
        {{"JSON.ARRPOP", "p"}, bulk("3")},
        {{"JSON.ARRPOP", "p", ".", "100"}, bulk("2")},
        {{"JSON.ARRPOP", "p", ".", "-100"}, bulk("1")},
        {{"JSON.ARRPOP", "p", "$"}, arr({N})},
        {{"JSON.ARRPOP", "p", "."}, N},
        {{"JSON.ARRPOP", "missing"}, NIL},
        {{"JSON.SET", "p", "$", R"({"a":[{"b":1},2]})"}, OK},
        {{"JSON.ARRPOP", "p", "$.a", "0"}, arr({bulk(R"({"b":1})")})},
        {{"JSON.SET", "t", "$", "[0,1,2,3,4]"}, OK},
        {{"JSON.ARRTRIM", "t", "$", "1", "-2"}, arr({integer(3)})},
        {{"JSON.GET", "t"}, bulk("[1,2,3]")},
        {{"JSON.ARRTRIM", "t", "$", "0", "100"}, arr({integer(3)})},
        {{"JSON.ARRTRIM", "t", "$", "3", "1"}, arr({integer(0)})},
        {{"JSON.SET", "i", "$", "[1,2,3]"}, OK},
        {{"JSON.ARRINSERT", "i", "$", "-1", "9"}, arr({integer(4)})},
        {{"JSON.GET", "i"}, bulk("[1,2,9,3]")},
        {{"JSON.ARRINSERT", "i", "$", "5", "9"}, arr({N})},
        {{"JSON.ARRINSERT", "i", ".", "-5", "9"}, err("ERR index out of bounds")},
        {{"JSON.ARRINSERT", "i", "$", "-4", "0"}, arr({integer(5)})},
        {{"JSON.SET", "g", "$", R"({"flag":true,"n":1,"s":"é"})"}, OK},
        {{"JSON.TOGGLE", "g", ".flag"}, bulk("false")},
        {{"JSON.TOGGLE", "g", "$.flag"}, arr({integer(1)})},
        {{"JSON.TOGGLE", "g", ".n"}, err("ERR path is not a boolean")},
        {{"JSON.TOGGLE", "g", "$.*"}, arr({integer(0), N, N})},
        {{"JSON.STRAPPEND", "g", "$.s", "\"de\""}, arr({integer(4)})},
        {{"JSON.STRAPPEND", "g", ".n", "\"x\""}, err("ERR path is not a string")},
        {{"JSON.ARRAPPEND", "g", "$.missing", "1"}, "*0\r\n"},
        {{"JSON.ARRAPPEND", "g", ".missing", "1"}, NIL},
        {{"JSON.ARRAPPEND", "g", ".n", "1"}, err("ERR path is not an array")},
        {{"JSON.SET", "w", "$", R"({"arr":[1],"x":{"arr":[2,3]},"y":{"arr":5}})"}, OK},
        {{"JSON.ARRAPPEND", "w", "$..arr", "1"}, arr({integer(2), integer(3), N})},
        {{"JSON.CLEAR", "w", "$.arr.length()"}, err("ERR the path must select values, not compute one")},
        {{"JSON.CLEAR", "missing", "$.arr.length()"}, integer(0)},
    });
  }
}

// The counts in these replies are what changed or was matched, and null means "remove" in a merge
// but is a plain value when it creates a key.
TEST(JsonFamily, ClearDelAndMerge) {
  Family f;
  f.put_list("l");
  // CLEAR counts three: [1] is emptied, and 5 and -2.5 become 0. The empty object, the string and
  // 0.0 are left alone. DEL on $..a counts both matches although removing the outer one takes the
  // inner with it. Merging null at the root stores null when z is missing and deletes z when it
  // exists. A merge into a missing key or member drops null members from the value it stores.
  run_rows(f, {
      {{"JSON.SET", "c", "$", R"({"a":[1],"b":{},"c":5,"d":"x","e":0.0,"f":-2.5})"}, OK},
      {{"JSON.CLEAR", "c", "$.*"}, integer(3)},
      {{"JSON.GET", "c"}, bulk(R"({"a":[],"b":{},"c":0,"d":"x","e":0.0,"f":0})")},
      {{"JSON.SET", "d", "$", R"({"a":{"a":1}})"}, OK},
      {{"JSON.DEL", "d", "$..a"}, integer(2)},
      {{"JSON.GET", "d"}, bulk("{}")},
      {{"JSON.SET", "d", "$", "[1,2,3]"}, OK},
      {{"JSON.DEL", "d", "$[*]"}, integer(3)},
      {{"JSON.GET", "d"}, bulk("[]")},
      {{"JSON.FORGET", "d"}, integer(1)},
      {{"JSON.DEL", "d"}, integer(0)},
      {{"JSON.DEL", "l", "$.x"}, err("WRONGTYPE Operation against a key holding the wrong kind of value")},
      {{"JSON.MERGE", "z", "$", "null"}, OK},
      {{"JSON.GET", "z"}, bulk("null")},
      {{"JSON.MERGE", "z", "$", "null"}, OK},
      {{"JSON.GET", "z"}, NIL},
      {{"JSON.MERGE", "z", "$.a", "1"}, err("ERR key does not exist")},
      {{"JSON.MERGE", "m", "$", R"({"a":null,"b":{"c":null,"d":1}})"}, OK},
      {{"JSON.GET", "m"}, bulk(R"({"b":{"d":1}})")},
      {{"JSON.SET", "m", "$", R"({"a":1,"x":2})"}, OK},
      {{"JSON.MERGE", "m", "$", R"({"a":null,"b":{"c":null,"d":1}})"}, OK},
      {{"JSON.GET", "m"}, bulk(R"({"x":2,"b":{"d":1}})")},
      {{"JSON.MERGE", "m", "$.missing", R"({"k":null,"j":1})"}, OK},
      {{"JSON.MERGE", "m", "$.q.r", "1"}, err("ERR path does not exist")},
      {{"JSON.MERGE", "m", ".q.r", "1"}, err("ERR path does not exist")},
      {{"JSON.MERGE", "m", "$.nope", "null"}, OK},
      {{"JSON.MERGE", "m", "$.x", "null"}, OK},
      {{"JSON.GET", "m"}, bulk(R"({"b":{"d":1},"missing":{"j":1}})")},
      {{"JSON.MERGE", "l", "$", "1"}, err("WRONGTYPE Operation against a key holding the wrong kind of value")},
  });
}

TEST(JsonFamily, NumberCommands) {
  Family f;
  // big is INT64_MAX, u is UINT64_MAX, and h is close to the largest double, so one step takes
  // each past a limit.
  ASSERT_EQ(f.run({"JSON.SET", "k", "$", R"({"a":1,"b":1.5,"s":"x","big":9223372036854775807,"u":18446744073709551615,"h":1e308})"}), OK);
  // The rows add up: a goes 1, 3, 5, 5.5 and then 6.5, and once it is a float it stays one. 1.5 +
  // 1.5 is written 3.0 for the same reason. Adding 1 to big is an overflow, not a switch to
  // unsigned or float, and adding -1 to u is refused as well, although u times 0 is allowed. 1e308
  // times 10 is not finite.
  run_rows(f, {
      {{"JSON.NUMINCRBY", "k", "$.a", "2"}, bulk("[3]")},
      {{"JSON.NUMINCRBY", "k", ".a", "2"}, bulk("5")},
      {{"JSON.NUMINCRBY", "k", "$.a", "0.5"}, bulk("[5.5]")},
      {{"JSON.NUMINCRBY", "k", "$.b", "1.5"}, bulk("[3.0]")},
      {{"JSON.NUMINCRBY", "k", "$.big", "1"}, err("ERR numeric overflow")},
      {{"JSON.NUMINCRBY", "k", "$.u", "-1"}, err("ERR numeric overflow")},
      {{"JSON.NUMMULTBY", "k", "$.u", "0"}, bulk("[0]")},
      {{"JSON.NUMMULTBY", "k", "$.h", "10"}, err("ERR result is not a finite number")},
      {{"JSON.NUMINCRBY", "k", "$['a','s']", "1"}, bulk("[6.5,null]")},
      {{"JSON.NUMINCRBY", "k", "$.zz", "1"}, bulk("[]")},
      {{"JSON.NUMINCRBY", "k", ".zz", "1"}, NIL},
      {{"JSON.NUMINCRBY", "k", ".s", "1"}, err("ERR path is not a number")},
      {{"JSON.NUMMULTBY", "missing", "$", "2"}, NIL},
      {{"JSON.NUMINCRBY", "k", "$.a.length()", "1"}, err("ERR the path must select values, not compute one")},
      {{"JSON.GET", "k", "$.s"}, bulk(R"(["x"])")},
  });
  // A failure at a later location changes no earlier one.
  ASSERT_EQ(f.run({"JSON.SET", "two", "$", R"([1,9223372036854775807])"}), OK);
  // The first element could become 2, but the second overflows, so results have to be worked out
  // before any is stored.
  EXPECT_EQ(f.run({"JSON.NUMINCRBY", "two", "$[*]", "1"}), err("ERR numeric overflow"));
  EXPECT_EQ(f.run({"JSON.GET", "two"}), bulk("[1,9223372036854775807]"));
  // A legacy path changes only its first match.
  ASSERT_EQ(f.run({"JSON.SET", "leg", "$", "[1,2]"}), OK);
  // [*] matches both elements; the first becomes 1 + 10 = 11 and the second stays 2.
  EXPECT_EQ(f.run({"JSON.NUMINCRBY", "leg", "[*]", "10"}), bulk("11"));
  EXPECT_EQ(f.run({"JSON.GET", "leg"}), bulk("[11,2]"));
  f.protocol = 3;
  ASSERT_EQ(f.run({"JSON.SET", "r", "$", R"({"a":1,"b":1.5,"s":"x"})"}), OK);
  // RESP3 sends native types instead of one JSON text: an integer, a double and a null for the
  // string member.
  EXPECT_EQ(f.run({"JSON.NUMINCRBY", "r", "$.*", "1"}), arr({integer(2), ",2.5\r\n", NULL3}));
  // No match is an empty array here, where RESP2 answered with the text [].
  EXPECT_EQ(f.run({"JSON.NUMINCRBY", "r", "$.zz", "1"}), "*0\r\n");
}

// Numbers in an array are rounded to the chosen format, ties to even. 65504 is the largest FP16
// value; 65519 rounds back to it, but 65520 lies halfway to 65536 and rounds up out of range. BF16
// steps by 2^-7 above 1, so 1.00390625 is a tie that goes to 1.0, and 1.01171875 a tie that goes
// to 1.015625. An array that holds a string and a number outside an array stay as they are.
TEST(JsonFpha, RoundingTable) {
  using velmor::json_fpha::Kind;
  struct Case {
    std::string_view in;
    Kind kind;
    std::string_view out;  // empty: refused
  } cases[] = {
      {"[65504]", Kind::FP16, "[65504.0]"},
      {"[65519]", Kind::FP16, "[65504.0]"},
      {"[65520]", Kind::FP16, ""},
      {"[0.1]", Kind::FP16, "[0.099975586]"},
      {"[0.1]", Kind::FP32, "[0.1]"},
      {"[0.1]", Kind::BF16, "[0.100097656]"},
      {"[1.00390625]", Kind::BF16, "[1.0]"},
      {"[1.01171875]", Kind::BF16, "[1.015625]"},
      {"[1e39]", Kind::FP32, ""},
      {"[1,\"a\"]", Kind::FP16, "[1,\"a\"]"},
      {"{\"v\":[1,2]}", Kind::FP64, "{\"v\":[1.0,2.0]}"},
      {"5", Kind::FP16, "5"},
      {"[]", Kind::FP16, "[]"},
      {"[2.98023223876953125e-8]", Kind::FP16, "[0.0]"},        // 2^-25: a tie, to zero
      {"[-1e-9]", Kind::FP16, "[-0.0]"},
      {"[3e-8]", Kind::FP16, "[5.9604645e-8]"},  // just above 2^-25
      {"[8.940696716308594e-8]", Kind::FP16, "[1.1920929e-7]"},   // 1.5 * 2^-24: to 2^-23
      {"[1.4901161193847656e-7]", Kind::FP16, "[1.1920929e-7]"},  // 2.5 * 2^-24: to 2^-23
  };
  for (const Case& c : cases) {
    auto v = velmor::types::json_text::read(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    // apply changes the parsed value in place and returns false when a number does not fit the
    // format, so the text is compared only after success.
    const bool ok = velmor::json_fpha::apply(*v, c.kind);
    if (c.out.empty()) {
      EXPECT_FALSE(ok) << c.in;
    } else {
      EXPECT_TRUE(ok) << c.in;
      // Converted numbers are floats from here on, which is why 65504 is written back as 65504.0.
      EXPECT_EQ(velmor::types::json_text::to_compact(*v), c.out) << c.in;
    }
  }
}

TEST(JsonFpha, HalfWidening) {
  using velmor::json_fpha::f16_bits_to_f32;
  EXPECT_EQ(f16_bits_to_f32(0x3C00), 1.0f);
  // The smallest subnormal half, and below it the largest, 1023 * 2^-24. Both are normal numbers
  // as a float, so the widening has to adjust the exponent.
  EXPECT_EQ(f16_bits_to_f32(0x0001), std::ldexp(1.0f, -24));
  EXPECT_EQ(f16_bits_to_f32(0x03FF), std::ldexp(1023.0f, -24));
  EXPECT_EQ(f16_bits_to_f32(0xFC00), -std::numeric_limits<float>::infinity());
  // NaN does not equal itself, so the bits are compared. The sign and the low payload bit of
  // 0xFE01 are dropped and the plain quiet NaN comes out.
  EXPECT_EQ(std::bit_cast<uint32_t>(f16_bits_to_f32(0xFE01)), 0x7FC00000u);
  // -0.0f == 0.0f holds, so only the bits show that the sign was kept.
  EXPECT_EQ(std::bit_cast<uint32_t>(f16_bits_to_f32(0x8000)), 0x80000000u);
  // The largest finite half: (2 - 2^-10) * 2^15 = 65504.
  EXPECT_EQ(f16_bits_to_f32(0x7BFF), 65504.0f);
}

}  // namespace
