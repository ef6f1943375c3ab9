/*
 * Turns the bytes after a type byte into a store value. A switch on the type picks a reader, which
 * pulls from the shared Reader, builds a container locally and assigns the result only once
 * everything has been read, so a failure leaves no half-built value. Failures are recorded on the
 * Reader and passed up as false. A second switch walks the same layouts without building anything,
 * so a change to a layout must be made in both. List and hash readers gather elements in one
 * packer per thread and hand them over in batches.
 */
#include "persistence/rdb/values.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/loglevel.h"
#include "base/utf8.h"
#include "persistence/rdb/json_value.h"
#include "persistence/rdb/packed.h"
#include "types/hash.h"
#include "types/json.h"
#include "types/key_bytes.h"
#include "types/list.h"
#include "types/member_set.h"
#include "types/shared_bytes.h"
#include "types/zset.h"

namespace velmor::persistence::rdb {

namespace {

constexpr std::string_view NAN_SCORE = "Zset with NAN score detected";
constexpr std::string_view JSON_MODULE = "ReJSON-RL";
constexpr uint64_t JSON_MAX_DEPTH = 127;

bool fail(Reader& r, Error e) { return r.fail(std::move(e)); }

// A count as the value reader takes it: a marker counts as its kind.
bool read_count(Reader& r, uint64_t& n) {
  Length l;
  if (!read_length(r, l)) return false;
  n = l.value;
  return true;
}

bool read_le64(Reader& r, uint64_t& v) { return r.u64(v); }

std::string field_text(std::string_view bytes) { return types::key_bytes::text_of(bytes).into_string(); }

// The thread's packer for the elements of the collection being read, empty: a
// read that failed half-way may have left elements in it.
types::ElemPacker& element_packer() {
  // As the packer is shared, code that holds it must not call anything that asks for it again: the
  // clear would drop the elements still waiting.
  thread_local types::ElemPacker p;
  p.clear();
  return p;
}

// A list value of `n` nodes read by `node(packer)`, which adds each node's
// elements (one for a plain list, a whole ziplist or quicklist container);
// the packer is handed to the list whenever it fills.
template <class Node>
bool read_list_nodes(Reader& r, MaybeValue& out, Node&& node) {
  uint64_t n;
  if (!read_count(r, n)) return false;
  types::ListInner l;
  types::ElemPacker& p = element_packer();
  for (uint64_t i = 0; i < n; ++i) {
    if (!node(p)) return false;
    // Tested between nodes, so all the elements of one ziplist or listpack go in before the packer
    // is handed over.
    if (p.full()) l.append(p);
  }
  // Hands over what is left since the last full batch.
  l.append(p);
  out = types::VelmorValue::from_list(std::move(l));
  return true;
}

// A hash field's name and value into the packer, as the map takes them.
void add_packed_field(types::ElemPacker& p, std::string_view field, std::string_view value) {
  // Name first, then value: insert_pairs takes the packed elements two by two.
  p.add(types::key_bytes::text_of(field).view());
  p.add(value);
}

bool read_list(Reader& r, MaybeValue& out) {
  std::string s;
  types::ElemBytes big;
  bool is_big;
  return read_list_nodes(r, out, [&](types::ElemPacker& p) {
    if (!read_string_element(r, s, big, is_big)) return false;
    // A long element is moved in, while a short one comes from `s`, which is used again for the
    // next element.
    if (is_big)
      p.add(std::move(big));
    else
      p.add(s);
    return true;
  });
}

// Builds the set member by member. The count only drives the loop and is not compared with the
// size of the set, so a repeated member is no error.
bool read_set(Reader& r, MaybeValue& out) {
  uint64_t n;
  if (!read_count(r, n)) return false;
  types::member_set::MemberSet set;
  std::string s;
  types::ElemBytes big;
  bool is_big;
  for (uint64_t i = 0; i < n; ++i) {
    if (!read_string_element(r, s, big, is_big)) return false;
    if (is_big)
      set.insert(std::move(big));
    else
      set.insert_bytes(s);
  }
  out = types::VelmorValue::from_set(std::move(set));
  return true;
}

// Reads members with scores written as text. The byte before a score is its length up to 252; 253,
// 254 and 255 stand for NaN, plus infinity and minus infinity and have no text after them. So a
// byte of 3 is followed by "1.5", and 254 by the next member.
bool read_text_zset(Reader& r, MaybeValue& out) {
  uint64_t n;
  if (!read_count(r, n)) return false;
  types::SortedSetInner z;
  std::string member, text;
  for (uint64_t i = 0; i < n; ++i) {
    uint8_t len;
    if (!read_string(r, member) || !r.u8(len)) return false;
    double score;
    if (len == 253) return fail(r, bare_invalid(NAN_SCORE));
    if (len == 254) {
      score = std::numeric_limits<double>::infinity();
    } else if (len == 255) {
      score = -std::numeric_limits<double>::infinity();
    } else {
      if (!r.read_exactly(len, text)) return false;
      if (!base::utf8::valid(text) || !parse_score(text, score)) return fail(r, bare_invalid("bad double encoding"));
      // The text itself can also parse to NaN, which would have no place in a score order.
      if (std::isnan(score)) return fail(r, bare_invalid(NAN_SCORE));
    }
    z.insert(types::ElemBytes(member), score);
  }
  out = types::VelmorValue::from_sorted_set(std::move(z));
  return true;
}

bool read_binary_zset(Reader& r, MaybeValue& out) {
  uint64_t n;
  if (!read_count(r, n)) return false;
  types::SortedSetInner z;
  std::string member;
  types::ElemBytes big;
  bool is_big;
  for (uint64_t i = 0; i < n; ++i) {
    double score;
    if (!read_string_element(r, member, big, is_big) || !r.f64(score)) return false;
    // The eight bytes can encode NaN directly, so the test is needed here too.
    if (std::isnan(score)) return fail(r, bare_invalid(NAN_SCORE));
    z.insert(is_big ? std::move(big) : types::ElemBytes(member), score);
  }
  out = types::VelmorValue::from_sorted_set(std::move(z));
  return true;
}

bool read_hash(Reader& r, MaybeValue& out) {
  uint64_t n;
  if (!read_count(r, n)) return false;
  types::FieldMap h;
  // The count comes from the file before any field has been seen, so the reservation is capped; a
  // larger hash grows as its fields arrive.
  h.reserve(static_cast<std::size_t>(std::min<uint64_t>(n, snapshot::RESERVE_CAP)));
  types::ElemPacker& p = element_packer();
  std::string field, value;
  types::ElemBytes big;
  bool is_big;
  for (uint64_t i = 0; i < n; ++i) {
    if (!read_string(r, field) || !read_string_element(r, value, big, is_big)) return false;
    p.add(types::key_bytes::text_of(field).view());
    if (is_big)
      p.add(std::move(big));
    else
      p.add(value);
    // Tested only after the value is in, so a batch never ends between a name and its value.
    if (p.full()) h.insert_pairs(p);
  }
  h.insert_pairs(p);
  out = types::VelmorValue::from_hash(std::move(h));
  return true;
}

// Reads a module value, of which only the JSON type is accepted. The type name is checked before
// the module's data is read, because the rest makes sense only for that module.
bool read_module_value(Reader& r, MaybeValue& out) {
  uint64_t id;
  if (!read_plain_length(r, id)) return false;
  const ModuleType t = module_type_name(id);
  if (t.name != JSON_MODULE) return fail(r, rdb_invalid("values of module type " + t.name + " are not supported"));
  std::vector<std::string> strings;
  if (!read_module_strings(r, strings)) return false;
  if (strings.size() != 1) return fail(r, rdb_invalid("a RedisJSON value is not one string"));
  JsonResult doc;
  Error err;
  // The version in the low bits of the id tells the form of the string: JSON text up to 3, CBOR
  // from 4 on.
  const bool ok = t.version <= 3 ? json_text_to_json(strings[0], doc, err) : cbor_to_json(strings[0], doc, err);
  if (!ok) return fail(r, std::move(err));
  // Depth is known only after parsing; 127 levels pass and 128 are refused.
  if (doc.depth > JSON_MAX_DEPTH) return fail(r, rdb_invalid("RedisJSON document nested too deeply"));
  out = types::VelmorValue::from_json(types::JsonInner{std::move(doc.doc)});
  return true;
}

bool read_ziplist_list(Reader& r, MaybeValue& out) {
  std::string blob;
  if (!read_string(r, blob)) return false;
  std::vector<std::string> items;
  ziplist_items(blob, items);
  types::ListInner l;
  types::ElemPacker& p = element_packer();
  for (const std::string& s : items) p.add(s);
  l.append(p);
  out = types::VelmorValue::from_list(std::move(l));
  return true;
}

// The integers come out of the blob as strings and go in as ordinary members.
bool read_intset(Reader& r, MaybeValue& out) {
  std::string blob;
  if (!read_string(r, blob)) return false;
  std::vector<std::string> members;
  intset_members(blob, members);
  types::member_set::MemberSet set;
  for (const std::string& m : members) set.insert_bytes(m);
  out = types::VelmorValue::from_set(std::move(set));
  return true;
}

bool read_ziplist_zset(Reader& r, MaybeValue& out) {
  std::string blob;
  if (!read_string(r, blob)) return false;
  std::vector<std::string> items;
  ziplist_items(blob, items);
  types::SortedSetInner z;
  // Items alternate between member and score. The bound takes whole pairs only, so five items give
  // two members and the last is left out.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    double score;
    if (!base::utf8::valid(items[i + 1]) || !parse_score(items[i + 1], score))
      return fail(r, bare_invalid("bad ziplist zset score"));
    if (std::isnan(score)) return fail(r, bare_invalid(NAN_SCORE));
    z.insert(types::ElemBytes(items[i]), score);
  }
  out = types::VelmorValue::from_sorted_set(std::move(z));
  return true;
}

bool read_ziplist_hash(Reader& r, MaybeValue& out) {
  std::string blob;
  if (!read_string(r, blob)) return false;
  std::vector<std::string> items;
  ziplist_items(blob, items);
  types::FieldMap h;
  h.reserve(items.size() / 2);
  types::ElemPacker& p = element_packer();
  // Whole pairs only, as for sorted sets: an odd last item is not stored.
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) add_packed_field(p, items[i], items[i + 1]);
  h.insert_pairs(p);
  out = types::VelmorValue::from_hash(std::move(h));
  return true;
}

