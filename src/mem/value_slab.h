// value_slab: the entry slab allocator.
//
// Hands out the memory of every key entry and every shared string of at most
// 4096 bytes, in 112 size classes carved from 64 KiB slabs inside 2 MiB-aligned
// regions mapped from the OS. Each thread owns one current slab per class and
// allocates from it without locks; objects freed by other threads go on a
// lock-free list of their slab. Sparse slabs wait on a per-class partial list;
// empty slabs give their pages back (MADV_DONTNEED) and serve any class again.
// Regions are never unmapped, so a slab header stays readable forever.
//
// Callers compute the class with `class_of` and pass the same class to `free`;
// sizes above 4096 never come here. Every alloc/free adjusts the calling
// thread's memory_use counter by the class's object size.
//
// Concurrency contract:
// - The owner thread alone touches `local_free`, `bump` and `local_count` of
//   its slabs; ownership passes between threads only under the class's
//   partial-list mutex, which orders those plain fields.
// - `remote_free` is a lock-free stack (CAS push by any thread, exchange-to-0
//   by the owner); `live` changes by atomic additions only.
// - `state` and `owner` change only under the class's partial-list mutex,
//   except while `acquire` initialises a slab popped from EMPTY_SLABS. They are
//   atomics because `free` and `fill` read them without the mutex; `settle`
//   looks again under it.
// - `generation` grows (under the partial-list mutex) each time a slab empties;
//   a remote free or an evacuation record compares it under that mutex so a
//   slab reused in between is never settled as the old one.
// - Lock order: EVACUATION, then one PARTIAL_SLABS[c]; EMPTY_SLABS, then
//   REGION_LIST. No other two of these mutexes are held together.
// - A thread's cache (`MINE`) registers a thread-exit hook on first use; after
//   the hook ran, the thread still allocates and frees, through slabs it
//   releases again at once.
//
// Hot path: alloc and free. No lock and no atomic read-modify-write unless the
// local free list ran dry, or the object lies outside the calling thread's
// current slabs (another thread's, or one this thread already retired): such a
// free is a CAS push plus a decrement of `live`.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include "base/thread_annotations.h"
#include "mem/memory_use.h"

namespace velmor::mem::value_slab {

inline constexpr int CLASSES = 112;
inline constexpr std::size_t MAX_OBJECT = 4096;
inline constexpr std::size_t SLAB_BYTES = 65536;
inline constexpr std::size_t REGION_BYTES = 2 * 1024 * 1024;
inline constexpr std::size_t SLABS_PER_REGION = REGION_BYTES / SLAB_BYTES;  // 32
inline constexpr std::size_t HEADER_BYTES = 64;

extern const uint16_t OBJECT_SIZE[CLASSES];
extern const int32_t OBJECTS_PER_SLAB[CLASSES];

// The size class of a byte size.
// REQUIRES: 1 <= size <= 4096.
constexpr int class_of(std::size_t size) {
  assert(size >= 1 && size <= MAX_OBJECT);
  if (size <= 512) return static_cast<int>((size - 1) / 16);
  if (size <= 2048) return static_cast<int>(32 + (size - 513) / 32);
  return static_cast<int>(80 + (size - 2049) / 64);
}

// While one lives on a thread, slabs that empty through that thread's frees
// keep their pages until it ends, and then give them back in as few calls as
// their addresses allow: each call flushes the TLB of every CPU the process
// runs on, which for a bulk free (a whole dataset at once) costs more than
// the freeing itself. Held slabs serve no allocation until then. Nested holds
// on one thread act as the outermost one.
class PurgeHold {
 public:
  PurgeHold() noexcept;
  ~PurgeHold();
  PurgeHold(const PurgeHold&) = delete;
  PurgeHold& operator=(const PurgeHold&) = delete;

