// search::vector::slots: layer 0 of an HNSW graph, addressed by node id, and
// the visited set of one graph walk.
//
// Ids live in blocks: block k holds 8 << k ids for k = 0..6 (1016 ids in
// all), 1024 ids from block 7 on, so a small graph stays small and a large
// one grows in steps of 1024 ids without ever copying. A block is one
// zero-filled allocation of three areas: the vectors (`vec_stride` floats per
// id, each vector 64-byte aligned and padded to a multiple of 16 floats), the
// layer-0 link records (`link_stride` u32 per id: a count, then up to
// link_stride - 1 neighbour ids) and the present bytes (1 while the id holds a
// live vector). Keeping a vector beside its links is what makes the walk of
// layer 0 cheap: one block, few cache misses.
//
// Concurrency:
//   - Lookups take no lock: the block of an id is arithmetic plus one
//     descriptor read, and a descriptor is complete before the block count
//     that makes it visible is raised (release/acquire). Blocks never move
//     and are freed only with the Slots.
//   - `reserve` takes the growth mutex only while it adds blocks.
//   - Link counts and entries are single 32-bit atomics; a reader clamps the
//     count to link_stride - 1, so a record rewritten under its reader is a
//     mix of old and new ids, each of them valid.
//   - The present byte is stored with release after the vector and the links
//     are written, and read with acquire before they are used.
//   - Block memory comes from the global allocator, so it is counted in the
//     allocating thread's used memory and taken off by the freeing thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "base/thread_annotations.h"

namespace velmor::search::vector::slots {

// The id value that stands for no id.
inline constexpr uint32_t NO_ID = UINT32_MAX;

struct Place {
  uint64_t block;
  uint64_t pos;
};
// The block holding `id` and the id's position in it.
Place place_of(uint32_t id) noexcept;
// The number of ids of block k.
uint64_t block_ids(uint64_t k) noexcept;
// Floats per stored vector and u32 per link record for `dim` and layer-0 budget `m0`.
uint64_t vec_stride_for(uint64_t dim) noexcept;
uint64_t link_stride_for(uint64_t m0) noexcept;
// Bytes of a block of n ids (rounded up to 64) and its alignment (64 or 2 MiB).
uint64_t block_bytes(uint64_t n, uint64_t vec_stride, uint64_t link_stride) noexcept;
uint64_t block_align(uint64_t n, uint64_t vec_stride, uint64_t link_stride) noexcept;

class Slots {
 public:
  Slots(uint64_t dim, uint64_t m0);
  ~Slots();
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  uint64_t dim() const noexcept { return dim_; }
  uint64_t vec_stride() const noexcept { return vec_stride_; }
  uint64_t link_stride() const noexcept { return link_stride_; }
  // Links a record holds at most: link_stride - 1.
  uint64_t capacity() const noexcept { return link_stride_ - 1; }
  // Blocks reserved so far.
  uint64_t blocks() const noexcept { return count_.load(std::memory_order_acquire); }

  // Makes sure the block holding `id` exists.
  void reserve(uint32_t id) const VELMOR_EXCLUDES(growth_);
  bool reserved(uint32_t id) const noexcept { return place_of(id).block < blocks(); }

  // The id's vector area (vec_stride floats). Fatal when the block is not
  // reserved ("slot of an id never reserved").
  float* vec(uint32_t id) const noexcept;
  // Whether the id holds a live vector; false when its block is not reserved.
  bool present(uint32_t id) const noexcept;
  // REQUIRES: the id's block is reserved.
  void set_present(uint32_t id, bool on) const noexcept;

  // Appends id's layer-0 links to `out` (which it does not clear).
  void read_links(uint32_t id, std::vector<uint32_t>& out) const noexcept;
  // Replaces id's layer-0 links; ids past capacity() are dropped.
  void write_links(uint32_t id, std::span<const uint32_t> ids) const noexcept;
  // The record's count as stored (not clamped).
  uint32_t link_count(uint32_t id) const noexcept;
  // Writes `link` after the last link and then raises the count. REQUIRES:
  // link_count(id) < capacity(); the caller holds the node's mutex.
  void append_link(uint32_t id, uint32_t link) const noexcept;
  // Sets the raw count (tests of readers that clamp).
  void set_link_count(uint32_t id, uint32_t count) const noexcept;

  // Block k's base address and size (tests).
  const void* block_base(uint64_t k) const noexcept;
  uint64_t block_size(uint64_t k) const noexcept;

 private:
  struct Descriptor {
    unsigned char* base = nullptr;
    uint64_t links_offset = 0;
    uint64_t present_offset = 0;
  };
  const Descriptor& descriptor(uint64_t block) const noexcept;
  uint32_t* record(uint32_t id) const noexcept;

  // Descriptors in chunks of 4096, so that the table never moves.
  static constexpr uint64_t CHUNK = 4096;
  static constexpr uint64_t CHUNKS = 1100;  // room for 2^32 ids
  uint64_t dim_;
  uint64_t vec_stride_;
  uint64_t link_stride_;
  // Growth is not a change of what the slots hold: reserving is const.
  mutable std::atomic<uint64_t> count_{0};
  mutable std::array<std::atomic<Descriptor*>, CHUNKS> chunks_{};
  mutable base::Mutex growth_;
};

// The visited set of one walk, reused from walk to walk: resetting costs
// the words the previous walk touched, not the size of the graph.
class Visited {
 public:
  // Prepares for a walk over ids below n.
  void reset(uint64_t n);
  // Marks `id`; true when it was not marked yet. Grows on demand.
  bool insert(uint32_t id);
  bool contains(uint32_t id) const noexcept {
    const uint64_t w = id >> 6;
    return w < words_.size() && ((words_[w] >> (id & 63)) & 1) != 0;
  }
  const std::vector<uint64_t>& words() const noexcept { return words_; }
  const std::vector<uint32_t>& touched() const noexcept { return touched_; }

 private:
  std::vector<uint64_t> words_;
  std::vector<uint32_t> touched_;
};

}  // namespace velmor::search::vector::slots
