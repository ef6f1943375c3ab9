/*
 * Turns one stored value into its snapshot bytes and back: a one-byte type tag, then a body of
 * little-endian numbers, counts and length-prefixed strings. The two `write_vmr_value` forms
 * append tag and body, and collections are encoded under the value's own read lock.
 * `read_vmr_value` is given a tag that its caller has already consumed and picks the body reader
 * for it. A body carries no total length, so writer and reader must agree field by field on the
 * order, and a change to one needs the same change in the other. Readers stop at the first failure
 * and leave the error in the `Reader`. Two things live per thread: the `WITHOUT_LINKS` switch and
 * the packer that batches elements while a collection is read.
 */
#include "persistence/snapshot/values.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "store/shard_map.h"
#include "types/array.h"
#include "types/hash.h"
#include "types/json.h"
#include "types/json_text.h"
#include "types/key_bytes.h"
#include "types/list.h"
#include "types/member_set.h"
#include "types/stream.h"
#include "types/ts.h"
#include "types/vset.h"
#include "types/zset.h"

namespace velmor::persistence::snapshot {

// While this is true on a thread, `write_ts` leaves out a series' compaction rules and source key.
// It is thread-local, so setting it for one encoding does not change what another thread writes at
// the same time.
thread_local bool WITHOUT_LINKS = false;

// Lowest byte first, taken by shifts, so the result does not depend on the host's byte order:
// 0x01020304 becomes 04 03 02 01.
void put_u32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
               static_cast<char>(v >> 24)};
  out.append(b, 4);
}

void put_u64(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}

