// base::clock: the server's readings of time, as integers.
//
// A command reads the clock once: the monotonic reading taken as it starts
// times it and stamps the keys it touches, and the wall-clock time derived
// from that reading is the "now" its deadline tests see (`COMMAND_WALL_MS`),
// so every key it looks at is judged at the same instant and no lookup reads
// the clock again.
//
// The wall-clock time is the monotonic reading plus this thread's offset
// between the two clocks, which is taken again from the real-time clock when
// it is more than `OFFSET_REFRESH_US` old: a step of the system clock shows
// within a millisecond, and a thread running commands back to back reads the
// real-time clock about once per millisecond instead of once per command.
//
// Concurrency: the offset and `COMMAND_WALL_MS` are per thread. Another
// thread may read a worker's `COMMAND_WALL_MS` through its address (the
// runtime does, to place new connections away from a worker stuck in a long
// command); its owner's stores are relaxed, which costs what a plain store does.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmor::base::clock {

inline constexpr int64_t OFFSET_REFRESH_US = 1000;

// CLOCK_MONOTONIC in microseconds.
int64_t mono_us() noexcept;

// CLOCK_REALTIME in Unix milliseconds (0 before the epoch).
uint64_t real_ms() noexcept;

// The Unix milliseconds at the monotonic reading `mono` taken on this thread
// just now.
uint64_t wall_ms_at(int64_t mono) noexcept;

// The wall-clock milliseconds at which the command running on this thread
// started; 0 outside a command. Only its own thread writes it.
inline constinit thread_local std::atomic<uint64_t> COMMAND_WALL_MS{0};

// Sets `COMMAND_WALL_MS` for the life of a command started at `mono`. A
// command run from inside another keeps the outer command's time.
class CommandTime {
 public:
  explicit CommandTime(int64_t mono) noexcept : outer_(COMMAND_WALL_MS.load(std::memory_order_relaxed)) {
    if (outer_ == 0) COMMAND_WALL_MS.store(wall_ms_at(mono), std::memory_order_relaxed);
  }
  ~CommandTime() { COMMAND_WALL_MS.store(outer_, std::memory_order_relaxed); }
  CommandTime(const CommandTime&) = delete;
  CommandTime& operator=(const CommandTime&) = delete;

 private:
  uint64_t outer_;
};

}  // namespace velmor::base::clock
