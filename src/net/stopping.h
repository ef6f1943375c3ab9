// net::SHUTDOWN_PENDING: graceful shutdown has begun. The shutdown task sets it
// (and names it process::graceful_shutdown::SHUTDOWN_PENDING); the accept loop
// stops taking clients once it sees it. Any thread may read it.
#pragma once

#include <atomic>

namespace velmor::net {

extern std::atomic<bool> SHUTDOWN_PENDING;

}  // namespace velmor::net
