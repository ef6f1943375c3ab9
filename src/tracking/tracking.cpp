#include "tracking/tracking.h"

#include <utility>

namespace velmor::tracking {

std::atomic<uint64_t> TRACKING_CLIENT_COUNT{0};
thread_local std::string PENDING_BEFORE;

std::string preceded(std::string reply) {
  if (PENDING_BEFORE.empty()) return reply;
  std::string out = std::move(PENDING_BEFORE);
  PENDING_BEFORE.clear();
  out += reply;
  return out;
}

}  // namespace velmor::tracking
