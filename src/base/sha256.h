// base::sha256: the SHA-256 digest of a byte string as 64 lowercase hex
// digits, and the keyed form (HMAC-SHA256) the nodes of a cluster prove a
// shared secret with. Passwords are kept in digest form only (the users
// table, the default user's requirepass), never as their clear text.
//
// Concurrency: pure functions; any thread.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmor::base {

std::string sha256_hex(std::string_view bytes);

// The 32 raw bytes of HMAC-SHA256 (RFC 2104) keyed by `key` over `message`.
// A key longer than 64 bytes stands for its SHA-256 digest, as HMAC
// prescribes; the empty key is a valid key.
std::string hmac_sha256(std::string_view key, std::string_view message);

// HMAC-SHA256 keyed by `key` over `label` and then every field, each after
// its length as four big-endian bytes, so that no two lists of fields make
// one message (a proof over an id and a nonce is never one over other
// parts).
std::string hmac_sha256_of_fields(std::string_view key, std::string_view label,
                                  std::initializer_list<std::string_view> fields);

// Two lower-case hex digits per byte, in byte order; "" for "".
std::string hex_lower(std::string_view bytes);

// Whether `text` is exactly `digits` lower-case hex digits.
bool is_hex_lower(std::string_view text, std::size_t digits) noexcept;

// Whether `expected` and `received` hold the same bytes: the lengths first,
// then every byte pair, so that the time taken does not tell where a proof
// or a digest first differs.
bool same_in_constant_time(std::string_view expected, std::string_view received) noexcept;

}  // namespace velmor::base
