#include "mem/compaction.h"

// Not built yet: each call does nothing (see the header).
namespace velmor::mem::compaction {

void start_slab_compaction() {}

}  // namespace velmor::mem::compaction
