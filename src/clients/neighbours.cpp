/*
 * Two calls that accept a client id and return without effect, plus an atomic client count
 * starting at zero.
 */
#include "clients/neighbours.h"

#include <array>
#include <cstdio>
#include <string>

namespace velmor::client_pause {
void went_on(uint64_t) {}
}  // namespace velmor::client_pause

namespace velmor::commands::hash_import {
void forget_client(uint64_t) {}
}  // namespace velmor::commands::hash_import

namespace velmor::tracking {
std::atomic<uint64_t> TRACKING_CLIENT_COUNT{0};
}  // namespace velmor::tracking
