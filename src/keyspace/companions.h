// keyspace (companions): what registers itself under the keyspace store at
// start-up. Nothing does until pub/sub, the expiry targets and search land.
#pragma once

namespace velmor::keyspace {

// Registration of the pub/sub hub, the expiry targets and the search
// catalogue under the keyspace store; the field-expiry rescan. No-op.
void register_keyspace_companions();

}  // namespace velmor::keyspace
