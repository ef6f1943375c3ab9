// persistence::aof: the append-only log's switches and the hand-over of
// records to its writer. Until the log lands no writer is installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>
namespace velmor::persistence::aof {
class AofSender;
}

namespace velmor::persistence::aof {
extern std::atomic<uint64_t> AOF_LOST_RECORDS;
extern std::atomic<bool> AOF_ENABLED;
extern std::atomic<bool> ACK_AFTER_WRITE;
extern std::atomic<bool> FSYNC_ALWAYS;
// The sink of the process-wide writer, installed once (null until then).
extern std::atomic<persistence::aof::AofSender*> GLOBAL_AOF_TX;
// Hands one record to the running context's sink; false when it was lost.
bool queue_record(persistence::aof::AofSender& sink, std::string record);
// Hands one record to the process-wide writer's sink; false (counted and, the
// first time, logged) when none is installed or it lost the record.
bool send_to_global_writer(std::string record);
// Counts one lost record; the first loss of the process is logged.
void count_lost_record() noexcept;
}  // namespace velmor::persistence::aof
