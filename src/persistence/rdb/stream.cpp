// Stream values: nodes of entries packed in listpacks under a master ID, then
// the stream's counters, consumer groups with their pending entries and
// consumers, and (layout 26 on) idempotent-producer records.
#include <absl/container/btree_set.h>

#include "persistence/rdb/packed.h"
#include "persistence/rdb/values.h"

namespace velmor::persistence::rdb {

namespace {

bool fail(Reader& r, Error e) { return r.fail(std::move(e)); }

// base + delta within 0 … 2^64 − 1.
bool add_delta(uint64_t base, int64_t delta, uint64_t& out) {
  // 128 bits hold every sum, so nothing wraps before the range test: base 5 with delta -6 gives -1
  // and is refused, as is 2^64 − 1 with delta 1.
  const __int128 v = static_cast<__int128>(base) + delta;
  if (v < 0 || v > static_cast<__int128>(UINT64_MAX)) return false;
  out = static_cast<uint64_t>(v);
  return true;
}

bool read_time(Reader& r, uint64_t& out) {
  uint64_t bits;
  if (!read_millisecond_time(r, bits)) return false;
  // A time with the top bit set is negative as a signed number and becomes 0.
  const auto t = static_cast<int64_t>(bits);
  out = t < 0 ? 0 : static_cast<uint64_t>(t);
  return true;
}

// Adds one node's live entries to the stream. The listpack holds the counts of valid and deleted
// entries, the master field names, a closing 0, and then the entries up to its end.
bool read_node(Reader& r, types::StreamInner& s) {
  std::string key, body;
  if (!read_string(r, key)) return false;
  if (key.size() != 16) return fail(r, rdb_invalid("stream node key is not a stream ID"));
  types::StreamId master;
  // The key is big-endian, milliseconds before sequence. The cast to uint8_t keeps a byte of 0x80
  // or more from being sign-extended over the bits already gathered.
  for (int i = 0; i < 8; ++i) master.ms = master.ms << 8 | static_cast<uint8_t>(key[static_cast<std::size_t>(i)]);
  for (int i = 8; i < 16; ++i) master.seq = master.seq << 8 | static_cast<uint8_t>(key[static_cast<std::size_t>(i)]);
  if (!read_string(r, body)) return false;
  std::vector<std::string> elements;
  Error err;
  if (!lp_elements(body, elements, err)) return fail(r, std::move(err));
  LpCursor c(elements);
  int64_t valid, deleted, fields;
  if (!c.next_int(valid, err) || !c.next_int(deleted, err) || !c.next_int(fields, err)) return fail(r, std::move(err));
  if (valid < 0 || deleted < 0 || fields < 0) return fail(r, rdb_invalid("negative count in a listpack"));
  std::vector<std::string_view> master_fields;
  for (int64_t i = 0; i < fields; ++i) {
    std::string_view f;
    if (!c.next_bytes(f, err)) return fail(r, std::move(err));
    master_fields.push_back(f);
  }
  int64_t closing;
  if (!c.next_int(closing, err)) return fail(r, std::move(err));
  if (closing != 0) return fail(r, rdb_invalid("stream master entry is not closed by 0"));
  int64_t seen_valid = 0, seen_deleted = 0;
  std::vector<std::string_view> items;
  while (!c.done()) {
    int64_t flags, ms_delta, seq_delta;
    if (!c.next_int(flags, err) || !c.next_int(ms_delta, err) || !c.next_int(seq_delta, err))
      return fail(r, std::move(err));
    types::StreamId id;
    // Both parts are relative to the master, each on its own, and may go down: master 5-10 with
    // deltas 1 and -10 gives 6-0.
    if (!add_delta(master.ms, ms_delta, id.ms) || !add_delta(master.seq, seq_delta, id.seq))
      return fail(r, rdb_invalid("stream entry ID out of range"));
    items.clear();
    // Bit 2 marks an entry with the master's field names, so only the values are stored and the
    // names are put back in here.
    if (flags & 2) {
      for (std::string_view f : master_fields) {
        std::string_view v;
        if (!c.next_bytes(v, err)) return fail(r, std::move(err));
        items.push_back(f);
        items.push_back(v);
      }
    } else {
      // Otherwise the entry brings its own count of pairs, each a name and a value.
      int64_t k;
      if (!c.next_int(k, err)) return fail(r, std::move(err));
      if (k < 0) return fail(r, rdb_invalid("negative count in a listpack"));
      for (int64_t i = 0; i < k; ++i) {
        std::string_view f, v;
        if (!c.next_bytes(f, err) || !c.next_bytes(v, err)) return fail(r, std::move(err));
        items.push_back(f);
        items.push_back(v);
      }
    }
    int64_t element_count;
    // Read only to move the cursor to the next entry; the value is not compared with anything.
    if (!c.next_int(element_count, err)) return fail(r, std::move(err));
    // A deleted entry is parsed in full, since the cursor must pass its fields, but it is only
    // counted.
    if (flags & 1) {
      ++seen_deleted;
    } else {
      // A repeated ID replaces the earlier entry yet still counts as valid here; the stream's
      // declared length is later held against the number of distinct IDs.
      s.entries.insert_or_assign(id, types::StreamEntry::pack(items));
      ++seen_valid;
    }
  }
  if (seen_valid != valid || seen_deleted != deleted)
    return fail(r, rdb_invalid("stream node's entry counts do not match its entries"));
  return true;
}

// Reads one group: its position, then the pending entries without owners, then the consumers,
// whose ID lists assign those owners. The stream's entries, last ID and counters must already be
// set, because the estimate for older layouts uses them.
bool read_group(Reader& r, uint8_t type, types::StreamInner& s) {
  std::string name;
  types::ConsumerGroup g;
  if (!read_string(r, name) || !read_stream_id(r, g.last_delivered_id)) return false;
  if (type >= 19) {
    if (!read_plain_length(r, g.entries_read)) return false;
  } else {
    const int64_t estimate = estimated_entries_read(s, g.last_delivered_id);
    // UINT64_MAX stands for a position that cannot be worked out.
    g.entries_read = estimate < 0 ? UINT64_MAX : static_cast<uint64_t>(estimate);
  }
  g.group_name = types::key_bytes::KeyBytes(name);
  uint64_t pending;
  if (!read_plain_length(r, pending)) return false;
  for (uint64_t i = 0; i < pending; ++i) {
    types::StreamId id;
    types::PelEntry e;
    if (!read_raw_stream_id(r, id) || !read_time(r, e.delivery_time_ms) || !read_plain_length(r, e.delivery_count))
      return false;
    if (!g.pending.try_emplace(id, std::move(e)).second) return fail(r, rdb_invalid("a pending entry is listed twice"));
  }
  // Pending entries given to a consumer (or released) so far.
  absl::btree_set<types::StreamId> owned;
  uint64_t consumers;
  if (!read_plain_length(r, consumers)) return false;
  for (uint64_t i = 0; i < consumers; ++i) {
    std::string consumer;
    uint64_t seen, active;
    if (!read_string(r, consumer) || !read_time(r, seen)) return false;
    // Layouts before 21 store one time per consumer, which then serves for both.
    active = seen;
    if (type >= 21 && !read_time(r, active)) return false;
    const types::key_bytes::KeyBytes cname(consumer);
    // Recorded even for a consumer with no pending entries, so that it is not lost.
    g.seen.insert_or_assign(cname, seen);
    if (active > 0) g.active.insert_or_assign(cname, active);
    uint64_t n;
    if (!read_plain_length(r, n)) return false;
    for (uint64_t k = 0; k < n; ++k) {
      types::StreamId id;
      if (!read_raw_stream_id(r, id)) return false;
      // An ID must be pending in the group and not yet claimed, so no entry can have two owners,
      // nor appear twice under one.
      auto it = g.pending.find(id);
      if (it == g.pending.end() || !owned.insert(id).second)
        return fail(r, rdb_invalid("a consumer owns an entry the group does not"));
      it->second.consumer = cname;
    }
  }
  if (type >= 27) {
    uint64_t released;
    if (!read_plain_length(r, released)) return false;
    for (uint64_t k = 0; k < released; ++k) {
      types::StreamId id;
      if (!read_raw_stream_id(r, id)) return false;
      auto it = g.pending.find(id);
      if (it == g.pending.end() || !owned.insert(id).second)
        return fail(r, rdb_invalid("a released entry is owned or not pending"));
      // A released entry stays pending with no consumer set. Sharing `owned` with the loop above
      // makes released and owned exclude each other.
      it->second.delivery_time_ms = 0;
    }
  }
  s.groups.insert_or_assign(types::key_bytes::KeyBytes(name), std::move(g));
  return true;
}

bool read_producers(Reader& r, types::StreamInner& s) {
  uint64_t duration, maxsize, producers;
  if (!read_plain_length(r, duration) || !read_plain_length(r, maxsize) || !read_plain_length(r, producers))
    return false;
  s.idmp_duration = duration;
  s.idmp_maxsize = maxsize;
  for (uint64_t p = 0; p < producers; ++p) {
    std::string pid;
    uint64_t records;
    if (!read_string(r, pid) || !read_plain_length(r, records)) return false;
    types::ProducerIdmp state;
    for (uint64_t k = 0; k < records; ++k) {
      std::string iid;
      types::IdmpRecord rec;
      if (!read_string(r, iid) || !read_stream_id(r, rec.id)) return false;
      rec.iid = types::ElemBytes(iid);
      // The record's value is the millisecond part of its ID: 1700-3 gives 1700.
      rec.value = rec.id.ms;
      // Must come before the move below, which takes `rec.iid` away. The map serves lookup by iid,
      // while the vector keeps file order.
      state.ids.insert_or_assign(rec.iid, rec.id);
      state.records.push_back(std::move(rec));
    }
    // A producer without records is read but not kept.
    if (records > 0) s.producers.insert_or_assign(types::ElemBytes(pid), std::move(state));
  }
  return read_plain_length(r, s.iids_added) && read_plain_length(r, s.iids_duplicates);
}

}  // namespace

// Follows the order of the file: nodes, length and last ID, counters, groups, producers. The type
// number decides which parts are present: 19 adds the counters, 21 the active times, 26 the
// producers and 27 the released entries.
bool read_stream(Reader& r, uint8_t type, types::StreamInner& s) {
  uint64_t nodes;
  if (!read_plain_length(r, nodes)) return false;
  for (uint64_t i = 0; i < nodes; ++i)
    if (!read_node(r, s)) return false;
  uint64_t length;
  if (!read_plain_length(r, length) || !read_stream_id(r, s.last_id)) return false;
  if (type >= 19) {
    types::StreamId first;
    // The first ID is read to get past it and then dropped, as the entries themselves give it.
    if (!read_stream_id(r, first) || !read_stream_id(r, s.max_deleted_id) || !read_plain_length(r, s.entries_added))
      return false;
  } else {
    s.max_deleted_id = {};
    // Older layouts carry no total, so the entries present are taken as all that were ever added.
    s.entries_added = length;
  }
  if (length != s.entries.size()) return fail(r, rdb_invalid("stream length does not match its entries"));
  uint64_t groups;
  if (!read_plain_length(r, groups)) return false;
  for (uint64_t i = 0; i < groups; ++i)
    if (!read_group(r, type, s)) return false;
  if (type >= 26 && !read_producers(r, s)) return false;
  return true;
}

// Estimates how many entries a group has read from its last delivered ID, or -1 if unknown. With
// 10 added and 4 present, the last ID gives 10, the first present gives 7 and anything before it
// 6; an ID in between gives -1, since deletions there cannot be ruled out.
int64_t estimated_entries_read(const types::StreamInner& s, types::StreamId id) {
  const uint64_t added = s.entries_added, length = s.entries.size();
  if (added == 0) return 0;
  if (id > s.last_id) return -1;
  // The test for length 0 must precede begin() below, which needs an entry to point at.
  if (length == 0 || id == s.last_id) return static_cast<int64_t>(added);
  const types::StreamId first = s.entries.begin()->first;
  if (id == first) return static_cast<int64_t>(added - length + 1);
  if (id < first) return static_cast<int64_t>(added - length);
  return -1;
}

}  // namespace velmor::persistence::rdb
