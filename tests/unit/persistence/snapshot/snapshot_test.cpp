// The native image: value encodings, the container, the 1.2.0 readings, the
// freeze and the DUMP payloads.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../store_contents.h"
#include "persistence/snapshot/files.h"
#include "persistence/snapshot/freeze.h"
#include "persistence/snapshot/image.h"
#include "persistence/snapshot/io.h"
#include "persistence/payload/payload.h"
#include "persistence/snapshot/values.h"
#include "store/expiry_hooks.h"
#include "store/store.h"
#include "sync/write_gate.h"
#include "types/array.h"
#include "types/hash.h"
#include "types/json.h"
#include "types/json_text.h"
#include "types/list.h"
#include "types/member_set.h"
#include "types/stream.h"
#include "types/ts.h"
#include "types/vset.h"
#include "types/zset.h"
#include "snapshot_image.h"

namespace velmor::persistence::snapshot {
namespace {

using types::VelmorValue;
using payload::dump_payload;
using payload::payload_crc64;
using payload::rdb_crc64;
using payload::restore_payload_checked;
using payload::RestoreRefusal;

types::key_bytes::KeyBytes kb(std::string_view s) { return types::key_bytes::KeyBytes(s); }

// A written file's bytes, read back through the snapshot file source.
std::string file_bytes(const std::string& path) {
  // Opening failure is reported here with its reason. A read that fails later ends the loop like
  // the end of the file does, so it shows as missing bytes in the caller's comparison.
  std::string why;
  auto file = FileSource::open(path, why);
  EXPECT_TRUE(file) << why;
  std::string out;
  if (!file) return out;
  char buf[65536];
  Error e;
  for (std::ptrdiff_t n; (n = file->read_some(buf, sizeof buf, e)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

std::string u32le(uint32_t v) {
  std::string s;
  put_u32(s, v);
  return s;
}
std::string u64le(uint64_t v) {
  std::string s;
  put_u64(s, v);
  return s;
}
// The form in which keys, elements and texts are stored: 4 bytes of length, then the content, so
// bytes("a") takes 5 bytes.
std::string bytes(std::string_view s) { return u32le(static_cast<uint32_t>(s.size())) + std::string(s); }

// The first byte of the result is the type tag and the rest is the body; decode() takes them apart
// again.
std::string encode(const VelmorValue& v) {
  std::string out;
  write_vmr_value(out, v);
  return out;
}

// `left` is what the reading did not consume. It shows whether a decoder stopped at the end of its
// body or before it.
struct Decoded {
  std::optional<VelmorValue> value;
  std::optional<Error> error;
  std::size_t left = 0;
};

// Decodes tag + body from `enc`.
Decoded decode(std::string_view enc, bool build = true) {
  // The tag is passed on its own and the source starts at the body, so `enc` must hold at least
  // one byte. The second flag of the context keeps hash fields that are past their deadline; it is
  // off here.
  MemorySource src(enc.substr(1));
  Reader r(src);
  ReadContext cx{build, false, false};
  Decoded d;
  d.value = read_vmr_value(r, static_cast<uint8_t>(enc[0]), cx, "k");
  if (r.failed()) d.error = r.error();
  d.left = src.left();
  return d;
}

VelmorValue make_list() {
  types::ListInner l;
  // The empty element makes sure that a length of 0 inside a body is taken as an element and not
  // as an end.
  for (auto s : {"a", "", "ccc"}) l.items.emplace_back(std::string_view(s));
  return VelmorValue::from_list(std::move(l));
}
VelmorValue make_hash() {
  types::FieldMap m;
  m.insert("f1", types::ElemBytes("v1"));
  m.insert("f2", types::ElemBytes(""));
  return VelmorValue::from_hash(std::move(m));
}
VelmorValue make_set() {
  types::member_set::MemberSet s;
  s.insert_bytes("x");
  // The length is given because the literal holds a NUL, where a plain C string would end. Set
  // members are raw bytes and need not be text, unlike the field names of a hash.
  s.insert_bytes(std::string_view("\xff\x00", 2));
  return VelmorValue::from_set(std::move(s));
}
VelmorValue make_zset() {
  types::SortedSetInner z;
  // Infinite scores are valid and must survive, while NaN is refused by the damage test.
  z.insert(types::ElemBytes("lo"), -INFINITY);
  z.insert(types::ElemBytes("mid"), 1.5);
  z.insert(types::ElemBytes("hi"), INFINITY);
  return VelmorValue::from_sorted_set(std::move(z));
}
VelmorValue make_json() {
  return VelmorValue::from_json(types::JsonInner{*types::json_text::read(R"({"a":[1,2.5,"x"],"b":{"c":null}})")});
}
VelmorValue make_expiring_hash() {
  types::HashInner h;
  h.fields.insert("f", types::ElemBytes("v"));
  h.fields.insert("g", types::ElemBytes("w"));
  // Far enough ahead that the reader does not drop the field as due, which would make the encoding
  // of the decoded value differ.
  h.expiries.insert("f", 32503680000000ull);  // year 3000
  return VelmorValue::from_expiring_hash(std::move(h));
}
// `idmp` adds the producer data, and with it the value is written under tag 13 instead of 12.
VelmorValue make_stream(bool idmp) {
  types::StreamInner s;
  std::vector<std::string_view> items = {"f", "v", "g", ""};
  s.entries.emplace(types::StreamId{5, 1}, types::StreamEntry::pack(items));
  // An entry without any field next to one whose last value is empty: the two must stay apart in
  // the encoding.
  s.entries.emplace(types::StreamId{6, 0}, types::StreamEntry::pack({}));
  s.last_id = {6, 0};
  s.max_deleted_id = {4, 0};
  s.entries_added = 3;
  s.aux = 100;
  types::ConsumerGroup g;
  g.group_name = kb("grp");
  g.last_delivered_id = {5, 1};
  g.entries_read = UINT64_MAX;
  g.pending.emplace(types::StreamId{5, 1}, types::PelEntry{kb("alice"), 77, 2});
  // A pending entry owned by a consumer with an empty name that is missing from `seen`. The
  // encoding may not assume that each owner of a pending entry is listed there.
  g.pending.emplace(types::StreamId{6, 0}, types::PelEntry{kb(""), 78, 1});
  g.seen.emplace(kb("alice"), 99);
  s.groups.emplace(kb("grp"), std::move(g));
  if (idmp) {
    s.idmp_duration = 60;
    s.iids_added = 1;
    types::ProducerIdmp p;
    p.ids.emplace(types::ElemBytes("iid1"), types::StreamId{5, 1});
    // The id is held twice, in the map and in the list of records, and both entries point to the
    // same stream id 5-1.
    p.records.push_back(types::IdmpRecord{types::ElemBytes("iid1"), {5, 1}, 1234});
    s.producers.emplace(types::ElemBytes("prod"), std::move(p));
  }
  return VelmorValue::from_stream(std::move(s));
}
// The flags select the form: neither gives tag 8, `rules` alone gives 14, and a source key gives
// 15.
VelmorValue make_ts(bool rules, bool source) {
  types::TsInner t;
  t.samples.emplace(10, 1.0);
  t.samples.emplace(20, -2.5);
  t.last_timestamp = 20;
  t.retention_ms = 1000;
  t.chunk_size = 128;
  t.labels.emplace("sensor", "t1");
  if (rules) {
    t.duplicate_policy = types::DuplicatePolicy::SUM;
    t.rules.push_back(types::CompactionRule{"dest\xef\xbf\xbd", 60000, 0, types::TsAggregation::TWA});
  }
  if (source) t.source_key = "src";
  return VelmorValue::from_time_series(std::move(t));
}
VelmorValue make_vset() {
  auto v = types::VectorSetInner::with_metric(3, types::DistanceMetric::Ip);
  const float e1[] = {1.0f, 0.5f, -2.0f};
  v.put("e1", e1, types::AttrText(std::string_view("{\"a\":1}")));
  return VelmorValue::from_vector_set(std::move(v));
}
VelmorValue make_array() {
  types::ArrayInner a;
  a.set(0, "zero");
  // The highest position an array takes. UINT64_MAX itself is refused as out of range by the
  // damage test.
  a.set(UINT64_MAX - 1, "last");
  a.next_insert_index = 7;
  a.ring_size = 16;
  return VelmorValue::from_array(std::move(a));
}

// Holds a function and not a value, so that each use builds a fresh one: the tests move the values
// into stores and still need an equal one to compare with.
struct KindCase {
  const char* name;
  std::function<VelmorValue()> make;
  uint8_t tag;
};

// Order and number matter. The writer tests derive database and deadline from the position in the
// list, and with 16 entries exactly half of them, 8, get a deadline.
const std::vector<KindCase>& kinds() {
  static const std::vector<KindCase> k = {
      {"string", [] { return VelmorValue::from_string(types::shared_bytes::SharedBytes::make("hello")); }, 1},
      {"list", make_list, 2},
      {"hash", make_hash, 3},
      {"set", make_set, 4},
      {"zset", make_zset, 5},
      {"json", make_json, 7},
      {"ts_plain", [] { return make_ts(false, false); }, 8},
      {"vset", make_vset, 9},
      {"hash_ttl", make_expiring_hash, 10},
      {"array", make_array, 11},
      {"stream", [] { return make_stream(false); }, 12},
      {"stream_idmp", [] { return make_stream(true); }, 13},
      {"ts_rules", [] { return make_ts(true, false); }, 14},
      {"ts_source", [] { return make_ts(true, true); }, 15},
      {"empty_list", [] { return VelmorValue::new_list(); }, 2},
      {"empty_set", [] { return VelmorValue::new_set(); }, 4},
  };
  return k;
}

// Every kind: the tag is the expected one, decoding consumes exactly the body,
// the decoded value encodes to the same bytes, a check-only reading consumes
// the same bytes, and every cut of the body fails cleanly in both modes.
TEST(ValueEncoding, EveryKindRoundTripsAndCutsFailCleanly) {
  for (const KindCase& c : kinds()) {
    SCOPED_TRACE(c.name);
    const std::string enc = encode(c.make());
    ASSERT_EQ(static_cast<uint8_t>(enc[0]), c.tag);
    Decoded d = decode(enc);
    ASSERT_FALSE(d.error) << d.error->message;
    ASSERT_TRUE(d.value);
    EXPECT_EQ(d.left, 0u);
    EXPECT_EQ(encode(*d.value), enc);
    // The check-only mode must walk over exactly the bytes that building consumes; otherwise
    // whatever follows the value in an image would be misread.
    Decoded check = decode(enc, false);
    EXPECT_FALSE(check.error);
    EXPECT_EQ(check.left, 0u);
    // Begins at 1, since decode() needs the tag. Each shorter body has to be reported as an early
    // end and not as bad data, even where the cut falls inside JSON text.
    for (std::size_t cut = 1; cut < enc.size(); ++cut) {
      for (bool build : {true, false}) {
        Decoded bad = decode(std::string_view(enc).substr(0, cut), build);
        ASSERT_TRUE(bad.error) << "cut " << cut;
        EXPECT_EQ(bad.error->kind, ErrorKind::UnexpectedEof);
        EXPECT_FALSE(bad.value);
      }
    }
  }
}

TEST(ValueEncoding, WithoutLinksWritesAnIndependentSeries) {
  // A process-wide switch, on only around the one encode call so that later tests write links
  // again.
  WITHOUT_LINKS = true;
  const std::string with_rules = encode(make_ts(true, true));
  WITHOUT_LINKS = false;
  // SUM policy still needs the long form, but no rule and no source.
  EXPECT_EQ(static_cast<uint8_t>(with_rules[0]), 14);
  Decoded d = decode(with_rules);
  ASSERT_TRUE(d.value);
  auto& o = d.value->object<types::TsInner>();
  // The decoded series is a shared object with its own lock, which is held while its fields are
  // read.
  types::ReadGuard g(o.lock);
  EXPECT_TRUE(std::as_const(o.value).rules.empty());
  EXPECT_FALSE(std::as_const(o.value).source_key);
}

// Bodies that decode with a refusal, and the lenient ones that load.
TEST(ValueEncoding, DamagedBodiesAreRefusedWithTheirMessage) {
  // Tag 5, one member "m" and the bits of a quiet NaN as score.
  const std::string nan = std::string(1, 5) + u32le(1) + bytes("m") + u64le(0x7FF8000000000000ull);
  // `build` matters for the wording: the NaN message names the key when the value is built and
  // leaves it out in a check, while the bad hash field reads the same both ways.
  struct Case {
    const char* name;
    std::string enc;
    bool build;
    std::string message;
  } cases[] = {
      {"nan build", nan, true, "Zset with NAN score detected in key 'k'"},
      {"nan check", nan, false, "Zset with NAN score detected"},
      {"hash field not utf8", std::string(1, 3) + u32le(1) + bytes("\xff") + bytes("v"), true, "bad hash field"},
      {"hash field not utf8, check", std::string(1, 3) + u32le(1) + bytes("\xff") + bytes("v"), false,
       "bad hash field"},
      {"expiry field not utf8", std::string(1, 10) + u32le(1) + bytes("f") + bytes("v") + u32le(1) + bytes("\xff") +
                                    u64le(1),
       true, "bad expiry field"},
      {"json does not parse", std::string(1, 7) + bytes("{"), true, "JSON document does not parse"},
      {"json trailing bytes", std::string(1, 7) + bytes("1 2"), true, "JSON document does not parse"},
      {"json too deep", std::string(1, 7) + bytes(std::string(128, '[') + std::string(128, ']')), true,
       "JSON document nested too deeply"},
      {"ts policy", std::string(1, 14) + u32le(0) + u64le(0) + u64le(0) + u32le(0) + bytes("AVERAGE"), true,
       "bad series duplicate policy"},
      {"ts aggregation", std::string(1, 14) + u32le(0) + u64le(0) + u64le(0) + u32le(0) + bytes("sum") + u32le(1) +
                             bytes("d") + bytes("median") + u64le(1) + u64le(0),
       true, "bad series rule aggregation"},
      {"ts bucket 0", std::string(1, 14) + u32le(0) + u64le(0) + u64le(0) + u32le(0) + bytes("sum") + u32le(1) +
                          bytes("d") + bytes("TWA") + u64le(0) + u64le(0),
       true, "bad series rule bucket duration"},
      {"array last position", std::string(1, 11) + u32le(1) + u64le(UINT64_MAX) + bytes("x") + u64le(0) + u64le(0),
       true, "array index out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(c.enc, c.build);
    ASSERT_TRUE(d.error);
    EXPECT_EQ(d.error->kind, ErrorKind::InvalidData);
    EXPECT_EQ(d.error->message, c.message);
    EXPECT_FALSE(d.value);
  }
  // 127 levels of nesting load.
  Decoded deep = decode(std::string(1, 7) + bytes(std::string(127, '[') + std::string(127, ']')));
  // The limit lies between the two cases: 127 open brackets load, 128 are refused as nested too
  // deeply.
  EXPECT_FALSE(deep.error);
  // A vector set with metric byte 7 loads as cosine; a flag of 2 means no attribute.
  Decoded vs = decode(std::string(1, 9) + u32le(1) + std::string(1, 7) + u32le(2) + bytes("a") + u32le(1) +
                      u32le(0) + std::string(1, 2) + bytes("b") + u32le(1) + u32le(0) + std::string(1, 0));
  ASSERT_TRUE(vs.value) << vs.error->message;
  auto& o = vs.value->object<types::VectorSetInner>();
  types::ReadGuard g(o.lock);
  EXPECT_EQ(std::as_const(o.value).metric, types::DistanceMetric::Cosine);
  EXPECT_EQ(std::as_const(o.value).size(), 2u);
  // "a" was written with attribute flag 2 and no attribute bytes. Had the flag been taken as set,
  // the reader would have eaten into the record of "b" and the size above would not be 2.
  EXPECT_FALSE(std::as_const(o.value).attributes(*std::as_const(o.value).find("a")));
  // An element whose vector is not of the set's dimension is refused.
  Decoded short_vector = decode(std::string(1, 9) + u32le(1) + std::string(1, 1) + u32le(1) + bytes("b") +
                                u32le(0) + std::string(1, 0));
  // The set has dimension 1 and the element brings 0 components.
  EXPECT_FALSE(short_vector.value);
  // A damaged dimension fails where the input ends, without reserving it.
  Decoded huge = decode(std::string(1, 9) + u32le(0xFFFFFFFFu) + std::string(1, 0) + u32le(1) + bytes("a") +
                        u32le(0xFFFFFFFFu) + u32le(0));
  // Set and element agree on a dimension of 4294967295, so the dimension check lets it through;
  // the input holds only 4 more bytes and the reading must end there.
  EXPECT_FALSE(huge.value);
}

TEST(ValueEncoding, DueHashFieldsAreDroppedUnlessHeld) {
  // Field "f" has deadline 1, a millisecond after the epoch, so it is due at whatever time the
  // test runs.
  const std::string enc = std::string(1, 10) + u32le(1) + bytes("f") + bytes("v") + u32le(1) + bytes("f") + u64le(1);
  Decoded d = decode(enc);
  ASSERT_TRUE(d.value);
  auto& o = d.value->object<types::HashInner>();
  {
    types::ReadGuard g(o.lock);
    // The value itself still exists: losing its last field leaves an empty hash for the caller to
    // deal with.
    EXPECT_TRUE(std::as_const(o.value).fields.empty());
  }
  MemorySource src(std::string_view(enc).substr(1));
  Reader r(src);
  // The second flag holds expiry, so the same bytes now give the field together with its old
  // deadline of 1.
  std::optional<VelmorValue> held = read_vmr_value(r, 10, ReadContext{true, true, false}, "k");
  ASSERT_TRUE(held);
  auto& h = held->object<types::HashInner>();
  types::ReadGuard g(h.lock);
  EXPECT_EQ(std::as_const(h.value).fields.size(), 1u);
  EXPECT_EQ(std::as_const(h.value).expiries.deadline_of("f"), std::optional<uint64_t>(1));
}

TEST(BoundedReads, LengthsBeyondTheInputFailWithoutReservingThem) {
  // The two messages mark two ways of reading. Up to 1048576 bytes are asked for in one read, so
  // one missing byte says "failed to fill whole buffer"; from 1048577 on, the long way is taken
  // and says "unexpected end of file".
  struct Case {
    std::string input;
    std::size_t n;
    std::string message;
  } cases[] = {
      {std::string(1048575, 'x'), 1048576, "failed to fill whole buffer"},
      {std::string(10, 'x'), 1048577, "unexpected end of file"},
      {std::string(3 << 20, 'x'), 0xFFFFFFFFu, "unexpected end of file"},
  };
  for (const Case& c : cases) {
    MemorySource src(c.input);
    Reader r(src);
    std::string out;
    EXPECT_FALSE(r.read_exactly(c.n, out));
    ASSERT_TRUE(r.failed());
    EXPECT_EQ(r.error().kind, ErrorKind::UnexpectedEof);
    EXPECT_EQ(r.error().message, c.message);
    // Bytes that did arrive before the end are not handed out: a failed read leaves the result
    // empty.
    EXPECT_TRUE(out.empty());
  }
  MemorySource three("abc");
  Reader r(three);
  std::string out;
  // The length prefix alone needs 4 bytes and the input has 3, so the failure comes before any
  // length is known.
  EXPECT_FALSE(r.read_bytes(out));
  EXPECT_EQ(r.error().message, "failed to fill whole buffer");
  MemorySource ok("");
  Reader z(ok);
  // A length of zero is met by an empty input; it must not be mistaken for an early end.
  EXPECT_TRUE(z.read_exactly(0, out));
  MemorySource skip("abcd");
  Reader s(skip);
  EXPECT_FALSE(s.skip_exactly(5));
  EXPECT_EQ(s.error().message, "unexpected end of file");
}

// Bytes delivered in pieces of at most 100,000, from an input whose length
// the source says nothing of (bytes_left 0, as a socket) or claims to be
// `claimed` (a file that shrank after it was measured).
class Trickle final : public Source {
 public:
  // The claim is independent of the bytes, so a source can promise more than it delivers. It keeps
  // only a view, and the caller's string has to outlive it.
  explicit Trickle(std::string_view bytes, uint64_t claimed = 0) : rest_(bytes), claimed_(claimed) {}
  std::ptrdiff_t read_some(char* out, std::size_t n, Error&) override {
    // Returns 0 once nothing is left, which the reader takes as the end of the input.
    const std::size_t k = std::min({n, rest_.size(), std::size_t{100000}});
    std::memcpy(out, rest_.data(), k);
    rest_.remove_prefix(k);
    // The claim shrinks by what was delivered and stops at 0 instead of wrapping round. A claim of
    // 0 stays 0 and goes on meaning "unknown".
    if (claimed_) claimed_ -= std::min<uint64_t>(claimed_, k);
    return static_cast<std::ptrdiff_t>(k);
  }
  uint64_t bytes_left() const noexcept override { return claimed_; }

 private:
  std::string_view rest_;
  uint64_t claimed_;
};

// A string past the one-read size whose every byte tells its place.
std::string long_pattern(std::size_t n) {
  // i * 131 alone repeats every 256 bytes. Adding i >> 16 shifts each block of 64 KiB by one, so a
  // piece that was lost, doubled or swapped with another block shows up: byte 0 is 0 and byte
  // 65536 is 1.
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 16));
  return s;
}

TEST(BoundedReads, LongStringsComeBackWholeFromEverySource) {
  // The extra 7 bytes keep the length off any round step size, so the last piece read is a partial
  // one.
  const std::string value = long_pattern((3 << 20) + 7);
  // The four bytes after the value show that a long read stops exactly at its end and leaves the
  // rest for the next one.
  const std::string input = value + "tail";
  const std::string path = ::testing::TempDir() + "long_strings_test." + std::to_string(::getpid());
  {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    ASSERT_EQ(std::fwrite(input.data(), 1, input.size(), f), input.size());
    std::fclose(f);
  }
  enum How { Text, Str, Elem };
  for (How how : {Text, Str, Elem}) {
    // Known to hold it (reserved at once), of unknown length (grown), and
    // claiming more than it holds (reserved, then refused as cut short).
    std::vector<std::pair<std::string, std::unique_ptr<Source>>> sources;
    // Built anew for each way of reading, because a source is used up by one pass.
    sources.emplace_back("memory", std::make_unique<MemorySource>(input));
    std::string why;
    sources.emplace_back("file", FileSource::open(path, why));
    ASSERT_TRUE(sources.back().second) << why;
    sources.emplace_back("unknown length", std::make_unique<Trickle>(input));
    // Delivers 2621440 bytes but claims all 3145739, so the reader believes the value is covered
    // and finds out only at the end of the data.
    sources.emplace_back("cut short", std::make_unique<Trickle>(std::string_view(input).substr(0, 5 << 19),
                                                                 input.size()));
    // Bytes kept from a first reading, then the file: the kept ones and the
    // file's rest are known to hold the string.
    std::string why_rest;
    std::unique_ptr<FileSource> rest = FileSource::open(path, why_rest);
    ASSERT_TRUE(rest) << why_rest;
    const std::string kept = input.substr(0, 1000);
    char skipped[1000];
    Error skip_err;
    // Moves the file on by the same 1000 bytes that `kept` holds, so that the chain gives the
    // input once, without gap or overlap.
    ASSERT_EQ(rest->read_some(skipped, 1000, skip_err), 1000);
    sources.emplace_back("kept, then a file", std::make_unique<ChainSource>(kept, *rest));
    for (auto& [name, src] : sources) {
      SCOPED_TRACE(name + " " + std::to_string(how));
      Reader r(*src);
      // Only a source that claims nothing leaves the question open. The one cut short answers yes
      // as well, since the answer rests on the claim.
      EXPECT_EQ(r.covers(value.size()), name != "unknown length") << "the source knows how much it holds";
      std::string got;
      bool ok = false;
      if (how == Text) {
        ok = r.read_exactly(value.size(), got);
      } else if (how == Str) {
        types::shared_bytes::SharedBytes b;
        ok = r.read_string(value.size(), b);
        got = b.view();
      } else {
        types::ElemBytes e;
        ok = r.read_element(value.size(), e);
        got = e.view();
      }
      if (name == "cut short") {
        EXPECT_FALSE(ok);
        ASSERT_TRUE(r.failed());
        EXPECT_EQ(r.error().kind, ErrorKind::UnexpectedEof);
        EXPECT_EQ(r.error().message, "unexpected end of file");
        // Nothing of the part that was delivered may be passed on as if it were the value.
        EXPECT_TRUE(got.empty());
        continue;
      }
      ASSERT_TRUE(ok) << r.error().message;
      EXPECT_TRUE(got == value);
      char after[4];
      ASSERT_TRUE(r.fill(after, 4));
      EXPECT_EQ(std::string_view(after, 4), "tail");
    }
  }
  std::remove(path.c_str());
}

// A read that would take a capture past its limit takes no byte: the bytes
// captured and the bytes read after the stop are the input, whatever read
// met the limit, however the source delivers; a full capture reopened takes
// reads up to its limit exactly.
TEST(CaptureLimit, AReadPastTheLimitTakesNoByte) {
  // A pattern in place of one repeated letter, so that a byte taken twice or skipped at the limit
  // changes the comparison at the end.
  const std::string input = long_pattern(3 << 20);
  // Half of the input, 1572864 bytes, so that there is input left to read after the capture is
  // full.
  const std::size_t limit = (3 << 20) / 2;
  enum How { Fill, Upto, Exactly, Skip, Str, Elem };
  for (How how : {Fill, Upto, Exactly, Skip, Str, Elem}) {
    MemorySource memory(input);
    Trickle trickle(input);
    for (Source* src : {static_cast<Source*>(&memory), static_cast<Source*>(&trickle)}) {
      SCOPED_TRACE(std::to_string(how) + (src == &memory ? " memory" : " trickle"));
      Reader r(*src);
      // The ways of reading are brought to one yes or no. What they return is thrown away, because
      // only the captured bytes and what remains in the source are judged.
      const auto read = [&](std::size_t n) {
        std::string buf(n, '\0');
        types::shared_bytes::SharedBytes str;
        types::ElemBytes elem;
        switch (how) {
          case Fill: return r.fill(buf.data(), n);
          // read_upto may return less than asked for without failing, so only the full count is
          // taken as success here.
          case Upto: return r.read_upto(buf.data(), n) == static_cast<std::ptrdiff_t>(n);
          case Exactly: return r.read_exactly(n, buf);
          case Skip: return r.skip_exactly(n);
          case Str: return r.read_string(n, str);
          case Elem: return r.read_element(n, elem);
        }
        return false;
      };
      std::string kept;
      r.capture(&kept, limit);
      ASSERT_TRUE(read(1000));
      // Larger than one growing step: none of it may be taken.
      EXPECT_FALSE(read(2 << 20));
      // 1000 bytes were captured and 2097152 more asked for, past the limit of 1572864. The
      // request is refused as a whole, not filled up to the limit.
      ASSERT_TRUE(r.stopped_at_limit());
      EXPECT_EQ(r.error().kind, ErrorKind::CaptureFull);
      EXPECT_TRUE(kept == input.substr(0, 1000));
      // Ending the capture also lifts the stop, so the reader can go on from the place where it
      // was refused.
      r.capture(nullptr);
      EXPECT_FALSE(r.failed());
      r.capture(&kept, limit);
      // `kept` still holds its first 1000 bytes and they count towards the limit, so 1571864 more
      // fill it exactly. One further byte is then refused.
      ASSERT_TRUE(read(limit - 1000));
      EXPECT_EQ(kept.size(), limit);
      EXPECT_FALSE(read(1));
      EXPECT_TRUE(r.stopped_at_limit());
      r.capture(nullptr);
      std::string after(input.size(), '\0');
      // Asks for more than is left on purpose and gets the remainder, which must begin right after
      // the last captured byte.
      const std::ptrdiff_t got = r.read_upto(after.data(), after.size());
      ASSERT_GE(got, 0);
      after.resize(static_cast<std::size_t>(got));
      EXPECT_TRUE(kept + after == input);
      // A failure of the input is no stop for the limit: ending the capture
      // keeps it.
      kept.clear();
      r.capture(&kept, limit);
      EXPECT_FALSE(r.fill(after.data(), 1));
      EXPECT_FALSE(r.stopped_at_limit());
      // The stop at the limit was lifted by this same call above; an early end of the input is a
      // real failure and must outlast it.
      r.capture(nullptr);
      ASSERT_TRUE(r.failed());
      EXPECT_EQ(r.error().kind, ErrorKind::UnexpectedEof);
    }
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Some compilers announce a sanitizer by macro and others through __has_feature, so both are
// asked.
#define SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED_BUILD 1
#endif
#endif

// A sanitizer reserves terabytes of shadow address space: no limit on it fits.
#ifndef SANITIZED_BUILD
// A length of 4 GiB on an input of a few megabytes is refused as cut short
// by every read, with the process's address space held to 256 MiB more than
// it uses: reserving the claimed length would fail or end the process.
TEST(BoundedReadsDeathTest, DamagedLengthsReserveNothingTheInputDoesNotHold) {
  // The child starts the test program afresh and runs only this test, so the lowered limit and the
  // _Exit calls do not touch the process that runs the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string input(3 << 20, 'x');
        long pages = 0;
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
          // The first figure of statm is the size of the address space in pages. If it cannot be
          // read the child ends with code 3, apart from code 1 for a read that went wrong.
          if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
          std::fclose(f);
        }
        struct rlimit lim;
        lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + (rlim_t{256} << 20);
        if (pages == 0 || ::setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(3);
        bool all = true;
        for (int how = 0; how < 3; ++how) {
          // The sources differ in what they know: memory and the chain can tell that the length is
          // not covered, while the trickling one says nothing and has to be read until it ends.
          MemorySource mem(input);
          Trickle trickle(input);
          MemorySource rest(std::string_view(input).substr(1000));
          ChainSource chain(std::string_view(input).substr(0, 1000), rest);
          for (Source* src :
               {static_cast<Source*>(&mem), static_cast<Source*>(&trickle), static_cast<Source*>(&chain)}) {
            Reader r(*src);
            std::string text;
            types::shared_bytes::SharedBytes str;
            types::ElemBytes elem;
            const bool ok = how == 0   ? r.read_exactly(0xFFFFFFFFu, text)
                            : how == 1 ? r.read_string(0xFFFFFFFFu, str)
                                       : r.read_element(0xFFFFFFFFu, elem);
            // A refusal alone is not enough: the error has to be the early end, so that a failure
            // of another kind is not taken for the expected one.
            all = all && !ok && r.failed() && r.error().kind == ErrorKind::UnexpectedEof;
          }
        }
        std::_Exit(all ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

// Each entry of `dbs` is the records of one database, and its end marker is added here. A zero
// length ends a database, which is why the empty key is written with the length 0xFFFFFFFF
// instead.
std::string image(std::vector<std::string> dbs, std::string tail = "") {
  std::string s(IMAGE_MAGIC);
  s += u32le(static_cast<uint32_t>(dbs.size()));
  for (const std::string& d : dbs) s += d + u32le(0);
  return s + tail;
}

// A string under tag 1: record("a", "b") is 5 + 1 + 5 = 11 bytes.
std::string record(std::string_view key, std::string_view value) { return bytes(key) + std::string(1, 1) + bytes(value); }

// `plan` lists the databases in which a zero length is to be read as the empty key of release
// 1.2.0. `places` receives the databases where that might be the case.
ImageResult read_once(std::string_view bytes_, uint64_t dbs = 16, std::vector<uint64_t> plan = {},
                      std::vector<uint64_t>* places = nullptr) {
  MemorySource src(bytes_);
  ReadOptions o{true, std::move(plan), false, dbs};
  return read_image(src, o, places);
}

TEST(Image, DamagedImagesAreRefusedWithTheirMessage) {
  // 27 bytes: 12 of header, 11 of record, 4 of end marker. Cutting to 14 therefore falls inside
  // the first key length, and dropping the last 5 takes the marker and the one byte of the value.
  const std::string ok = image({record("a", "b")});
  struct Case {
    const char* name;
    std::string bytes;
    ErrorKind kind;
    std::string message;
  } cases[] = {
      {"garbage", "0123456789ab", ErrorKind::InvalidData, "bad magic"},
      {"short magic", "VELM", ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"no count", "VELMOR01\x01", ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"cut in key length", ok.substr(0, 14), ErrorKind::UnexpectedEof,
       "the snapshot ends before its last database does: it is cut short"},
      {"tag 0", std::string(IMAGE_MAGIC) + u32le(1) + bytes("k") + std::string(1, 0), ErrorKind::InvalidData,
       "unknown type tag 0"},
      {"tag 16", std::string(IMAGE_MAGIC) + u32le(1) + bytes("k") + std::string(1, 16), ErrorKind::InvalidData,
       "unknown type tag 16"},
      {"cut in value", ok.substr(0, ok.size() - 5), ErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"cut section magic", ok + "VEL", ErrorKind::UnexpectedEof,
       "the snapshot ends inside a section's magic: it is cut short"},
      {"not a section", ok + "ABCDEFGH", ErrorKind::InvalidData,
       "the image goes on past its databases with bytes that are not a section"},
      {"cut expiry", ok + std::string("VELMEX1\0", 8) + u32le(1) + u32le(1) + bytes("a"), ErrorKind::UnexpectedEof,
       "the snapshot ends inside its expiry section: it is cut short"},
      {"keys past databases", image({"", "", record("a", "b")}), ErrorKind::InvalidInput,
       "the file has keys in database 2, and this server has 2 databases: start it with databases 3 or more"},
      {"cut index section", ok + std::string("VELMDX1\0", 8) + u32le(1) + bytes("idx"), ErrorKind::UnexpectedEof,
       "the snapshot ends inside its index section: it is cut short"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One case needs a server smaller than its file, so it runs with 2 databases and the others
    // with 16.
    ImageResult r = read_once(c.bytes, std::string_view(c.name) == "keys past databases" ? 2 : 16);
    ASSERT_TRUE(r.error);
    EXPECT_FALSE(r.snapshot);
    EXPECT_EQ(r.error->kind, c.kind);
    EXPECT_EQ(r.error->message, c.message);
  }
  // Every prefix of a valid image with a section fails cleanly or loads.
  const std::string full = image({record("a", "b"), record("c", "d")},
                                 std::string("VELMEX1\0", 8) + u32le(2) + u32le(1) + bytes("a") +
                                     u64le(32503680000000ull) + u32le(0));
  // Both outcomes are allowed because one prefix is complete in itself: the first 42 bytes end
  // after the second database's marker and make an image without sections.
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    ImageResult r = read_once(std::string_view(full).substr(0, cut));
    EXPECT_TRUE(r.error || r.snapshot) << cut;
  }
}

TEST(Image, SectionsExpiriesAndUnknownSections) {
  const uint64_t far = 32503680000000ull;
  // Two expiry sections: the later deadline wins; a past deadline removes
  // its key; a deadline for a key no database holds is dropped; an unknown
  // section ends the reading.
  const std::string ex1 = std::string("VELMEX1\0", 8) + u32le(1) + u32le(2) + bytes("a") + u64le(far) + bytes("zz") +
                          u64le(far);
  // Covers three databases where the image has one; the two further ones list no deadlines. "b"
  // gets deadline 1, long past.
  const std::string ex2 = std::string("VELMEX1\0", 8) + u32le(3) + u32le(2) + bytes("a") + u64le(far + 1) +
                          bytes("b") + u64le(1) + u32le(0) + u32le(0);
  const std::string bytes_ =
      image({record("a", "1") + record("b", "2")}, ex1 + ex2 + std::string("VELMZZ1\0", 8) + "anything");
  ImageResult r = read_once(bytes_);
  ASSERT_TRUE(r.snapshot) << r.error->message;
  const LoadedSnapshot& s = *r.snapshot;
  ASSERT_EQ(s.databases.size(), 1u);
  EXPECT_EQ(s.databases[0].size(), 1u);
  EXPECT_TRUE(s.databases[0].contains(kb("a")));
  // Counts the records read, not the keys kept: "b" is included although its deadline removed it.
  EXPECT_EQ(s.key_records, 2u);
  ASSERT_EQ(s.key_deadlines[0].size(), 1u);
  EXPECT_EQ(s.key_deadlines[0].begin()->second, far + 1);
  // The empty key's marker, and an empty image.
  ImageResult e = read_once(std::string(IMAGE_MAGIC) + u32le(1) + u32le(0xFFFFFFFFu) + std::string(1, 1) +
                            bytes("x") + u32le(0));
  // The marker 0xFFFFFFFF stands for a key of length zero, since 0 would have ended the database.
  ASSERT_TRUE(e.snapshot);
  EXPECT_TRUE(e.snapshot->databases[0].contains(kb("")));
  ImageResult none = read_once(std::string(IMAGE_MAGIC) + u32le(0));
  ASSERT_TRUE(none.snapshot);
  EXPECT_TRUE(none.snapshot->databases.empty());
}

// A database past the point where the reader sizes its map (from the bytes
// still to come) loads every key, later records of a key still replacing
// earlier ones, and a second database after it starts afresh.
TEST(Image, LargeDatabasesLoadEveryKeyAfterTheirMapIsSized) {
  std::string big;
  // Each value differs from its neighbours, so a key tied to the wrong value after the map is
  // sized would be seen.
  for (int i = 0; i < 40000; ++i) big += record("k" + std::to_string(i), "v" + std::to_string(i));
  for (int i = 0; i < 40000; i += 1000) big += record("k" + std::to_string(i), "again");
  big += record(std::string(300, 'x'), std::string(100000, 'y'));
  ImageResult r = read_once(image({big, record("a", "1")}));
  ASSERT_TRUE(r.snapshot) << r.error->message;
  const LoadedSnapshot& s = *r.snapshot;
  ASSERT_EQ(s.databases.size(), 2u);
  EXPECT_EQ(s.databases[0].size(), 40001u);
  // 40000 first records, 40 rewrites (each thousandth key), the long one and the one in the second
  // database. The rewrites add records but no keys, hence 40001 keys in the first.
  EXPECT_EQ(s.key_records, 40000u + 40u + 1u + 1u);
  EXPECT_EQ(s.databases[0].at(kb("k1000")).string_view(), "again");
  EXPECT_EQ(s.databases[0].at(kb("k39999")).string_view(), "v39999");
  EXPECT_EQ(s.databases[0].at(kb(std::string(300, 'x'))).string_view().size(), 100000u);
  EXPECT_EQ(s.databases[1].size(), 1u);
}

TEST(Image, PushPlansQueuesTheEarliestOnTop) {
  std::vector<std::vector<uint64_t>> stack;
  // Extends the plan {2} with candidates after 2, at most two of them: 0 is passed over, 3 and 5
  // are queued and 7 finds no room, which the result false reports. 3 ends on top and is tried
  // first.
  EXPECT_FALSE(push_plans(stack, {2}, {0, 3, 5, 7}, 2));
  ASSERT_EQ(stack.size(), 2u);
  EXPECT_EQ(stack[0], (std::vector<uint64_t>{2, 5}));
  EXPECT_EQ(stack[1], (std::vector<uint64_t>{2, 3}));
  stack.clear();
  // Both candidates fit within 10, so the result is true.
  EXPECT_TRUE(push_plans(stack, {}, {1, 4}, 10));
  EXPECT_EQ(stack.back(), (std::vector<uint64_t>{1}));
}

// Release 1.2.0 wrote the empty key with length 0. In the last database the
// reader takes it directly; in another database only the plan search finds it.
TEST(Image, EmptyKeyOfRelease120IsFoundByThePlanSearch) {
  // Length 0, tag 1, value "x". To a plain reading this length is an end marker.
  const std::string old_empty = u32le(0) + std::string(1, 1) + bytes("x");
  {
    ImageResult r = read_once(image({"", old_empty}), 16);
    ASSERT_TRUE(r.snapshot) << r.error->message;
    EXPECT_TRUE(r.snapshot->databases[1].contains(kb("")));
  }
  std::vector<std::string> dbs(16);
  dbs[2] = old_empty + record("k", "v");
  const std::string bytes_ = image(dbs);
  std::vector<uint64_t> places;
  // Read plainly, database 2 ends at the zero length and the bytes behind it are taken for the
  // next databases, which fails. The place noted first is the one the search has to try.
  EXPECT_TRUE(read_once(bytes_, 16, {}, &places).error);
  EXPECT_EQ(places.front(), 2u);
  // load_snapshot_bytes is given no number of databases; it goes by this setting.
  SNAPSHOT_DATABASES.store(16);
  ImageResult r = load_snapshot_bytes(bytes_);
  ASSERT_TRUE(r.snapshot) << r.error->message;
  // The empty key and "k", which follows it: the reading went on past the zero length.
  EXPECT_EQ(r.snapshot->databases[2].size(), 2u);
  EXPECT_TRUE(r.snapshot->databases[2].contains(kb("")));
  // A planned database without an empty key.
  ImageResult bad = read_once(image(std::vector<std::string>(3)), 16, {0});
  // A plan that does not fit the file is refused, so a wrong guess of the search cannot load as if
  // it were right.
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->message, "no empty key where 1.2.0 would have written one");
  // refusal_of_file leaves other errors alone.
  Error plain = Error::invalid("bad magic");
  EXPECT_EQ(refusal_of_file(plain, "dump.vmr").message, "bad magic");
}

// What one loading leaves behind, in a form two loadings can be compared by: the refusal, the
// counts, and the store's contents as strings.
struct Loaded {
  std::optional<std::string> error;
  Installed n;
  std::vector<std::string> contents;
};

// `bytes_` loaded into a fresh store of `dbs` databases: with `direct` the
// keys are installed while the image is read (the start-up road), else the
// key maps are built first and installed after them.
Loaded load_into(const std::string& bytes_, bool direct, std::size_t dbs) {
  // Set to match the store and put back to 16 at the end, because later tests share the setting.
  SNAPSHOT_DATABASES.store(dbs);
  const store::Store s = store::new_store(dbs, 8);
  // Gives a new source over the same bytes at each call, so that a second reading, such as one
  // with a plan, starts at the beginning.
  const Opener open = [&bytes_](Error&) -> std::unique_ptr<Source> { return std::make_unique<MemorySource>(bytes_); };
  Loaded out;
  ImageResult r;
  if (direct) {
    r = load_image_into_store(open, false, s, out.n);
  } else {
    r = load_image(open, false);
    // Only a snapshot that loaded is installed; after a refusal the counts stay as they were
    // created.
    if (r.snapshot) out.n = restore_into_store(*r.snapshot, s);
  }
  if (r.error) out.error = r.error->message;
  // Taken after a refusal too, which is how a half-installed store would be noticed.
  out.contents = test::store_contents(s);
  SNAPSHOT_DATABASES.store(16);
  return out;
}

// Installing while reading gives what the key maps give: the same keys,
// values, deadlines and counts, or the same refusal with nothing installed,
// with key expiry held (start-up) and not.
TEST(IntoStore, InstallingWhileReadingMatchesTheKeyMaps) {
  const uint64_t far = 32503680000000ull;
  const std::string deadlines = std::string("VELMEX1\0", 8) + u32le(2) + u32le(4) + bytes("a") + u64le(far) +
                                bytes("b") + u64le(1) + bytes("zz") + u64le(far) + bytes("h") + u64le(far) + u32le(1) +
                                bytes("a") + u64le(far + 5);
  const std::string later = std::string("VELMEX1\0", 8) + u32le(1) + u32le(1) + bytes("a") + u64le(far + 1);
  // "a" is written twice, and "l" changes from a list to a string, so the later record must
  // replace a value of another kind that may already be installed.
  const std::string mixed =
      image({record("a", "1") + record("b", "2") + bytes("h") + encode(make_hash()) + bytes("l") + encode(make_list()) +
                 bytes("z") + encode(make_zset()) + record("a", "again") + record("l", "now a string"),
             record("a", "x")},
            deadlines + later);
  std::string big;
  for (int i = 0; i < 40000; ++i) big += record("k" + std::to_string(i), "v" + std::to_string(i));
  for (int i = 0; i < 40000; i += 1000) big += bytes("k" + std::to_string(i)) + encode(make_set());
  big += record(std::string(300, 'x'), std::string(100000, 'y'));
  std::vector<std::string> old(16);
  old[2] = u32le(0) + std::string(1, 1) + bytes("x") + record("k", "v");
  // A list body past what is handed to an installer (built where it is read),
  // between collections that are handed over.
  types::ListInner long_list;
  // Each element has 15 bytes plus a length of 4, so 60000 of them make over 1.1 million bytes.
  for (int i = 0; i < 60000; ++i) long_list.items.emplace_back("element:" + std::to_string(1000000 + i));
  const std::string collections = image({bytes("h") + encode(make_hash()) + bytes("long") +
                                         encode(VelmorValue::from_list(std::move(long_list))) + bytes("l") +
                                         encode(make_list()) + record("h", "a string now")});
  // A field name that is not text, in a hash after a good one.
  const std::string bad_field = std::string(1, 3) + u32le(1) + bytes("\xff") + bytes("v");
  // Elements past what is handed to an installer, after and before small
  // ones: built where they are read, each read once into its own bytes.
  const std::string long_elem = long_pattern((2 << 20) + 5);
  types::ListInner mixed_list;
  for (const std::string& e : {std::string("first"), long_elem, std::string("last")}) mixed_list.items.emplace_back(e);
  const std::string long_hash = std::string(1, 3) + u32le(3) + bytes("f") + bytes("small") + bytes("g") +
                                bytes(long_elem) + bytes("h") + bytes("after");
  const std::string long_elements =
      image({bytes("l") + encode(VelmorValue::from_list(std::move(mixed_list))) + bytes("h") + long_hash});
  // The damage comes after the long value, at a point where a good part of the hash has already
  // been built.
  const std::string long_then_bad = std::string(1, 3) + u32le(2) + bytes("f") + bytes(long_elem) + bytes("\xff") +
                                    bytes("v");
  const std::string whole = image({record("a", "1") + record("b", "2")});
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t dbs;
    bool loads;
  };
  // `loads` states the outcome on its own, so that both roads failing alike on a good image would
  // not pass as agreement.
  const std::vector<Case> cases = {
      {"kinds, rewritten keys and deadlines", mixed, 16, true},
      {"a database past its sizing", image({big, record("a", "1")}), 16, true},
      {"1.2.0's empty key in database 2", image(old), 16, true},
      {"lists and hashes, one too long to hand over", collections, 16, true},
      {"a hash field that is not text", image({bytes("h") + encode(make_hash()) + bytes("g") + bad_field}), 16, false},
      {"list and hash elements past a megabyte", long_elements, 16, true},
      {"cut inside a long element", long_elements.substr(0, 1 << 20), 16, false},
      {"a field name that is not text after a long value", image({bytes("h") + long_then_bad}), 16, false},
      {"cut inside the second record", whole.substr(0, whole.size() - 3), 16, false},
      {"unknown type tag", image({record("a", "1") + bytes("b") + std::string(1, 99)}), 16, false},
      {"keys past the databases", image({record("a", "1"), "", record("c", "3")}), 2, false},
  };
  for (const Case& c : cases) {
    for (const bool held : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (held ? ", expiry held" : ""));
      // A counter and not a flag, so it is raised and lowered by one around both loadings. Both
      // must see the same state, or the deadline of "b" would be judged differently.
      if (held) ++store::lazy_expiry::HELD;
      const Loaded maps = load_into(c.bytes, false, c.dbs);
      const Loaded direct = load_into(c.bytes, true, c.dbs);
      if (held) --store::lazy_expiry::HELD;
      EXPECT_EQ(direct.error, maps.error);
      EXPECT_EQ(!direct.error, c.loads);
      EXPECT_EQ(direct.n.keys, maps.n.keys);
      EXPECT_EQ(direct.n.with_deadline, maps.n.with_deadline);
      EXPECT_EQ(direct.contents, maps.contents);
      // One string of contents per key, so a refused image, with no key counted, must also leave
      // no content.
      EXPECT_EQ(direct.contents.size(), direct.n.keys);
    }
  }
  // The first image in figures: "b" is past its deadline unless expiry is held.
  const Loaded l = load_into(mixed, true, 16);
  // "a", "h", "l" and "z" in database 0 and "a" in database 1. "b" is gone and "zz" never had a
  // record.
  EXPECT_EQ(l.n.keys, 5u);
  // "a" and "h" in database 0 and "a" in database 1.
  EXPECT_EQ(l.n.with_deadline, 3u);
}

TEST(Writer, GoldenImagesOfTheContainer) {
  store::Store s = store::new_store(16, 4);
  auto frozen_image = [&] { return testing_support::image_of(s); };
  // Each image ends with its checksum (checksum_test.cpp): the container is
  // what precedes it.
  auto container = [](const std::string& img) {
    EXPECT_EQ(trailer_of(img), Trailer::Matches);
    return img.substr(0, img.size() - CHECK_BYTES);
  };
  const std::string empty = container(frozen_image());
  EXPECT_EQ(empty.size(), 76u);
  EXPECT_EQ(empty, image(std::vector<std::string>(16)));
  {
    // The write guard lives only in this block and is gone before the store is frozen below.
    store::ShardWrite w = store::shard_for(s, 0, "a").write();
    w.map().insert_str("a", "b");
  }
  const std::string one = container(frozen_image());
  // The 76 bytes of the empty container and the 11 of one record.
  EXPECT_EQ(one.size(), 87u);
  std::vector<std::string> dbs(16);
  dbs[0] = record("a", "b");
  EXPECT_EQ(one, image(dbs));
  {
    store::ShardWrite w = store::shard_for(s, 1, "").write();
    w.map().insert_str_expiring("", "x", 32503680000000ull);
  }
  const std::string with_ttl = container(frozen_image());
  // In the database the empty key has the marker as its length, whereas the expiry section below
  // writes it with a plain length of 0: there the entries are counted, so no end marker can be
  // confused with it.
  dbs[1] = u32le(0xFFFFFFFFu) + std::string(1, 1) + bytes("x");
  // One key with a deadline is enough for a section that lists all 16 databases, each with its own
  // count.
  std::string ex = std::string("VELMEX1\0", 8) + u32le(16) + u32le(0) + u32le(1) + bytes("") + u64le(32503680000000ull);
  for (int i = 2; i < 16; ++i) ex += u32le(0);
  EXPECT_EQ(with_ttl, image(dbs, ex));
  EXPECT_EQ(write_key(ex, std::string_view("")), std::nullopt);
}

// A store with every kind, some with deadlines: frozen, written to a file and
// to memory (the same bytes), loaded back with every value and deadline.
TEST(Writer, FreezeWriteAndLoadEveryKind) {
  store::Store s = store::new_store(16, 8);
  const uint64_t far = 32503680000000ull;
  std::vector<std::string> expected;
  int i = 0;
  for (const KindCase& c : kinds()) {
    const std::string key = std::string("key:") + c.name;
    store::ShardWrite w = store::shard_for(s, i % 3, key).write();
    // Position in the list decides both: databases 0 to 2 in turn, and a deadline of far + i for
    // the odd ones, which gives each deadline a value of its own.
    w.map().insert_expiring(key, c.make(), i % 2 ? std::optional<uint64_t>(far + i) : std::nullopt);
    ++i;
  }
  Error err;
  // Writing uses a dataset up, so the two ways of writing each need their own, taken with no write
  // in between.
  std::optional<FrozenDataset> a = testing_support::frozen(s), b = testing_support::frozen(s);
  ASSERT_TRUE(a && b);
  auto img = std::move(*a).into_image(err);
  ASSERT_TRUE(img);
  const std::string path = ::testing::TempDir() + "snapshot_writer_test." + std::to_string(::getpid()) + ".vmr";
  ASSERT_EQ(std::move(*b).write_file(path), std::nullopt);
  const std::string on_disk = file_bytes(path);
  std::remove(path.c_str());
  EXPECT_EQ(on_disk, img->first);

  ImageResult r = load_snapshot_bytes(img->first);
  ASSERT_TRUE(r.snapshot) << r.error->message;
  // Starts over so that database and deadline are worked out as they were when the keys were put
  // in.
  i = 0;
  for (const KindCase& c : kinds()) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("key:") + c.name;
    const KeyMap& db = r.snapshot->databases[i % 3];
    auto it = db.find(kb(key));
    ASSERT_NE(it, db.end());
    // Values are compared by their encoding, which covers what is stored of every kind without
    // reaching into its type.
    EXPECT_EQ(encode(it->second), encode(c.make()));
    const DeadlineMap& dl = r.snapshot->key_deadlines[i % 3];
    auto dit = dl.find(kb(key));
    if (i % 2) {
      ASSERT_NE(dit, dl.end());
      EXPECT_EQ(dit->second, far + i);
    } else {
      EXPECT_EQ(dit, dl.end());
    }
    ++i;
  }
}

VelmorValue big_list(std::size_t n) {
  types::ListInner l;
  for (std::size_t i = 0; i < n; ++i) l.items.emplace_back(std::string_view(std::to_string(i)));
  return VelmorValue::from_list(std::move(l));
}

// Big collections leave the cut frozen and are encoded later: a writer that
// comes first encodes them itself, once for every snapshot still waiting, and
// each image holds the value of its own cut; a dataset dropped unwritten
// thaws what it froze.
TEST(Writer, BigValuesAreWrittenAsAtTheCutWhoeverEncodesThem) {
  store::Store s = store::new_store(1, 4);
  // Exactly the threshold, so a list of this length must already be left out of the cut.
  const std::size_t n = DEFERRED_ELEMENTS;
  for (const char* key : {"written", "untouched"}) {
    store::ShardWrite w = store::shard_for(s, 0, key).write();
    w.map().insert(key, big_list(n));
  }
  // The reference is used after the shard's lock is given up. That works because both keys keep
  // their objects for the whole test.
  auto object = [&](const char* key) -> types::SharedObject<types::ListInner>& {
    store::ShardRead r = store::shard_for(s, 0, key).read();
    return r.map().get(key)->value().object<types::ListInner>();
  };
  auto& written = object("written");
  // Encoded from a separate list of the same content, so the stored objects are not touched to
  // learn the expected bytes.
  const std::string before = encode(big_list(n));

  std::optional<FrozenDataset> first = testing_support::frozen(s);
  std::optional<FrozenDataset> second = testing_support::frozen(s);
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(written.lock.frozen());
  // Two values, each waiting for two snapshots: the counter goes by values, not by the snapshots
  // that need them.
  EXPECT_EQ(types::FROZEN_VALUES.load(), 2u);
  {
    // The writer's lock sends it through the encoding first.
    types::WriteGuard g(written.lock);
    written.value.items.emplace_back(std::string_view("after the cut"));
  }
  EXPECT_FALSE(written.lock.frozen());
  // Only "written" was encoded by its writer; "untouched" is still frozen for both snapshots.
  EXPECT_EQ(types::FROZEN_VALUES.load(), 1u);
  // Taken after the write, so it freezes the longer list, while the first two already have the
  // shorter one encoded.
  std::optional<FrozenDataset> third = testing_support::frozen(s);
  ASSERT_TRUE(third);

  Error err;
  for (std::optional<FrozenDataset>* d : {&first, &second}) {
    auto img = std::move(**d).into_image(err);
    ASSERT_TRUE(img) << err.message;
    ImageResult r = load_snapshot_bytes(img->first);
    ASSERT_TRUE(r.snapshot) << r.error->message;
    // The stored list is longer by one element now; both earlier images must still show it
    // without.
    EXPECT_EQ(encode(r.snapshot->databases[0].at(kb("written"))), before);
    EXPECT_EQ(encode(r.snapshot->databases[0].at(kb("untouched"))), before);
  }
  // The third cut saw the write; dropping it unwritten thaws both values.
  EXPECT_TRUE(written.lock.frozen());
  third.reset();
  // No image was made from the third cut, so the release has to come from the dataset's own end.
  // If it did not, the count below would stay above zero.
  EXPECT_FALSE(written.lock.frozen());
  EXPECT_FALSE(object("untouched").lock.frozen());
  EXPECT_EQ(types::FROZEN_VALUES.load(), 0u);
}

// A collection of few elements that add up to a megabyte is left out of the
// cut as a long one is (copying it would hold every writer as long), and
// comes back whole; a smaller one is encoded in the cut.
TEST(Writer, FewLongElementsLeaveTheCutToo) {
  const std::string mb(DEFERRED_BYTES, 'm');
  // Each of these builders has few elements, so only their size in bytes can put them over the
  // limit and not their number.
  auto list = [](std::vector<std::string> items) {
    types::ListInner l;
    for (const std::string& e : items) l.items.emplace_back(std::string_view(e));
    return VelmorValue::from_list(std::move(l));
  };
  auto hash = [](std::string value) {
    types::FieldMap m;
    m.insert("f", types::ElemBytes(value));
    m.insert("g", types::ElemBytes("small"));
    return VelmorValue::from_hash(std::move(m));
  };
  auto set = [](std::string member) {
    types::member_set::MemberSet m;
    m.insert(types::ElemBytes(member));
    return VelmorValue::from_set(std::move(m));
  };
  auto zset = [](std::string member) {
    types::SortedSetInner z;
    z.insert(types::ElemBytes(member), 1.5);
    return VelmorValue::from_sorted_set(std::move(z));
  };
  struct Case {
    const char* name;
    VelmorValue value;
    bool left_out;
  };
  std::vector<Case> cases;
  cases.push_back({"a list with one long element", list({"a", mb, "c"}), true});
  // No single element is near the limit; the sum decides, not the longest one.
  cases.push_back(
      {"a list whose elements add up", list(std::vector<std::string>(100, std::string(DEFERRED_BYTES / 100, 'x'))), true});
  // Stays 100 bytes below the limit and must be encoded in the cut, which fixes the limit from the
  // other side.
  cases.push_back({"a list just short of it", list({mb.substr(0, DEFERRED_BYTES - 100)}), false});
  cases.push_back({"a hash with a long value", hash(mb), true});
  cases.push_back({"a set with a long member", set(mb), true});
  cases.push_back({"a sorted set with a long member", zset(mb), true});
  cases.push_back({"a short hash", hash("v"), false});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    store::Store s = store::new_store(1, 4);
    // Encoded before the value is moved into the store, after which the case no longer holds it.
    const std::string want = encode(c.value);
    {
      store::ShardWrite w = store::shard_for(s, 0, "k").write();
      w.map().insert("k", std::move(c.value));
    }
    std::optional<FrozenDataset> d = testing_support::frozen(s);
    ASSERT_TRUE(d);
    EXPECT_EQ(types::FROZEN_VALUES.load(), c.left_out ? 1u : 0u);
    Error err;
    auto img = std::move(*d).into_image(err);
    ASSERT_TRUE(img) << err.message;
    // Making the image encodes what was left out and releases it, so nothing stays frozen once the
    // image exists.
    EXPECT_EQ(types::FROZEN_VALUES.load(), 0u);
    ImageResult r = load_snapshot_bytes(img->first);
    ASSERT_TRUE(r.snapshot) << r.error->message;
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of a megabyte.
    EXPECT_TRUE(encode(r.snapshot->databases[0].at(kb("k"))) == want);
  }
}

// A database large enough to be captured by several threads, its string
// records written in place list by list: the image in memory holds the bytes
// of the file, whose writer goes key by key, with the deadlines of string keys
// (the empty key among them) in record order before those of other keys.
TEST(Writer, LargeDatabaseInMemoryMatchesTheFile) {
  store::Store s = store::new_store(3, 64);
  const uint64_t far = 32503680000000ull;
  const int n = 120000;
  for (int i = 0; i < n; ++i) {
    const std::string key = "k" + std::to_string(i);
    store::ShardWrite w = store::shard_for(s, 0, key).write();
    // Lengths run from 0 to 12, so empty values are among them and the records do not share one
    // size.
    const std::string value(static_cast<std::size_t>(i % 13), static_cast<char>('a' + i % 26));
    if (i % 7 == 0)
      w.map().insert_str_expiring(key, value, far + static_cast<uint64_t>(i));
    else
      w.map().insert_str(key, value);
  }
  int i = 0;
  for (const KindCase& c : kinds()) {
    const std::string key = std::string("other:") + c.name;
    store::ShardWrite w = store::shard_for(s, 0, key).write();
    // `i` moves on within the expression: odd positions get the deadline, 8 of the 16 kinds.
    w.map().insert_expiring(key, c.make(), i++ % 2 ? std::optional<uint64_t>(far) : std::nullopt);
  }
  {
    store::ShardWrite w = store::shard_for(s, 0, "").write();
    w.map().insert_str_expiring("", "empty key", far + 1);
  }
  {
    // Database 1 stays empty between two filled ones, so its end marker and its place in the
    // expiry section are covered.
    store::ShardWrite w = store::shard_for(s, 2, "last").write();
    w.map().insert_str_expiring("last", "v", far + 2);
  }
  Error err;
  std::optional<FrozenDataset> a = testing_support::frozen(s), b = testing_support::frozen(s);
  ASSERT_TRUE(a && b);
  // The strings are kept in one list per capturing thread, and there are never more lists than the
  // 64 shards to share out.
  EXPECT_EQ(a->databases[0].strings.size(), std::min<std::size_t>(capture_threads(), 64));
  auto img = std::move(*a).into_image(err);
  ASSERT_TRUE(img);
  const std::string path = ::testing::TempDir() + "snapshot_writer_large_test." + std::to_string(::getpid()) + ".vmr";
  ASSERT_EQ(std::move(*b).write_file(path), std::nullopt);
  const std::string on_disk = file_bytes(path);
  std::remove(path.c_str());
  // Sizes first, as a fatal check: a difference there is easier to read than the plain "false" of
  // the byte comparison.
  ASSERT_EQ(on_disk.size(), img->first.size());
  EXPECT_TRUE(on_disk == img->first);
  EXPECT_GE(img->second, static_cast<int64_t>(img->first.size()));

  ImageResult r = load_snapshot_bytes(img->first);
  ASSERT_TRUE(r.snapshot) << r.error->message;
  // The numbered strings, one key per kind and the empty key.
  EXPECT_EQ(r.snapshot->databases[0].size(), static_cast<std::size_t>(n) + kinds().size() + 1);
  // Each seventh string from 0 on gives (120000 + 6) / 7 = 17143, the kinds add 8 and the empty
  // key 1, 17152 in all.
  EXPECT_EQ(r.snapshot->key_deadlines[0].size(), static_cast<std::size_t>((n + 6) / 7) + kinds().size() / 2 + 1);
  // 700 is divisible by 7, so k700 is one of the strings with a deadline, and the deadline carries
  // its number.
  EXPECT_EQ(r.snapshot->key_deadlines[0].at(kb("k700")), far + 700);
  EXPECT_EQ(r.snapshot->key_deadlines[0].at(kb("")), far + 1);
  EXPECT_EQ(r.snapshot->key_deadlines[2].at(kb("last")), far + 2);
}

TEST(Payload, ChecksumsAndTheGoldenStringPayload) {
  // Two different CRC-64 functions over the usual check string "123456789". Mixing them up would
  // still look like a checksum, so each has its own fixed result.
  EXPECT_EQ(payload_crc64("123456789"), 0xCF228CF2176E85EDull);
  EXPECT_EQ(rdb_crc64("123456789"), 0xE9C6D914C4B8D9CAull);
  const std::string p = dump_payload(VelmorValue::from_string(types::shared_bytes::SharedBytes::make("abc")));
  // Fixed bytes, not built with the helpers: tag, length 3, "abc", version 0A 00 and the 8-byte
  // checksum. The count of 18 is needed because the literal holds NULs.
  EXPECT_EQ(p, std::string("\x01\x03\x00\x00\x00\x61\x62\x63\x0A\x00\xAE\x39\xEE\x38\x15\x66\x91\xD7", 18));
  auto back = restore_payload_checked(p);
  ASSERT_TRUE(std::holds_alternative<VelmorValue>(back));
  EXPECT_EQ(std::get<VelmorValue>(back).string_view(), "abc");
}

TEST(Payload, EveryKindRoundTripsAndDamageIsRefused) {
  for (const KindCase& c : kinds()) {
    SCOPED_TRACE(c.name);
    const VelmorValue v = c.make();
    const std::string p = dump_payload(v);
    // These two kinds travel as a whole image inside the payload and not as tag and body, which
    // the magic at the front shows.
    if (v.kind() == types::Kind::TimeSeries || v.kind() == types::Kind::VectorSet) {
      EXPECT_EQ(p.substr(0, 8), IMAGE_MAGIC);
    }
    auto back = restore_payload_checked(p);
    ASSERT_TRUE(std::holds_alternative<VelmorValue>(back));
    // A payload carries a series without its rules and source. With the switch on, the original is
    // encoded without them as well, so the two can be equal.
    WITHOUT_LINKS = true;
    EXPECT_EQ(encode(std::get<VelmorValue>(back)), encode(v));
    WITHOUT_LINKS = false;
    std::string flipped = p;
    // Changes one bit inside the body. The shortest payload, an empty collection, has 15 bytes, so
    // the index is 15 / 2 - 5 = 2 and stays in range.
    flipped[p.size() / 2 - 5] ^= 0x20;
    auto bad = restore_payload_checked(flipped);
    ASSERT_TRUE(std::holds_alternative<RestoreRefusal>(bad));
    EXPECT_EQ(std::get<RestoreRefusal>(bad), RestoreRefusal::VersionOrChecksum);
  }
  // Gives nothing when the payload restores, so EXPECT_FALSE on the result means success.
  auto refusal = [](std::string_view p) {
    auto r = restore_payload_checked(p);
    return std::holds_alternative<RestoreRefusal>(r) ? std::optional(std::get<RestoreRefusal>(r)) : std::nullopt;
  };
  // Adds the version and a matching checksum, so that the refusal must come from the body. The
  // checksum here runs over the body alone, without the version bytes.
  auto native = [](std::string body) {
    const uint64_t sum = payload_crc64(body);
    return body + std::string("\x0A\x00", 2) + u64le(sum);
  };
  // One byte short of the 10 that version and checksum take together.
  EXPECT_EQ(refusal(std::string(9, '\0')), RestoreRefusal::VersionOrChecksum);
  EXPECT_EQ(refusal(std::string("\x0A\x00", 2) + u64le(0)), RestoreRefusal::BadData);
  EXPECT_EQ(refusal(std::string(1, 1) + std::string("\x11\x00", 2) + u64le(0)), RestoreRefusal::VersionOrChecksum);
  EXPECT_EQ(refusal(native(std::string(1, 8) + u32le(0))), RestoreRefusal::BadData);   // series only as an image
  EXPECT_EQ(refusal(native(std::string(1, 14))), RestoreRefusal::BadData);
  EXPECT_EQ(refusal(native(std::string(1, 2) + u32le(5))), RestoreRefusal::BadData);   // count beyond the body
  EXPECT_EQ(refusal(native(std::string(1, 7) + bytes("{"))), RestoreRefusal::BadData);
  EXPECT_EQ(refusal(native(image({}))), RestoreRefusal::BadData);                      // no key in database 0
  // An image payload whose key has another name restores all the same; a
  // stray field deadline is dropped.
  EXPECT_FALSE(refusal(native(image({record("other", "x")}))));
  // The deadline belongs to "g", a field the hash does not have, and deadline 1 is past besides.
  // The hash must come back with no deadline at all.
  auto h = restore_payload_checked(native(std::string(1, 10) + u32le(1) + bytes("f") + bytes("v") + u32le(1) +
                                          bytes("g") + u64le(1)));
  ASSERT_TRUE(std::holds_alternative<VelmorValue>(h));
  auto& o = std::get<VelmorValue>(h).object<types::HashInner>();
  types::ReadGuard g(o.lock);
  EXPECT_TRUE(std::as_const(o.value).expiries.empty());
}

}  // namespace
}  // namespace velmor::persistence::snapshot