bool read_ziplists_list(Reader& r, MaybeValue& out) {
  std::string blob;
  std::vector<std::string> items;
  return read_list_nodes(r, out, [&](types::ElemPacker& p) {
    if (!read_string(r, blob)) return false;
    // The vector is shared by all nodes, so without this the items of earlier nodes could be added
    // again.
    items.clear();
    ziplist_items(blob, items);
    for (const std::string& s : items) p.add(s);
    return true;
  });
}

bool read_listpack_hash(Reader& r, MaybeValue& out) {
  std::string blob;
  if (!read_string(r, blob)) return false;
  types::FieldMap h;
  Error err;
  // The unpacking error arrives in `err`, apart from the Reader, and has to be put on it for
  // callers to see.
  if (!listpack_into_hash(blob, h, err)) return fail(r, std::move(err));
  out = types::VelmorValue::from_hash(std::move(h));
  return true;
}

bool read_listpack_zset(Reader& r, MaybeValue& out) {
  std::string blob;
  if (!read_string(r, blob)) return false;
  types::SortedSetInner z;
  Error err;
  if (!listpack_into_zset(blob, z, err)) return fail(r, std::move(err));
  out = types::VelmorValue::from_sorted_set(std::move(z));
  return true;
}

bool read_quicklist(Reader& r, MaybeValue& out) {
  std::string blob;
  std::vector<std::string> items;
  return read_list_nodes(r, out, [&](types::ElemPacker& p) {
    uint64_t container;
    if (!read_count(r, container) || !read_string(r, blob)) return false;
    // Container 1 means the blob is itself one element, and 2 means it is a listpack of many.
    if (container == 1) {
      p.add(blob);
    } else if (container == 2) {
      items.clear();
      Error err;
      if (!lp_elements(blob, items, err)) return fail(r, std::move(err));
      for (const std::string& s : items) p.add(s);
    } else {
      return fail(r, bare_invalid("unknown quicklist container " + std::to_string(container)));
    }
    return true;
  });
}

