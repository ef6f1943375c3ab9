// cluster::node: node ids, the flag set and the node-table entry of the
// cluster state, and the small vocabularies around them (endpoint types,
// hostnames, the flag words of CLUSTER NODES and nodes.conf).
//
// A node id is 40 lower-case hexadecimal ASCII characters held in a fixed
// array, so that it is copied out of the state's locks without allocating.
// Pure values and pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::cluster::node {

inline constexpr std::size_t ID_LEN = 40;

class NodeId {
 public:
  NodeId() { bytes_.fill('0'); }
  // REQUIRES: `text` is a valid id (parse_node_id's output or 40 lower-case
  // hex digits); anything else is an invariant violation that ends the
  // process ("NodeId is ASCII").
  static NodeId from_valid(std::string_view text);

  std::string_view view() const noexcept { return {bytes_.data(), ID_LEN}; }
  std::string str() const { return std::string(view()); }
  friend bool operator==(const NodeId&, const NodeId&) = default;
  friend auto operator<=>(const NodeId& a, const NodeId& b) noexcept { return a.bytes_ <=> b.bytes_; }
  template <typename H>
  friend H AbslHashValue(H h, const NodeId& id) {
    return H::combine(std::move(h), id.view());
  }

 private:
  std::array<char, ID_LEN> bytes_;
};

// 20 bytes of the process's cryptographically seeded generator as 40 hex
// digits, high nibble first.
NodeId generate_node_id();
// The id when `bytes` is exactly 40 hex digits of either case (A-F folded
// to a-f); none otherwise.
std::optional<NodeId> parse_node_id(std::string_view bytes);
// The id when `bytes` is exactly as this version writes one (40 lower-case
// hex digits); none otherwise. A proof that covers an id's text needs the
// one text that stands for it.
std::optional<NodeId> parse_written_node_id(std::string_view bytes);
// The id as text.
inline std::string_view node_id_str(const NodeId& id) noexcept { return id.view(); }

// The id of a node without cluster mode.
inline constexpr std::string_view DISABLED_ID = "0000000000000000000000000000000000000000";

// NodeFlags: only these bits are defined.
namespace flags {
inline constexpr uint32_t MYSELF = 0x1;
inline constexpr uint32_t MASTER = 0x2;
inline constexpr uint32_t REPLICA = 0x4;
inline constexpr uint32_t PFAIL = 0x8;
inline constexpr uint32_t FAIL = 0x10;
inline constexpr uint32_t HANDSHAKE = 0x20;
inline constexpr uint32_t NOADDR = 0x40;
// The flags nodes.conf keeps (and its fingerprint covers).
inline constexpr uint32_t PERSISTED = MYSELF | MASTER | REPLICA | NOADDR;
}  // namespace flags

// "NodeFlags(MYSELF | MASTER)": the diagnostic form; unnamed bits in hex,
// "NodeFlags(0x0)" for the empty set.
std::string flags_debug(uint32_t f);
// The words of CLUSTER NODES and CLUSTER REPLICAS: myself, master, slave,
// fail?, fail, handshake, noaddr joined by ","; "noflags" when none is set.
std::string flag_words_for_nodes(uint32_t f);
// The words of nodes.conf: myself, master, slave, handshake, noaddr;
// "noflags" when none of them is set.
std::string flag_words_for_file(uint32_t f);

// How a master came by its config epoch. Of two masters whose grant and
// config epoch are the same, the basis decides which holds their slots (Rank).
enum class EpochBasis : uint8_t {
  // Moved without a slot coming with it: CLUSTER BUMPEPOCH, a config epoch
  // collision, SET-CONFIG-EPOCH, or a node that never said.
  moved = 0,
  // CLUSTER FAILOVER TAKEOVER: its master's slots as this replica last saw
  // them, which may be stale.
  took_over = 1,
  // Slots handed over by their owner together with their data: an import's
  // take-over, SETSLOT NODE naming this node.
  handed_over = 2,
  // An election: the epoch the votes granted.
  voted = 3,
};
// "move", "takeover", "handover", "vote".
std::string_view basis_word(EpochBasis b) noexcept;
// The basis of a word of basis_word; none for any other text.
std::optional<EpochBasis> parse_basis(std::string_view word) noexcept;

// What a master's claim to a slot is weighed by against the slot's owner:
// first the grant (the epoch of the last election it won, or that the node
// it took its slots from had: a vote ranks a node, an epoch moved without one
// never lifts it over a node elected since), then the config epoch, then the
// basis. The node id never enters.
struct Rank {
  uint64_t grant = 0;
  uint64_t config = 0;
  EpochBasis basis = EpochBasis::moved;
  friend auto operator<=>(const Rank&, const Rank&) = default;
};

