// RDB import: the primitive readers, the packed blobs, the JSON module's CBOR
// form, streams, the dialect refusals and the member-expiry conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <unistd.h>

#include <cstring>

#include "../store_contents.h"
#include "config/remembered.h"
#include "persistence/snapshot/files.h"
#include "store/expiry_hooks.h"
#include "store/store.h"
#include "persistence/rdb/json_value.h"
#include "persistence/rdb/loader.h"
#include "persistence/rdb/packed.h"
#include "persistence/rdb/primitives.h"
#include "persistence/rdb/restore.h"
#include "persistence/rdb/values.h"
#include "types/hash.h"
#include "types/json_text.h"
#include "types/list.h"
#include "types/member_set.h"
#include "types/stream.h"
#include "types/zset.h"

namespace velmor::persistence::rdb {
namespace {

// Turns pairs of hex digits into bytes. Blanks may stand between pairs but not inside one, since
// two characters are taken at a time: "c0 ff" gives two bytes. A single digit left at the end is
// dropped.
std::string hex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size();) {
    if (h[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Runs `f` over a reader of `bytes`; the error text, or "" on success.
template <class F>
std::string over(std::string_view bytes, F f) {
  snapshot::MemorySource src(bytes);
  Reader r(src);
  if (f(r)) return "";
  // This text stands for a read that returned false without setting an error. No test expects it,
  // so such a read fails the comparison.
  return r.failed() ? r.error().message : "(failed without error)";
}

TEST(RdbCrc, CheckValuesOfBothChecksums) {
  // The digits 1 to 9 are the customary check input for a CRC, and this is the result of Redis's
  // CRC-64 with start value 0.
  EXPECT_EQ(crc64_update(0, "123456789"), 0xE9C6D914C4B8D9CAull);
  // Incremental over pieces equals one pass.
  EXPECT_EQ(crc64_update(crc64_update(0, "1234"), "56789"), 0xE9C6D914C4B8D9CAull);
}

TEST(RdbPrimitives, LengthForms) {
  struct Case {
    std::string bytes;
    uint64_t value;
    bool marker;
    std::string error;
  };
  // The top two bits of the first byte choose the form. 00 keeps the length in the low six bits
  // (3f is 63), 01 adds one byte for 14 bits, and 80 and 81 announce 32 and 64 bits, big-endian,
  // so 80 00 00 01 00 is 256. 11 is no length but a marker, whose low six bits name a special
  // string encoding.
  const std::vector<Case> cases = {
      {hex("40 01"), 1, false, ""},
      {hex("80 00 00 01 00"), 256, false, ""},
      {hex("81 00 00 00 00 00 00 00 05"), 5, false, ""},
      {hex("82"), 0, false, "unknown RDB length encoding 0x82"},
      {hex("c0"), 0, true, ""},
      {hex("3f"), 63, false, ""},
      {hex("80 00"), 0, false, "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    Length l;
    EXPECT_EQ(over(c.bytes, [&](Reader& r) { return read_length(r, l); }), c.error);
    // After a failure the content of l is left open; only the message is checked.
    if (c.error.empty()) {
      EXPECT_EQ(l.value, c.value);
      EXPECT_EQ(l.marker, c.marker);
    }
  }
  uint64_t n;
  // read_length would report c1 as a marker; the plain form is for counts and sizes, where a
  // marker makes no sense, so it refuses.
  EXPECT_EQ(over(hex("c1"), [&](Reader& r) { return read_plain_length(r, n); }),
            "RDB: an encoded integer where a length belongs");
}

TEST(RdbPrimitives, Strings) {
  struct Case {
    std::string bytes;
    std::string text;
    std::string error;
  };
  // Markers c0, c1 and c2 hold signed little-endian integers of 1, 2 and 4 bytes, which come out
  // as decimal text: c1 00 80 is 0x8000, or -32768. c3 is LZF: compressed length, original length,
  // then the block. In c3 04 03 02 61 62 63 four packed bytes declare three; the control byte 02
  // means a literal run of 2 + 1 bytes.
  const std::vector<Case> cases = {
      {hex("c0 ff"), "-1", ""},
      {hex("c1 00 80"), "-32768", ""},
      {hex("c2 00 00 00 80"), "-2147483648", ""},
      {hex("03 61 62 63"), "abc", ""},
      {hex("c4"), "", "unknown RDB string encoding"},
      // LZF: c = 1, u = 300 is out of range before decompression; c = 2,
      // u = 512 reaches the decompressor, which refuses the block.
      {hex("c3 01 41 2c 00"), "", "LZF original length out of range"},
      {hex("c3 02 42 00 00 00"), "", "LZF decompression failed"},
      // A literal run of 3 bytes.
      {hex("c3 04 03 02 61 62 63"), "abc", ""},
      // A block that decompresses to fewer bytes than declared is damaged.
      {hex("c3 04 05 02 61 62 63"), "", "LZF decompression failed"},
      {hex("05 61 62"), "", "failed to fill whole buffer"},
  };
  for (const Case& c : cases) {
    std::string s;
    EXPECT_EQ(over(c.bytes, [&](Reader& r) { return read_string(r, s); }), c.error) << c.text;
    if (c.error.empty()) {
      EXPECT_EQ(s, c.text);
    }
  }
  // A length of 4 GiB in 10 bytes: the long-read form's early end.
  std::string s;
  // The declared length is 4294967295 and five bytes follow. The message differs from that of the
  // short string cut off above, so both wordings can mean a truncated file.
  EXPECT_EQ(over(hex("80 ff ff ff ff 61 62 63 64 65"), [&](Reader& r) { return read_string(r, s); }),
            "unexpected end of file");
}

TEST(RdbPrimitives, ModuleDataAndNames) {
  std::vector<std::string> strings;
  // Opcode 2 carries the integer 7, opcode 5 a string of length 2, and 0 ends the data. Integers
  // are stepped over and only strings are collected.
  EXPECT_EQ(over(hex("02 07 05 02 68 69 00"), [&](Reader& r) { return read_module_strings(r, strings); }), "");
  EXPECT_EQ(strings, std::vector<std::string>{"hi"});
  EXPECT_EQ(over(hex("06"), [&](Reader& r) { return read_module_strings(r, strings); }), "RDB: unknown module opcode 6");
  uint64_t id = 0;
  // A module id packs nine 6-bit character indexes, the first in the highest bits, followed by a
  // 10-bit version: 9 * 6 + 10 = 64. The indexes run through A-Z, a-z, 0-9, then - and _, so 17 is
  // R, 30 is e and 62 is the hyphen.
  for (uint64_t g : {17, 30, 9, 18, 14, 13, 62, 17, 11}) id = id << 6 | g;
  id = id << 10 | 3;
  const ModuleType t = module_type_name(id);
  EXPECT_EQ(t.name, "ReJSON-RL");
  EXPECT_EQ(t.version, 3);
}

TEST(RdbPacked, Listpack) {
  // The header is a 4-byte total size and a 2-byte element count. Both stay zero throughout and
  // elements still come out, so the walk relies on the ff end byte rather than on these fields.
  const std::string head = hex("00 00 00 00 00 00");
  std::vector<std::string> e;
  Error err;
  EXPECT_TRUE(lp_elements(head + hex("ff"), e, err));
  EXPECT_TRUE(e.empty());
  // The end byte is required, and it must also be the last byte: nothing may follow it.
  EXPECT_FALSE(lp_elements(head, e, err));
  EXPECT_EQ(err.message, "malformed listpack");
  EXPECT_FALSE(lp_elements(head + hex("ff 00"), e, err));
  e.clear();
  // Each element is an encoding, its data and a back-length. c0 01 is a 13-bit 1 and df ff has the
  // 13 bits all set, which is -1. f2 heads a 24-bit little-endian number, here 0x7fffff.
  ASSERT_TRUE(lp_elements(head + hex("c0 01 02  df ff 02  f2 ff ff 7f 04  ff"), e, err));
  EXPECT_EQ(e, (std::vector<std::string>{"1", "-1", "8388607"}));
  EXPECT_FALSE(lp_elements(head + hex("f5 ff"), e, err));
  // 125 bytes in the 12-bit form take a 1-byte back-length; 126 bytes two.
  e.clear();
  // The two header bytes count as well: 125 characters make an entry of 127, the largest value
  // that fits seven bits, and 126 make 128. A reader that stepped over the wrong number of
  // back-length bytes would take the leftover as another element.
  std::string s125 = hex("e0 7d") + std::string(125, 'x') + hex("7f");
  ASSERT_TRUE(lp_elements(head + s125 + hex("ff"), e, err));
  EXPECT_EQ(e.at(0).size(), 125u);
  e.clear();
  std::string s126 = hex("e0 7e") + std::string(126, 'x') + hex("01 00");
  ASSERT_TRUE(lp_elements(head + s126 + hex("ff"), e, err));
  EXPECT_EQ(e.at(0).size(), 126u);

  types::FieldMap h;
  // Three elements, a, b and c, cannot form field and value pairs.
  EXPECT_FALSE(listpack_into_hash(head + hex("81 61 02 81 62 02 81 63 02 ff"), h, err));
  EXPECT_EQ(err.message, "malformed listpack");
  // The pairs are a=1, b=2, a=3. A repeated field keeps its first position and takes the last
  // value, so a is still at index 0 and the size is 2.
  ASSERT_TRUE(listpack_into_hash(head + hex("81 61 02 01 01 81 62 02 02 01 81 61 02 03 01 ff"), h, err));
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.at(0).name.view(), "a");
  EXPECT_EQ(h.at(0).value.view(), "3");
  types::SortedSetInner z;
  // The score text "nan" gets its own message, while text that is no number at all, such as "abc",
  // counts as damage to the listpack.
  EXPECT_FALSE(listpack_into_zset(head + hex("81 6d 02 83 6e 61 6e 04 ff"), z, err));
  EXPECT_EQ(err.message, "Zset with NAN score detected");
  EXPECT_FALSE(listpack_into_zset(head + hex("81 6d 02 83 61 62 63 04 ff"), z, err));
  EXPECT_EQ(err.message, "malformed listpack");
}

TEST(RdbPacked, ZiplistNeverFails) {
  // Ten header bytes: total size, tail offset and item count. They are zero here and the items are
  // found without them.
  const std::string head(10, '\0');
  std::vector<std::string> items;
  // An entry starts with the length of the one before it, which is stepped over. Then 02 is a
  // string of two bytes, f1 holds a small number in the byte itself (low half minus one, so 0),
  // and fe, c0 and f0 head signed integers of 1, 2 and 3 bytes: 85 is -123.
  ziplist_items(head + hex("00 02 61 62  04 f1  03 fe 85  03 c0 00 80  04 f0 ff ff 7f ff"), items);
  EXPECT_EQ(items, (std::vector<std::string>{"ab", "0", "-123", "-32768", "8388607"}));
  // A last string that claims more than remains: the earlier items and one
  // empty string.
  items.clear();
  // The last entry claims five bytes and one is left. The function has no error result, so callers
  // see a shorter or odd list instead of a refusal.
  ziplist_items(head + hex("00 01 61  03 05 62"), items);
  EXPECT_EQ(items, (std::vector<std::string>{"a", ""}));
  items.clear();
  ziplist_items(head, items);
  EXPECT_TRUE(items.empty());
}

TEST(RdbPacked, Intset) {
  std::vector<std::string> m;
  // The header is two little-endian 32-bit numbers, element width and count; the signed elements
  // follow. Width 2 and count 2 read ff ff as -1 and 05 00 as 5.
  intset_members(hex("02 00 00 00 02 00 00 00 ff ff 05 00"), m);
  EXPECT_EQ(m, (std::vector<std::string>{"-1", "5"}));
  m.clear();
  intset_members(hex("03 00 00 00 01 00 00 00 07 00 00 00 00 00 00 00"), m);  // encoding 3: 8-byte elements
  EXPECT_EQ(m, std::vector<std::string>{"7"});
  m.clear();
  // The count says nine, but only as many elements come out as the data holds. With fewer than
  // eight header bytes there are none.
  intset_members(hex("02 00 00 00 09 00 00 00 01 00"), m);  // count beyond the data
  EXPECT_EQ(m, std::vector<std::string>{"1"});
  m.clear();
  intset_members(hex("02 00 00"), m);
  EXPECT_TRUE(m.empty());
}

// Folds success and failure into one string for the table; the "error: " prefix cannot be mistaken
// for compact JSON.
std::string cbor_result(std::string_view bytes) {
  JsonResult out;
  Error err;
  if (!cbor_to_json(bytes, out, err)) return "error: " + err.message;
  return types::json_text::to_compact(out.doc);
}

// Tags d8 40 and up mark typed arrays stored in a byte string, the one case where bytes have a
// JSON form. The tag fixes element type and byte order: d8 45 is little-endian 16-bit, so 01 00 02
// 00 gives 1 and 2. d8 41 is 16-bit too, and its three bytes do not divide evenly, hence
// malformed. A tag like c1 is skipped and its content taken, so c2 before plain bytes still ends
// in the byte string refusal.
TEST(RdbCbor, EdgeCases) {
  const std::string malformed = "error: RDB: malformed CBOR";
  struct Case {
    std::string bytes;
    std::string want;
  };
  // A negative integer is stored as n and means -1 - n: 3b with 2^63 - 1 is the smallest signed
  // 64-bit number, and one more no longer fits. Infinity (f9 7c 00) and NaN have no JSON form and
  // are refused. A float stays a float, so 1.0 keeps its fraction. Undefined (f7) becomes null,
  // and a repeated map key keeps the last value.
  const std::vector<Case> cases = {
      {hex("83 01 02 03"), "[1,2,3]"},
      {hex("83 01 02"), malformed},
      {hex("a2 61 61 01 61 61 02"), "{\"a\":2}"},
      {hex("a1 01 02"), "error: RDB: CBOR map key is not text"},
      {hex("42 01 02"), "error: RDB: CBOR byte strings have no JSON form"},
      {hex("f9 3c 00"), "1.0"},
      {hex("f9 7c 00"), malformed},
      {hex("fb 7f f8 00 00 00 00 00 00"), malformed},
      {hex("3b 7f ff ff ff ff ff ff ff"), "-9223372036854775808"},
      {hex("3b 80 00 00 00 00 00 00 00"), malformed},
      {hex("f7"), "null"},
      {hex("f8 20"), malformed},
      {hex("c1 1a 00 00 00 2a"), "42"},
      {hex("c2 41 01"), "error: RDB: CBOR byte strings have no JSON form"},
      {hex("d8 40 43 01 02 03"), "[1,2,3]"},
      {hex("d8 48 42 ff 80"), "[-1,-128]"},
      {hex("d8 45 44 01 00 02 00"), "[1,2]"},
      {hex("d8 41 43 01 02 03"), malformed},
      {hex("d8 50 44 3c 00 c0 00"), "[1.0,-2.0]"},  // half floats, big-endian
      {hex("7f 61 61 61 62 ff"), "\"ab\""},
      {hex("9f 01 02 ff"), "[1,2]"},
      {hex("bf 61 6b f5 ff"), "{\"k\":true}"},
      {hex("7f 61 61 01 ff"), malformed},  // a chunk that is not text
      {hex("9f 01"), malformed},
      {hex("62 c3 28"), malformed},  // not UTF-8
      {hex("1c"), malformed},        // reserved additional information
      {hex("1f"), malformed},        // indefinite integer
      {hex("df 01"), malformed},     // indefinite tag
      {hex("ff"), malformed},        // a break with nothing open
      {hex("01 00"), "error: RDB: bytes after the CBOR document"},
      {"", malformed},
  };
  for (const Case& c : cases) EXPECT_EQ(cbor_result(c.bytes), c.want) << c.want;

  // 1025 nested arrays with nothing inside convert; one item inside the
  // innermost sits at depth 1025 and is refused.
  const std::string deep = std::string(1024, '\x81') + "\x80";
  JsonResult out;
  Error err;
  ASSERT_TRUE(cbor_to_json(deep, out, err));
  // The depth counts containers, empty ones included: 1024 arrays of one item plus the empty
  // innermost make 1025.
  EXPECT_EQ(out.depth, 1025u);
  EXPECT_EQ(cbor_result(std::string(1025, '\x81') + "\x01"), "error: RDB: CBOR nested too deeply");
  // A repeated key's replaced value no longer counts towards the depth.
  ASSERT_TRUE(cbor_to_json(hex("a2 61 61 81 81 80 61 61 01"), out, err));
  EXPECT_EQ(types::json_text::to_compact(out.doc), "{\"a\":1}");
  // Only the outer object is left, since the three arrays under the first "a" went with the
  // replaced value. Callers compare this depth with their own limit, so counting discarded levels
  // would refuse shallow documents.
  EXPECT_EQ(out.depth, 1u);
}

// A module value of the JSON module with the given encoding version.
std::string json_module(uint16_t version, std::string_view data) {
  uint64_t id = 0;
  // The same nine characters as in the module name test, ReJSON-RL; the version goes into the low
  // ten bits.
  for (uint64_t g : {17, 30, 9, 18, 14, 13, 62, 17, 11}) id = id << 6 | g;
  id = id << 10 | version;
  // 81 is the 64-bit length form, used here to carry the module id, whose eight bytes follow with
  // the highest first.
  std::string out = "\x81";
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>(id >> (8 * i)));
  out += hex("05");
  // Six bits hold a length up to 63; from 64 on the 14-bit form is written, so 127 becomes 40 7f.
  // It ends at 16383: a longer text would spill into the two form bits and be read as another
  // encoding.
  if (data.size() < 64) {
    out.push_back(static_cast<char>(data.size()));
  } else {
    out.push_back(static_cast<char>(0x40 | (data.size() >> 8)));
    out.push_back(static_cast<char>(data.size() & 0xFF));
  }
  out += data;
  out += hex("00");
  return out;
}

// Reads one value of the given type from body and returns the error text. The value itself lives
// in this call, so it is moved out through keep when the caller wants to look inside.
std::string read_error(uint8_t type, std::string_view body, MaybeValue* keep = nullptr) {
  MaybeValue v;
  const std::string e = over(body, [&](Reader& r) { return read_value(r, type, v); });
  if (keep) *keep = std::move(v);
  return e;
}

TEST(RdbValues, JsonModuleForms) {
  MaybeValue v;
  // Type 7 is a module value. The version inside the module id selects the parser: 3 holds JSON
  // text and 4 holds CBOR.
  ASSERT_EQ(read_error(7, json_module(3, "[1,2]"), &v), "");
  EXPECT_EQ(types::json_text::to_compact(v->object<types::JsonInner>().unpublished().doc), "[1,2]");
  ASSERT_EQ(read_error(7, json_module(4, hex("83 01 02 03")), &v), "");
  EXPECT_EQ(types::json_text::to_compact(v->object<types::JsonInner>().unpublished().doc), "[1,2,3]");
  // The same text read as CBOR: "[" heads a byte string whose 8-byte length
  // is cut short.
  EXPECT_EQ(read_error(7, json_module(4, "[1,2]")), "RDB: malformed CBOR");
  // 127 levels load, 128 are refused, in both forms.
  EXPECT_EQ(read_error(7, json_module(4, std::string(126, '\x81') + "\x80")), "");
  // This limit belongs to loading a value and is tighter than the converter's own, which accepts
  // 1025 levels when called directly.
  EXPECT_EQ(read_error(7, json_module(4, std::string(127, '\x81') + "\x80")),
            "RDB: RedisJSON document nested too deeply");
  EXPECT_EQ(read_error(7, json_module(3, std::string(127, '[') + std::string(127, ']'))), "");
  EXPECT_EQ(read_error(7, json_module(3, std::string(128, '[') + std::string(128, ']'))),
            "RDB: RedisJSON document nested too deeply");
  // Only the prefix is compared, so the JSON parser's own wording after it may change.
  EXPECT_EQ(read_error(7, json_module(3, "[1,")).rfind("RDB: RedisJSON: ", 0), 0u);
}

TEST(RdbValues, RefusalsAndScores) {
  struct Case {
    uint8_t type;
    std::string body;
    std::string error;
  };
  // Type 3 writes scores as text behind a length byte in which fd, fe and ff stand for NaN, plus
  // and minus infinity. Type 5 writes eight binary bytes, and 7f f8 at the high end is NaN as
  // well. Type 18 accepts the container codes 1 and 2, so 3 is unknown. The first type 24 body has
  // the base 2^64 - 1, and with a TTL of 1 the deadline is that same number, which is refused.
  const std::vector<Case> cases = {
      {28, "", "unsupported RDB type 28"},
      {6, "", "unsupported RDB type 6"},
      {3, hex("01 01 6d fd"), "Zset with NAN score detected"},
      {3, hex("01 01 6d 00"), "bad double encoding"},
      {3, hex("01 01 6d 03 61 62 63"), "bad double encoding"},
      {5, hex("01 01 6d 00 00 00 00 00 00 f8 7f"), "Zset with NAN score detected"},
      {18, hex("01 03 01 61"), "unknown quicklist container 3"},
      {24, hex("ff ff ff ff ff ff ff ff 01 01 01 66 01 76"), "RDB: bad hash expiry"},
      {24, hex("00 00 00 00 00 00 00 00 c1"), "RDB: an encoded integer where a length belongs"},
      {7, hex("c0"), "RDB: an encoded integer where a length belongs"},
      {3, hex("01 01 6d"), "failed to fill whole buffer"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.type, c.body), c.error) << int(c.type);

  MaybeValue v;
  ASSERT_EQ(read_error(3, hex("03 01 61 fe 01 62 ff 01 63 03 31 65 33"), &v), "");
  // z refers into v, and the next read_error overwrites v, so these checks must come before it.
  const auto& z = v->object<types::SortedSetInner>().unpublished();
  EXPECT_EQ(z.score_of("a"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(z.score_of("b"), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(z.score_of("c"), 1000.0);
  // Type 24: TTL 1 at base 1000 is the deadline 1000; TTL 0 none.
  ASSERT_EQ(read_error(24, hex("e8 03 00 00 00 00 00 00 02 01 01 66 01 76 00 01 67 01 77"), &v), "");
  // The base e8 03 is 1000 in little-endian order. A stored TTL t means base + t - 1, which leaves
  // 0 free to say that the field has no expiry: f gets 1000 + 1 - 1.
  const auto& h = v->object<types::HashInner>().unpublished();
  EXPECT_EQ(h.expiries.deadline_of("f"), 1000u);
  EXPECT_FALSE(h.expiries.deadline_of("g"));
  // Codes 12 and 13 with five ziplist items keep two pairs.
  const std::string five = std::string(10, '\0') + hex("00 01 61 03 f2 03 01 62 03 f3 03 01 63 ff");
  // The items are a, 1, b, 2 and c; c has no partner and is dropped without an error. The whole
  // ziplist is 24 bytes long, so one byte is enough for its length.
  ASSERT_EQ(read_error(13, std::string(1, static_cast<char>(five.size())) + five, &v), "");
  EXPECT_EQ(v->object<types::FieldMap>().unpublished().size(), 2u);
}

TEST(RdbStreams, NodesGroupsAndEstimates) {
  types::StreamInner s;
  s.entries_added = 10;
  s.last_id = {9, 0};
  // Ten entries were added and three remain, so seven are known to be gone: A is 10 and L is 3 in
  // the formula below.
  for (uint64_t ms : {5, 7, 9}) s.entries.insert_or_assign(types::StreamId{ms, 0}, types::StreamEntry{});
  EXPECT_EQ(estimated_entries_read(s, {5, 0}), 8);   // A - L + 1
  // An id strictly inside the stream gives no certain count, because it is unknown where the
  // removed entries lay; -1 says so. The first id gives 10 - 3 + 1 = 8, an id before it 10 - 3 = 7
  // and the last id 10.
  EXPECT_EQ(estimated_entries_read(s, {6, 0}), -1);  // between first and last
  EXPECT_EQ(estimated_entries_read(s, {1, 0}), 7);   // before the first
  EXPECT_EQ(estimated_entries_read(s, {9, 0}), 10);
  EXPECT_EQ(estimated_entries_read(s, {10, 0}), -1);
  s.entries_added = 0;
  // With nothing added the answer is 0 for an id that gave -1 a moment ago, so this check comes
  // ahead of the comparisons.
  EXPECT_EQ(estimated_entries_read(s, {6, 0}), 0);
}

TEST(RdbDialects, RefusalTexts) {
  EXPECT_EQ(refuse_dragonfly_opcode(201).message,
            "RDB: the file has Dragonfly's compressed blocks (opcode 201, zstd), which Velmor does not read: save it "
            "again from Dragonfly started with --compression_mode=0");
  EXPECT_EQ(refuse_dragonfly_opcode(205).message, "RDB: Dragonfly's opcode 205 is not supported");
  // The payload kind is what code should test; it marks data that is intact but has no counterpart
  // here.
  EXPECT_EQ(refuse_dragonfly_opcode(205).payload, snapshot::ErrorPayload::Unrepresentable);
  EXPECT_EQ(dragonfly_only("", "a count-min sketch", 35).message,
            "RDB: the key is a count-min sketch (Dragonfly's RDB type 35), which Velmor does not have");
  // The slot-migration record, named when it reads whole, else without detail.
  const std::string base =
      "RDB: the file holds a Valkey slot migration into this node that was in progress when it was saved";
  const std::string tail =
      ": the keys of those slots are not all there. Finish or cancel the migration on the Valkey node, then save the "
      "file again";
  // 02 6a 31 is the job name j1 and the next 02 counts the ranges. Each range is two lengths: 00
  // and 40 63 give 0-99, 40 c8 and 41 2b give 200-299.
  const std::string whole = hex("02 6a 31 02 00 40 63 40 c8 41 2b");
  snapshot::MemorySource a(whole);
  Reader ra(a);
  EXPECT_EQ(refuse_slot_import(ra).message, base + " (job j1, slots 0-99 200-299)" + tail);
  // 11 is seventeen ranges, one more than the message lists; the last is replaced by dots, so a
  // long record cannot make the text grow without bound.
  std::string many = hex("02 6a 31 11");
  for (int i = 0; i < 17; ++i) many += hex("01 02");
  snapshot::MemorySource b(many);
  Reader rb(b);
  std::string ranges;
  for (int i = 0; i < 16; ++i) {
    if (i) ranges.push_back(' ');
    ranges.append("1-2");
  }
  EXPECT_EQ(refuse_slot_import(rb).message, base + " (job j1, slots " + ranges + " ...)" + tail);
  // The name claims two characters and has one. The failed read must not surface as its own error:
  // the refusal stays the same, only without the job and slots.
  const std::string cut = hex("02 6a");
  snapshot::MemorySource c(cut);
  Reader rc(c);
  EXPECT_EQ(refuse_slot_import(rc).message, base + tail);
  // One library "abc": F5 03 61 62 63 0F 00 and the checksum.
  const std::optional<std::string> dump = redis_function_dump({"abc"});
  ASSERT_TRUE(dump);
  EXPECT_EQ(dump->substr(0, 7), hex("f5 03 61 62 63 0f 00"));
  // Five bytes of library record, two of version and eight of checksum make 15.
  EXPECT_EQ(dump->size(), 15u);
  EXPECT_FALSE(redis_function_dump({}));
}

TEST(RdbExpiries, DragonflySecondsAndKeyDbMembers) {
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
    std::string error;
  };
  // Dragonfly counts seconds from its own starting point, 1675209600 in Unix time, so 5 becomes
  // 1675209605000 ms. -1 means no expiry; other negative numbers are refused. The largest value
  // accepted gives 18446744073709551 seconds, which still fits 64 bits as milliseconds, while one
  // second more would overflow. Blanks on either side are refused.
  const std::vector<Case> cases = {
      {"0", 1675209600000ull, ""},
      {"-1", std::nullopt, ""},
      {"+5", 1675209605000ull, ""},
      {"18446742398499951", 18446744073709551000ull, ""},
      {"18446742398499952", std::nullopt, "RDB: Dragonfly member expiry out of range"},
      {"-2", std::nullopt, "RDB: bad Dragonfly member expiry"},
      {"", std::nullopt, "RDB: bad Dragonfly member expiry"},
      {"+", std::nullopt, "RDB: bad Dragonfly member expiry"},
      {" 5", std::nullopt, "RDB: bad Dragonfly member expiry"},
      {"5 ", std::nullopt, "RDB: bad Dragonfly member expiry"},
  };
  for (const Case& c : cases) {
    std::optional<uint64_t> out;
    Error err;
    const bool ok = member_seconds_to_unix_ms(c.text, out, err);
    EXPECT_EQ(ok, c.error.empty()) << c.text;
    if (ok) {
      EXPECT_EQ(out, c.want) << c.text;
    } else {
      EXPECT_EQ(err.message, c.error) << c.text;
    }
  }

  types::FieldMap fields;
  fields.insert("f", types::ElemBytes("v"));
  types::VelmorValue h = types::VelmorValue::from_hash(std::move(fields));
  // Starts as true so that the check below proves the call really writes it.
  bool emptied = true;
  Error err;
  // Unlike the Dragonfly form, blanks around the number are allowed here. The first TTL also turns
  // the plain hash into the ExpiringHash kind, which has to be confirmed before the value is
  // opened as a HashInner.
  ASSERT_TRUE(apply_keydb_subexpiry(h, "k", "f", " 1700000000000 ", emptied, err));
  EXPECT_FALSE(emptied);
  ASSERT_EQ(h.kind(), types::Kind::ExpiringHash);
  EXPECT_EQ(h.object<types::HashInner>().unpublished().expiries.deadline_of("f"), 1700000000000ull);
  // A negative time becomes deadline 0 instead of wrapping to a huge unsigned number, which would
  // keep the field practically for good.
  ASSERT_TRUE(apply_keydb_subexpiry(h, "k", "f", "-5", emptied, err));
  EXPECT_EQ(h.object<types::HashInner>().unpublished().expiries.deadline_of("f"), 0u);
  EXPECT_FALSE(apply_keydb_subexpiry(h, "k", "f", "17x", emptied, err));
  EXPECT_EQ(err.message, "RDB: bad KeyDB member expiry for k");

  types::VelmorValue z = types::VelmorValue::new_sorted_set();
  EXPECT_FALSE(apply_keydb_subexpiry(z, "s", "m", "5", emptied, err));
  EXPECT_EQ(err.message,
            "RDB: the sorted set s has a member with its own TTL (KeyDB's EXPIREMEMBER): Velmor keeps no TTLs for "
            "sorted set members, and loading the member without its TTL would keep it after KeyDB deletes it");
  EXPECT_EQ(err.payload, snapshot::ErrorPayload::Unrepresentable);
  // The refusal must leave the value as it was.
  EXPECT_EQ(z.kind(), types::Kind::SortedSet);
  types::VelmorValue l = types::VelmorValue::new_list();
  EXPECT_FALSE(apply_keydb_subexpiry(l, "l", "m", "5", emptied, err));
  EXPECT_EQ(err.message, "RDB: KeyDB member TTL on l, a list");

  // Two different invalid sequences that both become U+FFFD collide.
  std::vector<FieldTriple> triples = {{"\xff", "1", std::nullopt}, {"\xfe", "2", std::nullopt}};
  MaybeValue v;
  // Names are compared after invalid bytes have been replaced, so fields that differ in the file
  // can still be duplicates here.
  EXPECT_FALSE(hash_with_ttls(triples, v, err));
  EXPECT_EQ(err.message, "RDB: duplicate hash fields");
  std::vector<FieldTriple> none;
  ASSERT_TRUE(hash_with_ttls(none, v, err));
  // No fields is a success without a value, so a caller must check v before using it even when the
  // call returned true.
  EXPECT_FALSE(v);
}

TEST(RdbLoader, Headers) {
  struct Case {
    std::string head;
    std::string error;
  };
  // Both headers are nine bytes: REDIS with four digits or VALKEY with three. The number rules
  // differ: a plus sign is refused after REDIS but accepted after VALKEY, and REDIS0000 is refused
  // although it consists of digits. For VALKEY only version 80 passes; 79 and 81 each get a
  // message of their own.
  const std::vector<Case> cases = {
      {"REDIS0011", ""},
      {"REDIS0000", "RDB: not a Redis RDB file: its version is not a number"},
      {"REDIS00a9", "RDB: not a Redis RDB file: its version is not a number"},
      {"REDIS+009", "RDB: not a Redis RDB file: its version is not a number"},
      {"VALKEY080", ""},
      {"VALKEY+80", ""},
      {"VALKEY081", "RDB: Valkey RDB version 81 is newer than the one this server reads (80, Valkey 9.0 and 9.1)"},
      {"VALKEY079", "RDB: a VALKEY header with RDB version 79, which Valkey does not write"},
      {"VALKEYabc", "RDB: a VALKEY header without an RDB version"},
      {"KEYDB0011", "not a Redis or Valkey RDB file"},
  };
  for (const Case& c : cases) {
    Header h;
    Error err;
    EXPECT_EQ(from_header(c.head, h, err), c.error.empty()) << c.head;
    if (!c.error.empty()) {
      EXPECT_EQ(err.message, c.error);
    }
  }
}

TEST(RdbLoader, ChecksumSettingIsExact) {
  // Remembered settings are shared by the whole process, so they are cleared before and after; a
  // "no" left behind would switch off checking in later tests.
  config::reset_remembered_for_tests();
  EXPECT_TRUE(rdb_checksum_checked());
  // Only the exact lower-case "no" turns the check off. A different case or a leading blank leaves
  // it on, so a mistyped setting errs towards checking.
  for (const char* v : {"NO", " no", "yes"}) {
    config::remember_config("rdbchecksum", v);
    EXPECT_TRUE(rdb_checksum_checked()) << v;
  }
  config::remember_config("rdbchecksum", "no");
  EXPECT_FALSE(rdb_checksum_checked());
  config::reset_remembered_for_tests();
}

// A version-11 file of the given records, with its checksum.
std::string rdb_file(std::string_view records) {
  std::string f = "REDIS0011";
  f += records;
  // The end opcode ff is part of the checksummed bytes, so it goes in before the CRC is computed.
  // The eight checksum bytes follow with the lowest first.
  f.push_back('\xff');
  const uint64_t crc = crc64_update(0, f);
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>(crc >> (8 * i)));
  return f;
}

std::string ms_expiry(uint64_t ms) {
  // fc announces a deadline in milliseconds, eight bytes with the lowest first, and applies to the
  // next key only.
  std::string out = "\xfc";
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(ms >> (8 * i)));
  return out;
}

TEST(RdbLoader, PastDeadlinesDependOnHeldExpiry) {
  // "old" expired long ago; "hash" too, followed by a KeyDB member expiry.
  const std::string records = ms_expiry(1) + hex("00 03") + "old" + hex("01 76") + ms_expiry(5) + hex("04 04") +
                              "hash" + hex("01 01 66 01 31") + hex("fa 13") + "keydb-subexpire-key" + hex("01 66") +
                              hex("fa 14") + "keydb-subexpire-when" + hex("01 39") + hex("00 04") + "live" +
                              hex("01 78");
  // Deadlines 1 and 5 lie in the distant past. The two fa records come after the key they belong
  // to: one names the field f, the next gives its time, 9. The key "live" has no deadline and is
  // the one left in a normal load.
  Error err;
  std::optional<snapshot::LoadedSnapshot> snap = load_rdb_bytes(rdb_file(records), err);
  ASSERT_TRUE(snap) << err.message;
  // Without held expiry the past keys are dropped and the member TTL after
  // the skipped key is ignored.
  EXPECT_EQ(snap->databases[0].size(), 1u);
  EXPECT_TRUE(snap->key_deadlines[0].empty());
  // HELD is a counter, raised just around the load and lowered before the ASSERT below, which
  // could otherwise leave the test with expiry still held.
  ++store::lazy_expiry::HELD;
  snap = load_rdb_bytes(rdb_file(records), err);
  --store::lazy_expiry::HELD;
  ASSERT_TRUE(snap) << err.message;
  EXPECT_EQ(snap->databases[0].size(), 3u);
  EXPECT_EQ(snap->key_deadlines[0].size(), 2u);
  const types::VelmorValue& h = snap->databases[0].at(types::key_bytes::KeyBytes(std::string_view("hash")));
  ASSERT_EQ(h.kind(), types::Kind::ExpiringHash);
  // The member deadline 9 is long past too, yet it is kept rather than applied while expiry is
  // held.
  EXPECT_EQ(h.object<types::HashInner>().unpublished().expiries.deadline_of("f"), 9u);
}

// What one way of loading produced: the refusal if there was one, the counts, and the store's
// contents, in a form that can be compared between ways.
struct Loaded {
  std::optional<std::string> error;
  snapshot::Installed n;
  std::vector<std::string> contents;
};

// The file `bytes` loaded into a fresh store: with `direct` the keys are
// installed while the file is read (the start-up road), or, with `in_memory`
// too, while the bytes are read where they lie (a full-sync payload); else
// the key maps are built first and installed after them.
Loaded load_into(const std::string& bytes, bool direct, bool in_memory = false) {
  char path[] = "/tmp/velmor-rdb-test-XXXXXX";
  // mkstemp fills in the X characters of path itself, so the later calls use the real name.
  const int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  const store::Store s = store::new_store(16, 8);
  Loaded out;
  Error err;
  std::optional<snapshot::LoadedSnapshot> snap;
  if (direct && in_memory) {
    snap = load_rdb_bytes_into(bytes, err, s, out.n);
  } else if (direct) {
    snap = load_rdb_file_into(path, err, s, out.n);
  } else {
    snap = load_rdb_file(path, err);
    // Reached only after the whole file was read without error, so a refused file leaves the store
    // empty and n at its defaults on this road.
    if (snap) out.n = snapshot::restore_into_store(*snap, s);
  }
  ::unlink(path);
  if (!snap) out.error = err.message;
  // Taken after a refusal as well; this is how the tests see whether a failed load left keys
  // behind.
  out.contents = test::store_contents(s);
  return out;
}

// The size must stay below 64: from there on the top bits of the length byte would select another
// form.
std::string str(std::string_view s) { return std::string(1, static_cast<char>(s.size())) + std::string(s); }

// A length in the 32-bit form.
std::string length32(std::size_t size) {
  // The highest byte goes first: 300 becomes 80 00 00 01 2c.
  const auto n = static_cast<uint32_t>(size);
  return std::string{'\x80', static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

// A string of any length (32-bit length form past 63 bytes).
std::string long_str(std::string_view s) {
  if (s.size() < 64) return str(s);
  return length32(s.size()) + std::string(s);
}

// An LZF-compressed string of `s` in literal runs only (a little longer than
// `s` itself).
std::string lzf_literal_str(std::string_view s) {
  std::string packed;
  // A control byte below 32 starts a literal run of that value plus one, so 32 bytes is the
  // longest run and k - 1 its control byte.
  for (std::size_t i = 0; i < s.size(); i += 32) {
    const std::size_t k = std::min<std::size_t>(32, s.size() - i);
    packed.push_back(static_cast<char>(k - 1));
    packed.append(s.substr(i, k));
  }
  return hex("c3") + length32(packed.size()) + length32(s.size()) + packed;
}

// An LZF-compressed string of 1 + 264 * copies 'a's: one literal, then
// back-references of 264 bytes each, 3 bytes apiece; declared `extra` bytes
// longer than that (a body that does not expand to its length) when given.
std::string lzf_run_str(std::size_t copies, std::size_t extra = 0) {
  // 00 61 is a literal run of one byte. In e0 ff 00 the length is 7 + 255 + 2 = 264 and the offset
  // 0 means one byte back, so the last 'a' is copied over and over. 12000 copies take 36002 bytes
  // and expand to 3168001.
  std::string packed = hex("00 61");
  for (std::size_t i = 0; i < copies; ++i) packed += hex("e0 ff 00");
  return hex("c3") + length32(packed.size()) + length32(1 + 264 * copies + extra) + packed;
}

// Installing while reading, with lists, sets, sorted sets and hashes built
// on the installer threads, gives what the key maps give: the same keys,
// values, deadlines and counts, or the same refusal (the first in the file)
// with nothing installed.
TEST(RdbLoader, InstallingWhileReadingMatchesTheKeyMaps) {
  // Deadlines are compared with the real clock during the load, so this one lies far enough ahead
  // that "timed" survives it.
  const uint64_t far = 32503680000000ull;
  std::string score(8, '\0');
  const double one = 1.5;
  // Type 5 stores a score as a little-endian double; copying the memory gives that order on a
  // little-endian machine.
  std::memcpy(score.data(), &one, 8);
  // The key h2 appears twice, first as a string and then as a hash that replaces it, so the two
  // roads must agree on order even if values are built on different threads. The KeyDB records
  // after it must reach the hash. The key "s" exists in databases 0 and 1.
  const std::string kinds =
      hex("00") + str("s") + str("v") + hex("01") + str("l") + hex("02") + str("a") + str("b") + hex("02") + str("set") +
      hex("01") + str("m") + hex("04") + str("h") + hex("02") + str("f") + str("1") + str("g") + str("2") + hex("05") +
      str("z") + hex("01") + str("m") + score + ms_expiry(far) + hex("00") + str("t") + str("timed") + ms_expiry(1) +
      hex("00") + str("gone") + str("x") + hex("00") + str("h2") + str("first") + hex("04") + str("h2") + hex("01") +
      str("f") + str("1") + hex("fa 13") + "keydb-subexpire-key" + str("f") + hex("fa 14") + "keydb-subexpire-when" +
      str("32503680000000") + hex("fe 01") + hex("00") + str("s") + str("db1");
  // Small keys placed behind the case under test, so that a refusal also has to leave thousands of
  // later keys out of the store.
  std::string many;
  for (int i = 0; i < 3000; ++i) many += hex("00") + str("k" + std::to_string(i)) + str("v");
  // A listpack that does not parse is found only when the hash is built.
  const std::string bad_node = hex("10") + str("q") + str("not a listpack");
  // The hash announces three pairs; the case table cuts off the last one.
  const std::string cut_hash = rdb_file(hex("00") + str("a") + str("1") + hex("04") + str("h") + hex("03") + str("f") +
                                        str("1") + str("g") + str("2") + str("h") + str("3"));
  std::string bad_checksum = rdb_file(hex("00") + str("a") + str("1") + bad_node + many);
  // Changes one bit of the stored checksum. The file now has two faults, the bad listpack and the
  // wrong sum, and both roads must name the same one.
  bad_checksum.back() ^= 1;
  // Elements past what is handed to an installer, after and before small ones.
  std::string long_elem((2 << 20) + 5, '\0');
  // i * 131 repeats every 256 bytes; the added i >> 16 shifts the pattern in each block of 64 KiB,
  // so blocks that were swapped or repeated would show.
  for (std::size_t i = 0; i < long_elem.size(); ++i) long_elem[i] = static_cast<char>(i * 131 + (i >> 16));
  const std::string long_elements =
      rdb_file(hex("01") + str("l") + hex("03") + str("first") + long_str(long_elem) + str("last") + hex("04") +
               str("h") + hex("02") + str("f") + long_str(long_elem) + str("g") + str("small") + hex("02") +
               str("set") + hex("02") + long_str(long_elem) + str("m") + hex("05") + str("z") + hex("02") +
               str("a") + score + long_str(long_elem) + score + many);
  // The same compressed, each longer compressed than what is kept whole for
  // an installer, and one that expands to megabytes from a few kilobytes.
  const std::string packed_elements =
      rdb_file(hex("01") + str("l") + hex("03") + str("first") + lzf_literal_str(long_elem) + str("last") +
               hex("04") + str("h") + hex("02") + str("f") + lzf_literal_str(long_elem) + str("g") + str("small") +
               hex("02") + str("set") + hex("02") + lzf_literal_str(long_elem) + str("m") + hex("05") + str("z") +
               hex("02") + str("a") + score + lzf_literal_str(long_elem) + score + hex("01") + str("run") + hex("02") +
               lzf_run_str(12000) + str("after") + many);
  struct Case {
    const char* name;
    std::string bytes;
    bool loads;
  };
  // The cuts are measured. Dropping 9 bytes removes the end opcode and checksum, and 4 more the
  // last pair of the hash. One megabyte from the start lies inside the first long list element,
  // plain or packed. Three megabytes before the end lies inside the long set member, since only
  // the sorted set's two megabytes and the small keys come after it. The file ending in type 63
  // holds a second fault, and the earlier bad listpack must win.
  const std::vector<Case> cases = {
      {"kinds, rewritten keys, deadlines, a KeyDB member TTL", rdb_file(kinds + many), true},
      {"cut inside a hash", cut_hash.substr(0, cut_hash.size() - 9 - 4), false},
      {"NaN score in a text sorted set", rdb_file(hex("03") + str("z") + hex("01") + str("m") + hex("fd") + many), false},
      {"a bad quicklist container", rdb_file(hex("12") + str("q") + hex("02 02") + str(hex("07 00 00 00 00 00 ff")) + hex("03") +
                                             str("x") + many), false},
      {"a bad listpack before a bad type",
       rdb_file(hex("00") + str("a") + str("1") + bad_node + many + hex("63") + str("k")), false},
      {"a bad listpack and a wrong checksum", bad_checksum, false},
      {"list, hash, set and sorted set elements past a megabyte", long_elements, true},
      {"cut inside a long element", long_elements.substr(0, 1 << 20), false},
      {"cut inside a long set member", long_elements.substr(0, long_elements.size() - 9 - (3 << 20)), false},
      {"compressed elements past a megabyte", packed_elements, true},
      {"cut inside a long compressed element", packed_elements.substr(0, 1 << 20), false},
      {"a compressed element that expands to less than its length",
       rdb_file(hex("01") + str("run") + hex("01") + lzf_run_str(12000, 1) + many), false},
  };
  for (const Case& c : cases) {
    // Held expiry changes which keys survive, so each file is compared in both modes.
    for (const bool held : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (held ? ", expiry held" : ""));
      if (held) ++store::lazy_expiry::HELD;
      const Loaded maps = load_into(c.bytes, false);
      const Loaded direct = load_into(c.bytes, true);
      const Loaded in_memory = load_into(c.bytes, true, true);
      // Lowered only after the third load, so the three roads run under the same setting.
      if (held) --store::lazy_expiry::HELD;
      EXPECT_EQ(in_memory.error, maps.error);
      EXPECT_EQ(in_memory.n.keys, maps.n.keys);
      EXPECT_EQ(in_memory.contents, maps.contents);
      EXPECT_EQ(direct.error, maps.error);
      // Agreement alone would also hold if the roads failed alike, so the expected outcome is
      // checked separately.
      EXPECT_EQ(!direct.error, c.loads);
      EXPECT_EQ(direct.n.keys, maps.n.keys);
      EXPECT_EQ(direct.n.with_deadline, maps.n.with_deadline);
      EXPECT_EQ(direct.contents, maps.contents);
      // The count must match what the store really holds, for a refused file too.
      EXPECT_EQ(direct.contents.size(), direct.n.keys);
    }
  }
  // The first file in figures: "gone" is past its deadline unless expiry is
  // held; "h2" is the hash with a member TTL.
  const Loaded l = load_into(rdb_file(kinds), true);
  // Database 0 keeps s, l, set, h, z, t and h2, and database 1 has its own s: eight keys. Only t
  // counts as having a deadline; the member TTL inside h2 does not.
  EXPECT_EQ(l.n.keys, 8u);
  EXPECT_EQ(l.n.with_deadline, 1u);
}

TEST(RdbLoader, ChecksumAndTrailer) {
  const std::string file = rdb_file(hex("00 01 6b 01 76"));
  Error err;
  EXPECT_TRUE(load_rdb_bytes(file, err));
  // Reading stops at the checksum, so bytes after it are ignored.
  EXPECT_TRUE(load_rdb_bytes(file + "anything after", err));
  std::string zero = file;
  // A checksum of zero means that none was computed, and the file loads unchecked.
  zero.replace(zero.size() - 8, 8, std::string(8, '\0'));
  EXPECT_TRUE(load_rdb_bytes(zero, err));
  std::string damaged = file;
  // Index 13 is the value byte: nine of header, the type, 01 6b for the key and 01 for the length.
  // The file still parses with 'w' in place of 'v', so only the checksum can tell.
  damaged[13] = 'w';
  EXPECT_FALSE(load_rdb_bytes(damaged, err));
  EXPECT_EQ(err.message,
            "RDB: wrong RDB checksum: the file is damaged (to load it all the same, set rdbchecksum no in the config "
            "file)");
  config::remember_config("rdbchecksum", "no");
  EXPECT_TRUE(load_rdb_bytes(damaged, err));
  config::reset_remembered_for_tests();
  // Three of the eight checksum bytes are missing. This gets its own message, unlike the cut after
  // the key name below, which fails as an ordinary short read.
  EXPECT_FALSE(load_rdb_bytes(file.substr(0, file.size() - 3), err));
  EXPECT_EQ(err.message, "RDB: the file ends before its checksum: it is cut short");
  EXPECT_FALSE(load_rdb_bytes(file.substr(0, 12), err));
  EXPECT_EQ(err.message, "failed to fill whole buffer");
}

TEST(RdbRestore, TrailingTimestampRecord) {
  const std::string value = hex("00 01 76");  // the string "v"
  // An auxiliary record: fa, then a name of 0b, or 11, bytes; the value follows in each case.
  const std::string record = hex("fa 0b") + "mvcc-tstamp";
  EXPECT_TRUE(decode_payload_body(value, 11));
  // The one record allowed after the value. Its content must be a number, so "1a" fails, and so
  // does a record of another name or a byte following the record.
  EXPECT_TRUE(decode_payload_body(value + record + hex("0d") + "1700000000000", 11));
  EXPECT_FALSE(decode_payload_body(value + record + hex("02") + "1a", 11));
  EXPECT_FALSE(decode_payload_body(value + record + hex("00"), 11));
  EXPECT_FALSE(decode_payload_body(value + hex("fa 03") + "abc" + hex("01") + "1", 11));
  EXPECT_FALSE(decode_payload_body(value + record + hex("01") + "1" + hex("00"), 11));
  EXPECT_FALSE(decode_payload_body("", 11));
}

}  // namespace
}  // namespace velmor::persistence::rdb
