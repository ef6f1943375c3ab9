// cluster::bus::auth: how both ends of a bus connection prove that they know
// the cluster's bus secret, and the seal that every frame carries afterwards.
//
// With `cluster-bus-secret` set, a bus connection opens with three frames:
//   accepting side → ["BUSNONCE", acceptor nonce]
//   dialing side   → ["BUSDIAL", dialer nonce, dialer id, target id or "", dialer proof]
//   accepting side → ["BUSACCEPT", acceptor id, acceptor proof]
// Nonces are 16 fresh bytes from the system-seeded generator, per connection
// and side, as 32 lower-case hex digits. A proof is hex(HMAC-SHA256 keyed by
// the secret) over BUS_PROOF_LABEL and then, each preceded by its length as
// four big-endian bytes, the side's word ("dial" / "accept"), the acceptor
// nonce, the dialer nonce, the prover's id and the id of the node it means to
// talk to. The secret never travels.
//
// Why every part is there: all nodes share one secret, so a proof says only
// "some member made this". Both nonces tie it to one connection, the side's
// word to one direction. The ids stop a relay: a process at an address some
// node dials (a dead node's port) could otherwise pass that node's proof on
// to another node and be let in under that node's name. The dialer names the
// node it means to reach (empty only for a MEET by address, which knows no
// id yet), and the acceptor refuses a proof made for another node; the
// acceptor names the dialer it answers, and the dialer refuses an acceptor
// that is not the node it meant. A connection whose dialer named no node may
// carry only MEET (the listener's rule): a relayed MEET introduces the two
// genuine nodes to each other and nothing else.
//
// After the handshake every frame either side writes is followed by
// ["BUSMAC", hex(HMAC-SHA256(its direction's key, frame number ‖ frame))]:
// the key of each direction is derived from the secret, both nonces and both
// ids; frames are numbered from 0 in each direction (eight big-endian bytes);
// and every message must name the proven peer as its sender. So what a node acts on is what the
// proven node wrote, in order: nothing can be spliced into a proven
// connection, replayed from another or reflected back.
//
// The label is new with this handshake ("v1" proved the dialer alone, over
// the nonce), so a proof of one can never pass as the other. A node of the
// older version answers BUSNONCE with BUSAUTH: it is refused by name
// (OLD_HANDSHAKE); a new dialer meeting an old acceptor finds the connection
// closed before BUSACCEPT.
//
// Callers: the bus listener (accepting side) and the dialer, which do the
// I/O and the time limits; this module computes, parses and checks.
//
// Concurrency: pure functions; a Session belongs to the one coroutine that
// owns its connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cluster/bus/codec.h"
#include "cluster/node.h"