// An epoch that cannot be raised by one: no node could ever take an epoch
// above it, so whoever knew it could never win an election or a hand-over
// again. It is refused wherever an epoch is read (bus frames, nodes.conf),
// and no epoch is ever raised to it: the highest a node holds is one below.
inline constexpr uint64_t UNRAISABLE_EPOCH = UINT64_MAX;
inline constexpr bool raisable(uint64_t epoch) noexcept { return epoch < UNRAISABLE_EPOCH; }

// One entry of the node table. Times are wall-clock Unix milliseconds.
struct ClusterNode {
  NodeId id;
  std::string ip;                  // empty while none is known
  uint16_t client_port = 0;
  uint16_t cluster_port = 0;
  uint64_t config_epoch = 0;
  // The grant of its Rank and how it came by its config epoch, and whether
  // the node says them at all (a node of an older version does not: its
  // claims, and claims on its slots, weigh by config epochs alone).
  uint64_t grant_epoch = 0;
  EpochBasis epoch_basis = EpochBasis::moved;
  bool ranked = false;
  uint32_t flags = 0;
  std::optional<NodeId> master_id;  // a replica's master
  // This node's own entry only: the master it took over from last (an
  // election won, FAILOVER TAKEOVER). Kept in nodes.conf, never sent.
  std::optional<NodeId> replaced_master;
  // This node's own entry only: it took over from replaced_master by CLUSTER
  // FAILOVER TAKEOVER, and that master has not said since that it follows a
  // node: a claim of its from before it heard of the take-over is outranked
  // by taking the slots over again (cluster/bus/apply.cpp). Not kept in
  // nodes.conf.
  bool takeover_unheard = false;
  std::string hostname;             // empty: none
  uint16_t announced_client_port = 0;  // 0: client_port applies
  uint64_t ping_sent = 0;
  uint64_t pong_received = 0;
  uint64_t fail_time = 0;
  // When the bus first heard of the node (gossip or a CLUSTER MEET); 0 for a
  // node read from nodes.conf.
  uint64_t added_ms = 0;
  // Which membership of the node this entry is: a serial of this process's
  // given when the bus makes the entry (0 for one read from nodes.conf),
  // never written out. A node forgotten (CLUSTER FORGET, RESET) and met
  // again is another entry, and what a connection proved of the earlier one
  // no longer holds (cluster/peer_proof.h).
  uint64_t membership = 0;

  bool has(uint32_t f) const noexcept { return (flags & f) != 0; }
  Rank rank() const noexcept { return Rank{grant_epoch, config_epoch, epoch_basis}; }
  // Takes what `r` says of this node when it is not older than what the entry
  // holds: the grant and the config epoch only grow, and the basis goes with
  // the newer of the two. Said by a node that does not rank (`said` false),
  // only the config epoch is raised.
  void raise_rank(const Rank& r, bool said = true) noexcept;
  // The port clients are told: the announced one when set.
  uint16_t shown_port() const noexcept { return announced_client_port != 0 ? announced_client_port : client_port; }
  // Whether a connection that says it listens on `port` from `ip` is this
  // node by the address the cluster gave it (a known ip, and its client or
  // announced port). A weak identity: for a replica link, which has no other.
  bool is_at(std::string_view at_ip, uint16_t port) const noexcept {
    return !ip.empty() && ip == at_ip && port != 0 && (client_port == port || shown_port() == port);
  }
};

}  // namespace velmor::cluster::node

namespace velmor::cluster {

using node::ClusterNode;
using node::EpochBasis;
using node::NodeId;
using node::Rank;

// cluster-preferred-endpoint-type.
enum class Endpoint : uint8_t { Ip = 0, Hostname = 1, UnknownEndpoint = 2 };
// "ip", "hostname" or "unknown-endpoint" in any ASCII case; none otherwise
// (the empty text included).
std::optional<Endpoint> parse_endpoint(std::string_view text);
std::string_view endpoint_name(Endpoint e) noexcept;

// At most 255 bytes of ASCII letters, digits, '-' and '.'; "" is valid (no
// hostname).
bool valid_hostname(std::string_view text) noexcept;
// Whether `text` can be a node's address (its cluster-announce-ip, or what a
// peer says its own or another node's address is): an IP literal or a host
// name as valid_hostname has it; "" is valid (none known). Such a text holds
// nothing that nodes.conf or a CLUSTER NODES line would read as a separator.
bool valid_address(std::string_view text) noexcept;
// `text` as an IPv4 address in dotted form when it is one, also written
// IPv4-mapped (::ffff:a.b.c.d, what a socket bound to :: reports for an
// IPv4 peer); none for anything else.
std::optional<std::string> ipv4_form(std::string_view text);
// The address a node may take as its own from a bus connection's local end
// (or keep from nodes.conf, where it was learned so): an IPv4 address, in
// dotted form, that is neither loopback nor unspecified. None for anything
// else: peers could not reach a loopback or unspecified address, and an IPv6
// one cannot travel (an endpoint ends the address at its first ':').
std::optional<std::string> learnable_own_address(std::string_view text);

}  // namespace velmor::cluster
