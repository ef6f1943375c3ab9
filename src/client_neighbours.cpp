/*
 * Defines went_on and forget_client with empty bodies, and a tracking client counter that starts
 * at zero.
 */
#include "client_neighbours.h"

#include <array>
#include <cstdio>
#include <string>

namespace client_pause {
void went_on(uint64_t) {}
}  // namespace client_pause

namespace commands::hash_import {
void forget_client(uint64_t) {}
}  // namespace commands::hash_import

namespace tracking {
std::atomic<uint64_t> TRACKING_CLIENT_COUNT{0};
}  // namespace tracking
