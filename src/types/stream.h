// stream: the representation of a stream (kind 7): entries by identifier,
// consumer groups with their pending entries, idempotent-producer records, and
// the node bookkeeping of the stream commands.
//
// Callers: the stream commands, the snapshot and RDB readers, under the value's
// lock (exclusive for every change, including `ConsumerGroup::record_seen`).
// `StreamId::parse` and the text form touch no shared state.
#pragma once

#include <compare>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "types/key_bytes.h"
#include "types/elem_bytes.h"

namespace velmor::types {

// An entry identifier: milliseconds, then sequence number; ordered by both,
// unsigned. Text form "ms-seq" in decimal.
struct StreamId {
  uint64_t ms = 0;
  uint64_t seq = 0;

  friend constexpr auto operator<=>(const StreamId&, const StreamId&) = default;

  // An explicit identifier: "ms" (sequence 0) or "ms-seq", each part a
  // non-empty run of decimal digits, optionally after one "+", below 2^64.
  // Anything else (including "*", "-", "+", "$", ">") gives nothing; the
  // stream commands handle those forms and choose the error.
  static std::optional<StreamId> parse(std::string_view text);
  std::string to_string() const;
  // Writes the text form to `out` (at least MAX_TEXT bytes); returns its length.
  static constexpr std::size_t MAX_TEXT = 41;
  std::size_t write(char* out) const noexcept;
};

// An entry's field/value pairs in the order given when it was added, packed in
// one allocation behind one pointer: the item count (twice the pair count),
// then each item's length and bytes, counts and lengths as LEB128 varints. One
// small allocation per entry instead of one per field and value, and a map
// slot of 24 bytes, is what keeps a long stream of small entries small.
// Entries never change after packing; a copy packs its own bytes.
class StreamEntry {
 public:
  StreamEntry() noexcept = default;
  // The entry of `items` (field, value, field, value, ...).
  // REQUIRES: an even number of items.
  static StreamEntry pack(std::span<const std::string_view> items);

  StreamEntry(const StreamEntry& o);
  StreamEntry(StreamEntry&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  StreamEntry& operator=(const StreamEntry& o);
  StreamEntry& operator=(StreamEntry&& o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~StreamEntry() { delete[] p_; }

  // Walks the items in order. REQUIRES: the entry outlives the reader.
  class Reader {
   public:
    explicit Reader(const StreamEntry& e) noexcept;
    std::size_t items() const noexcept { return items_; }
    // The next item; nothing after the last.
    std::optional<std::string_view> next() noexcept;

   private:
    const unsigned char* p_;
    std::size_t items_ = 0;
    std::size_t left_ = 0;
  };

  std::size_t pair_count() const noexcept { return Reader(*this).items() / 2; }
  // The items as views into the entry.
  std::vector<std::string_view> items() const;
  // Bytes of the packed form.
  std::size_t packed_size() const noexcept;

 private:
  unsigned char* p_ = nullptr;  // null: no items
};

static_assert(sizeof(StreamEntry) == 8);

struct IdmpRecord {
  ElemBytes iid;
  StreamId id;
  uint64_t value = 0;
};

// One idempotent producer's records; `records` is in insertion order so the
// oldest can be dropped first.
struct ProducerIdmp {
  absl::flat_hash_map<ElemBytes, StreamId, ElemHash, ElemEq> ids;
  std::deque<IdmpRecord> records;
};

// A pending entry: who owns it and its delivery bookkeeping.
struct PelEntry {
  types::key_bytes::KeyBytes consumer;
  uint64_t delivery_time_ms = 0;
  uint64_t delivery_count = 0;
};

struct ConsumerGroup {
  // Consumers with the time each was last seen; its size is the consumer count.
  absl::flat_hash_map<types::key_bytes::KeyBytes, uint64_t> seen;
  // The time each consumer was last active.
  absl::flat_hash_map<types::key_bytes::KeyBytes, uint64_t> active;
  types::key_bytes::KeyBytes group_name;
  StreamId last_delivered_id;
  uint64_t entries_read = 0;
  absl::btree_map<StreamId, PelEntry> pending;

  // Records a sighting of `consumer` at now, creating it in `seen` when new;
  // with `is_active` also sets its time in `active`.
  void record_seen(std::string_view consumer, uint64_t now, bool is_active);
};

struct StreamInner {
  absl::btree_map<StreamId, StreamEntry> entries;
  StreamId last_id;
  StreamId max_deleted_id;
  uint64_t entries_added = 0;
  absl::flat_hash_map<types::key_bytes::KeyBytes, ConsumerGroup> groups;
  absl::flat_hash_map<ElemBytes, ProducerIdmp, ElemHash, ElemEq> producers;
  std::optional<uint64_t> idmp_duration;
  std::optional<uint64_t> idmp_maxsize;
  uint64_t iids_added = 0;
  uint64_t iids_duplicates = 0;
  std::deque<uint64_t> nodes;
  uint64_t node_entries = 0;
  uint64_t node_bytes = 0;
  uint64_t node_fields_hash = 0;
  // The entry cap of XCFGSET MAX-ENTRIES; absent at creation.
  std::optional<uint64_t> aux;

  std::size_t element_count() const noexcept { return entries.size(); }

  // Entries, groups and producers with their maps and queues copied (element
  // handles shared), every scalar copied.
  StreamInner deep_clone() const;
};

}  // namespace velmor::types
