// net::reply_batch: the rules of a connection's reply batch.
//
// A connection collects the replies of every request found in one read in its
// batch and writes the batch in one socket write. Before that write, when the
// batch holds a write and the append-only log acknowledges only written (or
// synced) data, the connection waits for the log writer. A request counts as
// such a write once it has run, when it handed the log records or `may_log`
// says it may have (on another thread: MIGRATE's job). After the
// write the batch is emptied and, when one huge reply made it grow past
// 256 KiB, given back so it does not pin memory for the connection's life.
// `carried_too_much` is the query-buffer limit applied to bytes a client sends
// while its command waits.
//
// Callers: the connection task (net/connection_task.cpp) and the waiting code of blocking
// commands. Pure functions over their arguments, except that `may_log` and
// `carried_too_much` read process-wide settings.
//
// Hot path: `may_log` (only while the log is on under an acknowledging policy)
// and `after_write`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmor::net::reply_batch {

inline constexpr std::size_t INITIAL_CAPACITY = 8192;
// A batch past this many bytes is written before the next request runs.
inline constexpr std::size_t PENDING_BOUND = 1048576;
// A batch whose capacity reached this is replaced after its write.
inline constexpr std::size_t GIVE_BACK_CAPACITY = 262145;
// Up to this many bytes sent while waiting are always tolerated.
inline constexpr uint64_t ALWAYS_TOLERATED = 1048576;
inline constexpr uint64_t DEFAULT_QUERY_BUFFER_LIMIT = 1073741824;

// Whether batches must be checked for writes at all: the log is on and either
// acknowledgement policy (ack after write, fsync always) is set.
bool log_wait_applies();

// Whether the request may write to the log: its name is a write command, or
// EXEC/EVAL/EVALSHA/FCALL, or SCRIPT/FUNCTION/GEORADIUS/GEORADIUSBYMEMBER/
// MIGRATE whose arguments make it mutate, or a subcommand whose row says it
// logs records of its own (LOGS_ITSELF). Names longer than 32 bytes never are.
bool may_log(std::span<const std::string_view> args);

// The batch has been written: empty it, and when its capacity reached
// GIVE_BACK_CAPACITY replace it by a new one of INITIAL_CAPACITY.
void after_write(std::string& batch);

// The client-query-buffer-limit from its text: an optional "+" then decimal
// digits; anything else (empty, a lone sign, another character, overflow) is
// the default.
uint64_t query_buffer_limit_of(std::string_view text);

// Whether `bytes` sent while a command waited exceed client-query-buffer-limit
// (the remembered setting, default 1 GiB). Logs the closing at WARN when so.
bool carried_too_much(uint64_t bytes);

// Whether a request still arriving, of which `bytes` are buffered, passed
// client-query-buffer-limit (as `carried_too_much`, and logged alike).
bool request_too_big(uint64_t bytes);

}  // namespace velmor::net::reply_batch
