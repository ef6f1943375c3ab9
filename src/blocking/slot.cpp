#include "blocking/slot.h"

namespace velmor::blocking {

std::string hold_for_pause(BlockingSlot* slot) {
  if (slot != nullptr) slot->wait_registered = false;
  return std::string("\0held by CLIENT PAUSE\0", 22);
}

}  // namespace velmor::blocking
