/*
 * Computes a key's hash slot: a CRC16 with polynomial 0x1021, high bit first, over the key or its
 * hash tag, cut to 14 bits.
 */
#include "cluster/slot.h"

namespace velmor::cluster {

uint16_t crc16(std::string_view bytes) noexcept {
  uint16_t crc = 0;
  for (unsigned char b : bytes) {
    crc ^= static_cast<uint16_t>(b) << 8;
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
  }
  return crc;
}

uint16_t key_hash_slot(std::string_view key) noexcept {
  const std::size_t open = key.find('{');
  if (open != std::string_view::npos) {
    const std::size_t close = key.find('}', open + 1);
    // An empty tag does not count: "{}a" is hashed whole, "x{ab}y" by "ab".
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  return crc16(key) & (SLOTS - 1);
}

}  // namespace velmor::cluster
