// persistence::rdb (RESTORE payloads): the body of an RDB-form DUMP payload of
// another server, decoded once the payload's trailer has passed its version
// and checksum tests (persistence::payload::restore_payload_checked).
//
// The body is the RDB type byte, the value, and at most one trailing
// auxiliary record as KeyDB appends it (0xFA, "mvcc-tstamp", a digit string).
// Concurrency: pure; any thread (reads the wall clock for Dragonfly sets).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "types/value.h"

namespace velmor::persistence::rdb {

inline constexpr uint16_t PAYLOAD_VALKEY_VERSION = 80;
// The first payload version of neither dialect.
inline constexpr uint16_t PAYLOAD_PLAIN_END = 16;

// The value, or nothing when the body does not decode (or holds nothing to
// keep). The reason is dropped: RESTORE answers "ERR Bad data format".
std::optional<types::VelmorValue> decode_payload_body(std::string_view body, uint16_t version);

}  // namespace velmor::persistence::rdb
