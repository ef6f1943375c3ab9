/*
 * Keeps each node's vector, layer-0 links and present byte in blocks that are added as ids grow
 * and are freed only by the destructor, so a pointer into a slot stays valid for the life of the
 * Slots. An id is turned into a block and a position by arithmetic alone. reserve must have
 * covered an id before its vector or links are touched; present may be asked about any id. Growth
 * is serialized by a mutex, while readers take no lock and rely on release stores paired with
 * acquire loads. Visited is the separate bit set that walks use to meet each id once.
 */
#include "search/vector/slots.h"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/loglevel.h"

namespace velmor::search::vector::slots {

namespace {

constexpr uint64_t SMALL_BLOCKS = 7;      // blocks 0..6 hold 8 << k ids
constexpr uint64_t SMALL_IDS = 1016;      // ids in blocks 0..6
constexpr uint64_t LARGE_IDS = 1024;      // ids in every later block
constexpr uint64_t HUGE_ALIGN = 2097152;  // 2 MiB: big blocks may sit on huge pages

[[noreturn]] void fatal(const char* what) {
  base::loglevel::write(base::loglevel::FATAL, what);
  std::abort();
}

}  // namespace

// Block k starts at id (8 << k) - 8. Id 23 gives 23 / 8 + 1 = 3, two bits wide, so block 1 and
// position 23 + 8 - 16 = 15. Id 1016 is the first of block 7.
Place place_of(uint32_t id) noexcept {
  if (id < SMALL_IDS) {
    const uint64_t k = std::bit_width(static_cast<uint64_t>(id) / 8 + 1) - 1;
    return {k, id + 8 - (8ull << k)};
  }
  const uint64_t rest = id - SMALL_IDS;
  return {SMALL_BLOCKS + rest / LARGE_IDS, rest % LARGE_IDS};
}

uint64_t block_ids(uint64_t k) noexcept { return k < SMALL_BLOCKS ? (8ull << k) : LARGE_IDS; }

// Rounds up to whole groups of 16 floats, 64 bytes, so each vector in a 64-byte aligned block
// starts on a cache line. Dimension 100 gives 112.
uint64_t vec_stride_for(uint64_t dim) noexcept {
  const uint64_t sixteens = dim == 0 ? 1 : (dim + 15) / 16;
  return 16 * sixteens;
}

// One word for the count, m0 links, and up to 4 spare places: m0 = 32 gives 37 words.
uint64_t link_stride_for(uint64_t m0) noexcept { return 1 + m0 + std::min<uint64_t>(m0 / 4, 4); }

namespace {
uint64_t raw_bytes(uint64_t n, uint64_t vec_stride, uint64_t link_stride) noexcept {
  return n * (4 * vec_stride + 4 * link_stride + 1);
}
}  // namespace

uint64_t block_bytes(uint64_t n, uint64_t vec_stride, uint64_t link_stride) noexcept {
  return (raw_bytes(n, vec_stride, link_stride) + 63) / 64 * 64;
}

// The 63 added here matches the rounding in block_bytes, so a block gets the large alignment
// exactly when its rounded size reaches 2 MiB.
uint64_t block_align(uint64_t n, uint64_t vec_stride, uint64_t link_stride) noexcept {
  return raw_bytes(n, vec_stride, link_stride) + 63 >= HUGE_ALIGN ? HUGE_ALIGN : 64;
}

Slots::Slots(uint64_t dim, uint64_t m0)
    : dim_(dim), vec_stride_(vec_stride_for(dim)), link_stride_(link_stride_for(m0)) {}

Slots::~Slots() {
  const uint64_t n = count_.load(std::memory_order_acquire);
  for (uint64_t k = 0; k < n; ++k) {
    const uint64_t ids = block_ids(k);
    ::operator delete(descriptor(k).base, block_bytes(ids, vec_stride_, link_stride_),
                      std::align_val_t{block_align(ids, vec_stride_, link_stride_)});
  }
  for (auto& c : chunks_) delete[] c.load(std::memory_order_relaxed);
}

// Only for a block below the published count; the chunk pointer of a later one may still be null.
const Slots::Descriptor& Slots::descriptor(uint64_t block) const noexcept {
  return chunks_[block / CHUNK].load(std::memory_order_acquire)[block % CHUNK];
}

void Slots::reserve(uint32_t id) const {
  const uint64_t k = place_of(id).block;
  if (k < count_.load(std::memory_order_acquire)) return;
  base::MutexLock hold(growth_);
  // The count is read again under the lock, since another thread may have grown the blocks
  // meanwhile. Blocks are added in order without gaps, so a count of n means blocks 0 to n - 1 all
  // exist.
  for (uint64_t j = count_.load(std::memory_order_acquire); j <= k; ++j) {
    const uint64_t n = block_ids(j);
    const uint64_t bytes = block_bytes(n, vec_stride_, link_stride_);
    const uint64_t align = block_align(n, vec_stride_, link_stride_);
    // A product that wrapped around would give fewer bytes per id than its vector alone needs.
    if (bytes == 0 || bytes / n < 4 * vec_stride_) fatal("block layout");
    // Counted in this thread's used memory by the global allocator.
    auto* base = static_cast<unsigned char*>(::operator new(bytes, std::align_val_t{align}));
    // Zeroed memory makes every new id absent with a link count of 0.
    std::memset(base, 0, bytes);
    if (j / CHUNK >= CHUNKS) fatal("block layout");
    std::atomic<Descriptor*>& chunk = chunks_[j / CHUNK];
    if (chunk.load(std::memory_order_relaxed) == nullptr) chunk.store(new Descriptor[CHUNK], std::memory_order_release);
    Descriptor& d = chunk.load(std::memory_order_relaxed)[j % CHUNK];
    d.base = base;
    // Vectors come first, then link records, then one present byte per id. For 8 ids with strides
    // 112 and 37, links start at byte 3584 and present bytes at 4768.
    d.links_offset = n * vec_stride_ * 4;
    d.present_offset = n * (vec_stride_ + link_stride_) * 4;
    // The descriptor is complete before the count that shows it.
    count_.store(j + 1, std::memory_order_release);
  }
}

float* Slots::vec(uint32_t id) const noexcept {
  const Place p = place_of(id);
  if (p.block >= blocks()) fatal("slot of an id never reserved");
  return reinterpret_cast<float*>(descriptor(p.block).base + p.pos * vec_stride_ * 4);
}

uint32_t* Slots::record(uint32_t id) const noexcept {
  const Place p = place_of(id);
  if (p.block >= blocks()) fatal("slot of an id never reserved");
  const Descriptor& d = descriptor(p.block);
  return reinterpret_cast<uint32_t*>(d.base + d.links_offset + p.pos * link_stride_ * 4);
}

// An id past the last block is simply absent, where vec and record abort. The acquire load pairs
// with the release in set_present, so whoever sees the byte set also sees what was written before
// it.
bool Slots::present(uint32_t id) const noexcept {
  const Place p = place_of(id);
  if (p.block >= blocks()) return false;
  const Descriptor& d = descriptor(p.block);
  return std::atomic_ref<unsigned char>(d.base[d.present_offset + p.pos]).load(std::memory_order_acquire) != 0;
}

void Slots::set_present(uint32_t id, bool on) const noexcept {
  const Place p = place_of(id);
  if (p.block >= blocks()) fatal("slot of an id never reserved");
  const Descriptor& d = descriptor(p.block);
  std::atomic_ref<unsigned char>(d.base[d.present_offset + p.pos]).store(on ? 1 : 0, std::memory_order_release);
}

// Appends to `out` without clearing it. The count is capped at the capacity, so the loop stays
// inside the record whatever count is stored.
void Slots::read_links(uint32_t id, std::vector<uint32_t>& out) const noexcept {
  uint32_t* r = record(id);
  const uint64_t n = std::min<uint64_t>(std::atomic_ref<uint32_t>(r[0]).load(std::memory_order_acquire), capacity());
  for (uint64_t i = 1; i <= n; ++i) out.push_back(std::atomic_ref<uint32_t>(r[i]).load(std::memory_order_relaxed));
}

void Slots::write_links(uint32_t id, std::span<const uint32_t> ids) const noexcept {
  uint32_t* r = record(id);
  const uint64_t n = std::min<uint64_t>(ids.size(), capacity());
  // Entries are replaced in place, so a concurrent reader may get a mix of old and new links,
  // though each one is a whole id.
  for (uint64_t i = 0; i < n; ++i) std::atomic_ref<uint32_t>(r[i + 1]).store(ids[i], std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(r[0]).store(static_cast<uint32_t>(n), std::memory_order_release);
}

uint32_t Slots::link_count(uint32_t id) const noexcept {
  return std::atomic_ref<uint32_t>(record(id)[0]).load(std::memory_order_acquire);
}

void Slots::append_link(uint32_t id, uint32_t link) const noexcept {
  uint32_t* r = record(id);
  // The count is read and stored in separate steps, so writers of one record must be kept apart by
  // the caller. A full record ignores the new link.
  const uint32_t n = std::atomic_ref<uint32_t>(r[0]).load(std::memory_order_relaxed);
  if (n >= capacity()) return;
  // The entry is written before the count that shows it.
  std::atomic_ref<uint32_t>(r[n + 1]).store(link, std::memory_order_relaxed);
  std::atomic_ref<uint32_t>(r[0]).store(n + 1, std::memory_order_release);
}

void Slots::set_link_count(uint32_t id, uint32_t count) const noexcept {
  std::atomic_ref<uint32_t>(record(id)[0]).store(count, std::memory_order_release);
}

const void* Slots::block_base(uint64_t k) const noexcept { return k < blocks() ? descriptor(k).base : nullptr; }

uint64_t Slots::block_size(uint64_t k) const noexcept { return block_bytes(block_ids(k), vec_stride_, link_stride_); }

// Clears only the words the last walk touched, so the cost follows that walk's size and not the
// graph's.
void Visited::reset(uint64_t n) {
  for (uint32_t w : touched_) words_[w] = 0;
  touched_.clear();
  const uint64_t need = (n + 63) / 64;
  if (words_.size() < need) words_.resize(need, 0);
}

bool Visited::insert(uint32_t id) {
  const uint64_t w = id >> 6;
  // Ids added to the graph after reset can lie past the size it was given, so the set grows on
  // demand.
  if (w >= words_.size()) words_.resize(w + 1, 0);
  const uint64_t bit = 1ull << (id & 63);
  uint64_t& word = words_[w];
  if (word & bit) return false;
  // A word is noted when its first bit is set, so it is listed once. Id 130 is bit 2 of word 2.
  if (word == 0) touched_.push_back(static_cast<uint32_t>(w));
  word |= bit;
  return true;
}

}  // namespace velmor::search::vector::slots
