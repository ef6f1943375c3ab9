// keyspace (companions): what registers itself under the keyspace store at
// start-up: client-side caching hears of expired and evicted keys; pub/sub,
// the expiry targets and search are still to come.
#pragma once

namespace velmor::keyspace {

// Registration of the pub/sub hub, the expiry targets and the search
// catalogue under the keyspace store; the field-expiry rescan. Installs the
// tracking invalidation of removed keys, keeping any removal hook already set.
void register_keyspace_companions();

}  // namespace velmor::keyspace
