// Bit commands through the family handles, exact reply bytes.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../strings/fixture.h"
#include "commands/bitmap/bitmap.h"

using namespace velmor;

namespace strings_test {
namespace {

// Runs a bitmap command, or a string command to arrange values.
std::string run(Family& f, std::initializer_list<std::string_view> words) {
  std::vector<std::string_view> argv(words.begin(), words.end());
  std::string name(argv[0]);
  // The handler is given the name in upper case, while argv keeps the words as the test wrote
  // them.
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  command_context::CommandContext ctx = f.context(argv);
  // An empty result means the bitmap family does not know the name. The command then goes to the
  // string family on the same fixture, so SET and GET work on the keys that the bit commands use.
  if (auto r = commands::bitmap::handle(ctx, name)) return *r;
  return f.run_views(argv);
}

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Bitmap, GetbitSetbit) {
  Family f;
  // Bit 0 is the highest bit of the first byte, so setting bit 7 gives 0x01 and then setting bit 0
  // gives 0x81. The reply is the bit's old value.
  EXPECT_EQ(run(f, {"SETBIT", "k", "7", "1"}), integer(0));
  EXPECT_EQ(run(f, {"GET", "k"}), bulk(bytes({0x01})));
  EXPECT_EQ(run(f, {"SETBIT", "k", "0", "1"}), integer(0));
  EXPECT_EQ(run(f, {"GET", "k"}), bulk(bytes({0x81})));
  EXPECT_EQ(run(f, {"SETBIT", "k", "0", "+1"}), integer(1));
  EXPECT_EQ(run(f, {"GETBIT", "k", "0"}), integer(1));
  EXPECT_EQ(run(f, {"GETBIT", "k", "100"}), integer(0));
  // Writing a 0 to a missing key still creates the value, long enough to hold the bit: 100 / 8 + 1
  // = 13 bytes.
  EXPECT_EQ(run(f, {"SETBIT", "z", "100", "0"}), integer(0));
  EXPECT_EQ(run(f, {"STRLEN", "z"}), integer(13));
  // Offsets are unsigned 32-bit numbers, so 4294967296 is the first one too large.
  for (const char* bad : {"4294967296", "-1", "x", ""})
    EXPECT_EQ(run(f, {"SETBIT", "k", bad, "1"}), err("ERR bit offset is not an integer or out of range")) << bad;
  // 256 has a low byte of 0, so it would pass for a valid bit if the number were cut to one byte
  // before the check.
  for (const char* bad : {"2", "-1", "x", "256"})
    EXPECT_EQ(run(f, {"SETBIT", "k", "0", bad}), err("ERR bit is not an integer or out of range")) << bad;
  EXPECT_EQ(run(f, {"GETBIT", "k", "4294967296"}), err("ERR bit offset is not an integer or out of range"));
  EXPECT_EQ(run(f, {"GETBIT", "k"}), err("ERR wrong number of arguments for 'getbit' command"));
  f.put_list("l");
  // Every bit command refuses a key of another kind.
  const std::initializer_list<std::string_view> other_kind[] = {
      {"SETBIT", "l", "0", "1"}, {"GETBIT", "l", "0"},         {"BITCOUNT", "l"},
      {"BITCOUNT", "l", "0", "-1"}, {"BITPOS", "l", "1"},       {"BITFIELD", "l", "GET", "u8", "0"},
      {"BITFIELD_RO", "l", "GET", "u8", "0"}};
  for (const auto& args : other_kind) EXPECT_EQ(run(f, args), WRONGTYPE) << *args.begin();
  // A deadline stays.
  EXPECT_EQ(run(f, {"SET", "d", "a", "EX", "100"}), OK);
  // The write grows the value from 1 byte to 13, and the key's deadline must survive that.
  EXPECT_EQ(run(f, {"SETBIT", "d", "100", "1"}), integer(0));
  EXPECT_TRUE(f.deadline("d").has_value());
}

TEST(Bitmap, SetbitAtTheLastOffset) {
  Family f;
  // 4294967295 is byte 536870911, bit 7, so the value grows to 536870912 bytes. The test needs
  // that much memory, 512 MiB, for the value.
  EXPECT_EQ(run(f, {"SETBIT", "k", "4294967295", "1"}), integer(0));
  EXPECT_EQ(run(f, {"STRLEN", "k"}), integer(536870912));
  EXPECT_EQ(run(f, {"BITCOUNT", "k"}), integer(1));
}

TEST(Bitmap, Bitcount) {
  Family f;
  EXPECT_EQ(run(f, {"SET", "k", bytes({0xFF, 0x0F, 0x80})}), OK);
  // The three bytes hold 8, 4 and 1 set bits.
  EXPECT_EQ(run(f, {"BITCOUNT", "k"}), integer(13));
  EXPECT_EQ(run(f, {"BITCOUNT", "k", "0"}), SYNTAX);
  EXPECT_EQ(run(f, {"BITCOUNT", "k", "0", "-1"}), integer(13));
  // The range runs from the last byte to the one before it. A start after the end counts nothing
  // and is not an error.
  EXPECT_EQ(run(f, {"BITCOUNT", "k", "-1", "-2"}), integer(0));
  EXPECT_EQ(run(f, {"BITCOUNT", "k", "5", "-1"}), integer(0));
  EXPECT_EQ(run(f, {"BITCOUNT", "k", "1", "1"}), integer(4));
  EXPECT_EQ(run(f, {"BITCOUNT", "k", "0", "0", "BIT"}), integer(1));
  // Bits 12 to 23 are the low half of 0x0F, with 4 set bits, and the whole of 0x80, with 1.
  EXPECT_EQ(run(f, {"BITCOUNT", "k", "12", "-1", "bit"}), integer(5));
  EXPECT_EQ(run(f, {"BITCOUNT", "k", "0", "1", "WORD"}), SYNTAX);
  EXPECT_EQ(run(f, {"BITCOUNT", "k", "a", "1"}), NOT_INT);
  EXPECT_EQ(run(f, {"BITCOUNT", "missing"}), integer(0));
  // Long values go through the word loop and its tail.
  std::string big(1001, '\xFF');
  EXPECT_EQ(run(f, {"SET", "big", big}), OK);
  EXPECT_EQ(run(f, {"BITCOUNT", "big"}), integer(8008));
  // Bytes 3 to 998 are 996 bytes, and the range starts in the middle of a word.
  EXPECT_EQ(run(f, {"BITCOUNT", "big", "3", "-3"}), integer(8 * 996));
}

TEST(Bitmap, Bitpos) {
  Family f;
  EXPECT_EQ(run(f, {"SET", "ff", bytes({0xFF, 0xFF})}), OK);
  // Without an end, a value of all ones counts as followed by zeros, so the first 0 is at bit 16,
  // just past the value. With an explicit end, as in the next check, the search stays inside the
  // range and gives -1.
  EXPECT_EQ(run(f, {"BITPOS", "ff", "0"}), integer(16));
  EXPECT_EQ(run(f, {"BITPOS", "ff", "0", "0", "-1"}), integer(-1));
  // A missing key reads as endless zeros: there is no 1 to find, and the first 0 is at position 0.
  EXPECT_EQ(run(f, {"BITPOS", "none", "1"}), integer(-1));
  EXPECT_EQ(run(f, {"BITPOS", "none", "0"}), integer(0));
  // The ones run from bit 8 to bit 19, so the first 0 after them is bit 20. Positions in the
  // replies count from the start of the value, not from the start of the range.
  EXPECT_EQ(run(f, {"SET", "v", bytes({0x00, 0xFF, 0xF0})}), OK);
  EXPECT_EQ(run(f, {"BITPOS", "v", "1", "2"}), integer(16));
  EXPECT_EQ(run(f, {"BITPOS", "v", "1", "-1"}), integer(16));
  EXPECT_EQ(run(f, {"BITPOS", "v", "1"}), integer(8));
  EXPECT_EQ(run(f, {"BITPOS", "v", "0", "1"}), integer(20));
  EXPECT_EQ(run(f, {"BITPOS", "v", "1", "3", "20", "BIT"}), integer(8));
  EXPECT_EQ(run(f, {"BITPOS", "v", "0", "8", "15", "BIT"}), integer(-1));
  // A negative end in BIT units counts from the last bit.
  EXPECT_EQ(run(f, {"SET", "w", bytes({0x00, 0x01})}), OK);
  // The value has 16 bits, so -1 means bit 15, which is the single set bit. An end of -2 stops at
  // bit 14 and finds nothing.
  EXPECT_EQ(run(f, {"BITPOS", "w", "1", "0", "-1", "BIT"}), integer(15));
  EXPECT_EQ(run(f, {"BITPOS", "w", "1", "-1", "-1", "BIT"}), integer(15));
  EXPECT_EQ(run(f, {"BITPOS", "w", "1", "0", "-2", "BIT"}), integer(-1));
  EXPECT_EQ(run(f, {"SET", "e", ""}), OK);
  // An empty value gives -1 for either bit once a range is given, since the range holds no bits at
  // all.
  EXPECT_EQ(run(f, {"BITPOS", "e", "0", "5", "10", "BIT"}), integer(-1));
  EXPECT_EQ(run(f, {"BITPOS", "e", "1", "0", "3"}), integer(-1));
  EXPECT_EQ(run(f, {"BITPOS", "v", "2"}), err("ERR The bit argument must be 1 or 0."));
  EXPECT_EQ(run(f, {"BITPOS", "v", "x"}), NOT_INT);
  EXPECT_EQ(run(f, {"BITPOS", "v", "1", "0", "1", "BYTE", "x"}), SYNTAX);
  EXPECT_EQ(run(f, {"BITPOS", "v", "1", "0", "1", "NIBBLE"}), SYNTAX);
  EXPECT_EQ(run(f, {"BITPOS", "v"}), err("ERR wrong number of arguments for 'bitpos' command"));
}

TEST(Bitmap, Bitop) {
  Family f;
  EXPECT_EQ(run(f, {"MSET", "a", bytes({0xFF, 0x0F}), "b", bytes({0x0F}), "c", bytes({0x01}), "d",
                    bytes({0x00, 0x02}), "x", bytes({0xFF}), "y", bytes({0x0F}), "z", bytes({0x30}), "o1",
                    bytes({0x01}), "o2", bytes({0x03}), "o3", bytes({0x07})}),
            OK);
  struct Case {
    std::vector<std::string_view> cmd;
    std::string reply, dest;
  };
  // Shorter sources count as padded with zero bytes, and the reply is the length of the longest
  // source. With x = 0xFF, y = 0x0F and z = 0x30, y OR z is 0x3F. DIFF keeps the bits of x outside
  // it, 0xC0; DIFF1 keeps the bits of it outside x, none; ANDOR keeps the bits in both, 0x3F. ONE
  // keeps bits set in exactly one source: of 0x01, 0x03 and 0x07 only 0x04 is left.
  const std::vector<Case> cases = {
      {{"BITOP", "AND", "r", "a", "b"}, integer(2), bytes({0x0F, 0x00})},
      {{"BITOP", "OR", "r", "c", "d"}, integer(2), bytes({0x01, 0x02})},
      {{"BITOP", "XOR", "r", "a", "a"}, integer(2), bytes({0x00, 0x00})},
      {{"BITOP", "NOT", "r", "y"}, integer(1), bytes({0xF0})},
      {{"BITOP", "DIFF", "r", "x", "y", "z"}, integer(1), bytes({0xC0})},
      {{"BITOP", "DIFF1", "r", "x", "y", "z"}, integer(1), bytes({0x00})},
      {{"BITOP", "ANDOR", "r", "x", "y", "z"}, integer(1), bytes({0x3F})},
      {{"BITOP", "diff1", "r", "y", "x"}, integer(1), bytes({0xF0})},
      {{"BITOP", "ONE", "r", "o1", "o2", "o3"}, integer(1), bytes({0x04})},
      {{"BITOP", "AND", "r", "x", "missing"}, integer(1), bytes({0x00})},
  };
  // The cases share the destination r, so each also checks that the result of the one before is
  // fully replaced, even when the new one is shorter.
  for (const Case& c : cases) {
    std::vector<std::string_view> argv = c.cmd;
    command_context::CommandContext ctx = f.context(argv);
    EXPECT_EQ(*commands::bitmap::handle(ctx, "BITOP"), c.reply) << c.cmd[1];
    EXPECT_EQ(run(f, {"GET", "r"}), bulk(c.dest)) << c.cmd[1];
  }
  EXPECT_EQ(run(f, {"BITOP", "NOT", "r", "a", "b"}), err("ERR BITOP NOT must be called with a single source key"));
  EXPECT_EQ(run(f, {"BITOP", "diff", "r", "x"}), err("ERR BITOP DIFF must be called with at least two source keys."));
  // The error quotes the operation in lower case, whatever the case it was sent in.
  EXPECT_EQ(run(f, {"BITOP", "FOO", "r", "x"}), err("ERR Don't know what to do for \"foo\""));
  f.put_list("l");
  // The type of the source is checked before the operation's name, so a list wins over the unknown
  // FOO.
  EXPECT_EQ(run(f, {"BITOP", "FOO", "r", "l"}), WRONGTYPE);
  EXPECT_EQ(run(f, {"BITOP", "AND", "r"}), err("ERR wrong number of arguments for 'bitop' command"));
  // In place, and an empty result removes the destination.
  EXPECT_EQ(run(f, {"BITOP", "NOT", "y", "y"}), integer(1));
  EXPECT_EQ(run(f, {"GET", "y"}), bulk(bytes({0xF0})));
  // With just missing sources the result has length 0. The existing y is then deleted, not stored
  // as an empty string.
  EXPECT_EQ(run(f, {"BITOP", "OR", "y", "nothing"}), integer(0));
  EXPECT_FALSE(f.exists_raw("y"));
}

}  // namespace
}  // namespace strings_test