bool read_listpack_set(Reader& r, MaybeValue& out) {
  std::string blob;
  if (!read_string(r, blob)) return false;
  std::vector<std::string> items;
  Error err;
  if (!lp_elements(blob, items, err)) return fail(r, std::move(err));
  types::member_set::MemberSet set;
  for (const std::string& m : items) set.insert_bytes(m);
  out = types::VelmorValue::from_set(std::move(set));
  return true;
}

// Stores one field, with an expiry unless the deadline is 0. The name is converted once so that
// both maps use the same key.
void put_field(types::HashInner& h, std::string_view field, std::string_view value, uint64_t deadline) {
  const std::string name = field_text(field);
  if (deadline != 0) h.expiries.insert(name, deadline);
  h.fields.insert(name, types::ElemBytes(value));
}

// Reads a hash whose expiries are stored relative to a base time. A stored 0 means no expiry, and
// any other number is one more than the distance from the base: with base 1000, 1 gives 1000 and
// 501 gives 1500.
bool read_ttl_hash(Reader& r, MaybeValue& out) {
  uint64_t base_bits;
  if (!read_le64(r, base_bits)) return false;
  const auto base = static_cast<int64_t>(base_bits);
  uint64_t n;
  if (!read_plain_length(r, n)) return false;
  types::HashInner h;
  std::string field, value;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t ttl;
    if (!read_plain_length(r, ttl) || !read_string(r, field) || !read_string(r, value)) return false;
    uint64_t deadline = 0;
    if (ttl != 0) {
      const auto b = static_cast<uint64_t>(base);
      // Written as a subtraction so that the test itself cannot overflow. A negative base matters
      // only once a field has an expiry.
      if (base < 0 || ttl - 1 > std::numeric_limits<uint64_t>::max() - b)
        return fail(r, rdb_invalid("bad hash expiry"));
      deadline = b + (ttl - 1);
    }
    put_field(h, field, value, deadline);
  }
  out = types::VelmorValue::from_expiring_hash(std::move(h));
  return true;
}

