/*
 * Computes digests and keyed digests with OpenSSL and turns bytes into hex text.
 * hmac_sha256_of_fields only builds one length-prefixed message and hands it to hmac_sha256, which
 * returns raw bytes, so a caller that needs text passes them through hex_lower.
 * same_in_constant_time compares two byte strings of either form.
 */
#include "base/sha256.h"

#include <cstdint>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace velmor::base {

std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  return hex_lower(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string hmac_sha256(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // A zero-length key must still be a key: HMAC() takes a non-null pointer.
  static const unsigned char EMPTY = 0;
  const auto* k = key.empty() ? &EMPTY : reinterpret_cast<const unsigned char*>(key.data());
  HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &mac_len);
  return std::string(reinterpret_cast<const char*>(mac), mac_len);
}

std::string hmac_sha256_of_fields(std::string_view key, std::string_view label,
                                  std::initializer_list<std::string_view> fields) {
  std::string message(label);
  for (std::string_view f : fields) {
    // Without the lengths, the fields `ab`, `c` and `a`, `bc` would both add `abc`. With them the
    // first bytes are 0, 0, 0, 2 against 0, 0, 0, 1.
    const auto n = static_cast<uint32_t>(f.size());
    message += static_cast<char>(n >> 24);
    message += static_cast<char>(n >> 16);
    message += static_cast<char>(n >> 8);
    message += static_cast<char>(n);
    message += f;
  }
  return hmac_sha256(key, message);
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Unsigned, so that a byte of 0x80 or more gives table indexes from 0 to 15; 0xAF becomes
    // `af`.
    const auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = DIGITS[b >> 4];
    out[2 * i + 1] = DIGITS[b & 0xf];
  }
  return out;
}

bool is_hex_lower(std::string_view text, std::size_t digits) noexcept {
  if (text.size() != digits) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool same_in_constant_time(std::string_view expected, std::string_view received) noexcept {
  if (expected.size() != received.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR and there is no early exit, so the number of steps depends on
  // the length alone.
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ received[i]);
  // Through a volatile read so the loop is not cut short by the optimiser.
  volatile unsigned char result = diff;
  return result == 0;
}

}  // namespace velmor::base
