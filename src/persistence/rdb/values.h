// persistence::rdb (values): the body of one RDB value, by type code, turned
// into a types::VelmorValue; the dialect-specific types of Valkey, Dragonfly
// and KeyDB with their refusals; streams; member and field expiries of other
// servers.
//
// Entry points: `read_dialect_value` reads every value of a file or payload
// (Valkey's type 22 itself, the Valkey refusals, everything else through
// `read_value`); `read_dragonfly_value` reads Dragonfly's types 30 to 37 (only
// in files and payloads below RDB version 12). A reader answers with a value,
// with nothing to keep (the input held nothing to store) or with an error in
// the Reader; it consumes exactly the value's bytes.
//
// Counts from the input never reserve room for more than 65,536 elements
// before the elements arrive. Errors are invalid data ("RDB: ..." or the bare
// texts of the packed decoders), some marked Unrepresentable: sound data that
// has no equivalent here.
//
// Concurrency: runs on the loading thread over private objects; the only
// shared effects are an optional log line and reading the wall clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/rdb/primitives.h"
#include "types/stream.h"
#include "types/value.h"

namespace velmor::persistence::rdb {

using MaybeValue = std::optional<types::VelmorValue>;

// The generic reader of the common type codes (0 to 27).
bool read_value(Reader& r, uint8_t type, MaybeValue& out);
// Whether read_value knows the type code (else it refuses it, with a WARN).
bool known_type(uint8_t type) noexcept;
// Whether a value of this type code can be stepped over without building it
// (plain and packed lists, sets, sorted sets and hashes), to be built later
// from its raw bytes by read_value.
bool steppable_type(uint8_t type) noexcept;
// Reads a value of a steppable type as far as its end, reading what
// read_value would read in the same order, but building nothing and checking
// only what finding the end needs. False when it cannot go on: the error of
// those bytes is then the one read_value gives over them.
bool step_over_value(Reader& r, uint8_t type, std::string& scratch);
// Every value: the Valkey dialect reads type 22 itself and refuses types
// above it; anything else goes to read_value.
bool read_dialect_value(Reader& r, uint8_t type, bool valkey, MaybeValue& out);
// Dragonfly's types 30 to 37. `key` (when known) names the key in refusals.
bool read_dragonfly_value(Reader& r, uint8_t type, std::optional<std::string_view> key, MaybeValue& out);
// A stream of layout 15, 19, 21, 26 or 27.
bool read_stream(Reader& r, uint8_t type, types::StreamInner& out);
// The read counter of a consumer group of a stream stored without one: -1
// when it cannot be known.
int64_t estimated_entries_read(const types::StreamInner& s, types::StreamId id);

// Refusals (all invalid data; the last three Unrepresentable).
Error refuse_slot_import(Reader& r);
Error refuse_dragonfly_opcode(uint8_t op);
Error refuse_keydb_cron(std::string_view key);
Error dragonfly_only(std::string_view key_suffix, std::string_view name, uint8_t type);

// The function libraries of a file packed as one function-library payload
// (0xF5 records, version 15, CRC-64); nothing when there are none.
std::optional<std::string> redis_function_dump(const std::vector<std::string>& codes);

// One field of a hash whose fields may carry deadlines (Unix ms).
struct FieldTriple {
  std::string field;
  std::string value;
  std::optional<uint64_t> deadline;
};
// A plain hash, a hash with field expiry (when any field has a deadline), or
// nothing for no field; duplicate names (after U+FFFD replacement) refused.
bool hash_with_ttls(std::vector<FieldTriple>& triples, MaybeValue& out, Error& err);
// KeyDB's EXPIREMEMBER record applied to a loaded value in place; `emptied`
// tells that the resulting hash holds no field.
bool apply_keydb_subexpiry(types::VelmorValue& value, std::string_view key, std::string_view member,
                           std::string_view expiry, bool& emptied, Error& err);
// Dragonfly's member expiry (decimal seconds since 2023-02-01): a deadline,
// or nothing for "-1".
bool member_seconds_to_unix_ms(std::string_view text, std::optional<uint64_t>& out, Error& err);

}  // namespace velmor::persistence::rdb