namespace velmor::cluster::bus::auth {

// Identical on every node of a cluster.
inline constexpr std::string_view BUS_PROOF_LABEL = "velmor cluster bus v2";
static_assert(BUS_PROOF_LABEL.size() == 21);

// A handshake reader gives up when this many bytes hold no complete frame.
inline constexpr std::size_t MAX_HANDSHAKE_BYTES = 4096;

// The refusal of a peer that answered the challenge the way the previous
// version did.
inline constexpr std::string_view OLD_HANDSHAKE =
    "it answered BUSAUTH, the one-way proof of an older version: every node that shares cluster-bus-secret must run "
    "a version whose nodes prove it both ways";

// Two lower-case hex digits per byte, in byte order; "" for "".
std::string hex(std::string_view bytes);
// 16 bytes from the system-seeded generator as 32 lower-case hex digits.
std::string fresh_nonce();

enum class Side : uint8_t { Dialer, Acceptor };

// What one proof is bound to. `peer`: the id of the node the prover means to
// talk to; empty for a dialer that does not know it yet.
struct Binding {
  std::string_view acceptor_nonce;
  std::string_view dialer_nonce;
  std::string_view prover;
  std::string_view peer;
};
// 64 lower-case hex digits. A secret longer than 64 bytes stands for its
// SHA-256 digest, as HMAC prescribes; the empty secret is a valid key.
std::string proof(std::string_view secret, Side side, const Binding& binding);
// Whether a received proof equals the expected one: lengths first, then every
// byte pair compared, so the time taken does not tell where they differ.
bool proof_matches(std::string_view expected, std::string_view received) noexcept;

// "*{n}\r\n" and each element as a bulk string.
std::string handshake_frame(std::string_view name, std::initializer_list<std::string_view> values);

// What a handshake buffer holds so far.
struct Handshake {
  enum class Status { Done, NeedMore, Error } status = Status::NeedMore;
  std::vector<std::string> values;  // Done: the elements after the name
  std::size_t used = 0;             // Done: the frame's bytes; what follows is not the frame's
  std::string error;                // Error: the text the caller reports
};
// The frame at the start of `buffer`: its first element must be `expected`,
// followed by `count` values. Errors: OLD_HANDSHAKE (a BUSAUTH frame),
// "expected {name} first" (another word, or another number of elements),
// "expected {name} first: {parser's text}", "oversized {name}" (more than
// MAX_HANDSHAKE_BYTES buffered without a complete frame). The caller adds
// "no {name} within {limit}" and "closed before {name}".
Handshake parse_handshake(std::string_view buffer, std::string_view expected, std::size_t count);

// The accepting side's verdict on the values of a BUSDIAL frame, given the
// nonce it sent and its own id.
struct Dial {
  std::string nonce;  // the dialer's
  NodeId dialer;
  bool named_target = false;  // false: the dialer named no node (a MEET by address)
};
// Refusals: "bad BUSDIAL: ..." (a nonce that is not 32 lower-case hex digits,
// an id that is none), "wrong cluster-bus-secret", "the proof of
// cluster-bus-secret by {dialer} was made to reach {target}, not this node
// (relayed from another node's address?)".
std::variant<Dial, std::string> check_dial(std::string_view secret, const NodeId& me, std::string_view acceptor_nonce,
                                           const std::vector<std::string>& values);
// The frames this node writes: its challenge, its BUSDIAL (naming `target`,
// or no node), and its BUSACCEPT for the dialer `check_dial` let in.
std::string challenge_frame(std::string_view acceptor_nonce);
std::string dial_frame(std::string_view secret, const NodeId& me, const std::optional<NodeId>& target,
                       std::string_view acceptor_nonce, std::string_view dialer_nonce);
std::string accept_frame(std::string_view secret, const NodeId& me, const Dial& dial, std::string_view acceptor_nonce);

// The dialing side's verdict on the values of a BUSACCEPT frame: the
// acceptor's proven id, or the refusal: "bad BUSACCEPT: ...", "it proved to
// be {id}, not {target} that this node meant to reach", "its proof of
// cluster-bus-secret is wrong".
std::variant<NodeId, std::string> check_accept(std::string_view secret, const NodeId& me,
                                               const std::optional<NodeId>& target, std::string_view acceptor_nonce,
                                               std::string_view dialer_nonce, const std::vector<std::string>& values);

// The seal of one proven connection, held by each end.
class Session {
 public:
  Session(std::string_view secret, Side mine, std::string_view acceptor_nonce, std::string_view dialer_nonce,
          const NodeId& dialer, const NodeId& acceptor, bool named_target = true);

  // The node the other end proved to be.
  const NodeId& peer() const noexcept { return peer_; }
  // Accepting side: whether the dialer named this node (false for a MEET by
  // address).
  bool named_target() const noexcept { return named_target_; }

  // `frame` followed by its seal; the next frame gets the next number.
  std::string seal(std::string frame);

  struct Opened {
    message::Status status = message::Status::NeedMore;
    std::size_t used = 0;  // Done: the frame and its seal
    std::string refusal;   // Error
  };
  // For the message `decoded` from the start of `buffer` (decode gave Done;
  // the readers call it through next_message below): its seal, which must
  // follow it, and its sender. Refusals: "a {KIND} frame is not followed by
  // its seal: {e}", "the seal of a {KIND} frame does not match: it was not
  // written by the node that proved the secret, or not in this order",
  // "{KIND} names {id} as its sender, but the connection was proved by
  // {peer}". Done numbers the next frame.
  Opened open(std::string_view buffer, const message::Decoded& decoded);

 private:
  std::string out_key_;
  std::string in_key_;
  uint64_t out_count_ = 0;
  uint64_t in_count_ = 0;
  NodeId peer_;
  bool named_target_ = true;
};

// The next message at the start of `buffer`, as message::decode gives it,
// taken through `session`'s seal when there is one (null: a bus without a
// secret). A refused seal or sender is an Error with `refused` set and the
// refusal as its text; `used` then counts the seal too.
struct Next {
  message::Decoded decoded;
  bool refused = false;
};
Next next_message(std::string_view buffer, Session* session);

}  // namespace velmor::cluster::bus::auth
