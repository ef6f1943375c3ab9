// persistence::payload: what DUMP returns and RESTORE takes: the
// value in the native encoding (a time series or vector set inside a one-key
// image whose key is "v"), then u16 version 10 and a CRC-64 of the body.
//
// Payloads of other servers (RDB form) are told apart by their version and
// checksum and decoded by the RDB readers (persistence/rdb/restore.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "types/value.h"

namespace velmor::persistence::payload {

inline constexpr uint16_t PAYLOAD_VERSION = 10;

// Table-driven CRC-64, polynomial 0xAD93D23594C935A9 fed back unreflected,
// initial 0, no final XOR ("123456789" gives 0xCF228CF2176E85ED).
uint64_t payload_crc64(std::string_view bytes) noexcept;
// The CRC-64 of RDB files (reflected; "123456789" gives 0xE9C6D914C4B8D9CA).
uint64_t rdb_crc64(std::string_view bytes) noexcept;

std::string dump_payload(const types::VelmorValue& v);

enum class RestoreRefusal : uint8_t {
  VersionOrChecksum,  // "ERR DUMP payload version or checksum are wrong"
  BadData,            // "ERR Bad data format"
};
std::variant<types::VelmorValue, RestoreRefusal> restore_payload_checked(std::string_view payload);

}  // namespace velmor::persistence::payload
