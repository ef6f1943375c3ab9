// cluster::bus::auth: the proof that a connecting node knows the cluster's bus
// secret, and the pure half of the handshake that carries it.
//
// With `cluster-bus-secret` set, the accepting side opens every bus connection
// with a challenge frame ["BUSNONCE", 32 lower-case hex digits of 16 fresh
// random bytes]; the connecting side answers ["BUSAUTH", proof(secret, nonce
// text as received)]; the accepting side recomputes the proof over the nonce
// it sent and compares in constant time. The secret never travels. The proof
// is HMAC-SHA256 keyed by the secret over BUS_PROOF_LABEL followed by the
// nonce text; the label ties the MAC to this one use, so a value computed
// with the same secret for anything else never passes as a bus proof.
//
// Callers: the bus listener (challenge side) and the dialer (answer side),
// which do the I/O and time limits; this module only computes and parses.
//
// Concurrency: pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::cluster::bus::auth {

// Identical on every node of a cluster: changing it splits a cluster of mixed
// versions, so it is fixed for good.
inline constexpr std::string_view BUS_PROOF_LABEL = "velmor cluster bus v1";
static_assert(BUS_PROOF_LABEL.size() == 21);

// A handshake reader gives up when this many bytes hold no complete frame.
inline constexpr std::size_t MAX_HANDSHAKE_BYTES = 4096;

// Two lower-case hex digits per byte, in byte order; "" for "".
std::string hex(std::string_view bytes);
// hex(HMAC-SHA256(key = secret, BUS_PROOF_LABEL + nonce)): always 64 lower-case
// hex digits. A secret longer than 64 bytes stands for its SHA-256 digest, as
// HMAC prescribes; the empty secret is a valid key.
std::string proof(std::string_view secret, std::string_view nonce);
// Whether a received proof equals the expected one: lengths first, then every
// byte pair compared, so the time taken does not tell where they differ.
bool proof_matches(std::string_view expected, std::string_view received) noexcept;

// "*2\r\n$<len>\r\n<name>\r\n$<len>\r\n<value>\r\n".
std::string handshake_frame(std::string_view name, std::string_view value);

// What a handshake buffer holds so far.
struct Handshake {
  enum class Status { Done, NeedMore, Error } status = Status::NeedMore;
  std::string value;   // Done: the second element
  std::size_t used = 0;  // Done: the frame's bytes; what follows belongs to the bus messages
  std::string error;   // Error: the text the caller reports
};
// The frame at the start of `buffer` whose first element must be `expected`.
// Errors: "expected {name} first" (another word, or not two elements),
// "expected {name} first: {parser's text}", "oversized {name}" (more than
// MAX_HANDSHAKE_BYTES buffered without a complete frame). The caller adds
// "no {name} within {limit}" and "closed before {name}".
Handshake parse_handshake(std::string_view buffer, std::string_view expected);

}  // namespace velmor::cluster::bus::auth
