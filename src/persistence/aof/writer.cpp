#include "persistence/aof/writer.h"

#include "persistence/aof/sink.h"
#include "base/loglevel.h"

namespace velmor::persistence::aof {

std::atomic<uint64_t> AOF_LOST_RECORDS{0};
std::atomic<bool> AOF_ENABLED{false};
std::atomic<bool> ACK_AFTER_WRITE{false};
std::atomic<bool> FSYNC_ALWAYS{false};
std::atomic<persistence::aof::AofSender*> GLOBAL_AOF_TX{nullptr};

bool queue_record(persistence::aof::AofSender& sink, std::string record) {
  if (sink.send_aof(std::move(record))) return true;
  persistence::aof::note_record_lost();
  return false;
}

bool send_to_global_writer(std::string record) {
  persistence::aof::AofSender* sink = GLOBAL_AOF_TX.load(std::memory_order_acquire);
  if (sink != nullptr) return sink->send_aof(std::move(record));
  count_lost_record();
  return false;
}

void count_lost_record() noexcept {
  if (AOF_LOST_RECORDS.fetch_add(1, std::memory_order_relaxed) == 0 &&
      base::loglevel::LOG_LEVEL.load(std::memory_order_relaxed) >= 1)
    base::loglevel::write(1, "AOF writer unavailable — write records are being lost; the AOF can no longer "
                       "reconstruct this dataset");
}

}  // namespace velmor::persistence::aof
