// stats: the server-wide figures INFO reports, and the sampler that turns them
// into per-second rates.
//
// Two kinds of counters:
//   - Figures that change on every command (hits, misses, socket reads and
//     writes, commands, changes since the last save) live in per-thread slots:
//     a thread's first count registers a 64-byte-aligned `Slot` with the
//     statistic's `PerThread` registry, and from then on only that thread
//     writes it (relaxed load + store, no locked instruction). Readers sum the
//     slots under the registry's mutex. Slots are never removed, so counts of
//     threads that ended still count. The thread-locals (`TL_*`) are
//     `ThreadCounter`s: `++stats::TL_COMMANDS` is the whole hot path.
//   - Rarely changing figures are process-wide atomics below.
//
// Callers: the connection task, the pipeline, expiry, eviction, persistence
// (writers); INFO, CONFIG RESETSTAT and the sampler (readers).
//
// Concurrency: totals are not taken at one instant; a count racing with a
// reset may survive it or vanish. Both are accepted.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace velmor::stats {

// One thread's count of one statistic, alone in its cache line.
struct alignas(64) Slot {
  std::atomic<uint64_t> count{0};
};

// The registry of one per-thread statistic.
class PerThread {
 public:
  PerThread() = default;
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // A new slot with count 0, kept by the registry for the life of the process.
  Slot* register_thread();
  // Sum of every slot minus the reset baseline, never below 0.
  uint64_t total() const;
  // Makes the current sum the baseline (CONFIG RESETSTAT); slots untouched.
  void reset();
  // Sum of every slot, ignoring the baseline.
  uint64_t raw_sum() const;
  // Stores 0 into every slot (for statistics without a baseline).
  void zero_all();

 private:
  mutable base::Mutex mu_;
  std::vector<std::shared_ptr<Slot>> slots_ VELMOR_GUARDED_BY(mu_);
  uint64_t baseline_ VELMOR_GUARDED_BY(mu_) = 0;

};

// A thread's handle on its slot of one statistic; registers on first count.
// Only its own thread uses it.
class ThreadCounter {
 public:
  constexpr explicit ThreadCounter(PerThread& registry) noexcept : registry_(&registry) {}

  ThreadCounter& operator++() noexcept {
    add(1);
    return *this;
  }
  ThreadCounter& operator--() noexcept {
    Slot* s = slot();
    s->count.store(s->count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    return *this;
  }
  void add(uint64_t n) noexcept {
    Slot* s = slot();
    s->count.store(s->count.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  // This thread's own count.
  operator uint64_t() const noexcept {  // NOLINT: reads like the plain counter it replaced
    return slot_ == nullptr ? 0 : slot_->count.load(std::memory_order_relaxed);
  }

 private:
  Slot* slot() noexcept {
    if (slot_ == nullptr) slot_ = registry_->register_thread();
    return slot_;
  }
  PerThread* registry_;
  Slot* slot_ = nullptr;
};

// Per-thread statistics and their thread-local handles.
extern PerThread KEYSPACE_HITS;
extern PerThread KEYSPACE_MISSES;
extern PerThread TOTAL_READS_PROCESSED;
extern PerThread TOTAL_WRITES_PROCESSED;
extern PerThread TOTAL_COMMANDS_PROCESSED;
// Changes since the last save: no baseline; a save zeroes the cells.
extern PerThread RDB_CHANGES;

extern constinit thread_local ThreadCounter TL_HITS;
extern constinit thread_local ThreadCounter TL_MISSES;
// Socket reads that brought data and socket writes.
extern constinit thread_local ThreadCounter TL_READS;
extern constinit thread_local ThreadCounter TL_WRITES;
// Commands run through the pipeline.
extern constinit thread_local ThreadCounter TL_COMMANDS;
// Writes that changed data.
extern constinit thread_local ThreadCounter TL_RDB_CHANGES;

inline void record_hit() noexcept { ++TL_HITS; }
inline void record_miss() noexcept { ++TL_MISSES; }

uint64_t rdb_changes_since_save();
void reset_rdb_changes();

// Process-wide figures.
// Keys removed because their deadline passed (any path). The active cycle's
// subset and the expired hash fields are keyspace::expiry::EXPIRED_KEYS_ACTIVE and
// keyspace::expiry::EXPIRED_SUBKEYS, evicted keys keyspace::eviction::EVICTED_KEYS (their owners
// count them; INFO and CONFIG RESETSTAT read and reset them there).
extern std::atomic<uint64_t> EXPIRED_KEYS;
// Blocking waits in progress (INFO blocked_clients).
extern std::atomic<int64_t> BLOCKED_CLIENTS;
// Bytes read from and written to clients (and replica links).
extern std::atomic<uint64_t> TOTAL_NET_INPUT_BYTES;
extern std::atomic<uint64_t> TOTAL_NET_OUTPUT_BYTES;
// Admitted connections and connections refused over maxclients.
extern std::atomic<uint64_t> TOTAL_CONNECTIONS_RECEIVED;
extern std::atomic<uint64_t> REJECTED_CONNECTIONS;
// Error replies counted by record_error_reply_stats.
extern std::atomic<uint64_t> TOTAL_ERROR_REPLIES;
// The sampler's results.
extern std::atomic<uint64_t> INSTANTANEOUS_OPS;
extern std::atomic<uint64_t> LAST_SAMPLE_COMMANDS;
extern std::atomic<uint64_t> INSTANTANEOUS_INPUT_BPS;
extern std::atomic<uint64_t> INSTANTANEOUS_OUTPUT_BPS;
// Saves: Unix seconds of the last successful save (start-up sets it), count of
// snapshot saves, BGSAVE running, last BGSAVE succeeded (initially true), its
// duration in seconds (-1 before the first).
extern std::atomic<uint64_t> LAST_SAVE;
extern std::atomic<uint64_t> RDB_SAVES;
extern std::atomic<bool> BGSAVE_IN_PROGRESS;
extern std::atomic<bool> LAST_BGSAVE_OK;
extern std::atomic<int64_t> LAST_BGSAVE_SECS;

// Counts one error reply under its code: the first whitespace-delimited word of
// the trimmed text (given without the leading "-"). An empty text, and any
// three-letter code equal to ERR ignoring case, count as ERR. Also adds 1 to
// TOTAL_ERROR_REPLIES. Never fails.
void record_error_reply_stats(std::string_view text);
// The error-reply counts by code, sorted by code bytes.
std::vector<std::pair<std::string, uint64_t>> error_reply_counts();
// Clears the error-reply counts (CONFIG RESETSTAT).
void reset_error_reply_counts();
inline void reset_error_reply_stats() { reset_error_reply_counts(); }
// "# Errorstats\r\n", one "errorstat_<code>:count=<n>\r\n" per code, "\r\n".
std::string format_info_errorstats();

// 40 lower-case hex digits, made on first use, fixed for the process.
const std::string& run_id();

// What CONFIG RESETSTAT resets of this module: the five per-thread totals
// (baselines) and the zeroed atomics of this module. The caller resets the
// per-command statistics, the expiry counters, lazy-free and defragmentation
// counts and the error-reply counts.
void reset_for_resetstat();

// One rate sample from the totals; `prev_in`/`prev_out` carry the byte totals
// of the previous sample. The sampler calls it once a second.
void sample_rates(uint64_t& prev_in, uint64_t& prev_out);
// Starts the detached sampler thread (100 ms ticks: memory peak; every 10th
// tick: the rates). Start-up calls it once.
void spawn_instantaneous_ops_sampler();

}  // namespace velmor::stats
