// base::hash_slot: the hash slot (0..16383) of a key: CRC16 (XMODEM,
// polynomial 0x1021, initial value 0, no reflection, no final XOR) of the key,
// or of its hash tag when the key holds a non-empty part between its first "{"
// and the next "}", masked to 14 bits.
//
// It lives at the bottom because two layers need it: the store, which in
// cluster mode keeps the keys of each slot together (store/slot_keys.h), and
// the cluster, which routes by it (cluster/slot.h names the same functions).
//
// Pure; safe from any thread. Hot path: one scan for the tag and one table
// lookup per hashed byte; nothing allocates.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace velmor::base::hash_slot {

inline constexpr uint16_t SLOTS = 16384;

namespace detail {

constexpr std::array<uint16_t, 256> crc16_table() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i << 8);
    for (int b = 0; b < 8; ++b)
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    t[i] = crc;
  }
  return t;
}

inline constexpr std::array<uint16_t, 256> CRC16_TABLE = crc16_table();

}  // namespace detail

inline uint16_t crc16(std::string_view bytes) noexcept {
  uint16_t crc = 0;
  for (unsigned char b : bytes)
    crc = static_cast<uint16_t>((crc << 8) ^ detail::CRC16_TABLE[((crc >> 8) ^ b) & 0xff]);
  return crc;
}

// The part of `key` that is hashed: its hash tag, or the whole key.
inline std::string_view hashed_part(std::string_view key) noexcept {
  const std::size_t open = key.find('{');
  if (open == std::string_view::npos) return key;
  const std::size_t close = key.find('}', open + 1);
  if (close == std::string_view::npos || close == open + 1) return key;
  return key.substr(open + 1, close - open - 1);
}

inline uint16_t key_hash_slot(std::string_view key) noexcept {
  return crc16(hashed_part(key)) & (SLOTS - 1);
}

}  // namespace velmor::base::hash_slot
