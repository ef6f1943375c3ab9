#include "cluster/bus/auth.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>

#include "cluster/bus/codec.h"
#include "resp/write.h"

namespace velmor::cluster::bus::auth {

std::string hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = DIGITS[b >> 4];
    out[2 * i + 1] = DIGITS[b & 0xf];
  }
  return out;
}

std::string proof(std::string_view secret, std::string_view nonce) {
  std::string message;
  message.reserve(BUS_PROOF_LABEL.size() + nonce.size());
  message += BUS_PROOF_LABEL;
  message += nonce;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  // A zero-length key must still be a key: HMAC() takes a non-null pointer.
  static const unsigned char EMPTY = 0;
  const auto* key = secret.empty() ? &EMPTY : reinterpret_cast<const unsigned char*>(secret.data());
  HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), mac, &mac_len);
  return hex(std::string_view(reinterpret_cast<const char*>(mac), mac_len));
}

bool proof_matches(std::string_view expected, std::string_view received) noexcept {
  if (expected.size() != received.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < expected.size(); ++i)
    diff |= static_cast<unsigned char>(expected[i] ^ received[i]);
  // Through a volatile read so the loop is not cut short by the optimiser.
  volatile unsigned char result = diff;
  return result == 0;
}

std::string handshake_frame(std::string_view name, std::string_view value) {
  std::string out = "*2\r\n";
  resp::write::write_bulk(out, name);
  resp::write::write_bulk(out, value);
  return out;
}

Handshake parse_handshake(std::string_view buffer, std::string_view expected) {
  Handshake h;
  auto a = message::parse_resp_array_at_depth(buffer, 0);
  if (a.status == message::Status::Done) {
    if (a.elements.size() == 2 && a.elements[0] == expected) {
      h.status = Handshake::Status::Done;
      h.value = std::move(a.elements[1]);
      h.used = a.used;
    } else {
      h.status = Handshake::Status::Error;
      h.error = "expected " + std::string(expected) + " first";
    }
  } else if (a.status == message::Status::Error) {
    h.status = Handshake::Status::Error;
    h.error = "expected " + std::string(expected) + " first: " + a.error;
  } else if (buffer.size() > MAX_HANDSHAKE_BYTES) {
    h.status = Handshake::Status::Error;
    h.error = "oversized " + std::string(expected);
  }
  return h;
}

}  // namespace velmor::cluster::bus::auth
