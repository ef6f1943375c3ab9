// keyspace (companions): what registers itself under the keyspace store at
// start-up: client-side caching hears of expired and evicted keys; pub/sub,
// the expiry targets and search are still to come.
#pragma once

#include <cstdint>

namespace velmor::clients {
class ClientRegistryInner;
}  // namespace velmor::clients
namespace velmor::tracking {
class TrackingTableInner;
}  // namespace velmor::tracking

namespace velmor::keyspace {

// While a client's command makes room for itself under the memory limit, the
// keys removed on this thread are invalidated for that client as its own:
// their invalidations are collected in tracking::BEFORE_REPLY and, when the
// scope ends, appended to tracking::PENDING_BEFORE, from which the pipeline
// puts them in front of the command's reply. Other clients hear of the keys
// as always. One per thread at a time; only on the command's own thread.
class RemovalsBeforeReply {
 public:
  RemovalsBeforeReply(uintptr_t store, tracking::TrackingTableInner& table, clients::ClientRegistryInner& registry,
                      uint64_t client);
  ~RemovalsBeforeReply();
  RemovalsBeforeReply(const RemovalsBeforeReply&) = delete;
  RemovalsBeforeReply& operator=(const RemovalsBeforeReply&) = delete;

  const uintptr_t store;
  tracking::TrackingTableInner& table;
  clients::ClientRegistryInner& registry;
  const uint64_t client;
};

// Registration of the pub/sub hub, the expiry targets and the search
// catalogue under the keyspace store; the field-expiry rescan. Installs the
// tracking invalidation of removed keys, keeping any removal hook already set.
void register_keyspace_companions();

}  // namespace velmor::keyspace
