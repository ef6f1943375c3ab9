// persistence::snapshot (fingerprint reader): a file reader that also yields
// the file's fingerprint, so that a start-up that reads the snapshot whole
// need not read it a second time to identify it.
//
// The fingerprint of a file of N bytes is (N, XXH3-64 with seed 0 of its first
// min(N, 64 KiB) bytes followed by, when N > 64 KiB, its last min(N - 64 KiB,
// 64 KiB) bytes). The reader hands every byte through unchanged and keeps only
// the head (the first 64 KiB read) and a 64 KiB ring of the last bytes read
// after it; nothing is hashed until fingerprint() is asked for, once, over at
// most 128 KiB.
//
// Users: the snapshot load at start (through FileSource, io.h) and the
// append-only log's recovery.
//
// Concurrency: one thread uses a reader.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmor::persistence::snapshot {

// A file's (length, XXH3-64 of its first 64 KiB and, beyond, its last 64 KiB).
struct Fingerprint {
  uint64_t length = 0;
  uint64_t hash = 0;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

class FingerprintReader {
 public:
  static constexpr std::size_t PART = 65536;

  // Takes over the open descriptor (closed with the reader).
  explicit FingerprintReader(int fd) noexcept : fd_(fd) {}
  ~FingerprintReader();
  FingerprintReader(const FingerprintReader&) = delete;
  FingerprintReader& operator=(const FingerprintReader&) = delete;

  // One read(2) of at most `n` bytes into `out` (repeated only when
  // interrupted): the bytes read, 0 at the end, or -1 with errno set, in which
  // case nothing the reader kept changes.
  ssize_t read(char* out, std::size_t n);

  uint64_t total() const noexcept { return total_; }
  // The first min(total, 64 KiB) bytes.
  const std::string& head() const noexcept { return head_; }
  // The ring as kept, and where the next byte would overwrite (while the ring
  // is full, the oldest byte sits there).
  const std::string& tail_ring() const noexcept { return tail_; }
  std::size_t ring_position() const noexcept { return ring_; }
  // The last min(total - 64 KiB, 64 KiB) bytes, oldest first.
  std::string ordered_tail() const;
  // The fingerprint of everything read so far.
  Fingerprint fingerprint() const;

  // The bookkeeping of one chunk just read (what read() does after the
  // system call); exposed for tests.
  void keep(const char* chunk, std::size_t n);

 private:
  int fd_;
  uint64_t total_ = 0;
  std::string head_;
  std::string tail_;
  std::size_t ring_ = 0;
};

}  // namespace velmor::persistence::snapshot
