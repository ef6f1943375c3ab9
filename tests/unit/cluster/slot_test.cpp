// Hash slots: the CRC every client library computes, and the hash-tag rule.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "cluster/slot.h"

namespace slot_test {
namespace {

using velmor::cluster::crc16;
using velmor::cluster::key_hash_slot;

// The bit-wise CRC the table must agree with, byte for byte.
uint16_t crc16_bitwise(std::string_view bytes) {
  uint16_t crc = 0;
  for (unsigned char b : bytes) {
    crc ^= static_cast<uint16_t>(b << 8);
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x8000) != 0 ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

TEST(Crc16, CheckValueAndAgreementWithTheBitwiseForm) {
  EXPECT_EQ(crc16("123456789"), 0x31C3);
  EXPECT_EQ(crc16(""), 0);
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte.push_back(static_cast<char>(i));
  for (std::size_t len = 0; len <= every_byte.size(); len += 17)
    EXPECT_EQ(crc16(std::string_view(every_byte).substr(0, len)), crc16_bitwise(every_byte.substr(0, len))) << len;
}

TEST(KeyHashSlot, HashTags) {
  struct Case {
    std::string_view key;
    uint16_t slot;
  };
  const Case cases[] = {
      {"123456789", 12739},
      {"{user7}.cart", 16236},
      {"user7", 16236},           // the tag alone hashes the same
      {"a{}{b}", 15033},          // an empty first tag: the whole key
      {"a{{b}}", 6215},           // the tag is "{b"
      {"a{b}{c}", 3300},          // only the first tag counts
      {"a{", 14311},              // no closing brace: the whole key
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(key_hash_slot(c.key), c.slot) << c.key;
  EXPECT_EQ(key_hash_slot("{b}"), key_hash_slot("a{b}{c}"));
  EXPECT_EQ(key_hash_slot(std::string_view("\0\xff", 2)), crc16_bitwise(std::string_view("\0\xff", 2)) & 16383);
}

}  // namespace
}  // namespace slot_test
