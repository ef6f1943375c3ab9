#include "vector/background.h"

// Not built yet: each call does nothing (see the header).
namespace velmor::vector {

void start_vector_compaction() {}

}  // namespace velmor::vector
