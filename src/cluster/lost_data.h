// cluster (lost data): how a master that came back without its dataset
// answers a replica's PSYNC while its lost-dataset fence is up.
//
// A replica that announced "REPLCONF capa lost-data" is told once
// ("+LOSTDATA <node id>"); when it asks again it holds nothing of the lost
// dataset either, and once every live replica of this node has said so the
// fence falls and the PSYNC goes on. Who said so is judged by the node
// table: the node id the connection proved (CLUSTER PEERPROOF), or, on a
// connection that proved none, its ip and announced listening port, must be
// those of a live replica of this node, or the word is not counted (and the
// fence stays up for that connection). A replica that never announced is
// served as usual.
//
// Called by the connection task on the connection's worker, after the login
// and access checks and after the "this node is a replica" refusal, before
// the dataset-digest answer. Takes the client registry's lock and the
// cluster state's locks one at a time; never waits on I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cluster/state.h"
#include "clients/registry.h"

namespace velmor::cluster {

inline constexpr std::string_view LOST_DATA_WAIT_ERROR =
    "-LOSTDATA this master lost its dataset and waits for its other replicas\r\n";

// The answer to PSYNC from client `client_id` at `peer` (its address text):
// "+LOSTDATA <id>" or the waiting error, or none when the PSYNC goes on
// (fence down, mark none, or this ask lifted the fence).
std::optional<std::string> lost_data_answer(ClusterState& cluster, clients::ClientRegistryInner& registry,
                                            uint64_t client_id, std::string_view peer);

}  // namespace velmor::cluster