// The length goes first and there is no terminator, so zero bytes in `s` need no escaping: "ab"
// becomes 02 00 00 00 61 62.
void put_bytes(std::string& out, std::string_view s) {
  put_u32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

namespace {

// Stores the bit pattern and not a decimal text, so negative zero, infinities and the last digit
// of a score come back exactly. `memcpy` is the defined way to view a double as an integer.
void put_f64(std::string& out, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  put_u64(out, bits);
}

void put_f32(std::string& out, float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  put_u32(out, bits);
}

// Sixteen bytes, `ms` before `seq`; `read_id` relies on that order.
void put_id(std::string& out, const types::StreamId& id) {
  put_u64(out, id.ms);
  put_u64(out, id.seq);
}

// Changes ASCII letters only and ignores the locale, so the stored text is the same on every
// machine.
std::string lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}


// The entries of a hash table by key bytes. The tables' own iteration order
// differs from one copy of a value to the next (fresh hash keys), and equal
// data must encode alike: images, DUMP payloads and value digests compare.
std::string_view key_view(const std::string& k) noexcept { return k; }
// Takes part in overload resolution only for key types that have a `view()` method; `std::string`
// has none and goes to the overload above.
template <class K>
auto key_view(const K& k) noexcept -> decltype(k.view()) {
  return k.view();
}
// The result points into `m`, so the map must not change while it is in use; the callers here
// finish their loop before the lock on the value is released. Keys compare as unsigned bytes, so
// 0x80 sorts after "z".
template <class Map>
std::vector<const typename Map::value_type*> by_key(const Map& m) {
  std::vector<const typename Map::value_type*> v;
  v.reserve(m.size());
  for (const auto& e : m) v.push_back(&e);
  std::sort(v.begin(), v.end(), [](const auto* a, const auto* b) {
    return std::string_view(key_view(a->first)) < std::string_view(key_view(b->first));
  });
  return v;
}

// Shared by plain and expiring hashes; the caller has already pushed the tag. `read_hash_fields`
// is the counterpart for both.
void write_hash_fields(std::string& out, const types::FieldMap& m) {
  put_u32(out, static_cast<uint32_t>(m.size()));
  for (const auto& f : m) {
    put_bytes(out, f.name.view());
    put_bytes(out, f.value.view());
  }
}

// The caller holds the series' read lock. Samples, retention, chunk size and labels are common to
// the three tags; the tag says how much follows them.
void write_ts(std::string& out, const types::TsInner& ts) {
  const bool links = !WITHOUT_LINKS;
  const bool source = links && ts.source_key.has_value();
  const bool rules = links && !ts.rules.empty();
  // The source tag wins over the rules tag because its body holds the policy and rules block as
  // well, with the source key at the end. A series with policy LAST, no rules and no source gets
  // TAG_TS. With `WITHOUT_LINKS` set, a series that has rules and another policy still gets
  // TAG_TS_RULES, but with a rule count of 0.
  const uint8_t tag = source ? TAG_TS_SOURCE
                      : (rules || !(ts.duplicate_policy == types::DuplicatePolicy::LAST)) ? TAG_TS_RULES
                                                                                          : TAG_TS;
  out.push_back(static_cast<char>(tag));
  put_u32(out, static_cast<uint32_t>(ts.samples.size()));
  for (const auto& [t, v] : ts.samples) {
    put_u64(out, t);
    put_f64(out, v);
  }
  put_u64(out, ts.retention_ms);
  put_u64(out, ts.chunk_size);
  put_u32(out, static_cast<uint32_t>(ts.labels.size()));
  for (const auto* l : by_key(ts.labels)) {
    put_bytes(out, l->first);
    put_bytes(out, l->second);
  }
  // A TAG_TS body ends after the labels. `read_ts` then leaves the policy at the default of
  // `TsInner`, so this tag may stand only for LAST.
  if (tag == TAG_TS) return;
  put_bytes(out, ts.duplicate_policy.keyword());
  if (!rules) {
    // The zero count is needed: `read_ts` expects a rule count after the policy whenever the tag
    // is not TAG_TS, and would otherwise take the source key's length for it.
    put_u32(out, 0);
  } else {
    put_u32(out, static_cast<uint32_t>(ts.rules.size()));
    for (const types::CompactionRule& rule : ts.rules) {
      put_bytes(out, types::key_bytes::bytes_of(rule.dest_key).view());
      put_bytes(out, lower(rule.aggregation.keyword()));
      put_u64(out, rule.bucket_duration_ms);
      put_u64(out, rule.align_ms);
    }
  }
  if (tag == TAG_TS_SOURCE) put_bytes(out, types::key_bytes::bytes_of(*ts.source_key).view());
}

// Each collection case holds the read lock from the count to the last element, so the count cannot
// disagree with what follows it. JSON is the exception, as its text is complete before the lock is
// dropped. `std::as_const` keeps the access to const members under what is only a read lock.
void write_collection(std::string& out, const types::VelmorValue& v) {
  switch (v.kind()) {
    case types::Kind::String:
      out.push_back(static_cast<char>(TAG_STRING));
      put_bytes(out, v.string_view());
      return;
    case types::Kind::List: {
      auto& o = v.object<types::ListInner>();
      types::ReadGuard g(o.lock);
      const types::ListInner& l = std::as_const(o.value);
      out.push_back(static_cast<char>(TAG_LIST));
      put_u32(out, static_cast<uint32_t>(l.items.size()));
      for (const auto& e : l.items) put_bytes(out, e.view());
      return;
    }
    case types::Kind::Hash: {
      auto& o = v.object<types::FieldMap>();
      types::ReadGuard g(o.lock);
      const types::FieldMap& m = std::as_const(o.value);
      out.push_back(static_cast<char>(TAG_HASH));
      write_hash_fields(out, m);
      return;
    }
    // The fields come before the deadlines because `read_expiring_hash` looks each deadline's name
    // up among the fields it has already read. Deadlines go out in key order, which keeps equal
    // hashes alike.
    case types::Kind::ExpiringHash: {
      auto& o = v.object<types::HashInner>();
      types::ReadGuard g(o.lock);
      const types::HashInner& h = std::as_const(o.value);
      out.push_back(static_cast<char>(TAG_HASH_TTL));
      write_hash_fields(out, h.fields);
      put_u32(out, static_cast<uint32_t>(h.expiries.size()));
      for (const auto* d : by_key(h.expiries.deadlines())) {
        put_bytes(out, d->first);
        put_u64(out, d->second);
      }
      return;
    }
    case types::Kind::Set: {
      auto& o = v.object<types::member_set::MemberSet>();
      types::ReadGuard g(o.lock);
      const types::member_set::MemberSet& s = std::as_const(o.value);
      out.push_back(static_cast<char>(TAG_SET));
      put_u32(out, static_cast<uint32_t>(s.size()));
      for (const auto& m : s) put_bytes(out, m.view());
      return;
    }
    case types::Kind::SortedSet: {
      auto& o = v.object<types::SortedSetInner>();
      types::ReadGuard g(o.lock);
      const types::SortedSetInner& z = std::as_const(o.value);
      out.push_back(static_cast<char>(TAG_ZSET));
      put_u32(out, static_cast<uint32_t>(z.size()));
      for (const auto& e : z.order()) {
        put_bytes(out, e.member.view());
        put_f64(out, e.score);
      }
      return;
    }
    case types::Kind::Json: {
      auto& o = v.object<types::JsonInner>();
      // The text is made under the lock but appended after it is released, so writers of the
      // document do not wait for the copy into `out`.
      std::string text;
      {
        types::ReadGuard g(o.lock);
        const types::JsonInner& j = std::as_const(o.value);
        text = types::json_text::to_compact(j.doc);
      }
      out.push_back(static_cast<char>(TAG_JSON));
      put_bytes(out, text);
      return;
    }
    case types::Kind::Stream: {
      auto& o = v.object<types::StreamInner>();
      types::ReadGuard g(o.lock);
      write_stream_value(out, std::as_const(o.value));
      return;
    }
    case types::Kind::TimeSeries: {
      auto& o = v.object<types::TsInner>();
      types::ReadGuard g(o.lock);
      write_ts(out, std::as_const(o.value));
      return;
    }
    case types::Kind::VectorSet: {
      auto& o = v.object<types::VectorSetInner>();
      types::ReadGuard g(o.lock);
      const types::VectorSetInner& s = std::as_const(o.value);
      out.push_back(static_cast<char>(TAG_VSET));
      put_u32(out, static_cast<uint32_t>(s.dimension()));
      out.push_back(static_cast<char>(metric_code(s.metric)));
      put_u32(out, static_cast<uint32_t>(s.size()));
      for (const types::VectorSetInner::Row row : s.rows_by_name()) {
        put_bytes(out, s.name(row));
        const std::span<const float> vector = s.vector(row);
        // The length is repeated for each row although the header has the dimension; `read_vset`
        // compares the two and refuses a row that differs.
        put_u32(out, static_cast<uint32_t>(vector.size()));
        for (float f : vector) put_f32(out, f);
        // The flag byte tells the reader whether an attribute text follows: 1 and the text, or 0
        // and nothing.
        if (const types::AttrText& attributes = s.attributes(row)) {
          out.push_back(1);
          put_bytes(out, *attributes);
        } else {
          out.push_back(0);
        }
      }
      return;
    }
    case types::Kind::Array: {
      auto& o = v.object<types::ArrayInner>();
      types::ReadGuard g(o.lock);
      const types::ArrayInner& a = std::as_const(o.value);
      out.push_back(static_cast<char>(TAG_ARRAY));
      put_u32(out, static_cast<uint32_t>(a.elements.size()));
      for (const auto& [pos, item] : a.elements) {
        put_u64(out, pos);
        put_bytes(out, item);
      }
      put_u64(out, a.next_insert_index);
      // No ring size is written as 0, and `read_array` turns 0 back into none.
      put_u64(out, a.ring_size.value_or(0));
      return;
    }
  }
}

}  // namespace