 private:
  bool outermost_;
};

// A free object of class `cls` (contents undefined), 16-byte aligned. Ends the
// process when the OS refuses a new region.
// REQUIRES: 0 <= cls < CLASSES.
void* alloc(int cls) noexcept;
// Gives back an object allocated with class `cls` (the class is trusted).
// REQUIRES: p came from alloc(cls) and is not freed yet.
void free(void* p, int cls) noexcept;

struct Fill {
  uint64_t reserved;  // slabs in use × 64 KiB
  uint64_t live;      // live object bytes (an owned slab counts whole)
};
// Reserved and live slab bytes, for INFO and for compaction.
Fill fill();

// Puts every slab taken out of circulation by compaction back into circulation:
// each recorded slab whose generation still matches and that is still
// Evacuating becomes Released and is settled.
void finish_evacuation();

// ---------------------------------------------------------------------------
// Slab layout and the shared lists, for compaction and for tests.

enum class State : uint8_t { Owned = 0, Released = 1, Listed = 2, Empty = 3, Evacuating = 4 };

// One per slab, 64 bytes, at region start + 64 × slab index (slab 0 of every
// region holds the headers; header 0 is unused).
struct alignas(HEADER_BYTES) SlabHeader {
  std::atomic<State> state{State::Empty};
  std::atomic<uint8_t> cls{0};
  std::atomic<uint32_t> generation{0};
  std::atomic<uint64_t> owner{0};       // address of the owning Mine (or a token), 0 when none
  std::atomic<int32_t> live{0};         // published live objects; may dip below 0 while Owned
  std::atomic<uint64_t> remote_free{0};  // objects freed by other threads
  uint64_t partial_index = 0;           // position in PARTIAL_SLABS[cls] while Listed
  uint64_t local_free = 0;              // owner's free list
  uint32_t bump = 0;                    // first never-used byte offset
  int32_t local_count = 0;              // owner's allocs − own frees not yet in `live`
};
static_assert(sizeof(SlabHeader) == HEADER_BYTES);
using SlabPtr = SlabHeader*;

// The header of the slab holding `p`: two masks and a shift, no table.
inline SlabPtr header_of(const void* p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  return reinterpret_cast<SlabPtr>((a & ~(uintptr_t{REGION_BYTES} - 1)) +
                                   HEADER_BYTES * ((a / SLAB_BYTES) % SLABS_PER_REGION));
}
// The first byte of the slab whose header is `h`.
inline uintptr_t slab_start(const SlabHeader* h) {
  auto a = reinterpret_cast<uintptr_t>(h);
  return (a & ~(uintptr_t{REGION_BYTES} - 1)) + SLAB_BYTES * ((a % SLAB_BYTES) / HEADER_BYTES);
}

// A growable array of trivially copyable items. Its storage is never returned:
// the process-wide lists must outlive every static destructor that may still
// free slab objects at exit.
template <class T>
class FlatList {
 public:
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return items_[i]; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  T* begin() { return items_; }
  T* end() { return items_ + size_; }
  T& back() { return items_[size_ - 1]; }
  void pop_back() { --size_; }
  void push_back(const T& v) {
    if (size_ == capacity_) grow();
    items_[size_++] = v;
  }

 private:
  static_assert(std::is_trivially_copyable_v<T>);
  // Plain realloc, outside memory_use: each alloc/free must change its
  // thread's counter by exactly its object size, and this bookkeeping is only
  // 8 bytes per 64 KiB slab.
  void grow() {
    std::size_t cap = capacity_ ? capacity_ * 2 : 64;
    void* p = std::realloc(items_, cap * sizeof(T));
    if (!p) mem::memory_use::allocation_failed(cap * sizeof(T), alignof(T));
    items_ = static_cast<T*>(p);
    capacity_ = cap;
  }
  T* items_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Each list below is read and changed only under its own `lock`.

// The Listed slabs of one class; the last element is reused first. A slab's
// `partial_index` is its position here; removal moves the last element into
// the hole (see `unlist`).
struct alignas(64) PartialList {
  base::Mutex lock;
  FlatList<SlabPtr> slabs VELMOR_GUARDED_BY(lock);
};
extern PartialList PARTIAL_SLABS[CLASSES];

struct EmptySlabs {
  base::Mutex lock;
  FlatList<SlabPtr> slabs VELMOR_GUARDED_BY(lock);
};
extern EmptySlabs EMPTY_SLABS;

// Region start addresses in the order mapped.
struct RegionList {
  base::Mutex lock VELMOR_ACQUIRED_AFTER(EMPTY_SLABS.lock);
  FlatList<uintptr_t> starts VELMOR_GUARDED_BY(lock);
};
extern RegionList REGION_LIST;

struct EvacuationRecord {
  SlabPtr slab;
  int cls;
  uint32_t generation;
};
// Slabs compaction has taken out of circulation: it unlists a Listed slab,
// sets it Evacuating and records it here, all under EVACUATION.lock and the
// class's partial-list lock; `finish_evacuation` hands the records back.
struct Evacuation {
  base::Mutex lock VELMOR_ACQUIRED_BEFORE(PARTIAL_SLABS[0].lock);
  FlatList<EvacuationRecord> records VELMOR_GUARDED_BY(lock);
};
extern Evacuation EVACUATION;

// Slabs not Empty (handed out since they last emptied), and regions mapped.
extern std::atomic<uint64_t> IN_USE;
extern std::atomic<uint64_t> REGIONS;

// A thread's cache: its current slab of each class. `life` moves from
// Unregistered to Alive on first use and to Destroyed when the thread-exit hook
// has released the slabs; a Destroyed cache holds no slab.
enum class Life : uint8_t { Unregistered = 0, Alive = 1, Destroyed = 2 };
struct Mine {
  SlabPtr current[CLASSES];
  Life life;
};
extern constinit thread_local Mine MINE;

// The relist limit of `cls`: a Released slab with at most this many live
// objects goes on the partial list. Reads mem::memory_use::NEAR.
int32_t relist_limit(int cls) noexcept;

// Decides where a slab nobody owns belongs (partial list, empty stack, or no
// list) and unlocks `list`.
// REQUIRES: `list` holds PARTIAL_SLABS[cls].lock.
// The analysis cannot follow a lock handed over in a guard; the assertion at
// its top checks it.
void settle(std::unique_lock<base::Mutex> list, SlabPtr h, int cls) noexcept VELMOR_NO_THREAD_SAFETY_ANALYSIS;

// Removes the Listed slab `h` from `list`, moving the last element into its
// place.
// REQUIRES: PARTIAL_SLABS[cls].lock held; h is in that list.
void unlist(PartialList& list, SlabPtr h) noexcept VELMOR_REQUIRES(list.lock);

}  // namespace velmor::mem::value_slab
