#include "vector/background.h"

// Not built yet: each call does nothing (see the header).
namespace velmor::vector {


}  // namespace velmor::vector