// File codes of the distance metric: 0 COSINE, 1 L2, 2 IP.
uint8_t metric_code(types::DistanceMetric m) {
  switch (m) {
    case types::DistanceMetric::L2: return 1;
    case types::DistanceMetric::Ip: return 2;
    case types::DistanceMetric::Cosine: return 0;
  }
  // Reached only by a value outside the enumerators above, which is then written as COSINE.
  return 0;
}

// The reverse of `metric_code`. A code other than 1 and 2 gives Cosine without an error, so 7
// reads the same as 0.
types::DistanceMetric metric_of(uint8_t code) {
  if (code == 1) return types::DistanceMetric::L2;
  if (code == 2) return types::DistanceMetric::Ip;
  return types::DistanceMetric::Cosine;
}

// Takes no lock itself: the caller must keep the stream from changing until this returns, as
// `write_collection` does with its read guard.
void write_stream_value(std::string& out, const types::StreamInner& s) {
  // One setting, producer or non-zero counter is enough to choose the longer form. With none of
  // them the body ends after the groups and the plain tag tells the reader so.
  const bool idmp = s.idmp_duration.has_value() || s.idmp_maxsize.has_value() || !s.producers.empty() ||
                    s.iids_added != 0 || s.iids_duplicates != 0;
  out.push_back(static_cast<char>(idmp ? TAG_STREAM_IDMP : TAG_STREAM));
  put_u32(out, static_cast<uint32_t>(s.entries.size()));
  for (const auto& [id, entry] : s.entries) {
    put_id(out, id);
    types::StreamEntry::Reader items(entry);
    // The entry holds field, value, field, value, while the count is of pairs: an entry of 4 items
    // is written as 2 and `read_stream` reads 2 * 2 strings.
    put_u32(out, static_cast<uint32_t>(items.items() / 2));
    while (std::optional<std::string_view> item = items.next()) put_bytes(out, *item);
  }
  put_id(out, s.last_id);
  put_id(out, s.max_deleted_id);
  put_u64(out, s.entries_added);
  // An absent `aux` is stored as 0, and the reader leaves it unset when it finds 0.
  put_u64(out, s.aux.value_or(0));
  put_u32(out, static_cast<uint32_t>(s.groups.size()));
  // Groups, and the consumers in `seen` below, are sorted by name so that copies of one stream
  // give the same bytes.
  for (const auto* group : by_key(s.groups)) {
    const auto& [name, g] = *group;
    put_bytes(out, name.view());
    put_id(out, g.last_delivered_id);
    put_u64(out, g.entries_read);
    put_u32(out, static_cast<uint32_t>(g.pending.size()));
    for (const auto& [id, pel] : g.pending) {
      put_id(out, id);
      put_bytes(out, pel.consumer.view());
      put_u64(out, pel.delivery_time_ms);
      put_u64(out, pel.delivery_count);
    }
    put_u32(out, static_cast<uint32_t>(g.seen.size()));
    for (const auto* consumer : by_key(g.seen)) {
      put_bytes(out, consumer->first.view());
      put_u64(out, consumer->second);
    }
  }
  if (!idmp) return;
  // 0 stands for an unset duration or size here as well; `read_stream` sets them only when the
  // number is not 0.
  put_u64(out, s.idmp_duration.value_or(0));
  put_u64(out, s.idmp_maxsize.value_or(0));
  put_u64(out, s.iids_added);
  put_u64(out, s.iids_duplicates);
  put_u32(out, static_cast<uint32_t>(s.producers.size()));
  for (const auto* producer : by_key(s.producers)) {
    const auto& [pid, p] = *producer;
    put_bytes(out, pid.view());
    put_u32(out, static_cast<uint32_t>(p.records.size()));
    // Only the records are written. The `ids` lookup of a producer is built again from them on
    // reading, so their order and content are all that has to survive.
    for (const types::IdmpRecord& rec : p.records) {
      put_bytes(out, rec.iid.view());
      put_id(out, rec.id);
      put_u64(out, rec.value);
    }
  }
}

