// cluster::bus::message: the messages nodes exchange on their bus ports, their
// one wire form, and the limits every reader of that wire applies.
//
// A frame is one RESP array whose top-level elements are bulk strings, except
// the gossip and slot-claim payloads of PING and PONG, which are nested arrays
// (fields.h). Element 0 is the kind word (case-sensitive), element 1 the
// sender's 40-hex-digit id; numbers are unsigned decimal. The handshake
// frames BUSNONCE/BUSAUTH share the framing but are not messages (auth.h).
//
// Callers: the bus listener and the dialer (decode what peers send), every
// sender of the bus (encode), the payload readers of fields.h (the array
// parser), and the handshake reader (the array parser).
//
// Limits, all checked as soon as the header announcing them is read, so a peer
// that announces a huge frame is turned away before its data is buffered:
// at most 20000 elements per array at any level, at most 67108864 bytes per
// bulk string, arrays nested at most 3 deep below the frame (depth 0..3; the
// payload readers count afresh from 0). A reader holding an incomplete frame
// also applies `exceeds_size_limit` each time decoding needs more bytes.
//
// Outcomes: "more bytes needed" is not an error — a frame cut anywhere, inside
// a nested array too, waits for the rest; decoding then consumes exactly the
// frame and leaves the bytes behind it. Every malformed input gives one error
// text and no partial message.
//
// Concurrency: pure functions and values; any thread.
// Cost (a heartbeat goes to every peer every second): the parser hands out
// views, so decoding copies only the fields a message keeps; a nested array
// met at the top level is only measured, and fields.h reads it afresh.
// Preallocation per array is capped at 64 elements whatever the announced
// count. Encoding appends into one buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cluster/bus/fields.h"
#include "cluster/node.h"