bool read_listpack_ttl_hash(Reader& r, MaybeValue& out) {
  uint64_t ignored_base;
  // Read to get past its eight bytes: the deadlines in this listpack are absolute and need no
  // base.
  if (!read_le64(r, ignored_base)) return false;
  std::string blob;
  if (!read_string(r, blob)) return false;
  std::vector<std::string> elements;
  Error err;
  if (!lp_elements(blob, elements, err)) return fail(r, std::move(err));
  // Checked before the loop, so seven elements are refused before any field is stored; an empty
  // listpack passes.
  if (elements.size() % 3 != 0) return fail(r, rdb_invalid("hash listpack is not field, value, TTL triples"));
  types::HashInner h;
  LpCursor c(elements);
  while (!c.done()) {
    std::string_view field, value;
    int64_t deadline;
    if (!c.next_bytes(field, err) || !c.next_bytes(value, err) || !c.next_int(deadline, err))
      return fail(r, std::move(err));
    // Must precede the cast below, which would turn a negative number into a huge deadline.
    if (deadline < 0) return fail(r, rdb_invalid("negative count in a listpack"));
    put_field(h, field, value, static_cast<uint64_t>(deadline));
  }
  out = types::VelmorValue::from_expiring_hash(std::move(h));
  return true;
}

}  // namespace

// Must list exactly the types that have a case in read_value: 6, 8, 9, 22 and 23 are absent from
// both.
bool known_type(uint8_t type) noexcept {
  return type <= 5 || type == 7 || (type >= 10 && type <= 21) || (type >= 24 && type <= 27);
}

// Types that step_over_value can pass. Strings, modules, streams and hashes with field expiries
// are left out, so those have to go another way.
bool steppable_type(uint8_t type) noexcept {
  switch (type) {
    case 1: case 2: case 3: case 4: case 5: case 10: case 11: case 12: case 13: case 14: case 16: case 17: case 18:
    case 20:
      return true;
    default:
      return false;
  }
}