// Adds up the encoded size of a collection and gives up once it reaches `limit`, so a huge value
// costs no full walk. A result below `limit` covers all elements; one at or above it may be
// partial. For a list of "abc" and "de" it is 5 + 7 + 6 = 18, but with a limit of 10 it stops at
// 12.
std::size_t collection_bytes(const types::VelmorValue& v, std::size_t limit) {
  std::size_t n = 5;  // the tag and the count
  // Answers whether to go on counting; the element that reaches the limit is still included in
  // `n`.
  auto add = [&](std::size_t bytes) {
    n += bytes;
    return n < limit;
  };
  switch (v.kind()) {
    case types::Kind::List: {
      auto& o = v.object<types::ListInner>();
      types::ReadGuard g(o.lock);
      for (const auto& e : std::as_const(o.value).items)
        if (!add(4 + e.size())) break;
      return n;
    }
    case types::Kind::Hash: {
      auto& o = v.object<types::FieldMap>();
      types::ReadGuard g(o.lock);
      // The 8 is two four-byte length prefixes, one for the name and one for the value.
      for (const auto& f : std::as_const(o.value))
        if (!add(8 + f.name.size() + f.value.size())) break;
      return n;
    }
    case types::Kind::ExpiringHash: {
      auto& o = v.object<types::HashInner>();
      types::ReadGuard g(o.lock);
      const types::HashInner& h = std::as_const(o.value);
      for (const auto& f : h.fields)
        if (!add(8 + f.name.size() + f.value.size())) break;
      // The 12 is a length prefix and an eight-byte deadline, without the bytes of the name. This
      // part is added even when the loop above stopped early.
      return n + 4 + h.expiries.size() * 12;  // and the fields' deadlines, roughly
    }
    case types::Kind::Set: {
      auto& o = v.object<types::member_set::MemberSet>();
      types::ReadGuard g(o.lock);
      for (const auto& m : std::as_const(o.value))
        if (!add(4 + m.size())) break;
      return n;
    }
    case types::Kind::SortedSet: {
      auto& o = v.object<types::SortedSetInner>();
      types::ReadGuard g(o.lock);
      // The 12 is the member's length prefix and its eight-byte score.
      for (const auto& e : std::as_const(o.value).order())
        if (!add(12 + e.member.size())) break;
      return n;
    }
    // 0 means that no estimate is made for this kind, not that the value is empty: a counted
    // collection gives at least 5.
    default:
      return 0;
  }
}

void write_vmr_value(std::string& out, const types::VelmorValue& v) { write_collection(out, v); }

// A string is written from the reference directly, with the same tag and layout as the String case
// of `write_collection`, so the bytes do not depend on which overload was called.
void write_vmr_value(std::string& out, const store::shard_map::ValueRef& v) {
  if (v.is_string()) {
    out.push_back(static_cast<char>(TAG_STRING));
    put_bytes(out, v.as_str().view());
    return;
  }
  write_collection(out, v.value());
}

// The deepest nesting of brackets outside strings, found in one pass without recursion, so a very
// deep text cannot exhaust the stack. It does not check the syntax or that brackets pair up by
// type. For {"a":[1,"]"]} it answers 2, since the bracket in quotes is skipped.
std::size_t json_text_depth(std::string_view text) noexcept {
  std::size_t depth = 0, most = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // Steps over the escaped character, so the quote in \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > most) most = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The check for a positive depth above keeps a stray closing bracket from wrapping the
      // unsigned count: "]][" gives 1.
      --depth;
    }
  }
  return most;
}

