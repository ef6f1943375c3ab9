// persistence::aof::AofSender: the append-only-log sink of a command context.
//
// Every context carries the sink through which its writes reach the log; which
// implementation it holds decides where the records go: the log writer's
// channel (client connections; built with the log), the process-wide writer
// (the replica session, propagation of expirations: GlobalAofSender) or nowhere
// (replay of the log itself, so replayed commands are not logged twice:
// NoopAofSender). Records are produced by the log path (persistence::aof::queue_record),
// which calls the sink.
//
// Lost records: a sink that cannot deliver a record drops it, counts it in
// persistence::aof::AOF_LOST_RECORDS (the first loss of the process is logged) and returns
// false. persistence::aof::queue_record then marks the loss on this thread, and the pipeline
// answers the write with LOST_RECORD_REPLY instead of a success while the
// context logs (replication::logs_now): a client must not be told a write is safe when the
// log that should reconstruct it never got it. The write itself stays applied
// in memory.
//
// Concurrency: sinks are called from every worker thread at once through a
// shared reference; implementations keep no unsynchronised state. The loss
// mark is per thread and covers one command.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::persistence::aof {

// The error reply of a write whose log record was lost (counted under ERR).
inline constexpr std::string_view LOST_RECORD_REPLY =
    "ERR the write was applied in memory but the append-only log could not record it";
// Writes answered with LOST_RECORD_REPLY.
extern std::atomic<uint64_t> LOST_RECORD_REPLIES;

class AofSender {
 public:
  virtual ~AofSender() = default;
  // Hands one record (a write encoded as a RESP array) over whole. True when
  // it was delivered (or deliberately discarded); false when it was lost, in
  // which case the sink has counted it. Never blocks.
  virtual bool send_aof(std::string record) = 0;
};

// To the process-wide writer (persistence::aof::send_to_global_writer).
class GlobalAofSender final : public AofSender {
 public:
  bool send_aof(std::string record) override;
};

// Drops every record: replayed commands must not be logged again.
class NoopAofSender final : public AofSender {
 public:
  bool send_aof(std::string) override { return true; }
};

// Marks that a record of the running command was lost (persistence::aof::queue_record).
void note_record_lost() noexcept;
// Whether a record was lost since the last call; clears the mark.
bool take_record_lost() noexcept;

}  // namespace velmor::persistence::aof