namespace velmor::cluster::bus::message {

inline constexpr std::size_t MAX_ELEMENTS = 20000;
inline constexpr std::size_t MAX_BULK = 67108864;  // 64 MiB
inline constexpr std::size_t MAX_DEPTH = 3;
// A reader's limits on the bytes it holds for one incomplete frame: once 65
// bytes are buffered a line feed must lie within the first 64 (a frame's
// header line is short), and at most 68157440 bytes (65 MiB) may be buffered.
inline constexpr std::size_t FIRST_LINE_WINDOW = 64;
inline constexpr std::size_t MAX_BUFFERED = 68157440;

// ---- messages ----------------------------------------------------------------

struct Meet {
  NodeId sender_id;
  std::string sender_ip;  // empty: the receiver uses the connection's address
  uint16_t sender_client_port = 0;
  uint16_t sender_cluster_port = 0;
  uint64_t sender_config_epoch = 0;
  friend bool operator==(const Meet&, const Meet&) = default;
};

// The fields of PING and PONG.
struct Heartbeat {
  NodeId sender_id;
  std::string sender_ip;  // empty while the sender has not learned its own address
  uint16_t sender_client_port = 0;
  uint16_t sender_cluster_port = 0;
  uint64_t sender_config_epoch = 0;
  uint32_t sender_flags = 0;  // MASTER / REPLICA (and PFAIL / FAIL) only
  std::optional<NodeId> sender_master_id;
  std::string sender_hostname;
  uint16_t sender_announced_client_port = 0;
  Standing sender_standing;
  std::vector<GossipEntry> gossip;
  std::vector<SlotClaim> slot_claims;
  // The claims carry their hand-over epochs (the handover= word of the flag
  // text, written only then; this version's heartbeats always say them, an
  // older peer's never).
  bool says_handover_epochs = false;
  // To its replicas: the slots MIGRATE brought the sender that it does not
  // own yet (the movedin= word of the flag text).
  std::vector<std::pair<uint16_t, uint16_t>> moved_in;
  // To its replicas: the take-overs the sender asked for whose outcome it
  // does not know (the asked= words of the flag text).
  std::vector<migration::OpenTakeover> asked;
  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};
struct Ping : Heartbeat {
  // Without a bus secret: the key the receiver proves itself to the sender
  // with on the sender's client port (cluster/peer_proof.h); empty: none. It
  // travels only in a PING the sender dialled, never in a reply, and a
  // diagnostic never shows it.
  std::string door;
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong : Heartbeat {
  friend bool operator==(const Pong&, const Pong&) = default;
};

struct FailoverAuthRequest {
  NodeId sender_id;
  std::string sender_ip;
  uint16_t sender_client_port = 0;
  uint16_t sender_cluster_port = 0;
  uint64_t request_epoch = 0;
  NodeId master_id;
  bool force = false;
  friend bool operator==(const FailoverAuthRequest&, const FailoverAuthRequest&) = default;
};
struct FailoverAuthAck {
  NodeId sender_id;
  uint64_t request_epoch = 0;
  friend bool operator==(const FailoverAuthAck&, const FailoverAuthAck&) = default;
};
struct Fail {
  NodeId sender_id;
  NodeId failed_id;
  friend bool operator==(const Fail&, const Fail&) = default;
};
struct Publish {
  NodeId sender_id;
  std::string channel;  // bytes
  std::string payload;  // bytes
  bool sharded = false;
  friend bool operator==(const Publish&, const Publish&) = default;
};
struct MfStart {
  NodeId sender_id;
  friend bool operator==(const MfStart&, const MfStart&) = default;
};
struct MfAck {
  NodeId sender_id;
  uint64_t target_offset = 0;
  friend bool operator==(const MfAck&, const MfAck&) = default;
};
struct OffsetQuery {
  NodeId sender_id;
  friend bool operator==(const OffsetQuery&, const OffsetQuery&) = default;
};
struct OffsetAck {
  NodeId sender_id;
  uint64_t offset = 0;
  friend bool operator==(const OffsetAck&, const OffsetAck&) = default;
};

// One bus message; the alternatives' order is fixed (index = kind).
using BusMessage = std::variant<Meet, Ping, Pong, FailoverAuthRequest, FailoverAuthAck, Fail, Publish, MfStart, MfAck,
                                OffsetQuery, OffsetAck>;

// "MEET", "PING", …, "OFFSET_ACK".
std::string_view kind_word(const BusMessage& m) noexcept;
// The sender id every kind carries.
const NodeId& sender_of(const BusMessage& m) noexcept;
// The diagnostic form: the kind and each field by name, e.g.
// `MfAck { sender_id: "ab…", target_offset: 5 }`.
std::string debug_string(const BusMessage& m);

// ---- wire --------------------------------------------------------------------

// The complete frame. Never fails.
std::string encode(const BusMessage& m);

enum class Status : uint8_t { Done, NeedMore, Error };

// One array at the start of the input. A bulk element is its content; a
// nested array element is its complete text (from its '*' to the end of its
// last element), not its items.
struct ArrayParse {
  Status status = Status::NeedMore;
  std::vector<std::string> elements;
  std::size_t used = 0;  // bytes from the leading '*' to the end of the last element
  std::string error;
};
// Errors: "bus message nests too deeply" (depth > 3, checked first), "expected
// '*', got {c}", "array count utf8", "array count parse", "array of {n}
// elements exceeds the bus limit", "bulk len utf8", "bulk len parse" (a null
// bulk is refused), "bulk of {n} bytes exceeds the bus limit", "expected '$'
// or '*' at element start, got {c}". The two bytes after a bulk's content are
// skipped without being looked at.
ArrayParse parse_resp_array_at_depth(std::string_view input, std::size_t depth);

// The same parse without copying: the elements are views into `input` (valid
// while it is), written into `out`, whose buffers a caller reading many
// arrays reuses. What the decoder and the payload readers use.
struct ArrayView {
  Status status = Status::NeedMore;
  std::vector<std::string_view> elements;
  std::size_t used = 0;
  std::string error;
};
void view_resp_array_at_depth(std::string_view input, std::size_t depth, ArrayView& out);

// An array of arrays (gossip, slot claims) read in one pass at depth 0: the
// whole array is validated as `view_resp_array_at_depth` would, and each
// entry that is a nested array has its elements in `items` (a span each). An
// entry that is a bulk string is one item marked `bulk`: its content still has
// to be read as an array.
struct EntrySpan {
  uint32_t first = 0;
  uint32_t count = 0;
  bool bulk = false;
};
struct ArrayOfArrays {
  Status status = Status::NeedMore;
  std::vector<std::string_view> items;
  std::vector<EntrySpan> entries;
  std::string error;
};
void view_array_of_arrays(std::string_view input, ArrayOfArrays& out);

struct Decoded {
  Status status = Status::NeedMore;
  BusMessage message;
  std::size_t used = 0;  // the frame's bytes; the reader drops them from its buffer
  std::string error;
  // Error only: the frame's form (its array, kind word and number of
  // elements) held, and the value of one of its fields is what is refused
  // (an address, a port, an id, a flag text, a payload); `message` then has
  // the frame's kind. The readers count and log it as a refused field, as
  // they do what unfit_field refuses.
  bool refused_field = false;
};
// One message from the start of `buffer` (the buffer itself is not changed).
// Beyond the array parser's errors: "empty bus message", "bad msg type",
// "unknown bus message type: {word}", "{KIND} expects … fields, got {n}", "bad
// sender id", "bad endpoint utf8" and the endpoint errors, "bad flags utf8",
// the gossip and slot-claim errors, "bad master id", "bad epoch utf8", "bad
// epoch parse", "bad failed id", "bad PUBLISH kind", "bad offset utf8", "bad
// offset parse".
Decoded decode(std::string_view buffer);

// Why this node takes nothing of a decoded message: the first field it would
// keep in its node table and nodes.conf that breaks the rule this node's own
// setting of that field follows: an address (the sender's, or a gossiped
// node's) that is neither an IP literal nor a host name (cluster::
// valid_address, as for cluster-announce-ip), a host name that
// cluster-announce-hostname would not take (cluster::valid_hostname), or
// an epoch (config, grant, a claim's or its hand-over's, an election's or
// a vote's) that could not be raised by one (node::raisable). None
// when every such field holds. The reason names the message, its sender,
// the node and the field, with the text escaped and cut to a log line's
// measure. The readers refuse such a message as they refuse a forged one
// (listener.h, dialer.h); the form of a frame stays decode's to judge.
std::optional<std::string> unfit_field(const BusMessage& m);
// The refusal a reader logs for a frame decode refused for one of its
// fields (Decoded::refused_field): its kind and the decoder's text.
std::string refused_field_reason(const Decoded& d);

// The reader's rule for a frame that is not complete yet (call it each time
// decoding needs more bytes): true when the buffered bytes can no longer
// become an acceptable frame.
bool exceeds_size_limit(std::string_view buffered) noexcept;

// "'x'" as a diagnostic shows one received byte: the character of that code
// point in single quotes, with \' \\ \0 \t \r \n escaped and characters that
// cannot be printed as \u{hex}.
std::string quoted_byte(unsigned char b);

}  // namespace velmor::cluster::bus::message