namespace {

// Limits what is reserved for a count read from the input. A damaged count then cannot demand a
// huge allocation up front; a container that really is larger grows as its elements arrive.
uint32_t capped(uint32_t n) { return n < RESERVE_CAP ? n : RESERVE_CAP; }

bool read_id(Reader& r, types::StreamId& id) { return r.u64(id.ms) && r.u64(id.seq); }

std::string text_of_bytes(std::string_view b) {
  // Invalid UTF-8 sequences become U+FFFD.
  std::string out;
  base::utf8::append_lossy(out, b);
  return out;
}

// Reads three body forms: TAG_STREAM_V1 stops after `last_id`, TAG_STREAM goes on through the
// groups, and TAG_STREAM_IDMP adds the settings and producers. Any failed read drops the
// half-built stream and leaves the error in `r`.
std::optional<types::VelmorValue> read_stream(Reader& r, uint8_t tag, const ReadContext&) {
  types::StreamInner s;
  uint32_t n;
  if (!r.u32(n)) return std::nullopt;
  std::string item;
  std::vector<std::string> items;
  std::vector<std::string_view> views;
  for (uint32_t i = 0; i < n; ++i) {
    types::StreamId id;
    uint32_t pairs;
    if (!read_id(r, id) || !r.u32(pairs)) return std::nullopt;
    items.clear();
    items.reserve(std::size_t{capped(pairs)} * 2);
    // Counted in 64 bits because doubling can overflow 32: for 0x80000000 pairs a 32-bit product
    // would be 0 and the loop would read nothing.
    for (uint64_t k = 0; k < uint64_t{pairs} * 2; ++k) {
      if (!r.read_bytes(item)) return std::nullopt;
      items.push_back(std::move(item));
    }
    // The views are taken only once `items` is complete. A growing vector moves its strings, and
    // the bytes of a short string move with it, which would leave earlier views dangling.
    views.assign(items.begin(), items.end());
    // An id that occurs twice keeps the later entry; pending entries, consumers, groups and
    // producers below follow the same rule.
    s.entries.insert_or_assign(id, types::StreamEntry::pack(views));
  }
  if (!read_id(r, s.last_id)) return std::nullopt;
  if (tag != TAG_STREAM_V1) {
    uint64_t cap;
    uint32_t groups;
    if (!read_id(r, s.max_deleted_id) || !r.u64(s.entries_added) || !r.u64(cap) || !r.u32(groups))
      return std::nullopt;
    if (cap != 0) s.aux = cap;
    s.groups.reserve(capped(groups));
    for (uint32_t gi = 0; gi < groups; ++gi) {
      types::ConsumerGroup g;
      std::string name;
      uint32_t pending;
      if (!r.read_bytes(name) || !read_id(r, g.last_delivered_id) || !r.u64(g.entries_read) ||
          !r.u32(pending))
        return std::nullopt;
      g.group_name = types::key_bytes::KeyBytes(name);
      for (uint32_t p = 0; p < pending; ++p) {
        types::StreamId id;
        std::string consumer;
        types::PelEntry pel;
        if (!read_id(r, id) || !r.read_bytes(consumer) || !r.u64(pel.delivery_time_ms) ||
            !r.u64(pel.delivery_count))
          return std::nullopt;
        pel.consumer = types::key_bytes::KeyBytes(consumer);
        g.pending.insert_or_assign(id, std::move(pel));
      }
      uint32_t consumers;
      if (!r.u32(consumers)) return std::nullopt;
      g.seen.reserve(capped(consumers));
      for (uint32_t c = 0; c < consumers; ++c) {
        std::string consumer;
        uint64_t seen;
        if (!r.read_bytes(consumer) || !r.u64(seen)) return std::nullopt;
        g.seen.insert_or_assign(types::key_bytes::KeyBytes(consumer), seen);
      }
      s.groups.insert_or_assign(types::key_bytes::KeyBytes(name), std::move(g));
    }
    if (tag == TAG_STREAM_IDMP) {
      uint64_t duration, maxsize;
      uint32_t producers;
      if (!r.u64(duration) || !r.u64(maxsize) || !r.u64(s.iids_added) || !r.u64(s.iids_duplicates) ||
          !r.u32(producers))
        return std::nullopt;
      if (duration != 0) s.idmp_duration = duration;
      if (maxsize != 0) s.idmp_maxsize = maxsize;
      for (uint32_t p = 0; p < producers; ++p) {
        std::string pid;
        uint32_t records;
        if (!r.read_bytes(pid) || !r.u32(records)) return std::nullopt;
        types::ProducerIdmp state;
        for (uint32_t k = 0; k < records; ++k) {
          std::string iid;
          types::IdmpRecord rec;
          if (!r.read_bytes(iid) || !read_id(r, rec.id) || !r.u64(rec.value)) return std::nullopt;
          rec.iid = types::ElemBytes(iid);
          // Must come before the next line, which moves `rec` away. If an `iid` is repeated, the
          // lookup keeps the last id while `records` keeps both.
          state.ids.insert_or_assign(rec.iid, rec.id);
          state.records.push_back(std::move(rec));
        }
        s.producers.insert_or_assign(types::ElemBytes(pid), std::move(state));
      }
    }
  }
  return types::VelmorValue::from_stream(std::move(s));
}

std::optional<types::VelmorValue> read_ts(Reader& r, uint8_t tag) {
  types::TsInner ts;
  uint32_t n;
  if (!r.u32(n)) return std::nullopt;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t t;
    double v;
    if (!r.u64(t) || !r.f64(v)) return std::nullopt;
    ts.samples.insert_or_assign(t, v);
    // Ends as the timestamp of the last sample in the body, and keeps its initial value for a
    // series without samples.
    ts.last_timestamp = t;
  }
  uint32_t labels;
  if (!r.u64(ts.retention_ms) || !r.u64(ts.chunk_size) || !r.u32(labels)) return std::nullopt;
  std::string name, value;
  for (uint32_t i = 0; i < labels; ++i) {
    if (!r.read_bytes(name) || !r.read_bytes(value)) return std::nullopt;
    ts.labels.insert_or_assign(text_of_bytes(name), text_of_bytes(value));
  }
  if (tag != TAG_TS) {
    std::string policy;
    if (!r.read_bytes(policy)) return std::nullopt;
    std::optional<types::DuplicatePolicy> p = types::DuplicatePolicy::parse(text_of_bytes(policy));
    // The comma stores the error in `r` and then returns an empty result; the same form is used in
    // the other readers. An unknown policy fails the read and is not replaced by a default.
    if (!p) return r.fail(Error::invalid("bad series duplicate policy")), std::nullopt;
    ts.duplicate_policy = *p;
    uint32_t rules;
    if (!r.u32(rules)) return std::nullopt;
    for (uint32_t i = 0; i < rules; ++i) {
      std::string dest, agg;
      types::CompactionRule rule;
      if (!r.read_bytes(dest) || !r.read_bytes(agg)) return std::nullopt;
      std::optional<types::TsAggregation> a = types::TsAggregation::parse(text_of_bytes(agg));
      if (!a) return r.fail(Error::invalid("bad series rule aggregation")), std::nullopt;
      if (!r.u64(rule.bucket_duration_ms) || !r.u64(rule.align_ms)) return std::nullopt;
      // A rule with a bucket of zero length is refused here, so no series read from an image
      // carries one.
      if (rule.bucket_duration_ms == 0) return r.fail(Error::invalid("bad series rule bucket duration")), std::nullopt;
      rule.dest_key = types::key_bytes::text_of(dest).into_string();
      rule.aggregation = *a;
      ts.rules.push_back(std::move(rule));
    }
    if (tag == TAG_TS_SOURCE) {
      std::string source;
      if (!r.read_bytes(source)) return std::nullopt;
      ts.source_key = types::key_bytes::text_of(source).into_string();
    }
  }
  return types::VelmorValue::from_time_series(std::move(ts));
}

