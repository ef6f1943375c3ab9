// persistence::snapshot (value encoding): one type tag byte and a body per
// value, shared by the image's key records and the DUMP payloads.
//
// Tags: 1 string, 2 list, 3 hash, 4 set, 5 sorted set, 6/12/13 stream, 7 JSON
// document, 8/14/15 time series, 9 vector set, 10 hash with field expiry,
// 11 array. Integers are little-endian, counts and lengths u32, byte strings
// a u32 length and the bytes, floats bit for bit.
//
// Concurrency: the writer takes each collection's lock shared while its body
// is written (strings need none); the reader builds private objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/snapshot/io.h"
#include "store/value_ref.h"
#include "types/distance_metric.h"
#include "types/value.h"

namespace velmor::persistence::snapshot {

// While set on a thread, time series are written on it as if they had no
// compaction rule and no source key (a DUMP restores an independent series).
extern thread_local bool WITHOUT_LINKS;

inline constexpr uint8_t TAG_STRING = 1, TAG_LIST = 2, TAG_HASH = 3, TAG_SET = 4, TAG_ZSET = 5,
                         TAG_STREAM_V1 = 6, TAG_JSON = 7, TAG_TS = 8, TAG_VSET = 9, TAG_HASH_TTL = 10,
                         TAG_ARRAY = 11, TAG_STREAM = 12, TAG_STREAM_IDMP = 13, TAG_TS_RULES = 14,
                         TAG_TS_SOURCE = 15;

void put_u32(std::string& out, uint32_t v);
void put_u64(std::string& out, uint64_t v);
void put_bytes(std::string& out, std::string_view s);

// File codes of the distance metric: 0 COSINE, 1 L2, 2 IP; an unknown code
// reads as COSINE.
uint8_t metric_code(types::DistanceMetric m);
types::DistanceMetric metric_of(uint8_t code);

// Appends the tag and the body of one value.
void write_vmr_value(std::string& out, const types::VelmorValue& v);
// About the bytes write_vmr_value writes for a list, hash, set or sorted set,
// counted no further than `limit` (the count stops once it reaches it); 0 for
// every other kind. Takes the value's lock shared.
std::size_t collection_bytes(const types::VelmorValue& v, std::size_t limit);
void write_vmr_value(std::string& out, const store::shard_map::ValueRef& v);
// A stream's tag (12, or 13 with idempotent-producer state) and body.
// REQUIRES: the caller holds the stream's lock shared.
void write_stream_value(std::string& out, const types::StreamInner& s);

struct ReadContext {
  // Building (values made and returned) or check-only (verified, discarded;
  // consumes exactly the same bytes).
  bool build = true;
  // Field expiry is held on the reading thread: due hash fields are kept.
  bool fields_held = false;
  // Deadlines of tag-10 fields the hash does not hold are dropped (payloads).
  bool drop_stray_field_deadlines = false;
};

// Decodes the body after `tag` (1 to 15). Building: the value, or none with
// the error in `r`. Check-only: none; `r.failed()` tells the outcome. `key`
// only names the key in a message.
std::optional<types::VelmorValue> read_vmr_value(Reader& r, uint8_t tag, const ReadContext& cx,
                                                 std::string_view key);

// The nesting depth of JSON text without parsing it (strings skipped): a
// scalar 0, an empty container 1.
std::size_t json_text_depth(std::string_view text) noexcept;

}  // namespace velmor::persistence::snapshot
