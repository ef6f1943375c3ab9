/*
 * Decodes a payload body of one type byte followed by a value, then looks at what the value reader
 * left unread. The payload version and the type number together choose the reader. A result is
 * returned only if nothing is left or the rest is exactly one timestamp record.
 */
#include "persistence/rdb/restore.h"

#include "persistence/rdb/values.h"

namespace velmor::persistence::rdb {

namespace {

// Exactly one auxiliary record 0xFA "mvcc-tstamp" <digits>, then nothing.
bool only_timestamp_record(std::string_view rest) {
  if (rest.empty() || static_cast<uint8_t>(rest[0]) != 0xFA) return false;
  snapshot::MemorySource src(rest.substr(1));
  Reader r(src);
  std::string name, stamp;
  if (!read_string(r, name) || !read_string(r, stamp)) return false;
  if (name != "mvcc-tstamp" || stamp.empty() || src.left() != 0) return false;
  for (char c : stamp)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<types::VelmorValue> decode_payload_body(std::string_view body, uint16_t version) {
  if (body.empty()) return std::nullopt;
  const auto type = static_cast<uint8_t>(body[0]);
  snapshot::MemorySource src(body.substr(1));
  Reader r(src);
  MaybeValue value;
  bool ok;
  // Type 22 is read with the flag set up to version 11 and at version 80, but not at version 12.
  if (version <= 11 && type == 22)
    ok = read_dialect_value(r, 22, true, value);
  else if (version <= 11 && type >= 30 && type <= 37)
    ok = read_dragonfly_value(r, type, std::nullopt, value);
  else
    ok = read_dialect_value(r, type, version == PAYLOAD_VALKEY_VERSION, value);
  if (!ok || !value) return std::nullopt;
  const std::size_t left = src.left();
  // `left` counts from the end: with 50 bytes of body and 14 unread, the rest starts at offset 36.
  if (left != 0 && !only_timestamp_record(body.substr(body.size() - left))) return std::nullopt;
  return value;
}

}  // namespace velmor::persistence::rdb
