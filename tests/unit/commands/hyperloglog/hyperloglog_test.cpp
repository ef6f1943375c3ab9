// HyperLogLog layout, classification, estimator and commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../strings/fixture.h"
#include "commands/hyperloglog/hyperloglog.h"

using namespace velmor;

namespace strings_test {
namespace {

namespace hll = commands::hyperloglog;

// Gives the command to the HyperLogLog handler first and falls back to the harness when that
// returns nothing, which lets the tests use SET as well. argv must not be empty.
std::string run(Family& f, std::vector<std::string_view> argv) {
  std::string name(argv[0]);
  // Folds ASCII letters only: 'p' is 112, and 112 - 32 = 80 is 'P'. Other bytes pass unchanged.
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  command_context::CommandContext ctx = f.context(argv);
  if (auto r = hll::handle(ctx, name)) return *r;
  return f.run_views(argv);
}

// Sixteen bytes: four of magic, one for the encoding, and eleven zeros that cover the unused bytes
// and the cached count.
std::string header(uint8_t enc) {
  std::string h("HYLL");
  h.push_back(static_cast<char>(enc));
  h.append(11, '\0');
  return h;
}
// The stored bytes of `key`.
std::string value_of(Family& f, std::string_view key) {
  auto r = store::shard_for(f.services->store, f.db, key).read();
  auto v = r.map().peek(key);
  // The bytes are copied into a string while the read handle r is still alive. A missing key gives
  // an empty string.
  return v ? std::string(v->as_str().view()) : std::string();
}
const std::string NOT_HLL = err("WRONGTYPE Key is not a valid HyperLogLog string value.");
const std::string INVALIDOBJ = err("INVALIDOBJ Corrupted HLL object detected");

// Encoding byte 0 must come with a full-size body. Under encoding 1 a full-size body means legacy
// dense, and otherwise it is read as sparse opcodes that must cover exactly 16384 registers. The
// XZERO 7F FF holds 14 length bits, 0x3FFF + 1 = 16384; 7F FE covers 16383, and a trailing 00 adds
// one more register for 16385.
TEST(HllLayout, Classification) {
  struct Case {
    const char* name;
    std::string value;
    bool invalid;
    hll::HllKind kind;
  };
  const std::string zero_body(hll::BODY, '\0');
  // A full-size body that also begins like a valid sparse one. Under encoding 0 its shape must
  // make no difference.
  std::string canonical_sparse_dense_len = std::string("\x7F\xFF", 2) + std::string(hll::BODY - 2, '\x80');
  const Case cases[] = {
      {"short", "HYLL", true, hll::HllKind::Dense},
      {"bad magic", "HYLX" + std::string(12, '\0'), true, hll::HllKind::Dense},
      {"dense", header(0) + zero_body, false, hll::HllKind::Dense},
      {"dense of the wrong size", header(0), true, hll::HllKind::Dense},
      {"encoding 2", header(2) + zero_body, true, hll::HllKind::Dense},
      {"empty sparse body", header(1), true, hll::HllKind::Sparse},
      {"one XZERO covers all", header(1) + std::string("\x7F\xFF", 2), false, hll::HllKind::Sparse},
      {"16383 registers", header(1) + std::string("\x7F\xFE", 2), true, hll::HllKind::Sparse},
      {"16385 registers", header(1) + std::string("\x7F\xFF\x00", 3), true, hll::HllKind::Sparse},
      {"truncated XZERO", header(1) + std::string("\x7F", 1), true, hll::HllKind::Sparse},
      {"legacy dense all zero", header(1) + zero_body, false, hll::HllKind::LegacyDense},
      {"dense even when sparse-shaped", header(0) + canonical_sparse_dense_len, false, hll::HllKind::Dense},
  };
  for (const Case& c : cases) {
    const hll::Classified got = hll::classify_hll(c.value);
    // The kind is checked for invalid values too, because the commands answer a broken sparse
    // value and a broken dense one with different errors.
    EXPECT_EQ(got.invalid, c.invalid) << c.name;
    EXPECT_EQ(got.kind, c.kind) << c.name;
  }
}

TEST(HllLayout, RegistersAndEstimator) {
  std::string regs(hll::BODY, '\0');
  auto* p = reinterpret_cast<uint8_t*>(regs.data());
  EXPECT_EQ(hll::hll_count(p), 0u);
  hll::set_register(p, 16383, 63);
  // Registers are six bits wide, packed from the low end. The last one fills the top six bits of
  // the last byte: 63 << 2 = 0xFC.
  EXPECT_EQ(static_cast<uint8_t>(regs[hll::BODY - 1]), 0xFC);
  EXPECT_EQ(hll::get_register(p, 16383), 63);
  // The neighbour shares bytes with the register just written and must keep its value.
  EXPECT_EQ(hll::get_register(p, 16382), 0);
  // Accuracy on both formats.
  for (bool legacy : {false, true}) {
    std::string r(hll::BODY, '\0');
    for (int i = 0; i < 100000; ++i)
      hll::hll_add(reinterpret_cast<uint8_t*>(r.data()), "element:" + std::to_string(i), legacy);
    const double est = static_cast<double>(hll::hll_count(reinterpret_cast<const uint8_t*>(r.data())));
    // With 16384 registers the standard error is about 1.04 / 128 = 0.8 %, so the 3 % allowed here
    // is more than three times that.
    EXPECT_NEAR(est, 100000.0, 3000.0) << (legacy ? "legacy" : "redis");
  }
}

TEST(HllCommands, AddCountMerge) {
  Family f;
  // With no elements PFADD still creates the key, which counts as a change; the second call finds
  // it there and changes nothing.
  EXPECT_EQ(run(f, {"PFADD", "e"}), integer(1));
  EXPECT_EQ(run(f, {"PFADD", "e"}), integer(0));
  EXPECT_EQ(run(f, {"PFADD", "h", "a", "b", "c"}), integer(1));
  EXPECT_EQ(run(f, {"PFADD", "h", "a", "b", "c"}), integer(0));
  const std::string v = value_of(f, "h");
  ASSERT_EQ(v.size(), hll::DENSE_SIZE);
  EXPECT_EQ(v[4], 1);  // legacy format by default
  EXPECT_EQ(run(f, {"PFCOUNT", "h"}), integer(3));
  // Bytes 8 to 15 hold the cached count, low byte first, so PFCOUNT has written to the value.
  EXPECT_EQ(value_of(f, "h")[8], 3);  // cached
  EXPECT_EQ(run(f, {"PFCOUNT", "h"}), integer(3));
  EXPECT_EQ(run(f, {"PFADD", "h", "d"}), integer(1));
  // The top bit of byte 15 marks the cached count as stale. PFADD must set it when a register
  // changes, or the next PFCOUNT would still answer 3.
  EXPECT_NE(static_cast<uint8_t>(value_of(f, "h")[15]) & 0x80, 0);
  EXPECT_EQ(run(f, {"PFCOUNT", "h"}), integer(4));
  EXPECT_EQ(run(f, {"PFCOUNT", "missing"}), integer(0));
  EXPECT_EQ(run(f, {"PFADD", "g", "c", "x", "y"}), integer(1));
  // The union of a, b, c, d and c, x, y has six elements, with c counted once; the missing key
  // adds none.
  EXPECT_EQ(run(f, {"PFCOUNT", "h", "g", "missing"}), integer(6));
  EXPECT_EQ(run(f, {"PFMERGE", "m", "h", "g"}), "+OK\r\n");
  EXPECT_EQ(run(f, {"PFCOUNT", "m"}), integer(6));
  EXPECT_EQ(run(f, {"PFMERGE", "none", "nothing"}), "+OK\r\n");
  const std::string empty = value_of(f, "none");
  // Merging a missing source still creates an empty sketch: encoding 1, ten zero bytes, then the
  // stale mark in byte 15.
  EXPECT_EQ(empty.substr(0, 16), std::string("HYLL\x01", 5) + std::string(10, '\0') + "\x80");
  EXPECT_EQ(run(f, {"PFSELFTEST"}), "+OK\r\n");
}

TEST(HllCommands, InvalidValuesAndFormats) {
  Family f;
  f.put_list("l");
  EXPECT_EQ(run(f, {"SET", "s", ""}), OK);
  // The value is a string, so the type check passes and the missing header is what fails. The list
  // below fails earlier, with the general type error.
  EXPECT_EQ(run(f, {"PFCOUNT", "s"}), NOT_HLL);
  EXPECT_EQ(run(f, {"PFADD", "s", "x"}), NOT_HLL);
  EXPECT_EQ(run(f, {"PFCOUNT", "l"}), WRONGTYPE);
  EXPECT_EQ(run(f, {"PFADD", "l", "x"}), WRONGTYPE);
  EXPECT_EQ(run(f, {"SET", "sp16", header(1)}), OK);
  // The header is good but the sparse body covers no registers, so the value counts as corrupted.
  // The same header with encoding 0 is simply not a sketch.
  EXPECT_EQ(run(f, {"PFCOUNT", "sp16"}), INVALIDOBJ);
  EXPECT_EQ(run(f, {"SET", "d16", header(0)}), OK);
  EXPECT_EQ(run(f, {"PFCOUNT", "d16"}), NOT_HLL);
  // A dense (redis-format) and a legacy sketch do not mix.
  EXPECT_EQ(run(f, {"SET", "dense", header(0) + std::string(hll::BODY, '\0')}), OK);
  // PFADD creates the new key in the legacy format, while the value stored above carries encoding
  // 0. The two formats hash elements differently, so their registers cannot be combined.
  EXPECT_EQ(run(f, {"PFADD", "legacy", "x"}), integer(1));
  EXPECT_EQ(run(f, {"PFCOUNT", "dense", "legacy"}), err("ERR Cannot PFCOUNT HyperLogLogs with different hash formats."));
  EXPECT_EQ(run(f, {"PFMERGE", "dense", "legacy"}), err("ERR Cannot merge HyperLogLogs with different hash formats."));
  EXPECT_EQ(run(f, {"PFCOUNT"}), err("ERR wrong number of arguments for 'pfcount' command"));
}

TEST(HllCommands, SparseValuesAndPfdebug) {
  Family f;
  const std::string sparse = header(1) + std::string("\x7F\xFF", 2);
  EXPECT_EQ(run(f, {"SET", "sp", sparse}), OK);
  EXPECT_EQ(run(f, {"PFDEBUG", "ENCODING", "sp"}), "+sparse\r\n");
  EXPECT_EQ(run(f, {"PFDEBUG", "DECODE", "sp"}), bulk("Z:16384"));
  EXPECT_EQ(run(f, {"PFCOUNT", "sp"}), integer(0));
  // Adding an element expands the sparse value to a dense one.
  EXPECT_EQ(run(f, {"PFADD", "sp", "x"}), integer(1));
  EXPECT_EQ(value_of(f, "sp").size(), hll::DENSE_SIZE);
  EXPECT_EQ(value_of(f, "sp")[4], 0);  // a sparse sketch becomes dense, redis format
  EXPECT_EQ(run(f, {"PFDEBUG", "ENCODING", "sp"}), "+dense\r\n");
  // 7F FE skips 16383 registers, and the opcode 80 sets one register to 1, which completes the
  // 16384.
  EXPECT_EQ(run(f, {"SET", "sp2", header(1) + std::string("\x7F\xFE\x80", 3)}), OK);  // last register = 1
  EXPECT_EQ(run(f, {"PFDEBUG", "DECODE", "sp2"}), bulk("Z:16383 v:1,1"));
  EXPECT_EQ(run(f, {"PFDEBUG", "TODENSE", "sp2"}), integer(1));
  // The reply tells whether a conversion took place, so the second call gives 0.
  EXPECT_EQ(run(f, {"PFDEBUG", "TODENSE", "sp2"}), integer(0));
  EXPECT_EQ(run(f, {"PFDEBUG", "DECODE", "sp2"}), err("ERR HLL encoding is not sparse"));
  const std::string regs = run(f, {"PFDEBUG", "getreg", "sp2"});
  EXPECT_EQ(regs.rfind("*16384\r\n:0\r\n", 0), 0u);
  // The last eight bytes are the replies for registers 16382 and 16383; the 1 survived the
  // conversion in its place.
  EXPECT_EQ(regs.substr(regs.size() - 8), ":0\r\n:1\r\n");
  // The subcommand is folded to upper case before it is matched, and the error quotes the folded
  // form.
  EXPECT_EQ(run(f, {"PFDEBUG", "foo", "sp2"}), err("ERR Unknown PFDEBUG subcommand 'FOO'"));
  EXPECT_EQ(run(f, {"PFDEBUG", "GETREG", "missing"}), err("ERR The specified key does not exist"));
  EXPECT_EQ(run(f, {"PFDEBUG", "RESET", "sp2"}), "+OK\r\n");
  EXPECT_EQ(run(f, {"PFCOUNT", "sp2"}), integer(0));
  EXPECT_EQ(run(f, {"PFDEBUG", "GETREG"}), err("ERR wrong number of arguments for 'pfdebug' command"));
}

}  // namespace
}  // namespace strings_test
