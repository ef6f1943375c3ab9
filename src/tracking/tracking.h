// tracking: client-side caching, as the pipeline and the client registry see
// it. Until tracking lands no key is remembered and nothing is invalidated.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace velmor::tracking {

struct TrackingTableInner {};

// Clients whose tracking flag is on. Raised by CLIENT TRACKING ON, lowered by
// TRACKING OFF, RESET and the removal of a tracking record from the registry.
extern std::atomic<uint64_t> TRACKING_CLIENT_COUNT;

// Invalidations collected for the running connection during its command.
extern thread_local std::string PENDING_BEFORE;
// The pending invalidations followed by the reply (PENDING_BEFORE emptied).
std::string preceded(std::string reply);

}  // namespace velmor::tracking
