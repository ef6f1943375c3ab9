// replication (replica link, its request): what a replica's SYNC or PSYNC asks
// for, and how a replica is named from its connection's peer address.
//
// Callers: the connection task when it hands a connection over to a replica
// link, and the link itself. Stateless; call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace velmor::replication {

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

namespace replica_client {

// The IP text and port of a peer address text. A socket address gives its
// canonical IP (an IPv6 one in brackets, zone index dropped); otherwise the
// text before the last ':' when a port (at most 65535) follows it; otherwise
// the whole text and port 0. Never fails.
std::pair<std::string, uint16_t> peer_ip_port(std::string_view text);

}  // namespace replica_client

}  // namespace velmor::replication
