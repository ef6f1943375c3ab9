// replication::write_stream: the one road of every change to the dataset.
//
// Each deterministic write command (the pipeline's rewrite of an executed
// write, an eviction, an expiry) is encoded as RESP, given the SELECT the
// stream needs, and delivered in a fixed order: first the stream taps, then
// the stream offset moves and the hub gets the bytes (or the open group's
// buffer does), then the append-only log. The bytes that reach the hub form
// the replication stream; their running length is `master_offset`.
//
// Groups: the writes of one transaction run on one thread inside a
// PropagationGroup. A group with one write goes out bare; from the second
// write on its stream bytes and its log record are framed by MULTI … EXEC
// and leave in one piece when the group ends, so no other writer's bytes fall
// inside it. The hub sees a group only when it is flushed; the log sees it as
// one record.
//
// Hot path: replicate_one_write runs for every observed write. It allocates
// the encoded command (and its SELECT when needed) and nothing else; a write
// no observer sees is never encoded (write_is_observed).
//
// Concurrency: any worker calls these at once; no lock spans a write.
// `master_offset` and aof::AOF_WRITTEN move by atomic additions; `stream_db`
// is read and written without a lock. Group state is per thread: a group must
// not stay open across a suspension of the thread's task (asserted by
// assert_no_open_group where tasks suspend).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "absl/container/inlined_vector.h"
#include "replication/state.h"

namespace velmor::persistence::aof {
class AofSender;
}

namespace velmor::replication {

inline constexpr std::string_view MULTI_BYTES = "*1\r\n$5\r\nMULTI\r\n";
inline constexpr std::string_view EXEC_BYTES = "*1\r\n$4\r\nEXEC\r\n";

// One write's stream chunks (one or two), each one or more whole commands.
using Chunks = absl::InlinedVector<std::string, 2>;  // as ReplState::encode_for_stream

struct GroupState {
  uint32_t writes = 0;
  bool stream_multi = false;  // MULTI was put before the group's stream bytes
  bool log_multi = false;     // MULTI was put before the group's log record
};

// Per-thread group state (see the header comment).
extern thread_local bool IN_GROUP;
extern thread_local GroupState GROUP;
extern thread_local std::string GROUP_STREAM;

// The guard of one transaction's group: opens the thread's stream group and
// log record group when none is open, and flushes what it opened when it ends
// (the stream bytes to the hub, the log record to `log`).
class PropagationGroup {
 public:
  PropagationGroup(persistence::aof::AofSender* log, ReplState& repl, HubSender* hub);
  ~PropagationGroup();
  PropagationGroup(const PropagationGroup&) = delete;
  PropagationGroup& operator=(const PropagationGroup&) = delete;

 private:
  persistence::aof::AofSender* log_;
  ReplState& repl_;
  HubSender* hub_;
  bool opened_log_group_ = false;
  bool opened_stream_group_ = false;
};

// The SELECT command for database n (23 bytes for n < 10).
std::string select_command(uint64_t db);

// The chunks of a write in `db` and the stream's database after them (see the
// SELECT rules in write_stream.cpp).
struct StreamChunks {
  Chunks chunks;
  uint64_t db_after = 0;
};
StreamChunks in_db_for_stream(ReplState& repl, uint64_t db, std::span<const std::string_view> args);

// After a write's chunks went out: the stream's database.
void advance_stream_db(uint64_t db, ReplState& repl, std::string_view name, std::span<const std::string_view> args);

// The deletion of an expired key or hash fields (DEL/UNLINK key, HDEL key
// fields...) on a master: to the taps, the hub and the process-wide log.
void replicate_expired(ReplState& repl, HubSender* hub, uint64_t db, std::span<const std::string_view> args);
// A deletion a replica makes of its own accord (the keys and fields a
// restarted master will never send the deletion of): to the replica's own log
// only, in the database the log's records have reached, as the writes it
// applies from its master are logged. Neither its master nor its own
// replicas hear of it. Nothing when the log is off.
void log_own_deletion(ReplState& repl, uint64_t db, std::span<const std::string_view> args);

// Once per write while a group is open; the second write frames the group.
void note_group_write(bool log_too);

// Sends stream bytes to the hub (HubMsg::Bytes); dropped when no hub runs.
void propagate(ReplState& repl, HubSender* hub, std::string chunk);

// REQUIRES-check for code about to suspend a task: no group is open on this
// thread (aborts in debug builds, logs once otherwise).
void assert_no_open_group() noexcept;

// ---- test knobs -------------------------------------------------------------------

// VELMOR_TEST_BARE_WRITE_DELAY_MS, read once.
std::optional<std::chrono::milliseconds> test_delay_of_a_bare_write();
// VELMOR_TEST_NO_FIELD_EXPIRY_CAPABILITY is set (read once).
bool hides_field_expiry_capability();
// (pfdebug_mutates: replication/classify.h)
// Parses the delay variable's text (exposed for tests).
std::optional<uint64_t> parse_delay_ms(std::string_view text) noexcept;

}  // namespace velmor::replication
