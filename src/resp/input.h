// resp::input: a connection's input state: the bytes read and not yet
// consumed, the framing of requests across reads, the buffer's growth while a
// large request arrives, its compaction after each batch, the query-buffer
// figures shown by CLIENT LIST, and the maintenance timer that shrinks or
// releases the buffer of a connection whose request stays incomplete.
//
// Caller: the connection task, once per connection. Its read loop calls, in
// order: `after_read` for each read that brought bytes; `next` until it stops
// returning Complete (running each request before the next call); then
// `end_of_batch`. While `timer_armed()` it also waits for
// `maintenance_deadline()` and calls `on_timer` when that passes.
//
// Times are monotonic microseconds passed in by the caller, so every rule here
// is a pure function of the state and the time given (no clock is read).
//
// Concurrency: owned and used by one connection task only. The query-buffer
// figures go to an attached shared word (the client's registry record), which
// other threads read with relaxed loads.
//
// Hot path: `after_read`, `next` and `end_of_batch` run on every read.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "resp/parse.h"

namespace velmor::resp::input {

inline constexpr std::size_t INITIAL_CAPACITY = 4096;
inline constexpr std::size_t READ_SCRATCH = 4096;
// Capacity given to a buffer once a request is seen arriving in pieces.
inline constexpr std::size_t PARTIAL_CAPACITY = 16384;
// How far ahead of the bytes in hand the buffer grows for an announced big
// argument (besides doubling what is in hand).
inline constexpr std::size_t GROWTH_STEP = 1048576;
// Below this capacity the timer only waits for the idle rule; from it on the
// peak rule is checked every CHECK_INTERVAL_US.
inline constexpr std::size_t PEAK_RULE_CAPACITY = 32769;
// The timer runs only while at least this much capacity is free.
inline constexpr std::size_t MIN_FREE_FOR_MAINTENANCE = 4097;
inline constexpr int64_t CHECK_INTERVAL_US = 100'000;
inline constexpr int64_t IDLE_SLACK_US = 10'000;

// The packed query-buffer figures: unconsumed bytes in the high 32 bits, free
// capacity (while the buffer is under watch, else 0) in the low 32, each
// clamped to 2^32 - 1.
uint64_t pack_figures(uint64_t unconsumed, uint64_t free_bytes) noexcept;

class InputState {
 public:
  // `idle_resize_ms`: the option query-buffer-idle-resize-after-ms, read at
  // connection start. `now_us`: the connection's start.
  InputState(uint64_t idle_resize_ms, int64_t now_us);

  // Where a socket read lands before `after_read` appends it.
  char* scratch() noexcept { return scratch_; }

  // Appends the bytes of one read (n > 0), typically from `scratch()`.
  void after_read(std::string_view bytes, int64_t now_us);

  // Frames the next request at the parse position. On Complete the position
  // moves past it and `out` holds its arguments (views into the buffer, valid
  // until the next call on this object). NeedMore and Error end the batch; an
  // Error is the connection's protocol error.
  resp::parse::Outcome next(resp::parse::Request& out, bool authenticated);

  // End of a batch: growth for an arriving request, then compaction.
  void end_of_batch(int64_t now_us);

  // Whether the read loop must wait for the maintenance timer.
  bool timer_armed() const noexcept;
  int64_t maintenance_deadline() const noexcept;
  // The timer fired at `now_us`: shrink or release the buffer by the idle and
  // peak rules. Never closes anything.
  void on_timer(int64_t now_us);

  // Publishes the figures also to `word` from now on (may be null).
  void attach_figures(std::atomic<uint64_t>* word) noexcept;
  uint64_t figures() const noexcept;

  // Inspection (CLIENT LIST, tests).
  std::size_t capacity() const noexcept { return buf_.capacity(); }
  std::size_t buffered() const noexcept { return buf_.size(); }
  std::size_t unconsumed() const noexcept { return buf_.size() - consumed_start_; }
  std::size_t parse_position() const noexcept { return parse_pos_; }
  bool watching() const noexcept { return watch_; }
  uint64_t peak() const noexcept { return peak_; }
  const resp::parse::ParseProgress& progress() const noexcept { return progress_; }
  int64_t last_read_us() const noexcept { return last_read_us_; }
  int64_t last_check_us() const noexcept { return last_check_us_; }

 private:
  void publish_figures() noexcept;
  void fold_awaiting() noexcept;
  void reserve_at_least(std::size_t cap);
  void drop_consumed_into(std::size_t cap);

  std::vector<char> buf_;
  std::size_t parse_pos_ = 0;
  std::size_t consumed_start_ = 0;
  resp::parse::ParseProgress progress_;
  // The arguments the full parse has framed of the incomplete request at the
  // parse position (offsets from its start, lengths), while `resumable_`.
  std::vector<std::pair<std::size_t, std::size_t>> held_;
  bool resumable_ = false;
  bool watch_ = false;
  bool watch_at_read_ = false;
  int64_t last_read_us_;
  int64_t last_check_us_;
  int64_t idle_resize_us_;
  uint64_t peak_ = 0;
  std::atomic<uint64_t>* figures_word_ = nullptr;
  char scratch_[READ_SCRATCH] = {};
};

}  // namespace velmor::resp::input
