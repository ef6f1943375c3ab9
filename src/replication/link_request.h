// replication (replica link, its request): what a replica's SYNC or PSYNC asks
// for, whether it is answered or handed over to a link, and how a replica is
// named from its connection's peer address.
//
// Callers: the connection task when a client sends SYNC or PSYNC, and the
// link itself. Callable from any thread; `replica_request` reads the
// replication state and the client's record under their own locks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace velmor::clients {
class ClientRegistryInner;
}

namespace velmor::replication {

class ReplState;

// A continuation request: the 40-byte id of the stream the replica holds and
// the first offset it is missing (its processed offset plus one, never 0).
struct PsyncRequest {
  std::string repl_id;
  uint64_t offset = 0;

  // The arguments of PSYNC or SYNC, command name first. Nothing when there
  // are fewer than three, the id is not 40 bytes of UTF-8, or the offset is
  // not an unsigned decimal above 0 ("?" and "-1" give nothing: such a
  // replica is sent the whole dataset). Arguments after the third are ignored.
  static std::optional<PsyncRequest> parse(std::span<const std::string_view> args);
};

// What the connection layer needs to hand a connection over to a link.
struct ReplicaHandOver {
  std::optional<PsyncRequest> request;
  bool sync_command = false;
  std::optional<uint16_t> announced_port;
  // The cluster node id the connection proved (CLUSTER PEERPROOF); empty:
  // none. A replica is known by it, never by its connection's address.
  std::string node_id;
};

// SYNC or PSYNC on a client connection (arguments, name first): either the
// answer that leaves the connection a client (this node is a replica; for
// PSYNC the answer of `lost_data`, the cluster layer's say while this master
// lost its dataset; or "+DIGEST" for a replica that announced the
// dataset-digest capability and asks for another stream while a start
// fingerprint exists), or the hand-over.
std::variant<std::string, ReplicaHandOver> replica_request(
    std::span<const std::string_view> args, ReplState& repl, clients::ClientRegistryInner& registry,
    uint64_t client_id, const std::function<std::optional<std::string>()>& lost_data = nullptr);

// The IP text and port of a peer address text. A socket address gives its
// canonical IP (an IPv6 one in brackets, zone index dropped); otherwise the
// text before the last ':' when a port (at most 65535) follows it; otherwise
// the whole text and port 0. Never fails.
std::pair<std::string, uint16_t> peer_ip_port(std::string_view text);

}  // namespace velmor::replication
