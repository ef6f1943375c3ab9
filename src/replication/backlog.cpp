#include "replication/backlog.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace velmor::replication {

namespace {

// Residency is asked for this much at a time: one huge page.
constexpr uint64_t RESIDENT_STEP = uint64_t{1} << 21;

// A mapping of n bytes. One of a huge page or more starts on a huge-page
// boundary and asks for huge pages: the ring is written through front to
// back, and huge pages make the first pass (and the TLB) far cheaper.
char* map_bytes(uint64_t n) {
  const bool huge = n >= RESIDENT_STEP;
  const uint64_t want = huge ? n + RESIDENT_STEP : n;
  void* p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  if (!huge) return static_cast<char*>(p);
  char* raw = static_cast<char*>(p);
  const uintptr_t at = reinterpret_cast<uintptr_t>(raw);
  char* aligned = raw + ((RESIDENT_STEP - at % RESIDENT_STEP) % RESIDENT_STEP);
  // Give back the unaligned ends; what stays is exactly [aligned, aligned + n).
  if (aligned != raw) ::munmap(raw, static_cast<std::size_t>(aligned - raw));
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  char* stop = aligned + (n + page - 1) / page * page;
  if (stop < raw + want) ::munmap(stop, static_cast<std::size_t>(raw + want - stop));
#ifdef MADV_HUGEPAGE
  (void)::madvise(aligned, n, MADV_HUGEPAGE);
#endif
  return aligned;
}

// Makes the huge pages wholly inside [p, p + n) resident at once, as huge
// pages where the system allows: a large copy out of the ring then does not
// fault its destination in a page at a time.
void make_resident(char* p, uint64_t n) {
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + RESIDENT_STEP - 1) / RESIDENT_STEP * RESIDENT_STEP;
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) / RESIDENT_STEP * RESIDENT_STEP;
  if (to <= from) return;
  char* at = reinterpret_cast<char*>(from);
#ifdef MADV_HUGEPAGE
  (void)::madvise(at, to - from, MADV_HUGEPAGE);
#endif
#ifdef MADV_POPULATE_WRITE
  (void)::madvise(at, to - from, MADV_POPULATE_WRITE);
#endif
}

}  // namespace

Backlog::~Backlog() { unmap(); }

void Backlog::unmap() {
  if (buf_ != nullptr) ::munmap(buf_, cap_);
  buf_ = nullptr;
  resident_ = 0;
}

void Backlog::populate(uint64_t upto) {
  if (upto <= resident_) return;
  // Whole steps, so that each call starts on a step boundary.
  const uint64_t want = std::max(upto, resident_ + RESIDENT_STEP);
  const uint64_t to = std::min(cap_, (want + RESIDENT_STEP - 1) / RESIDENT_STEP * RESIDENT_STEP);
#ifdef MADV_POPULATE_WRITE
  // Best effort: without it the pages fault in one by one as they are written.
  (void)::madvise(buf_ + resident_, to - resident_, MADV_POPULATE_WRITE);
#endif
  resident_ = to;
}

void Backlog::put(uint64_t pos, std::string_view bytes) {
  while (!bytes.empty()) {
    const uint64_t run = std::min<uint64_t>(bytes.size(), cap_ - pos);
    populate(pos + run);
    std::memcpy(buf_ + pos, bytes.data(), run);
    bytes.remove_prefix(run);
    pos = pos + run == cap_ ? 0 : pos + run;
  }
}

void Backlog::relayout(uint64_t capacity) {
  // Keep the newest min(len, capacity) bytes, laid out from index 0.
  const uint64_t keep = std::min(len_, capacity);
  char* fresh = map_bytes(capacity);
  char* old = buf_;
  const uint64_t old_cap = cap_;
  const uint64_t from = head_ + (len_ - keep);
  buf_ = fresh;
  cap_ = capacity;
  resident_ = 0;
  head_ = 0;
  len_ = 0;
  if (keep != 0) {
    const uint64_t a = from % old_cap;
    const uint64_t first = std::min(keep, old_cap - a);
    put(0, std::string_view(old + a, first));
    put(first, std::string_view(old, keep - first));
  }
  len_ = keep;
  if (old != nullptr) ::munmap(old, old_cap);
}

void Backlog::append(std::string_view bytes, uint64_t capacity) {
  if (!active_) return;
  const uint64_t n = bytes.size();
  end_ += n;
  if (n == 0) return;
  if (capacity != cap_ || buf_ == nullptr) relayout(capacity);
  if (n >= capacity) {
    put(0, bytes.substr(n - capacity));
    head_ = 0;
    len_ = capacity;
    return;
  }
  put((head_ + len_) % cap_, bytes);
  const uint64_t total = len_ + n;
  if (total > cap_) {
    head_ = (head_ + (total - cap_)) % cap_;
    len_ = cap_;
  } else {
    len_ = total;
  }
}

bool Backlog::restart(uint64_t offset) {
  if (active_ && end_ == offset) return false;
  head_ = len_ = 0;
  end_ = offset;
  active_ = true;
  return true;
}

void Backlog::release() {
  unmap();
  head_ = len_ = 0;
  cap_ = 0;
  active_ = false;
}

std::string Backlog::copy_after(uint64_t offset) const {
  const uint64_t n = end_ - offset;
  std::string out;
  if (n == 0) return out;
  out.reserve(n);
  if (n >= 2 * RESIDENT_STEP) make_resident(out.data(), n);
  uint64_t pos = (head_ + (len_ - n)) % cap_;
  while (out.size() < n) {
    const uint64_t run = std::min(n - out.size(), cap_ - pos);
    out.append(buf_ + pos, run);
    pos = pos + run == cap_ ? 0 : pos + run;
  }
  return out;
}

}  // namespace velmor::replication
