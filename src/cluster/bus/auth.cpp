/*
 * Builds and checks the frames that open a bus connection, then seals and verifies the frames that
 * follow. On the accepting side, control runs from challenge_frame through check_dial to
 * accept_frame; the dialer answers with dial_frame and judges the reply with check_accept. Each
 * end then builds a Session from the same nonces and ids, passes outgoing frames through seal and
 * reads incoming ones through next_message. The free functions keep no state, so the caller
 * carries the nonces between steps; what changes afterwards is the Session's two frame counters.
 */
#include "cluster/bus/auth.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

#include "base/sha256.h"
#include "resp/write.h"

namespace velmor::cluster::bus::auth {

namespace {

constexpr std::string_view DIAL_WORD = "dial";
constexpr std::string_view ACCEPT_WORD = "accept";
// The frame keys' own words, so that no key is ever a proof and no proof a key.
constexpr std::string_view FRAMES_FROM_DIALER = "frames from the dialer";
constexpr std::string_view FRAMES_FROM_ACCEPTOR = "frames from the acceptor";
constexpr std::size_t NONCE_BYTES = 16;

// The key that seals the frames one side writes.
std::string frame_key(std::string_view secret, Side writer, std::string_view acceptor_nonce,
                      std::string_view dialer_nonce, const NodeId& dialer, const NodeId& acceptor) {
  // Both ends must pass the acceptor's values and the dialer's in this same order, or their keys
  // differ. Within one connection only the first field tells the two directions' keys apart. The
  // result stays raw bytes, unlike a proof, which is written as hex.
  return base::hmac_sha256_of_fields(
      secret, BUS_PROOF_LABEL,
      {writer == Side::Dialer ? FRAMES_FROM_DIALER : FRAMES_FROM_ACCEPTOR, acceptor_nonce, dialer_nonce,
       dialer.view(), acceptor.view()});
}

// The number goes in front at a fixed width of eight bytes, highest byte first, so it can't run
// into the frame's own bytes: 258 becomes six zero bytes, then 1, then 2.
std::string frame_mac(std::string_view key, uint64_t number, std::string_view frame) {
  std::string message;
  message.reserve(8 + frame.size());
  for (int shift = 56; shift >= 0; shift -= 8) message += static_cast<char>(number >> shift);
  message += frame;
  return hex(base::hmac_sha256(key, message));
}

bool is_nonce(std::string_view s) { return base::is_hex_lower(s, 2 * NONCE_BYTES); }

}  // namespace

std::string hex(std::string_view bytes) { return base::hex_lower(bytes); }

std::string fresh_nonce() {
  unsigned char raw[NONCE_BYTES];
  // A nonce an attacker could predict would let a recorded proof be replayed.
  if (RAND_bytes(raw, sizeof raw) != 1) {
    // The buffer was never initialised, so after a failure there is nothing usable to fall back
    // on; the process ends here and no handshake goes on.
    std::fputs("no entropy for a bus nonce\n", stderr);
    std::abort();
  }
  return hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

std::string proof(std::string_view secret, Side side, const Binding& b) {
  // The nonces keep their places whichever side proves, while prover and peer swap: the dialer's
  // proof names itself and then its target, the acceptor's names itself and then the dialer.
  return hex(base::hmac_sha256_of_fields(secret, BUS_PROOF_LABEL,
                                         {side == Side::Dialer ? DIAL_WORD : ACCEPT_WORD, b.acceptor_nonce,
                                          b.dialer_nonce, b.prover, b.peer}));
}

bool proof_matches(std::string_view expected, std::string_view received) noexcept {
  return base::same_in_constant_time(expected, received);
}

std::string handshake_frame(std::string_view name, std::initializer_list<std::string_view> values) {
  // The count includes the name, so a frame with two values starts with "*3". An empty value still
  // takes up an element, which lets an unnamed target keep its position.
  std::string out = "*" + std::to_string(1 + values.size()) + "\r\n";
  resp::write::write_bulk(out, name);
  for (std::string_view v : values) resp::write::write_bulk(out, v);
  return out;
}

Handshake parse_handshake(std::string_view buffer, std::string_view expected, std::size_t count) {
  Handshake h;
  auto a = message::parse_resp_array_at_depth(buffer, 0);
  if (a.status == message::Status::Done) {
    // With a count of 4, five elements are needed. The size is compared first, so an empty array
    // never reaches the index.
    if (a.elements.size() == count + 1 && a.elements[0] == expected) {
      h.status = Handshake::Status::Done;
      h.values.assign(std::make_move_iterator(a.elements.begin() + 1), std::make_move_iterator(a.elements.end()));
      h.used = a.used;
    } else if (!a.elements.empty() && a.elements[0] == "BUSAUTH") {
      h.status = Handshake::Status::Error;
      h.error = std::string(OLD_HANDSHAKE);
    } else {
      h.status = Handshake::Status::Error;
      h.error = "expected " + std::string(expected) + " first";
    }
  } else if (a.status == message::Status::Error) {
    h.status = Handshake::Status::Error;
    h.error = "expected " + std::string(expected) + " first: " + a.error;
  } else if (buffer.size() > MAX_HANDSHAKE_BYTES) {
    // 4096 buffered bytes still wait for more; 4097 without a complete frame give this error.
    // Below that, the result keeps its initial NeedMore.
    h.status = Handshake::Status::Error;
    h.error = "oversized " + std::string(expected);
  }
  return h;
}

std::variant<Dial, std::string> check_dial(std::string_view secret, const NodeId& me, std::string_view acceptor_nonce,
                                           const std::vector<std::string>& values) {
  // Must come first: the lines below index the values up to 3.
  if (values.size() != 4) return std::string("bad BUSDIAL: expected 4 values");
  const std::string& nonce = values[0];
  const std::string& target = values[2];
  if (!is_nonce(nonce)) return std::string("bad BUSDIAL: the nonce is not 32 lower-case hex digits");
  const std::optional<NodeId> dialer = node::parse_written_node_id(values[1]);
  if (!dialer) return std::string("bad BUSDIAL: the dialer's id is not a node id");
  const std::optional<NodeId> aimed = node::parse_written_node_id(target);
  if (!target.empty() && !aimed) return std::string("bad BUSDIAL: the target is not a node id");
  // Computed over the target the dialer sent, not over this node's own id. A genuine proof meant
  // for another node therefore passes this comparison and gets the more precise refusal below, not
  // the one about a wrong secret.
  const std::string expected =
      proof(secret, Side::Dialer, Binding{acceptor_nonce, nonce, dialer->view(), target});
  if (!proof_matches(expected, values[3])) return std::string("wrong cluster-bus-secret");
  // A proof made to reach another node reached this one through a third
  // party: passed on, it must not let that party in under the dialer's name.
  if (aimed && *aimed != me)
    return "the proof of cluster-bus-secret by " + dialer->str() + " was made to reach " + aimed->str() +
           ", not this node (relayed from another node's address?)";
  return Dial{nonce, *dialer, aimed.has_value()};
}

std::string challenge_frame(std::string_view acceptor_nonce) { return handshake_frame("BUSNONCE", {acceptor_nonce}); }

std::string dial_frame(std::string_view secret, const NodeId& me, const std::optional<NodeId>& target,
                       std::string_view acceptor_nonce, std::string_view dialer_nonce) {
  // Kept in a local because the binding only views the text. The same text goes into both the
  // proof and the frame, since check_dial recomputes the proof from what the frame says.
  const std::string aimed = target ? target->str() : std::string();
  const std::string mine = proof(secret, Side::Dialer, Binding{acceptor_nonce, dialer_nonce, me.view(), aimed});
  return handshake_frame("BUSDIAL", {dialer_nonce, me.view(), aimed, mine});
}

std::string accept_frame(std::string_view secret, const NodeId& me, const Dial& dial, std::string_view acceptor_nonce) {
  // The peer is the dialer's id even when the dialer named no target, as check_dial has already
  // proved it.
  const std::string mine =
      proof(secret, Side::Acceptor, Binding{acceptor_nonce, dial.nonce, me.view(), dial.dialer.view()});
  return handshake_frame("BUSACCEPT", {me.view(), mine});
}

std::variant<NodeId, std::string> check_accept(std::string_view secret, const NodeId& me,
                                               const std::optional<NodeId>& target, std::string_view acceptor_nonce,
                                               std::string_view dialer_nonce, const std::vector<std::string>& values) {
  if (values.size() != 2) return std::string("bad BUSACCEPT: expected 2 values");
  const std::optional<NodeId> acceptor = node::parse_written_node_id(values[0]);
  if (!acceptor) return std::string("bad BUSACCEPT: the acceptor's id is not a node id");
  // The peer is this node's own id, so an acceptance made for another dialer fails the comparison.
  const std::string expected =
      proof(secret, Side::Acceptor, Binding{acceptor_nonce, dialer_nonce, acceptor->view(), me.view()});
  if (!proof_matches(expected, values[1])) return std::string("its proof of cluster-bus-secret is wrong");
  // Tested after the proof, so the id in the text is a proven one. Without a target, whichever
  // node proved itself is taken, and the returned id is how the dialer learns it.
  if (target && *acceptor != *target)
    return "it proved to be " + acceptor->str() + ", not " + target->str() + " that this node meant to reach";
  return *acceptor;
}

Session::Session(std::string_view secret, Side mine, std::string_view acceptor_nonce, std::string_view dialer_nonce,
                 const NodeId& dialer, const NodeId& acceptor, bool named_target)
    : out_key_(frame_key(secret, mine, acceptor_nonce, dialer_nonce, dialer, acceptor)),
      in_key_(frame_key(secret, mine == Side::Dialer ? Side::Acceptor : Side::Dialer, acceptor_nonce, dialer_nonce,
                        dialer, acceptor)),
      peer_(mine == Side::Dialer ? acceptor : dialer),
      named_target_(named_target) {}

std::string Session::seal(std::string frame) {
  // The code is taken before the seal is appended, so it covers the frame alone. Frames must be
  // written in the order they were sealed: if one is skipped, the reader's count falls behind and
  // the later ones fail.
  const std::string mac = frame_mac(out_key_, out_count_++, frame);
  frame += handshake_frame("BUSMAC", {mac});
  return frame;
}

Session::Opened Session::open(std::string_view buffer, const message::Decoded& decoded) {
  Opened out;
  const std::string kind(message::kind_word(decoded.message));
  Handshake h = parse_handshake(buffer.substr(decoded.used), "BUSMAC", 1);
  // The count has not moved, so the same frame can be opened again once more bytes have arrived.
  if (h.status == Handshake::Status::NeedMore) return out;
  out.status = message::Status::Error;
  if (h.status == Handshake::Status::Error) {
    out.refusal = "a " + kind + " frame is not followed by its seal: " + h.error;
    return out;
  }
  // Checks the bytes as received, not a re-encoding of the decoded message. The value at index 0
  // exists because parse_handshake was asked for exactly one.
  if (!proof_matches(frame_mac(in_key_, in_count_, buffer.substr(0, decoded.used)), h.values[0])) {
    out.refusal = "the seal of a " + kind +
                  " frame does not match: it was not written by the node that proved the secret, or not in this order";
    return out;
  }
  if (const NodeId& sender = message::sender_of(decoded.message); sender != peer_) {
    out.refusal = kind + " names " + sender.str() + " as its sender, but the connection was proved by " + peer_.str();
    return out;
  }
  // Reached only when seal and sender both hold; a refused frame leaves the number as it was.
  ++in_count_;
  out.status = message::Status::Done;
  // The seal frame is 87 bytes long, so a message of 100 bytes uses up 187.
  out.used = decoded.used + h.used;
  return out;
}

Next next_message(std::string_view buffer, Session* session) {
  Next next{message::decode(buffer), false};
  message::Decoded& d = next.decoded;
  if (d.status != message::Status::Done || session == nullptr) return next;
  Session::Opened o = session->open(buffer, d);
  // A decoded message whose seal is still incomplete goes back to NeedMore here, so the caller
  // must look at the status before acting on the message.
  d.status = o.status;
  if (o.status == message::Status::Done) d.used = o.used;
  if (o.status == message::Status::Error) {
    d.error = std::move(o.refusal);
    // Tells a refusal by the session from a decoding error, which returned above with this still
    // false.
    next.refused = true;
  }
  return next;
}

}  // namespace velmor::cluster::bus::auth