// Moves the reader past one value without building it. Call it only for types that steppable_type
// accepts, since any other would be taken for a single string and leave the reader at the wrong
// place.
bool step_over_value(Reader& r, uint8_t type, std::string& scratch) {
  uint64_t n;
  switch (type) {
    case 1:
    case 2:
    case 14:
      if (!read_count(r, n)) return false;
      for (uint64_t i = 0; i < n; ++i)
        if (!step_over_string(r, scratch)) return false;
      return true;
    case 4:
      if (!read_count(r, n)) return false;
      for (uint64_t i = 0; i < n; ++i)
        if (!step_over_string(r, scratch) || !step_over_string(r, scratch)) return false;
      return true;
    case 3:
      if (!read_count(r, n)) return false;
      for (uint64_t i = 0; i < n; ++i) {
        uint8_t len;
        if (!step_over_string(r, scratch) || !r.u8(len)) return false;
        if (len == 253) return r.fail(bare_invalid(NAN_SCORE));
        // Only lengths below 253 have text after them. The text is read but not parsed, so a
        // malformed score goes unnoticed here.
        if (len < 253 && !r.read_exactly(len, scratch)) return false;
      }
      return true;
    case 5:
      if (!read_count(r, n)) return false;
      for (uint64_t i = 0; i < n; ++i) {
        double score;
        // The score is read for its eight bytes alone and is not tested for NaN.
        if (!step_over_string(r, scratch) || !r.f64(score)) return false;
      }
      return true;
    case 18:
      if (!read_count(r, n)) return false;
      for (uint64_t i = 0; i < n; ++i) {
        uint64_t container;
        if (!read_count(r, container) || !step_over_string(r, scratch)) return false;
        if (container != 1 && container != 2)
          return r.fail(bare_invalid("unknown quicklist container " + std::to_string(container)));
      }
      return true;
    default:
      // The packed types keep the whole collection in one string, so a single step passes it.
      return step_over_string(r, scratch);
  }
}

// Reads one value of the given type, whose type byte the caller has already taken.
bool read_value(Reader& r, uint8_t type, MaybeValue& out) {
  // Clears what an earlier call left, so that after a failure `out` is empty.
  out.reset();
  switch (type) {
    case 0: {
      std::string s;
      types::shared_bytes::SharedBytes big;
      bool is_big;
      if (!read_string_value(r, s, big, is_big)) return false;
      if (is_big) {
        out = types::VelmorValue::from_string(std::move(big));
        return true;
      }
      // Strings of this size arrive in `s` and not in `big`, so testing here covers them all.
      if (s.size() > std::numeric_limits<uint32_t>::max())
        return fail(r, rdb_invalid("a string value of 4 GiB or more does not fit a key here"));
      out = types::VelmorValue::from_string(types::shared_bytes::SharedBytes::make(s));
      return true;
    }
    case 1: return read_list(r, out);
    case 2: return read_set(r, out);
    case 3: return read_text_zset(r, out);
    case 4: return read_hash(r, out);
    case 5: return read_binary_zset(r, out);
    case 7: return read_module_value(r, out);
    case 10: return read_ziplist_list(r, out);
    case 11: return read_intset(r, out);
    case 12: return read_ziplist_zset(r, out);
    case 13: return read_ziplist_hash(r, out);
    case 14: return read_ziplists_list(r, out);
    case 16: return read_listpack_hash(r, out);
    case 17: return read_listpack_zset(r, out);
    case 18: return read_quicklist(r, out);
    case 20: return read_listpack_set(r, out);
    case 24: return read_ttl_hash(r, out);
    case 25: return read_listpack_ttl_hash(r, out);
    case 15:
    case 19:
    case 21:
    case 26:
    // One reader serves the five stream layouts, and the type tells it which later additions to
    // expect.
    case 27: {
      types::StreamInner s;
      if (!read_stream(r, type, s)) return false;
      out = types::VelmorValue::from_stream(std::move(s));
      return true;
    }
    default:
      // The level is tested first so that the message is not built when warnings are off.
      if (base::loglevel::enabled(base::loglevel::WARN))
        base::loglevel::write(base::loglevel::WARN,
                              "RDB: unknown type byte " + hex_byte(type) + " \xE2\x80\x94 stopping load");
      return fail(r, bare_invalid("unsupported RDB type " + std::to_string(type)));
  }
}

}  // namespace velmor::persistence::rdb
