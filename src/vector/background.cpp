#include "vector/background.h"

// Not built yet: each call does nothing (see the header).
namespace velmor::vector {

void start_vector_compaction() {}
void start_index_backfill(const std::vector<std::string>&) {}

}  // namespace velmor::vector
