// cluster::bus::message (payload fields): the structured elements a heartbeat
// carries besides its sender id (the endpoint text, the flag text, the gossip
// array and the slot-claim array) and the functions that write and read them.
// The endpoint text is an element of MEET and FAILOVER_AUTH_REQUEST too.
//
// Endpoint text: "ip:client_port:bus_port:epoch" (the ip written unchanged,
// possibly empty). Flag text: the words master, replica, pfail, fail,
// host=<name>, cport=<port>, grant=<epoch>, by=<basis>, nodata and, in a
// heartbeat's word about its sender, handover=<epoch>/<epoch>/... (one per
// slot claim, in the claims' order: the epoch of the last hand-over of that
// claim's slots as the sender knows it) followed, when some claim's
// hand-over is not announced yet, by withheld=<index>/<index>/... (the
// positions, from 0 and ascending, of the claims its sender withholds from
// all but its replicas), in that order, joined by ","; only
// the four role and failure bits travel (MYSELF, HANDSHAKE and NOADDR are a
// node's private view and are never written or read). Gossip: an array of 4-element arrays
// (id, endpoint text, flag text, master id or ""). Slot claims: an array of
// 3-element arrays (start, end, epoch).
//
// Readers are lenient where a peer of another version may say more (extra
// elements, unknown flag words, an unparsable master id) and strict where a
// wrong value would corrupt the table (ids, ports, epochs). They return the
// first error met and no partial list; the message decoder (codec.h) passes
// their texts on unchanged. Addresses and host names are read as they come:
// whether the node keeps them is message::unfit_field's to say (codec.h).
//
// Concurrency: pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cluster/node.h"
#include "cluster/state.h"

