#include "keyspace/companions.h"

// Not built yet: each call does nothing (see the header).
namespace velmor::keyspace {

void register_keyspace_companions() {}

}  // namespace velmor::keyspace