std::optional<types::VelmorValue> read_vset(Reader& r) {
  uint32_t dim, n;
  uint8_t metric;
  if (!r.u32(dim) || !r.u8(metric) || !r.u32(n)) return std::nullopt;
  // Dimension and metric come from the header, so a set with no elements still gets both back.
  types::VectorSetInner s = types::VectorSetInner::with_metric(dim, metric_of(metric));
  std::string name, attr;
  std::vector<float> vector;
  vector.reserve(capped(dim));
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t k;
    if (!r.read_bytes(name) || !r.u32(k)) return std::nullopt;
    // Every element of a set has the set's dimension.
    if (k != dim) return r.fail(Error::invalid("bad vector set element dimension")), std::nullopt;
    // Grown as the floats arrive: a damaged dimension fails at the end of
    // the input, not in one huge allocation.
    vector.clear();
    for (uint32_t c = 0; c < k; ++c) {
      float f;
      if (!r.f32(f)) return std::nullopt;
      vector.push_back(f);
    }
    uint8_t flag;
    if (!r.u8(flag)) return std::nullopt;
    types::AttrText attributes;
    // Any flag other than 1 means no attributes, and then no text is read from the input.
    if (flag == 1) {
      if (!r.read_bytes(attr)) return std::nullopt;
      attributes = text_of_bytes(attr);
    }
    s.put(name, vector, std::move(attributes));
  }
  return types::VelmorValue::from_vector_set(std::move(s));
}

std::optional<types::VelmorValue> read_array(Reader& r) {
  uint32_t n;
  if (!r.u32(n)) return std::nullopt;
  types::ArrayInner a;
  std::string item;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t pos;
    if (!r.u64(pos)) return std::nullopt;
    // The highest index accepted is UINT64_MAX - 1. The check comes before the item is read, so
    // the error names the index and not a later problem.
    if (pos == UINT64_MAX) return r.fail(Error::invalid("array index out of range")), std::nullopt;
    if (!r.read_bytes(item)) return std::nullopt;
    a.set(pos, item);
  }
  uint64_t cursor, ring;
  if (!r.u64(cursor) || !r.u64(ring)) return std::nullopt;
  a.next_insert_index = cursor;
  if (ring != 0) a.ring_size = ring;
  return types::VelmorValue::from_array(std::move(a));
}

// One byte string of a collection: a short one copied out of the reader's
// scratch, a long one read straight into its own element.
struct Item {
  std::string small;
  types::ElemBytes big;
  bool is_big = false;
  // Moves a long element out, so it may be called once for each `read_item`. `is_big` decides
  // which member counts; the other may still hold bytes of an earlier item.
  types::ElemBytes take() { return is_big ? std::move(big) : types::ElemBytes(small); }
};

