// replication (backlog): the newest bytes of the replication stream, kept so
// that a replica that lost its link can be continued from where it stopped.
//
// Owned by the hub task alone; no locks. The ring holds the stream offsets
// end − length + 1 … end. Its capacity is max(repl-backlog-size, 16384),
// given at each append, so a changed setting applies from the next append.
//
// Storage: one anonymous mapping of the capacity, made when the first bytes
// arrive and never grown; a changed capacity moves the newest bytes to a new
// mapping. Pages are made resident ahead of the write position a step
// (1 MiB) at a time, so memory grows with the bytes held, up to the capacity,
// and the first pass over the ring costs one kernel call per step rather than
// one page fault per page. Release unmaps it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::replication {

inline constexpr uint64_t MIN_BACKLOG_BYTES = 16384;

// The ring's capacity for a repl-backlog-size setting.
inline uint64_t backlog_capacity(uint64_t setting) { return setting < MIN_BACKLOG_BYTES ? MIN_BACKLOG_BYTES : setting; }

class Backlog {
 public:
  Backlog() = default;
  ~Backlog();
  Backlog(const Backlog&) = delete;
  Backlog& operator=(const Backlog&) = delete;

  bool active() const { return active_; }
  uint64_t end() const { return end_; }
  uint64_t length() const { return len_; }
  // First offset held (end − length + 1); 0 while inactive.
  uint64_t first_offset() const { return active_ ? end_ - len_ + 1 : 0; }

  // Appends stream bytes (no-op while inactive): end moves by the chunk's
  // length; the oldest bytes go when the capacity would be passed, and of a
  // chunk larger than the capacity only its last `capacity` bytes stay.
  void append(std::string_view bytes, uint64_t capacity);
  // Starts over at `offset` unless already active and ending there; true
  // when it started over.
  bool restart(uint64_t offset);
  // Frees the bytes and goes inactive; the end offset stays.
  void release();
  // Whether the bytes after `offset` are all held (end − length ≤ offset ≤ end).
  bool holds_after(uint64_t offset) const { return active_ && offset <= end_ && offset >= end_ - len_; }
  // The bytes of offsets offset + 1 … end. REQUIRES: holds_after(offset).
  std::string copy_after(uint64_t offset) const;

 private:
  // A mapping of `capacity` bytes holding the newest min(len, capacity)
  // bytes from index 0.
  void relayout(uint64_t capacity);
  // Makes the storage resident up to index `upto` (exclusive).
  void populate(uint64_t upto);
  // Writes `bytes` at ring index `pos` onwards (wrapping).
  void put(uint64_t pos, std::string_view bytes);
  void unmap();

  char* buf_ = nullptr;     // cap_ bytes of mapping, or none
  uint64_t cap_ = 0;        // capacity the storage is laid out for
  uint64_t resident_ = 0;   // storage indexes below this have been made resident
  uint64_t head_ = 0;       // index of the oldest byte
  uint64_t len_ = 0;
  uint64_t end_ = 0;
  bool active_ = false;
};

}  // namespace velmor::replication
