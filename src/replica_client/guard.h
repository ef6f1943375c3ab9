// replica_client (full-sync guard): decides whether a master's
// dataset may replace this replica's, so that a master that restarted empty
// (or with much less data) cannot wipe a replica that still holds the data.
//
// Called by the replica session on the replica thread before a full-sync
// payload is installed. The guard only decides: it never fails and never
// touches the dataset. `count_keys` takes each shard's read lock only for the
// moment of reading its size, so a count taken while clients write is
// approximate.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/store.h"

namespace velmor::command_context {
struct Services;
}
namespace velmor::replication {
class ReplState;
}

namespace velmor::replica_client {

// Every key of every database, those past their deadline but not yet removed
// included.
uint64_t count_keys(const store::Store& store);
// The same over the live store of `services`.
uint64_t count_keys(const command_context::Services& services);

// Of `local_keys` (count_keys of `store`), those the guard weighs: in
// cluster mode not the keys of slots another master than this node's own
// owns (the cluster link says which), which are that master's to keep, not
// this shard's; all of them otherwise.
uint64_t keys_the_guard_weighs(const store::Store& store, const replication::ReplState& repl, uint64_t local_keys);

// The reason the guard refuses, or none when it accepts. `mode` is the value
// of replica-full-sync-guard (0 off, 1 empty, 2 shrink), `ratio` its percent
// (0..100), `origin_known`: the master is the origin of the stream the local
// dataset comes from. Products are taken in 128 bits.
std::optional<std::string> guard_reason(uint8_t mode, uint64_t ratio, uint64_t local_keys, uint64_t master_keys,
                                        bool origin_known);

// The cluster layer's take-over: given the master's node id and the refusal,
// true when this node takes over from that master.
using TakeOver = std::function<bool(const std::string& origin, const std::string& reason)>;
// The take-over of the cluster link installed in `repl` (no take-over
// without one). `repl` must outlive the result.
TakeOver cluster_take_over(const replication::ReplState& repl);

// A refusal: `taken_over` ends the session as not syncing (the reason then
// ends "; taking over from it"), else as refused.
struct GuardRefusal {
  bool taken_over = false;
  std::string reason;
};

// The guard with the settings in force. With a reason, an origin and a
// take-over that answers yes, the refusal is taken over.
std::optional<GuardRefusal> guard_full_sync(uint64_t local_keys, uint64_t master_keys,
                                            const std::optional<std::string>& origin,
                                            const TakeOver& take_over = nullptr);

}  // namespace velmor::replica_client
