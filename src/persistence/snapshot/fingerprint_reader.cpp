/*
 * Passes a file's bytes through while keeping its first 64 KiB and a ring of the last 64 KiB after
 * them, from which the fingerprint is computed on request.
 */
#include "persistence/snapshot/fingerprint_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "persistence/snapshot/files.h"

namespace velmor::persistence::snapshot {

FingerprintReader::~FingerprintReader() {
  if (fd_ >= 0) ::close(fd_);
}

ssize_t FingerprintReader::read(char* out, std::size_t n) {
  ssize_t got;
  do {
    got = ::read(fd_, out, n);
  } while (got < 0 && errno == EINTR);
  if (got > 0) keep(out, static_cast<std::size_t>(got));
  return got;
}

void FingerprintReader::keep(const char* chunk, std::size_t n) {
  total_ += n;
  if (head_.size() < PART) {
    const std::size_t k = std::min(n, PART - head_.size());
    head_.append(chunk, k);
    chunk += k;
    n -= k;
  }
  if (n == 0) return;
  if (n >= PART) {
    // The chunk alone covers the whole ring.
    tail_.assign(chunk + n - PART, PART);
    ring_ = 0;
    return;
  }
  if (tail_.size() < PART) {
    const std::size_t k = std::min(n, PART - tail_.size());
    tail_.append(chunk, k);
    chunk += k;
    n -= k;
  }
  // The ring is full: overwrite from the oldest byte on, wrapping.
  while (n > 0) {
    // After 100000 bytes the tail holds 34464. A chunk of 40000 then fills the last 31072 places,
    // and the remaining 8928 bytes overwrite positions 0 to 8927, leaving ring_ at 8928.
    const std::size_t k = std::min(n, PART - ring_);
    tail_.replace(ring_, k, chunk, k);
    ring_ = (ring_ + k) % PART;
    chunk += k;
    n -= k;
  }
}

std::string FingerprintReader::ordered_tail() const {
  // Until the ring is full nothing has been overwritten, so it is already in order.
  if (tail_.size() < PART) return tail_;
  return tail_.substr(ring_) + tail_.substr(0, ring_);
}

Fingerprint FingerprintReader::fingerprint() const {
  return snapshot::fingerprint(total_, head_, ordered_tail());
}

}  // namespace velmor::persistence::snapshot
