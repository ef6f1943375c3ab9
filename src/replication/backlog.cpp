#include "replication/backlog.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace velmor::replication {

void Backlog::relayout(uint64_t capacity) {
  // Keep the newest min(len, capacity) bytes, laid out from index 0.
  const uint64_t keep = std::min(len_, capacity);
  std::vector<char> fresh;
  fresh.reserve(std::min<uint64_t>(capacity, std::max<uint64_t>(keep, MIN_BACKLOG_BYTES)));
  fresh.resize(keep);
  const uint64_t skip = len_ - keep;
  for (uint64_t i = 0; i < keep; ++i) fresh[i] = buf_[(head_ + skip + i) % buf_.size()];
  buf_.swap(fresh);
  head_ = 0;
  len_ = keep;
  cap_ = capacity;
}

void Backlog::append(std::string_view bytes, uint64_t capacity) {
  if (!active_) return;
  const uint64_t n = bytes.size();
  end_ += n;
  if (capacity != cap_) relayout(capacity);
  if (n >= capacity) {
    const char* tail = bytes.data() + (n - capacity);
    buf_.assign(tail, tail + capacity);
    head_ = 0;
    len_ = capacity;
    return;
  }
  // Storage not yet wrapped and not full: grow it.
  if (head_ == 0 && len_ == buf_.size() && buf_.size() < capacity) {
    const uint64_t room = capacity - buf_.size();
    const uint64_t grow = std::min(room, n);
    buf_.insert(buf_.end(), bytes.data(), bytes.data() + grow);
    len_ += grow;
    bytes.remove_prefix(grow);
    if (bytes.empty()) return;
  }
  // The storage is full-size now (buf_.size() == capacity): overwrite the
  // oldest bytes in ring order.
  assert(buf_.size() == capacity || len_ + bytes.size() <= buf_.size());
  const uint64_t size = buf_.size();
  uint64_t pos = (head_ + len_) % size;
  while (!bytes.empty()) {
    const uint64_t run = std::min<uint64_t>(bytes.size(), size - pos);
    std::memcpy(buf_.data() + pos, bytes.data(), run);
    bytes.remove_prefix(run);
    pos = (pos + run) % size;
    const uint64_t total = len_ + run;
    if (total > size) {
      head_ = (head_ + (total - size)) % size;
      len_ = size;
    } else {
      len_ = total;
    }
  }
}

bool Backlog::restart(uint64_t offset) {
  if (active_ && end_ == offset) return false;
  buf_.clear();
  head_ = len_ = 0;
  end_ = offset;
  active_ = true;
  return true;
}

void Backlog::release() {
  std::vector<char>().swap(buf_);
  head_ = len_ = 0;
  cap_ = 0;
  active_ = false;
}

std::string Backlog::copy_after(uint64_t offset) const {
  const uint64_t n = end_ - offset;
  std::string out;
  out.resize(n);
  if (n == 0) return out;
  const uint64_t size = buf_.size();
  uint64_t pos = (head_ + (len_ - n)) % size;
  uint64_t done = 0;
  while (done < n) {
    const uint64_t run = std::min(n - done, size - pos);
    std::memcpy(out.data() + done, buf_.data() + pos, run);
    done += run;
    pos = (pos + run) % size;
  }
  return out;
}

}  // namespace velmor::replication
