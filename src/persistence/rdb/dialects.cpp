// The pieces only some servers write: Valkey's hash with field expiries (type
// 22) and its slot-migration record, Dragonfly's types 30 to 37 and opcodes,
// KeyDB's cron jobs and member expiries; and the function-library payload.
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <limits>

#include "base/utf8.h"
#include "persistence/rdb/json_value.h"
#include "persistence/rdb/packed.h"
#include "persistence/rdb/values.h"
#include "persistence/snapshot/values.h"
#include "store/shard_map.h"
#include "types/hash.h"
#include "types/json.h"
#include "types/json_text.h"
#include "types/key_bytes.h"
#include "types/member_set.h"

namespace velmor::persistence::rdb {

namespace {

// Counts come from the input, so they only size a reservation up to this cap; beyond it the
// containers grow as entries are really read.
constexpr uint64_t RESERVE_CAP = snapshot::RESERVE_CAP;
// Dragonfly's member expiries count seconds from 2023-02-01T00:00:00Z.
constexpr uint64_t DRAGONFLY_EPOCH = 1675209600;

bool fail(Reader& r, Error e) { return r.fail(std::move(e)); }

// Reads an element count. A length flagged as a marker carries no count and is refused; `n` is
// written only on success.
bool read_counted(Reader& r, uint64_t& n) {
  Length l;
  if (!read_length(r, l)) return false;
  if (l.marker) return fail(r, rdb_invalid(LENGTH_NOT_MARKER));
  n = l.value;
  return true;
}

// The leading blank lets messages append the result directly: key "k" gives "the set k has", no
// key gives "the set has".
std::string suffix_of(std::optional<std::string_view> key) {
  std::string out;
  if (key) {
    out.reserve(key->size() + 1);
    out.push_back(' ');
    out.append(*key);
  }
  return out;
}

// Each entry is a field, a value and a 64-bit expiry. Duplicate fields are not looked for here;
// hash_with_ttls finds them once all entries are read.
bool read_valkey_hash(Reader& r, MaybeValue& out) {
  uint64_t n;
  if (!read_counted(r, n)) return false;
  std::vector<FieldTriple> triples;
  triples.reserve(std::min(n, RESERVE_CAP));
  for (uint64_t i = 0; i < n; ++i) {
    FieldTriple t;
    uint64_t bits;
    if (!read_string(r, t.field) || !read_string(r, t.value) || !r.u64(bits)) return false;
    // Read as signed: all bits set is -1 and means no expiry, 0 and above is taken as the deadline
    // unchanged, and anything below -1 fails the read.
    const auto expiry = static_cast<int64_t>(bits);
    if (expiry < -1) return fail(r, rdb_invalid("bad hash field expiry"));
    if (expiry >= 0) t.deadline = static_cast<uint64_t>(expiry);
    triples.push_back(std::move(t));
  }
  Error err;
  if (!hash_with_ttls(triples, out, err)) return fail(r, std::move(err));
  return true;
}

bool read_dragonfly_json(Reader& r, const std::string& suffix, MaybeValue& out) {
  std::string text;
  if (!read_string(r, text)) return false;
  const bool utf8 = base::utf8::valid(text);
  // The depth is measured before the text is parsed, so the parser is not handed deeper nesting; a
  // depth equal to MAX_NESTING is already refused. `utf8` is kept to choose the message if parsing
  // fails.
  if (utf8 && snapshot::json_text_depth(text) >= types::json_text::MAX_NESTING)
    return fail(r, rdb_invalid("Dragonfly JSON" + suffix + " nested too deeply"));
  std::optional<types::JsonDoc> doc = types::json_text::read(text);
  if (!doc)
    return fail(r, rdb_invalid("Dragonfly JSON" + suffix + ": " +
                               (utf8 ? "the text is not one JSON value" : "the text is not UTF-8")));
  out = types::VelmorValue::from_json(types::JsonInner{std::move(*doc)});
  return true;
}

// Like read_valkey_hash, but each expiry is a string of decimal seconds on Dragonfly's own epoch,
// which member_seconds_to_unix_ms turns into Unix milliseconds.
bool read_dragonfly_hash(Reader& r, MaybeValue& out) {
  uint64_t n;
  if (!read_counted(r, n)) return false;
  std::vector<FieldTriple> triples;
  triples.reserve(std::min(n, RESERVE_CAP));
  std::string expiry;
  Error err;
  for (uint64_t i = 0; i < n; ++i) {
    FieldTriple t;
    if (!read_string(r, t.field) || !read_string(r, t.value) || !read_string(r, expiry)) return false;
    if (!member_seconds_to_unix_ms(expiry, t.deadline, err)) return fail(r, std::move(err));
    triples.push_back(std::move(t));
  }
  if (!hash_with_ttls(triples, out, err)) return fail(r, std::move(err));
  return true;
}

// Expects `out` to be empty on entry, as read_dragonfly_value leaves it. Success with `out` still
// empty means that no member is left to keep.
bool read_dragonfly_set(Reader& r, const std::string& suffix, MaybeValue& out) {
  uint64_t n;
  if (!read_counted(r, n)) return false;
  // Read once, so that all members are judged against the same moment however long the loop takes.
  const uint64_t now = store::shard_map::wall_ms();
  auto set = types::member_set::MemberSet::with_capacity(std::min(n, RESERVE_CAP));
  std::string member, expiry;
  Error err;
  for (uint64_t i = 0; i < n; ++i) {
    if (!read_string(r, member) || !read_string(r, expiry)) return false;
    std::optional<uint64_t> deadline;
    if (!member_seconds_to_unix_ms(expiry, deadline, err)) return fail(r, std::move(err));
    // Three cases: no deadline keeps the member, a deadline still ahead refuses the whole set, and
    // one at or before `now` drops just that member without an error.
    if (!deadline) {
      set.insert_bytes(member);
    } else if (*deadline > now) {
      return fail(r, unrepresentable("the set" + suffix +
                                     " has members with their own TTLs (Dragonfly's SADDEX): Velmor keeps no TTLs "
                                     "for set members, and loading them without theirs would keep members "
                                     "Dragonfly is going to delete"));
    }
  }
  if (!set.empty()) out = types::VelmorValue::from_set(std::move(set));
  return true;
}

// Writes an RDB length in its shortest form, high byte first. 63 fits in one byte; 300 is 0x12C
// and becomes 41 2C; 70000 becomes 80 00 01 11 70. Below 16384 the high part is under 64, so it
// cannot spill into the two tag bits.
void put_length(std::string& out, uint64_t n) {
  if (n < 64) {
    out.push_back(static_cast<char>(n));
  } else if (n < 16384) {
    out.push_back(static_cast<char>(0x40 | (n >> 8)));
    out.push_back(static_cast<char>(n & 0xFF));
  } else if (n < (uint64_t{1} << 32)) {
    out.push_back(static_cast<char>(0x80));
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  } else {
    out.push_back(static_cast<char>(0x81));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
}

// The default also catches sets and sorted sets, but apply_keydb_subexpiry, the one caller, has
// handled those and both hash kinds before it asks for a word.
std::string_view type_word(types::Kind k) {
  switch (k) {
    case types::Kind::String: return "string";
    case types::Kind::List: return "list";
    case types::Kind::Json: return "ReJSON-RL";
    case types::Kind::VectorSet: return "vectorset";
    case types::Kind::Stream: return "stream";
    case types::Kind::TimeSeries: return "TSDB-TYPE";
    case types::Kind::Array: return "array";
    default: return "hash";
  }
}

}  // namespace

// Type 22 is read as Valkey's hash only when `valkey` is set; without it the number goes to
// read_value like the others. True with `out` empty means that the entry held nothing to keep.
bool read_dialect_value(Reader& r, uint8_t type, bool valkey, MaybeValue& out) {
  out.reset();
  if (!valkey || type < 22) return read_value(r, type, out);
  if (type > 22) return fail(r, rdb_invalid("RDB type " + std::to_string(type) + " is not one Valkey 9.0 or 9.1 writes"));
  return read_valkey_hash(r, out);
}

// `key` serves only the error texts. Types outside 30 to 37 are left to read_value, and 33 to 37
// fail before any of their payload is read.
bool read_dragonfly_value(Reader& r, uint8_t type, std::optional<std::string_view> key, MaybeValue& out) {
  out.reset();
  const std::string suffix = suffix_of(key);
  switch (type) {
    case 30: return read_dragonfly_json(r, suffix, out);
    case 31: return read_dragonfly_hash(r, out);
    case 32: return read_dragonfly_set(r, suffix, out);
    case 33:
    case 34: return fail(r, dragonfly_only(suffix, "a Bloom filter", type));
    case 35: return fail(r, dragonfly_only(suffix, "a count-min sketch", type));
    case 36: return fail(r, dragonfly_only(suffix, "a top-k", type));
    case 37: return fail(r, dragonfly_only(suffix, "a Cuckoo filter", type));
    default: return read_value(r, type, out);
  }
}

// `key_suffix` brings its own leading blank, as suffix_of makes it, so the sentence also reads
// correctly without a key.
Error dragonfly_only(std::string_view key_suffix, std::string_view name, uint8_t type) {
  return unrepresentable("the key" + std::string(key_suffix) + " is " + std::string(name) + " (Dragonfly's RDB type " +
                         std::to_string(type) + "), which Velmor does not have");
}

Error refuse_keydb_cron(std::string_view key) {
  return unrepresentable("the key " + std::string(key) +
                         " is a KeyDB cron job (KEYDB.CRON, RDB type 64), which Velmor does not have");
}

// Works from the opcode alone and consumes none of the data behind it, so the reader is not left
// at the start of the next record.
Error refuse_dragonfly_opcode(uint8_t op) {
  const std::string n = std::to_string(op);
  switch (op) {
    case 200:
    case 210:
    case 211:
      return unrepresentable("Dragonfly's replication opcode " + n + " in a file: only its own replicas read it");
    case 201:
    case 202:
      return unrepresentable("the file has Dragonfly's compressed blocks (opcode " + n + ", " +
                             (op == 201 ? "zstd" : "LZ4") +
                             "), which Velmor does not read: save it again from Dragonfly started with "
                             "--compression_mode=0");
    case 222:
    case 223:
      return unrepresentable("Dragonfly's search index data (opcode " + n + ") is not supported");
    case 224:
      return unrepresentable(
          "Dragonfly's tagged chunks (opcode 224, a value split across the snapshot's streams) are not read");
    default:
      return unrepresentable("Dragonfly's opcode " + n + " is not supported");
  }
}

Error refuse_slot_import(Reader& r) {
  // The record is read only to name it; a failure to read it leaves the
  // detail out and is not reported.
  std::string detail;
  std::string job;
  Length n;
  if (read_string(r, job) && read_length(r, n) && !n.marker) {
    std::string ranges;
    bool ok = true;
    // At most 16 ranges are read and shown, which bounds both the loop and the message whatever
    // count the record declares.
    const uint64_t shown = std::min<uint64_t>(n.value, 16);
    for (uint64_t i = 0; i < shown && ok; ++i) {
      Length a, b;
      // Both ends must be plain lengths. Ends 0 and 99 followed by 200 and 200 give "0-99
      // 200-200".
      ok = read_length(r, a) && !a.marker && read_length(r, b) && !b.marker;
      if (ok) {
        if (!ranges.empty()) ranges.push_back(' ');
        ranges += std::to_string(a.value) + "-" + std::to_string(b.value);
      }
    }
    if (ok && n.value > 16) ranges += " ...";
    // One unreadable range drops the whole detail, the job name included, so the message never
    // shows a partial list.
    if (ok) detail = " (job " + lossy_text(job) + ", slots " + ranges + ")";
  }
  return rdb_invalid("the file holds a Valkey slot migration into this node that was in progress when it was saved" +
                      detail +
                      ": the keys of those slots are not all there. Finish or cancel the migration on the Valkey "
                      "node, then save the file again");
}

// Each code is written as an opcode byte, a length and its bytes, followed by the footer of the
// RDB payload form. No codes gives nullopt, not a payload made of a footer alone.
std::optional<std::string> redis_function_dump(const std::vector<std::string>& codes) {
  if (codes.empty()) return std::nullopt;
  std::string out;
  for (const std::string& c : codes) {
    out.push_back(static_cast<char>(0xF5));
    put_length(out, c.size());
    out += c;
  }
  out.push_back(0x0F);
  out.push_back(0x00);
  // Computed after the two version bytes and before its own eight, the range that
  // restore_payload_checked verifies for the RDB form. The loop below writes it low byte first.
  const uint64_t crc = crc64_update(0, out);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((crc >> (8 * i)) & 0xFF));
  return out;
}

// Builds the hash for both the Valkey and the Dragonfly reader. Deadlines already past are stored
// as given, not filtered out. No triples at all is a success that leaves `out` empty.
bool hash_with_ttls(std::vector<FieldTriple>& triples, MaybeValue& out, Error& err) {
  out.reset();
  types::HashInner h;
  bool any_deadline = false;
  for (FieldTriple& t : triples) {
    // Duplicates are looked for after this conversion, so two fields with different bytes but the
    // same resulting text are refused as well.
    const std::string name = lossy_text(t.field);
    if (h.fields.contains(name)) {
      err = rdb_invalid("duplicate hash fields");
      return false;
    }
    if (t.deadline) {
      h.expiries.insert(name, *t.deadline);
      any_deadline = true;
    }
    h.fields.insert(name, types::ElemBytes(t.value));
  }
  if (h.fields.empty()) return true;
  // One field with a deadline makes the whole value an expiring hash; with none it stays a plain
  // hash, which has no place for expiries.
  if (any_deadline)
    out = types::VelmorValue::from_expiring_hash(std::move(h));
  else
    out = types::VelmorValue::from_hash(std::move(h.fields));
  return true;
}

// Adds one member's deadline to a value that is already loaded. The refusals return before the
// value is touched and leave `emptied` unwritten; past the switch, the value is always rebuilt.
bool apply_keydb_subexpiry(types::VelmorValue& value, std::string_view key, std::string_view member,
                           std::string_view expiry, bool& emptied, Error& err) {
  std::string_view t = expiry;
  int64_t n = 0;
  const bool utf8 = base::utf8::valid(t);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  if (!utf8 || !parse_i64(t, n)) {
    err = rdb_invalid("bad KeyDB member expiry for " + std::string(key));
    return false;
  }
  // Zero and negative times become deadline 0, so "-5" ends as a moment long past instead of
  // wrapping to a huge unsigned one.
  const uint64_t deadline = n > 0 ? static_cast<uint64_t>(n) : 0;
  const std::string name = lossy_text(member);
  types::HashInner h;
  // The hash cases move the contents out of `value`, which is a husk until it is assigned again at
  // the end, so no early return belongs in between.
  switch (value.kind()) {
    case types::Kind::Hash:
      // Not yet visible to any other thread while it is loaded.
      h.fields = std::move(value.object<types::FieldMap>().unpublished());
      break;
    case types::Kind::ExpiringHash:
      h = std::move(value.object<types::HashInner>().unpublished());
      break;
    case types::Kind::Set:
    case types::Kind::SortedSet: {
      const std::string word = value.kind() == types::Kind::Set ? "set" : "sorted set";
      err = unrepresentable("the " + word + " " + std::string(key) +
                            " has a member with its own TTL (KeyDB's EXPIREMEMBER): Velmor keeps no TTLs for " + word +
                            " members, and loading the member without its TTL would keep it after KeyDB deletes it");
      return false;
    }
    default:
      err = unrepresentable("KeyDB member TTL on " + std::string(key) + ", a " + std::string(type_word(value.kind())));
      return false;
  }
  // An expiry for a field the hash lacks is ignored, so `expiries` gains no entry without a field.
  if (h.fields.contains(name)) h.expiries.insert(name, deadline);
  // Must be read before `h` is moved into the new value.
  emptied = h.fields.empty();
  value = types::VelmorValue::from_expiring_hash(std::move(h));
  return true;
}

// "-1" succeeds with `out` empty, meaning no deadline. "60" gives (60 + 1675209600) * 1000 =
// 1675209660000. Text that is not a number, or is below -1, fails.
bool member_seconds_to_unix_ms(std::string_view text, std::optional<uint64_t>& out, Error& err) {
  out.reset();
  int64_t s;
  if (!base::utf8::valid(text) || !parse_i64(text, s) || s < -1) {
    err = rdb_invalid("bad Dragonfly member expiry");
    return false;
  }
  if (s == -1) return true;
  const uint64_t secs = static_cast<uint64_t>(s) + DRAGONFLY_EPOCH;
  // The bound on `secs` is checked before the multiplication by 1000, which would otherwise wrap
  // and turn a far deadline into an early one.
  if (secs < DRAGONFLY_EPOCH || secs > std::numeric_limits<uint64_t>::max() / 1000) {
    err = rdb_invalid("Dragonfly member expiry out of range");
    return false;
  }
  out = secs * 1000;
  return true;
}

}  // namespace velmor::persistence::rdb
