// config: the settings in force that other modules read.
//
// Stand-in until the configuration module lands: only the memory limit, which
// start-up and CONFIG SET maxmemory write and the memory tests read.
#pragma once

#include <atomic>
#include <cstdint>

// The memory limit in force in bytes; 0 means no limit.
extern std::atomic<uint64_t> RUNTIME_MAXMEMORY;
