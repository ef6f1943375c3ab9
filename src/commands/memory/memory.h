// commands::memory: the MEMORY command: STATS (memory figures), USAGE (a size
// estimate for one key, memory_layout.h), DOCTOR (a diagnosis in plain
// words), PURGE and MALLOC-STATS (no work of their own) and HELP.
//
// A family under the handler contract (command_context/context.h): it answers MEMORY
// and nothing else. USAGE reads the key under its shard's read lock and, for
// collections, the value's read lock; the rest reads figures without locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "command_context/context.h"

namespace velmor::commands::memory {

// MEMORY; nothing for any other name.
MaybeReply handle(CommandContext& ctx, std::string_view name);

// The estimate, in bytes, of the key `key` and its value with `samples`
// elements read (UINT64_MAX: all); nothing when the key is absent or expired.
std::optional<uint64_t> usage_of(const CommandContext& ctx, std::string_view key, uint64_t samples);

// The DOCTOR sentence for used memory `used`, resident size `rss` and peak.
std::string_view doctor_text(uint64_t used, uint64_t rss, uint64_t peak, bool defrag_on);

}  // namespace velmor::commands::memory
