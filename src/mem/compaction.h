// mem::compaction: the slab-compaction ("velmor-defrag") thread. Not built
// yet: slabs are not compacted.
#pragma once

namespace velmor::mem::compaction {

// The "velmor-defrag" slab-compaction thread. No-op.
void start_slab_compaction();

}  // namespace velmor::mem::compaction
