// net::SHUTDOWN_PENDING: graceful shutdown has begun. The shutdown task sets it
// (and names it process::graceful_shutdown::SHUTDOWN_PENDING); the accept loop
// stops taking clients once it sees it. Any thread may read it.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmor::net {

extern std::atomic<bool> SHUTDOWN_PENDING;
// The mode the pending shutdown runs in: 0 default / SAVE, 1 NOSAVE, 2 NOW,
// 3 FORCE (named process::graceful_shutdown::SHUTDOWN_MODE there). Written by
// SHUTDOWN, read when the shutdown begins.
extern std::atomic<uint8_t> SHUTDOWN_MODE;

}  // namespace velmor::net
