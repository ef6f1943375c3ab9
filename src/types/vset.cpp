#include "types/vset.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstring>
#include <iterator>

namespace velmor::types {

namespace {

uint64_t mix(uint64_t z) noexcept {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// A different start in every process, so no two runs order a set alike.
const uint64_t PROCESS_BASE =
    mix(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        reinterpret_cast<uintptr_t>(&PROCESS_BASE));

std::atomic<uint64_t> NEXT{0};

}  // namespace

void AttrText::assign(std::string_view s) {
  // Texts longer than 4 GiB cannot arrive: a request argument is far smaller.
  const auto n = static_cast<uint32_t>(s.size());
  char* p = new char[sizeof n + s.size()];
  std::memcpy(p, &n, sizeof n);
  if (!s.empty()) std::memcpy(p + sizeof n, s.data(), s.size());
  reset();
  p_ = p;
}

uint64_t new_vset_seed() noexcept {
  return mix(PROCESS_BASE + NEXT.fetch_add(1, std::memory_order_relaxed));
}

namespace {

// About this many bytes of floats make a full chunk.
constexpr std::size_t CHUNK_BYTES = 64 * 1024;

uint32_t chunk_rows(std::size_t dim) noexcept {
  const std::size_t row_bytes = std::max<std::size_t>(dim, 1) * sizeof(float);
  // Two rows at least: the divider below needs a divisor above 1.
  return static_cast<uint32_t>(std::max<std::size_t>(CHUNK_BYTES / row_bytes, 2));
}

// With M = floor((2^64 - 1) / d) + 1, (M x r) >> 64 is r / d for every
// 32-bit r and every 32-bit d above 1.
uint64_t divider_of(uint32_t d) noexcept { return UINT64_MAX / d + 1; }

}  // namespace

VectorSetInner::VectorSetInner(std::size_t dim, DistanceMetric m, uint64_t seed)
    : metric(m),
      rows_(std::make_unique<Rows>()),
      index_(0, RowHash{rows_.get(), VSetNameHash{seed}}, RowEq{rows_.get()}) {
  rows_->dim = dim;
  rows_->per_chunk = chunk_rows(dim);
  rows_->divider = divider_of(rows_->per_chunk);
}

VectorSetInner::VectorSetInner(const VectorSetInner& o)
    : metric(o.metric),
      rows_(std::make_unique<Rows>()),
      index_(o.index_.size(), RowHash{rows_.get(), o.index_.hash_function().names}, RowEq{rows_.get()}) {
  rows_->dim = o.rows_->dim;
  rows_->per_chunk = o.rows_->per_chunk;
  rows_->divider = o.rows_->divider;
  rows_->count = o.rows_->count;
  rows_->chunks.reserve(o.rows_->chunks.size());
  Row first = 0;
  for (const Chunk& c : o.rows_->chunks) {
    Chunk copy;
    copy.capacity = c.capacity;
    copy.vectors.reset(new float[static_cast<std::size_t>(c.capacity) * rows_->dim]);
    copy.meta.reserve(c.capacity);
    copy.meta = c.meta;
    const Row n = std::min<Row>(c.capacity, rows_->count - first);
    std::copy_n(c.vectors.get(), static_cast<std::size_t>(n) * rows_->dim, copy.vectors.get());
    rows_->chunks.push_back(std::move(copy));
    first += n;
  }
  for (Row r = 0; r < rows_->count; ++r) index_.insert(r);
}

void VectorSetInner::grow() {
  Rows& rows = *rows_;
  const Row full = rows.per_chunk;
  const std::size_t at = rows.chunk_of(rows.count);
  const Row offset = rows.offset_in(rows.count, at);
  if (at < rows.chunks.size()) {
    Chunk& last = rows.chunks[at];
    if (offset < last.capacity) return;
    // The first chunk, full below the full size: double it.
    const Row cap = std::min<Row>(full, last.capacity * 2);
    std::unique_ptr<float[]> vectors(new float[static_cast<std::size_t>(cap) * rows.dim]);
    std::vector<Meta> meta;
    meta.reserve(cap);
    std::move(last.meta.begin(), last.meta.end(), std::back_inserter(meta));
    std::copy_n(last.vectors.get(), static_cast<std::size_t>(offset) * rows.dim, vectors.get());
    last.vectors = std::move(vectors);
    last.meta = std::move(meta);
    last.capacity = cap;
    return;
  }
  // Every chunk is full: a new one, of one row for a new set (small sets stay
  // small), else full-sized at once.
  const Row cap = rows.chunks.empty() ? 1 : full;
  Chunk c;
  c.vectors.reset(new float[static_cast<std::size_t>(cap) * rows.dim]);
  c.meta.reserve(cap);
  c.capacity = cap;
  rows.chunks.push_back(std::move(c));
}

bool VectorSetInner::put(std::string_view name, std::span<const float> vector, AttrText attributes) {
  Rows& rows = *rows_;
  // One probe of the index, the name hashed once: a new name's slot is
  // filled with its row once the row holds the name.
  bool added = false;
  const auto it = index_.lazy_emplace(name, [&](const Index::constructor& make) {
    grow();
    const Row r = rows.count;
    std::copy_n(vector.data(), rows.dim, rows.vector(r));
    rows.chunks[rows.chunk_of(r)].meta.push_back(Meta{key_bytes::KeyBytes(name), std::move(attributes)});
    ++rows.count;
    make(r);
    added = true;
  });
  if (added) return true;
  std::copy_n(vector.data(), rows.dim, rows.vector(*it));
  rows.meta(*it).attributes = std::move(attributes);
  return false;
}

bool VectorSetInner::erase(std::string_view name) {
  Rows& rows = *rows_;
  const auto it = index_.find(name);
  if (it == index_.end()) return false;
  const Row r = *it;
  const Row last = rows.count - 1;
  index_.erase(it);
  if (r != last) {
    // The last row moves into the hole, under its new number.
    index_.erase(last);
    std::copy_n(rows.vector(last), rows.dim, rows.vector(r));
    rows.meta(r) = std::move(rows.meta(last));
    index_.insert(r);
  }
  rows.chunks[rows.chunk_of(last)].meta.pop_back();
  rows.count = last;
  // A chunk left without rows goes, unless it is the first.
  const std::size_t needed = (static_cast<std::size_t>(rows.count) + rows.per_chunk - 1) / rows.per_chunk;
  if (rows.chunks.size() > std::max<std::size_t>(needed, 1)) rows.chunks.pop_back();
  return true;
}

std::vector<VectorSetInner::Row> VectorSetInner::rows_by_name() const {
  std::vector<Row> order(size());
  for (Row r = 0; r < order.size(); ++r) order[r] = r;
  std::sort(order.begin(), order.end(), [this](Row a, Row b) { return name(a) < name(b); });
  return order;
}

}  // namespace velmor::types
