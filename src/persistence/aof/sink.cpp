/*
 * Forwards records to the process-wide writer and keeps a per-thread loss flag; reading the flag
 * resets it, so several losses before one read show up once.
 */
#include "persistence/aof/sink.h"

#include <utility>

#include "persistence/aof/writer.h"

namespace velmor::persistence::aof {

std::atomic<uint64_t> LOST_RECORD_REPLIES{0};

namespace {
constinit thread_local bool RECORD_LOST = false;
}  // namespace

bool GlobalAofSender::send_aof(std::string record) { return persistence::aof::send_to_global_writer(std::move(record)); }

void note_record_lost() noexcept { RECORD_LOST = true; }

bool take_record_lost() noexcept { return std::exchange(RECORD_LOST, false); }

}  // namespace velmor::persistence::aof