bool read_item(Reader& r, Item& it) {
  uint32_t n;
  if (!r.u32(n)) return false;
  // A string of exactly `SHORT_MAX` bytes is still short; one byte more is read into an element of
  // its own.
  it.is_big = n > types::ElemPacker::SHORT_MAX;
  if (!it.is_big) return r.read_exactly(n, it.small);
  return r.read_element(n, it.big);
}

void add_item(types::ElemPacker& p, Item& it) {
  if (it.is_big)
    p.add(std::move(it.big));
  else
    p.add(it.small);
}

// The thread's packer for the elements of the collection being read, empty: a
// read that failed half-way may have left elements in it.
types::ElemPacker& element_packer() {
  // There is one packer per thread and each call empties it, so a collection must have flushed its
  // elements before another one on this thread asks for the packer.
  thread_local types::ElemPacker p;
  p.clear();
  return p;
}

// Names and values go into the packer in turn and enter the map in batches. On a failure the map
// holds only part of the fields, and the callers then discard it.
bool read_hash_fields(Reader& r, types::FieldMap& m) {
  uint32_t n;
  if (!r.u32(n)) return false;
  m.reserve(capped(n));
  types::ElemPacker& p = element_packer();
  std::string name;
  Item value;
  for (uint32_t i = 0; i < n; ++i) {
    if (!r.read_bytes(name)) return false;
    if (!base::utf8::valid(name)) return r.fail(Error::invalid("bad hash field"));
    if (!read_item(r, value)) return false;
    p.add(name);
    add_item(p, value);
    // Tested only after a whole pair, so a batch never separates a name from its value.
    if (p.full()) m.insert_pairs(p);
  }
  // Inserts the last batch, which did not fill the packer; without it a small hash would come back
  // empty.
  m.insert_pairs(p);
  return true;
}

std::optional<types::VelmorValue> read_expiring_hash(Reader& r, const ReadContext& cx) {
  types::HashInner h;
  if (!read_hash_fields(r, h.fields)) return std::nullopt;
  uint32_t n;
  if (!r.u32(n)) return std::nullopt;
  h.expiries = types::Expiries::with_capacity(capped(n));
  // Taken once, so all fields of the hash are judged against the same moment however long the read
  // takes.
  const uint64_t now = store::shard_map::wall_ms();
  std::string name;
  for (uint32_t i = 0; i < n; ++i) {
    uint64_t deadline;
    if (!r.read_bytes(name)) return std::nullopt;
    if (!base::utf8::valid(name)) return r.fail(Error::invalid("bad expiry field")), std::nullopt;
    if (!r.u64(deadline)) return std::nullopt;
    const bool held = h.fields.contains(name);
    if (cx.drop_stray_field_deadlines && !held) continue;
    // With `now` at 1000, deadlines of 1500 and 1000 are kept. One of 900 is kept only if
    // `fields_held` is set and the field is present; otherwise the field is removed as expired.
    // The `continue` above has already passed over deadlines of absent fields when the context
    // asks for that.
    if (deadline >= now || (cx.fields_held && held)) {
      h.expiries.insert(name, deadline);
    } else {
      types::hash_remove(h.fields, name);
      // Matters when a name is repeated: an earlier record may have stored a later deadline, which
      // must not outlive the field.
      h.expiries.remove(name);
    }
  }
  return types::VelmorValue::from_expiring_hash(std::move(h));
}

// Check-only forms of the simple bodies: stepped over, checked, nothing kept.
bool check_simple(Reader& r, uint8_t tag) {
  uint32_t n;
  switch (tag) {
    case TAG_STRING:
    case TAG_JSON:
      // Only the framing is checked: a JSON text is stepped over here and not parsed.
      return r.skip_bytes();
    case TAG_LIST:
    case TAG_SET:
      if (!r.u32(n)) return false;
      for (uint32_t i = 0; i < n; ++i)
        if (!r.skip_bytes()) return false;
      return true;
    case TAG_HASH: {
      if (!r.u32(n)) return false;
      std::string name;
      for (uint32_t i = 0; i < n; ++i) {
        // The name is read and not skipped, because the UTF-8 check needs its bytes; the value can
        // be stepped over.
        if (!r.read_bytes(name)) return false;
        if (!base::utf8::valid(name)) return r.fail(Error::invalid("bad hash field"));
        if (!r.skip_bytes()) return false;
      }
      return true;
    }
    case TAG_ZSET:
      if (!r.u32(n)) return false;
      for (uint32_t i = 0; i < n; ++i) {
        double score;
        if (!r.skip_bytes() || !r.f64(score)) return false;
        if (std::isnan(score)) return r.fail(Error::invalid("Zset with NAN score detected"));
      }
      return true;
  }
  // Reached for a tag without a case above, with no error put in `r`, so the caller must pass only
  // the tags listed.
  return false;
}

}  // namespace