namespace strings_test {
namespace {

// The elements must already be encoded replies; this adds the array header in front of them.
std::string arr(std::initializer_list<std::string> elems) {
  std::string out("*");
  out.append(std::to_string(elems.size())).append("\r\n");
  for (const auto& e : elems) out += e;
  return out;
}

TEST(Bitfield, OperationsAndOverflow) {
  const std::string bad_type =
      err("ERR Invalid bitfield type. Use something like i16 u8. Note that u64 is not supported but i64 is.");
  struct Case {
    // The words live as long as the array of steps, because the braces initialise its members
    // directly. Cases copied into a vector would be left pointing at words that are gone.
    std::initializer_list<std::string_view> cmd;
    std::string want;
  };
  Family f;
  // The steps share one fixture and their order matters. 300 in a u8 wraps to 300 - 256 = 44, and
  // 200 in an i8 to 200 - 256 = -56. "#2" counts in field widths, so for u8 it is bit 16 and makes
  // h 3 bytes long: 00 00 01. Read as an i64, with zeros after the end, that is 2^40 =
  // 1099511627776. The step ending in BAR fails before its SET is applied, as the GET u8 after it
  // still replies 0.
  const Case steps[] = {
      {{"BITFIELD", "k", "GET", "u8", "0"}, arr({integer(0)})},
      {{"EXISTS", "k"}, integer(0)},
      {{"BITFIELD", "k", "SET", "u8", "0", "255", "GET", "u8", "0"}, arr({integer(0), integer(255)})},
      {{"GET", "k"}, bulk("\xFF")},
      {{"BITFIELD", "s", "SET", "i8", "0", "-1"}, arr({integer(0)})},
      {{"BITFIELD", "s", "GET", "u4", "0", "GET", "u4", "4", "GET", "i4", "0"},
       arr({integer(15), integer(15), integer(-1)})},
      {{"BITFIELD", "w", "INCRBY", "u8", "0", "300"}, arr({integer(44)})},
      {{"BITFIELD", "w2", "OVERFLOW", "SAT", "INCRBY", "u8", "0", "300"}, arr({integer(255)})},
      {{"BITFIELD", "w3", "OVERFLOW", "FAIL", "INCRBY", "u8", "0", "300"}, arr({NIL})},
      {{"EXISTS", "w3"}, integer(0)},
      {{"BITFIELD", "z", "INCRBY", "i8", "0", "200"}, arr({integer(-56)})},
      {{"GET", "z"}, bulk("\xC8")},
      {{"BITFIELD", "z2", "OVERFLOW", "SAT", "INCRBY", "i8", "0", "200"}, arr({integer(127)})},
      {{"BITFIELD", "m", "SET", "i64", "0", "9223372036854775807", "INCRBY", "i64", "0", "1"},
       arr({integer(0), integer(INT64_MIN)})},
      {{"BITFIELD", "h", "SET", "u8", "#2", "1"}, arr({integer(0)})},
      {{"STRLEN", "h"}, integer(3)},
      {{"BITFIELD", "h", "SET", "u8", "#536870912", "1"}, err("ERR bit offset is not an integer or out of range")},
      {{"BITFIELD", "h", "SET", "u64", "0", "1"}, bad_type},
      {{"BITFIELD", "h", "GET", "I8", "0"}, bad_type},
      {{"BITFIELD", "h", "GET", "i64", "0"}, arr({integer(1099511627776)})},
      {{"BITFIELD", "h", "SET", "u8", "0", "abc"}, arr({integer(0)})},
      {{"BITFIELD", "h", "GET", "u8", "0", "FOO"}, SYNTAX},
      {{"BITFIELD", "h", "SET", "u8", "0", "1", "GET", "u8", "0", "BAR"}, SYNTAX},
      {{"BITFIELD", "h", "GET", "u8", "0"}, arr({integer(0)})},
      {{"BITFIELD", "h", "GET", "u8"}, SYNTAX},
      {{"BITFIELD", "h", "OVERFLOW", "BOUNCE"}, err("ERR Invalid OVERFLOW type specified")},
      {{"BITFIELD_RO", "h", "SET", "u8", "0", "1"}, err("ERR BITFIELD_RO only supports the GET subcommand")},
      {{"BITFIELD_RO", "h", "OVERFLOW", "SAT", "GET", "u8", "16"}, arr({integer(1)})},
      {{"BITFIELD", "o", "OVERFLOW", "wrap", "INCRBY", "u2", "0", "5"}, arr({integer(1)})},
      {{"BITFIELD", "o"}, "*0\r\n"},
      {{"BITFIELD"}, err("ERR wrong number of arguments for 'bitfield' command")},
  };
  for (const Case& c : steps) {
    std::vector<std::string_view> argv(c.cmd.begin(), c.cmd.end());
    // Some steps have fewer than three words, so the third is put in the failure text only where
    // it exists.
    EXPECT_EQ(run(f, c.cmd), c.want) << argv[0] << " " << (argv.size() > 2 ? argv[2] : "");
  }
}

// One field written under an overflow mode: an optional SET to `start`, then
// SET or INCRBY with `arg`.
struct FieldWrite {
  std::string_view type;
  std::optional<long long> start;  // SET first, when given
  std::string_view op;             // then SET or INCRBY
  std::string_view arg;
  long long stored;                // the field's value afterwards
};

// Runs the write on a key of its own: its reply (the old value for SET, the
// new one for INCRBY) and the field read back afterwards agree with `stored`.
void expect_field_write(Family& f, std::string_view mode, const FieldWrite& c) {
  // The key is built from all parts of the case, so cases that differ in any of them start from a
  // missing key. The expected replies depend on that, as they take the field to be 0 at first.
  const std::string key = std::string(mode) + " " + std::string(c.type) + " " + std::string(c.op) + " " +
                          (c.start ? std::to_string(*c.start) : "") + " " + std::string(c.arg);
  std::vector<std::string> words{"BITFIELD", key, "OVERFLOW", std::string(mode)};
  std::string want;
  if (c.start) {
    words.insert(words.end(), {"SET", std::string(c.type), "0", std::to_string(*c.start)});
    // The SET of the start value replies with the value before it, which is 0 on a new key. That
    // value must fit the type, or the overflow mode would change it.
    want += integer(0);
  }
  words.insert(words.end(), {std::string(c.op), std::string(c.type), "0", std::string(c.arg)});
  // SET replies with the old value, so with no start it is 0, whereas INCRBY replies with the new
  // one.
  want += c.op == "SET" ? integer(c.start.value_or(0)) : integer(c.stored);
  // The views are made after the last insert into words, because growing that vector moves its
  // strings and would leave earlier views dangling.
  std::vector<std::string_view> argv(words.begin(), words.end());
  command_context::CommandContext ctx = f.context(argv);
  const std::string header = c.start ? "*2\r\n" : "*1\r\n";
  EXPECT_EQ(*commands::bitmap::handle(ctx, "BITFIELD"), header + want) << key;
  EXPECT_EQ(run(f, {"BITFIELD", key, "GET", c.type, "0"}), arr({integer(c.stored)})) << key;
}

// A result exactly at the type's bound is in range, in every overflow mode:
// the operation's reply and the field read back afterwards are the bound
// itself, not wrapped, not saturated from the other side and not nil.
TEST(Bitfield, AResultAtTheBoundIsNotAnOverflow) {
  // The bounds follow from the width: an i5 runs from -16 to 15, a u63 up to 2^63 - 1. In the i64
  // case that starts at -1, adding -9223372036854775807 lands exactly on the minimum, -2^63.
  const FieldWrite cases[] = {
      {"u8", {}, "INCRBY", "255", 255},
      {"u8", {}, "SET", "255", 255},
      {"u8", 1, "INCRBY", "-1", 0},
      {"u8", 200, "SET", "0", 0},
      {"i8", {}, "INCRBY", "127", 127},
      {"i8", {}, "INCRBY", "-128", -128},
      {"i8", 100, "INCRBY", "27", 127},
      {"i8", -100, "INCRBY", "-28", -128},
      {"i8", {}, "SET", "127", 127},
      {"i8", {}, "SET", "-128", -128},
      {"u1", {}, "INCRBY", "1", 1},
      {"u1", 1, "INCRBY", "-1", 0},
      {"i5", {}, "INCRBY", "15", 15},
      {"i5", {}, "INCRBY", "-16", -16},
      {"u63", {}, "INCRBY", "9223372036854775807", INT64_MAX},
      {"u63", {}, "SET", "9223372036854775807", INT64_MAX},
      {"i64", {}, "INCRBY", "9223372036854775807", INT64_MAX},
      {"i64", -1, "INCRBY", "-9223372036854775807", INT64_MIN},
      {"i64", {}, "SET", "-9223372036854775808", INT64_MIN},
  };
  Family f;
  for (const std::string_view mode : {"WRAP", "SAT", "FAIL"})
    for (const FieldWrite& c : cases) expect_field_write(f, mode, c);
}

// OVERFLOW SAT clamps a result to the bound it passed: below a signed
// field's minimum that is the minimum (not 0, not the maximum), below an
// unsigned field's 0 it is 0, above the maximum the maximum.
TEST(Bitfield, SaturationClampsToTheBoundTheResultPassed) {
  // Some sums pass the bound by one: -17 in an i5, 5 - 6 in a u8. The i64 case gives -2^63 - 1,
  // which does not fit a signed 64-bit integer, so the overflow has to be noticed without relying
  // on the plain sum.
  const FieldWrite cases[] = {
      {"i8", {}, "INCRBY", "-200", -128},
      {"i8", {}, "SET", "-300", -128},
      {"i16", {}, "INCRBY", "-40000", -32768},
      {"i16", -32000, "INCRBY", "-1000", -32768},
      {"i5", {}, "INCRBY", "-17", -16},
      {"i64", -9223372036854775807LL, "INCRBY", "-2", INT64_MIN},
      {"u8", 5, "INCRBY", "-6", 0},
      {"i8", {}, "INCRBY", "200", 127},
      {"i8", {}, "SET", "300", 127},
      {"u8", {}, "INCRBY", "300", 255},
  };
  Family f;
  for (const FieldWrite& c : cases) expect_field_write(f, "SAT", c);
}

TEST(Bitfield, UnchangedWriteIsMarked) {
  Family f;
  EXPECT_EQ(run(f, {"SET", "k", "\x05"}), OK);
  // The command is run through a context kept here, not through run(), because left_unchanged is
  // read from that context afterwards.
  std::vector<std::string_view> argv{"BITFIELD", "k", "SET", "u8", "0", "5"};
  command_context::CommandContext ctx = f.context(argv);
  EXPECT_EQ(*commands::bitmap::handle(ctx, "BITFIELD"), arr({integer(5)}));
  EXPECT_TRUE(ctx.left_unchanged);
  std::vector<std::string_view> argv2{"BITFIELD", "k", "SET", "u8", "0", "6"};
  command_context::CommandContext ctx2 = f.context(argv2);
  // Both commands reply with the old value 5, so the replies look the same; the flag alone shows
  // that this one changed the byte.
  EXPECT_EQ(*commands::bitmap::handle(ctx2, "BITFIELD"), arr({integer(5)}));
  EXPECT_FALSE(ctx2.left_unchanged);
}

// Fields at any bit offset, spanning bytes, written and read back in one
// command and across commands: the replies and the stored bytes agree with a
// bit-by-bit model of the value.
TEST(Bitfield, UnalignedFieldsMatchABitByBitModel) {
  struct Model {
    std::string v;
    // Bits past the end read as 0 and the value does not grow, so a GET leaves the model as it
    // was. The bit at off goes in first and ends up as the highest of the w bits.
    uint64_t get(uint64_t off, unsigned w) const {
      uint64_t x = 0;
      for (unsigned k = 0; k < w; ++k) {
        const uint64_t b = off + k;
        x = (x << 1) | (b / 8 < v.size() ? (static_cast<unsigned char>(v[b / 8]) >> (7 - b % 8)) & 1u : 0u);
      }
      return x;
    }
    void set(uint64_t off, unsigned w, uint64_t x) {
      // Grows to the byte that holds the field's last bit: offset 5 with width 7 ends at bit 11
      // and needs (12 + 7) / 8 = 2 bytes. The value is not shortened when it is already longer.
      if (v.size() < (off + w + 7) / 8) v.resize((off + w + 7) / 8, '\0');
      for (unsigned k = 0; k < w; ++k) {
        const uint64_t b = off + k;
        const unsigned char mask = static_cast<unsigned char>(0x80u >> (b % 8));
        unsigned char& c = reinterpret_cast<unsigned char&>(v[b / 8]);
        // Zero bits have to be cleared as well as ones set, since the field may lie over bits from
        // an earlier write.
        c = ((x >> (w - 1 - k)) & 1u) ? (c | mask) : (c & static_cast<unsigned char>(~mask));
      }
    }
  };
  Family f;
  Model m;
  std::mt19937_64 rnd(61);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> words{"BITFIELD", "k"};
    std::string want;
    int elems = 0;
    for (int op = 0; op < 4; ++op) {
      // Widths stop at 63, the widest unsigned field the command takes. It also keeps the shift
      // for the mask below 64 and lets the replies fit a signed integer.
      const unsigned w = 1 + static_cast<unsigned>(rnd() % 63);  // u1..u63
      // Offsets up to 399 keep the value within 58 bytes, so fields from different rounds often
      // overlap.
      const uint64_t off = rnd() % 400;
      const uint64_t mask = (uint64_t{1} << w) - 1;
      // Both GET and SET reply with the value from before the operation, so it is read ahead of
      // m.set. The model is updated inside the loop, so later operations of the same command see
      // earlier writes.
      const uint64_t before = m.get(off, w);
      if (rnd() % 3 == 0) {
        words.insert(words.end(), {"GET", std::string("u").append(std::to_string(w)), std::to_string(off)});
      } else {
        const uint64_t x = rnd() & mask;
        words.insert(words.end(), {"SET", std::string("u").append(std::to_string(w)), std::to_string(off), std::to_string(x)});
        m.set(off, w, x);
      }
      want += integer(static_cast<long long>(before));
      ++elems;
    }
    std::vector<std::string_view> argv(words.begin(), words.end());
    command_context::CommandContext ctx = f.context(argv);
    ASSERT_EQ(*commands::bitmap::handle(ctx, "BITFIELD"), std::string("*").append(std::to_string(elems)).append("\r\n").append(want)) << round;
    // Comparing the whole value also catches stray bits outside the fields and a wrong length.
    // Until the first SET the model is empty and the key must not exist, as a GET does not create
    // it.
    ASSERT_EQ(run(f, {"GET", "k"}), m.v.empty() ? NIL : bulk(m.v)) << round;
  }
}

}  // namespace
}  // namespace strings_test
