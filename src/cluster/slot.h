// cluster::key_hash_slot: the hash slot (0..16383) of a key: CRC16 (XMODEM,
// polynomial 0x1021) of the key, or of its hash tag when the key holds a
// non-empty part between its first "{" and the next "}", masked to 14 bits.
//
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmor::cluster {

inline constexpr uint16_t SLOTS = 16384;

uint16_t crc16(std::string_view bytes) noexcept;
uint16_t key_hash_slot(std::string_view key) noexcept;

}  // namespace velmor::cluster