namespace velmor::cluster::bus::message {

// One node the sender tells the receiver about.
struct GossipEntry {
  NodeId id;
  std::string ip;  // as the sender knows it; may be empty
  uint16_t client_port = 0;
  uint16_t cluster_port = 0;
  uint64_t config_epoch = 0;
  uint32_t flags = 0;  // only MASTER, REPLICA, PFAIL and FAIL survive the wire
  std::optional<NodeId> master_id;
  std::string hostname;                // empty: none
  uint16_t announced_client_port = 0;  // 0: none
  uint64_t grant_epoch = 0;
  EpochBasis epoch_basis = EpochBasis::moved;
  bool ranked = false;  // the two above are said
  friend bool operator==(const GossipEntry&, const GossipEntry&) = default;
};

// What a flag text says besides the flags, host name and port: the grant and
// basis of the node's rank (node.h), when it says them (`ranked`: an older
// peer does not), and, in a node's word about itself, that it came back
// without its dataset and holds none of its slots' data.
struct Standing {
  uint64_t grant_epoch = 0;
  EpochBasis epoch_basis = EpochBasis::moved;
  bool no_data = false;
  bool ranked = true;
  friend bool operator==(const Standing&, const Standing&) = default;
};
inline constexpr Standing UNRANKED{0, EpochBasis::moved, false, false};

// One contiguous range of slots the sender serves, inclusive, with the config
// epoch it holds them under (the cluster state's own record).
using SlotClaim = cluster::SlotClaim;

// The four fields of an endpoint text.
struct EndpointParts {
  std::string ip;
  uint16_t client_port = 0;
  uint16_t bus_port = 0;
  uint64_t epoch = 0;
  friend bool operator==(const EndpointParts&, const EndpointParts&) = default;
};

// Result of a payload reader: the value, or the error text.
template <typename T>
using Parsed = std::variant<T, std::string>;

// "ip:client_port:bus_port:epoch".
std::string endpoint_text(std::string_view ip, uint16_t client_port, uint16_t bus_port, uint64_t epoch);
// Errors: "bad endpoint: {text}", "bad client port: {part}", "bad cluster
// port: {part}", "bad epoch: {part}". The ip is the text before the first
// colon (so an IPv6 literal cannot travel); the epoch part keeps any further
// colons and then fails to parse.
Parsed<EndpointParts> parse_endpoint(std::string_view text);

// The flag text of a flags word, host name, announced client port and
// standing (words grant=<epoch> and by=<basis word> when it is ranked,
// nodata when it holds no data).
std::string flags_with_host(uint32_t flags, std::string_view hostname, uint16_t announced_client_port,
                            const Standing& standing = UNRANKED);
// The standing a flag text gives: ranked when a by= word names a basis;
// an older peer's text gives UNRANKED (with nodata when it says so).
Standing standing_of(std::string_view text);
// The bits named by the words (master, replica/slave, pfail/fail?, fail);
// other words are ignored. Never fails.
uint32_t parse_flags(std::string_view text);
// The rest of the first "host=" word ("" when none); a host name holding a
// comma comes back cut at it.
std::string host_of(std::string_view text);
// The port of the first "cport=" word; 0 when there is none or it does not
// parse (later words are not looked at).
uint16_t cport_of(std::string_view text);

// The gossip array, ready to be one element of a frame (`append_gossip`:
// written at the end of `out`).
std::string encode_gossip(const std::vector<GossipEntry>& entries);
void append_gossip(std::string& out, const std::vector<GossipEntry>& entries);
// Errors: "gossip array: {e}", "gossip array incomplete", "gossip entry: {e}",
// "gossip entry incomplete", "gossip entry expects 4 fields, got {n}", "bad
// gossip node id", "bad gossip endpoint utf8", the endpoint errors, "bad flags
// utf8". An unparsable master id means no master.
Parsed<std::vector<GossipEntry>> parse_gossip(std::string_view element);

// The slot-claim array, ready to be one element of a frame.
std::string encode_slot_claims(const std::vector<SlotClaim>& claims);
void append_slot_claims(std::string& out, const std::vector<SlotClaim>& claims);
// Errors: "slot_claims array: {e}", "slot_claims array incomplete",
// "slot_claim entry: {e}", "slot_claim entry incomplete", "slot_claim expects
// 3 fields, got {n}", "slot_claim {start|end|epoch} {utf8|parse}". No range
// check: the receiver decides what start > end or a slot ≥ 16384 means.
Parsed<std::vector<SlotClaim>> parse_slot_claims(std::string_view element);

// Appends to a heartbeat's flag text the word handover= with the hand-over
// epoch of each of `claims`, and withheld= when the hand-over of some of them
// is not announced.
void append_handover_epochs(std::string& flag_text, const std::vector<SlotClaim>& claims);
// Sets the hand-over epoch of each of `claims` from the first handover= word
// of the flag text; false, with every one of them 0, when there is none (an
// older peer's text: its claims then weigh by ranks alone) or it does not
// give one decimal per claim. The claims the withheld= word lists have their
// hand-over unannounced; a word that does not list positions of the claims
// in ascending order says nothing (every hand-over announced).
bool read_handover_epochs(std::string_view flag_text, std::vector<SlotClaim>& claims);

// Appends to a master's flag text, in its heartbeats to its replicas, the
// word movedin=<slot|first-last>/... when `ranges` (the slots MIGRATE brought
// it that it does not own yet, ClusterState::note_moved_in) are some.
void append_moved_in(std::string& flag_text, const std::vector<std::pair<uint16_t, uint16_t>>& ranges);
// The ranges of the first movedin= word of the flag text; none when there is
// none or it does not read as ascending ranges of slots.
std::vector<std::pair<uint16_t, uint16_t>> moved_in_of(std::string_view flag_text);

// Appends to a master's flag text, in its heartbeats to its replicas, one
// word asked=<task id>:<destination id>:<first>-<last>/...[:<source id>] per
// take-over it asked for whose outcome it does not know (ClusterState::
// asked_for; the source id when the take-over is one it inherited).
void append_asked(std::string& flag_text, const std::vector<migration::OpenTakeover>& asked);
// The take-overs of the asked= words of the flag text, in their order; a word
// that does not read as one is left out.
std::vector<migration::OpenTakeover> asked_of(std::string_view flag_text);

// Decimal readers of the wire: an optional single leading '+', then one or
// more ASCII digits, the value fitting the type. Nothing else is accepted (no
// '-', no blanks, no empty text).
std::optional<uint64_t> parse_u64(std::string_view text) noexcept;
std::optional<uint16_t> parse_u16(std::string_view text) noexcept;
// The same rule for the hot loops (every length of every frame): false when
// the text is not such a number.
inline bool read_u64(std::string_view text, uint64_t& out) noexcept {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    // Overflow checks without a division.
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
      return false;
  }
  out = v;
  return true;
}

}  // namespace velmor::cluster::bus::message
