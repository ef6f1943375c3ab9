// stats: process-wide server statistics counters read by INFO.
//
// Counters are relaxed atomics (process-wide) or plain thread-locals (per
// thread, summed by readers through their registration); they only count.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace stats {

// Keys a write found past their deadline.
extern std::atomic<uint64_t> EXPIRED_KEYS;
// Blocking waits in progress (INFO blocked_clients).
extern std::atomic<int64_t> BLOCKED_CLIENTS;
// Bytes read from and written to clients.
extern std::atomic<uint64_t> TOTAL_NET_INPUT_BYTES;
extern std::atomic<uint64_t> TOTAL_NET_OUTPUT_BYTES;
// Socket reads that brought data and socket writes, per thread.
extern constinit thread_local uint64_t TL_READS;
extern constinit thread_local uint64_t TL_WRITES;
// Admitted connections and connections refused over maxclients.
extern std::atomic<uint64_t> TOTAL_CONNECTIONS_RECEIVED;
extern std::atomic<uint64_t> REJECTED_CONNECTIONS;

// Counts one error reply under its code: the first whitespace-delimited word of
// the trimmed text (given without the leading "-"). An empty text, and any
// three-letter code equal to ERR ignoring case, count as ERR. Never fails.
void record_error_reply_stats(std::string_view text);
// The error-reply counts by code, sorted by code (INFO errorstats).
std::vector<std::pair<std::string, uint64_t>> error_reply_counts();
// Clears the error-reply counts (CONFIG RESETSTAT).
void reset_error_reply_counts();

}  // namespace stats
