// cmdstats: per-command statistics (calls, time, a duration histogram,
// rejected and failed runs) for INFO commandstats/latencystats and LATENCY
// HISTOGRAM.
//
// Recording happens once per command on the thread that ran it (the pipeline
// after every command; the connection task for the commands it serves itself,
// with a duration of 0). Each thread keeps its own counters per statistics
// name in a thread-local map, fronted by a 16-entry direct-mapped cache keyed
// by names of up to 8 bytes; the process-wide registry `ALL` sees a thread's
// counters once, when the thread first runs that name. Readers merge on demand.
//
// Statistics name: the upper-cased command name, or for the container
// commands (CLIENT, CONFIG, ...) with a first argument "CONTAINER|SUB" (the
// argument upper-cased). Stored lower-cased in the registry. Names that are not
// registered commands are never counted.
//
// Concurrency: `calls`, `usec` and the histogram are written only by their
// owner (relaxed load + store); rejected/failed use atomic adds. `reset` and
// `totals` run from any thread concurrently with owners; figures are not taken
// at one instant.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::command_table {
struct CommandRow;
}

namespace velmor::stats::cmdstats {

inline constexpr std::size_t BUCKETS = 32;

// One thread's counters for one name.
struct Counters {
  std::array<std::atomic<uint64_t>, BUCKETS> histogram{};
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> usec{0};
  std::atomic<uint64_t> rejected_calls{0};
  std::atomic<uint64_t> failed_calls{0};
};

// The merged figures of one name.
struct Totals {
  std::array<uint64_t, BUCKETS> histogram{};
  uint64_t calls = 0;
  uint64_t usec = 0;
  uint64_t rejected_calls = 0;
  uint64_t failed_calls = 0;
};

// Duration of this thread's last command, microseconds (pipeline writes it).
extern constinit thread_local uint64_t LAST_US;
// Runs offered to `record` on this thread, counted or not (tests).
extern constinit thread_local uint64_t RECORDED;

// Bucket of a duration: its bit length, capped at 31.
unsigned bucket_of(uint64_t usec) noexcept;

// The reply starts with one of the rejection prefixes ("-ERR wrong number of
// arguments", "-NOPERM", "-OOM", "-BUSY", ...).
bool is_rejection(std::string_view reply) noexcept;

// Counts one run. `name` is the upper-cased command name, `argv` includes it at
// position 0.
void record(std::string_view name, std::span<const std::string_view> argv, std::string_view reply,
            std::chrono::nanoseconds elapsed) noexcept;
// The same with the command's row (command_table::find_command(name); null
// when none), which the pipeline has at hand: a row marked BY_SUBCOMMAND is
// counted per subcommand ("CONFIG|GET").
void record(std::string_view name, const command_table::CommandRow* row, std::span<const std::string_view> argv,
            std::string_view reply, std::chrono::nanoseconds elapsed) noexcept;

// All names with at least one call, merged over threads, sorted by name bytes.
std::vector<std::pair<std::string, Totals>> totals();

// Zeroes every registered counter (CONFIG RESETSTAT).
void reset();

}  // namespace velmor::stats::cmdstats