// An empty result has two meanings: the read failed, or `cx.build` is false and the body was only
// checked. The caller has to ask `r.failed()` to tell them apart. `key` serves only the text of
// the error for a NaN score.
std::optional<types::VelmorValue> read_vmr_value(Reader& r, uint8_t tag, const ReadContext& cx,
                                                 std::string_view key) {
  // The comparison relies on the numbering of the tags: each one up to TAG_ZSET needs a case in
  // `check_simple`. The remaining kinds have no check-only form, so they are built below and then
  // dropped.
  if (!cx.build && (tag <= TAG_ZSET || tag == TAG_JSON)) {
    check_simple(r, tag);
    return std::nullopt;
  }
  std::optional<types::VelmorValue> out;
  switch (tag) {
    case TAG_STRING: {
      // Read straight into the value's own bytes.
      uint32_t n;
      types::shared_bytes::SharedBytes s;
      if (r.u32(n) && r.read_string(n, s)) out = types::VelmorValue::from_string(std::move(s));
      break;
    }
    case TAG_LIST: {
      uint32_t n;
      if (!r.u32(n)) break;
      types::ListInner l;
      types::ElemPacker& p = element_packer();
      Item s;
      bool ok = true;
      for (uint32_t i = 0; i < n && ok; ++i) {
        if (!(ok = read_item(r, s))) break;
        add_item(p, s);
        if (p.full()) l.append(p);
      }
      // Adds the last, partly filled batch. It also runs after a failed read, but `ok` is false
      // then and the list is discarded.
      l.append(p);
      if (ok) out = types::VelmorValue::from_list(std::move(l));
      break;
    }
    case TAG_HASH: {
      types::FieldMap m;
      if (read_hash_fields(r, m)) out = types::VelmorValue::from_hash(std::move(m));
      break;
    }
    case TAG_SET: {
      uint32_t n;
      if (!r.u32(n)) break;
      auto set = types::member_set::MemberSet::with_capacity(capped(n));
      Item s;
      bool ok = true;
      for (uint32_t i = 0; i < n && ok; ++i) {
        if (!(ok = read_item(r, s))) break;
        if (s.is_big)
          set.insert(std::move(s.big));
        else
          set.insert_bytes(s.small);
      }
      if (ok) out = types::VelmorValue::from_set(std::move(set));
      break;
    }
    case TAG_ZSET: {
      uint32_t n;
      if (!r.u32(n)) break;
      types::SortedSetInner z;
      Item m;
      bool ok = true;
      for (uint32_t i = 0; i < n && ok; ++i) {
        double score;
        // `&&` binds tighter than the assignment, so `ok` is true only if both the member and its
        // score were read.
        if (!(ok = read_item(r, m) && r.f64(score))) break;
        // NaN compares false with every number, so it has no place in an order by score.
        if (std::isnan(score)) {
          ok = r.fail(Error::invalid("Zset with NAN score detected in key '" +
                                     text_of_bytes(key) + "'"));
          break;
        }
        z.insert(m.take(), score);
      }
      if (ok) out = types::VelmorValue::from_sorted_set(std::move(z));
      break;
    }
    case TAG_JSON: {
      std::string text;
      if (!r.read_bytes(text)) break;
      std::optional<types::JsonDoc> doc = types::json_text::read(text);
      // The nesting depth is measured only after parsing has failed, to choose the message: valid
      // UTF-8 that reaches `MAX_NESTING` is reported as too deep, anything else as unparsable.
      if (!doc) {
        // A body that does not parse is refused, never loaded as null in
        // place of the document that was saved.
        if (base::utf8::valid(text) && json_text_depth(text) >= types::json_text::MAX_NESTING)
          r.fail(Error::invalid("JSON document nested too deeply"));
        else
          r.fail(Error::invalid("JSON document does not parse"));
        break;
      }
      out = types::VelmorValue::from_json(types::JsonInner{std::move(*doc)});
      break;
    }
    case TAG_STREAM_V1:
    case TAG_STREAM:
    case TAG_STREAM_IDMP:
      out = read_stream(r, tag, cx);
      break;
    case TAG_TS:
    case TAG_TS_RULES:
    case TAG_TS_SOURCE:
      out = read_ts(r, tag);
      break;
    case TAG_VSET:
      out = read_vset(r);
      break;
    case TAG_HASH_TTL:
      out = read_expiring_hash(r, cx);
      break;
    case TAG_ARRAY:
      out = read_array(r);
      break;
    default:
      // Without knowing the tag there is no way to find where the body ends, so the value cannot
      // be skipped and the read has to fail.
      r.fail(Error::invalid("unknown type tag " + std::to_string(tag)));
  }
  if (r.failed()) return std::nullopt;
  // Kinds without a check-only form arrive here fully built; the value has served to check its
  // body and is dropped.
  if (!cx.build) return std::nullopt;
  return out;
}

}  // namespace velmor::persistence::snapshot
