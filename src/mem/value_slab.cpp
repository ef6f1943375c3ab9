#include "mem/value_slab.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace velmor::mem::value_slab {

constexpr uint16_t OBJECT_SIZE[CLASSES] = {
    16,   32,   48,   64,   80,   96,   112,  128,  144,  160,  176,  192,  208,  224,
    240,  256,  272,  288,  304,  320,  336,  352,  368,  384,  400,  416,  432,  448,
    464,  480,  496,  512,  544,  576,  608,  640,  672,  704,  736,  768,  800,  832,
    864,  896,  928,  960,  992,  1024, 1056, 1088, 1120, 1152, 1184, 1216, 1248, 1280,
    1312, 1344, 1376, 1408, 1440, 1472, 1504, 1536, 1568, 1600, 1632, 1664, 1696, 1728,
    1760, 1792, 1824, 1856, 1888, 1920, 1952, 1984, 2016, 2048, 2112, 2176, 2240, 2304,
    2368, 2432, 2496, 2560, 2624, 2688, 2752, 2816, 2880, 2944, 3008, 3072, 3136, 3200,
    3264, 3328, 3392, 3456, 3520, 3584, 3648, 3712, 3776, 3840, 3904, 3968, 4032, 4096,
};

constexpr int32_t OBJECTS_PER_SLAB[CLASSES] = {
    4096, 2048, 1365, 1024, 819, 682, 585, 512, 455, 409, 372, 341, 315, 292,
    273,  256,  240,  227,  215, 204, 195, 186, 178, 170, 163, 157, 151, 146,
    141,  136,  132,  128,  120, 113, 107, 102, 97,  93,  89,  85,  81,  78,
    75,   73,   70,   68,   66,  64,  62,  60,  58,  56,  55,  53,  52,  51,
    49,   48,   47,   46,   45,  44,  43,  42,  41,  40,  40,  39,  38,  37,
    37,   36,   35,   35,   34,  34,  33,  33,  32,  32,  31,  30,  29,  28,
    27,   26,   26,   25,   24,  24,  23,  23,  22,  22,  21,  21,  20,  20,
    20,   19,   19,   18,   18,  18,  17,  17,  17,  17,  16,  16,  16,  16,
};

namespace {
constexpr bool tables_agree() {
  for (int c = 0; c < CLASSES; ++c) {
    if (class_of(OBJECT_SIZE[c]) != c) return false;
    if (c + 1 < CLASSES && class_of(OBJECT_SIZE[c] + 1u) != c + 1) return false;
    if (OBJECT_SIZE[c] % 16 != 0) return false;
    if (OBJECTS_PER_SLAB[c] != static_cast<int32_t>(SLAB_BYTES / OBJECT_SIZE[c])) return false;
  }
  return OBJECT_SIZE[CLASSES - 1] == MAX_OBJECT;
}
static_assert(tables_agree());
}  // namespace

// None of these has a destructor that runs: static destructors of other
// modules may still free slab objects after main returns.
constinit PartialList PARTIAL_SLABS[CLASSES];
constinit EmptySlabs EMPTY_SLABS;
constinit RegionList REGION_LIST;
constinit Evacuation EVACUATION;
constinit std::atomic<uint64_t> IN_USE{0};
constinit std::atomic<uint64_t> REGIONS{0};
constinit thread_local Mine MINE{};
// The calling thread's held emptied slabs while a PurgeHold lives on it.
constinit thread_local FlatList<SlabPtr>* HELD_EMPTY = nullptr;

namespace {

// Owner of the slabs a thread borrows after its cache was destroyed; never the
// address of any thread's Mine.
constinit char NO_CACHE_TOKEN = 0;

[[noreturn]] void broken(const char* what) noexcept {
  std::fprintf(stderr, "value_slab: broken invariant: %s\n", what);
  std::abort();
}

inline uint64_t mine_id() noexcept { return reinterpret_cast<uint64_t>(&MINE); }

inline uint64_t next_of(uint64_t obj) noexcept {
  uint64_t next;
  std::memcpy(&next, reinterpret_cast<const void*>(obj), sizeof next);
  return next;
}

inline void set_next(void* obj, uint64_t next) noexcept {
  std::memcpy(obj, &next, sizeof next);
}

// One free object of the owned slab `s`, or null when it is exhausted. The
// remote list is only loaded before the exchange so that a slab nobody else
// frees into costs no locked instruction.
inline void* take(SlabPtr s, int cls) noexcept {
  uint64_t obj = s->local_free;
  if (obj == 0) [[unlikely]] {
    if (s->remote_free.load(std::memory_order_relaxed) != 0) {
      // Acquire: the pushers' next links were written before their release CAS.
      obj = s->remote_free.exchange(0, std::memory_order_acquire);
    }
    if (obj == 0) {
      uint32_t size = OBJECT_SIZE[cls];
      uint32_t at = s->bump;
      if (at + size > SLAB_BYTES) return nullptr;
      s->bump = at + size;
      ++s->local_count;
      return reinterpret_cast<void*>(slab_start(s) + at);
    }
  }
  s->local_free = next_of(obj);
  ++s->local_count;
  return reinterpret_cast<void*>(obj);
}

// Makes a fresh 2 MiB-aligned region and returns its slab 1, pushing slabs
// 31..2 on the empty stack (slab 2 on top).
// REQUIRES: EMPTY_SLABS.lock held.
SlabPtr new_region() noexcept VELMOR_REQUIRES(EMPTY_SLABS.lock) {
  void* raw = mmap(nullptr, 2 * REGION_BYTES, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (raw == MAP_FAILED) mem::memory_use::allocation_failed(REGION_BYTES, REGION_BYTES);
  auto at = reinterpret_cast<uintptr_t>(raw);
  uintptr_t start = (at + REGION_BYTES - 1) & ~(uintptr_t{REGION_BYTES} - 1);
  uintptr_t end = start + REGION_BYTES;
  if (start > at) munmap(raw, start - at);
  if (at + 2 * REGION_BYTES > end) munmap(reinterpret_cast<void*>(end), at + 2 * REGION_BYTES - end);

  auto header = [start](std::size_t k) {
    return reinterpret_cast<SlabPtr>(start + HEADER_BYTES * k);
  };
  for (std::size_t k = 0; k < SLABS_PER_REGION; ++k) new (header(k)) SlabHeader{};
  REGIONS.fetch_add(1, std::memory_order_relaxed);
  {
    base::MutexLock g(REGION_LIST.lock);
    REGION_LIST.starts.push_back(start);
  }
  for (std::size_t k = SLABS_PER_REGION - 1; k >= 2; --k) EMPTY_SLABS.slabs.push_back(header(k));
  return header(1);
}

// A slab of class `cls` owned by `owner`: the most recently listed partial slab,
// else an empty one (from a new region when none is left).
SlabPtr acquire(int cls, uint64_t owner) noexcept {
  PartialList& list = PARTIAL_SLABS[cls];
  {
    base::MutexLock g(list.lock);
    if (!list.slabs.empty()) {
      SlabPtr h = list.slabs.back();
      list.slabs.pop_back();
      h->owner.store(owner, std::memory_order_relaxed);
      h->state.store(State::Owned, std::memory_order_seq_cst);
      return h;
    }
  }
  SlabPtr h;
  {
    base::MutexLock g(EMPTY_SLABS.lock);
    if (EMPTY_SLABS.slabs.empty()) {
      h = new_region();
    } else {
      h = EMPTY_SLABS.slabs.back();
      EMPTY_SLABS.slabs.pop_back();
    }
  }
  // Nobody else can reach an empty slab: no live object points into it.
  h->cls.store(static_cast<uint8_t>(cls), std::memory_order_relaxed);
  h->live.store(0, std::memory_order_relaxed);
  h->remote_free.store(0, std::memory_order_relaxed);
  h->local_free = 0;
  h->bump = 0;
  h->local_count = 0;
  h->owner.store(owner, std::memory_order_relaxed);
  h->state.store(State::Owned, std::memory_order_release);
  IN_USE.fetch_add(1, std::memory_order_relaxed);
  return h;
}

// Gives up ownership of `s` (exhausted, or its thread is leaving): publishes the
// pending count and lets settle place it.
//
// The exchange on `state` and settle's later load of `live` pair with a remote
// free's decrement of `live` and its load of `state` (all sequentially
// consistent): either the freer sees the slab no longer Owned and settles it,
// or settle here sees the freer's decrement. Without that pairing a slab whose
// last object is freed remotely while its owner retires it could stay Released
// with live 0 forever.
void release_owned(SlabPtr s, int cls) noexcept {
  int32_t pending = s->local_count;
  s->local_count = 0;
  if (pending != 0) s->live.fetch_add(pending, std::memory_order_seq_cst);
  std::unique_lock<base::Mutex> list(PARTIAL_SLABS[cls].lock);
  s->owner.store(0, std::memory_order_relaxed);
  s->state.exchange(State::Released, std::memory_order_seq_cst);
  settle(std::move(list), s, cls);
}

// The thread-exit hook: runs the thread's cache down, then every later alloc or
// free of the thread takes the cacheless paths.
void release_cache() noexcept {
  Mine& m = MINE;
  m.life = Life::Destroyed;
  for (int c = 0; c < CLASSES; ++c) {
    if (SlabPtr s = m.current[c]) {
      m.current[c] = nullptr;
      release_owned(s, c);
    }
  }
}

struct CacheReaper {
  ~CacheReaper() { release_cache(); }
};

void register_cache() noexcept {
  // First pass through this declaration registers the thread-exit destructor;
  // MINE itself is constinit and trivially destructible, so it outlives it and
  // the thread can still tell that its cache is gone.
  [[maybe_unused]] static thread_local CacheReaper reaper;
  MINE.life = Life::Alive;
}

// alloc for a thread whose cache is already destroyed: borrow a slab for one
// object and hand it straight back.
void* alloc_without_cache(int cls) noexcept {
  SlabPtr s = acquire(cls, reinterpret_cast<uint64_t>(&NO_CACHE_TOKEN));
  void* p = take(s, cls);
  if (p == nullptr) broken("a slab just taken has room");
  // take counted the object in local_count; release_owned publishes it, so
  // live grows by exactly one.
  release_owned(s, cls);
  return p;
}

[[gnu::noinline]] void* alloc_slow(int cls) noexcept {
  Mine& m = MINE;
  if (m.life != Life::Alive) {
    if (m.life == Life::Destroyed) {
      void* p = alloc_without_cache(cls);
      mem::memory_use::add(OBJECT_SIZE[cls]);
      return p;
    }
    register_cache();
  }
  if (SlabPtr exhausted = m.current[cls]) {
    m.current[cls] = nullptr;
    release_owned(exhausted, cls);
  }
  SlabPtr s = acquire(cls, mine_id());
  m.current[cls] = s;
  // A listed slab has at most relist_limit(cls) < OBJECTS_PER_SLAB live objects,
  // and every decrement of live follows the push of its object.
  void* p = take(s, cls);
  if (p == nullptr) broken("a slab just taken has room");
  mem::memory_use::add(OBJECT_SIZE[cls]);
  return p;
}

[[gnu::noinline]] void free_remote(void* p, SlabPtr h, int cls) noexcept {
  if (MINE.life == Life::Unregistered) register_cache();
  // The object is live, so the slab cannot empty (and change generation) before
  // the decrement below.
  uint32_t g = h->generation.load(std::memory_order_relaxed);
  uint64_t head = h->remote_free.load(std::memory_order_relaxed);
  do {
    set_next(p, head);
  } while (!h->remote_free.compare_exchange_weak(head, reinterpret_cast<uint64_t>(p),
                                                 std::memory_order_release,
                                                 std::memory_order_relaxed));
  int32_t old = h->live.fetch_sub(1, std::memory_order_seq_cst);
  if (old == 1) {
    // Possibly empty now; an owner finds the objects itself.
    if (h->state.load(std::memory_order_seq_cst) == State::Owned) return;
  } else {
    if (old - 1 > relist_limit(cls)) return;
    if (h->state.load(std::memory_order_seq_cst) != State::Released) return;
  }
  std::unique_lock<base::Mutex> list(PARTIAL_SLABS[cls].lock);
  // A changed generation means the slab emptied and may serve another class.
  if (h->generation.load(std::memory_order_relaxed) == g) settle(std::move(list), h, cls);
}

}  // namespace

int32_t relist_limit(int cls) noexcept {
  int32_t n = OBJECTS_PER_SLAB[cls];
  if (mem::memory_use::NEAR.load(std::memory_order_relaxed)) return n - std::max(n / 64, 1);
  return n - n / 4;
}

void unlist(PartialList& list, SlabPtr h) noexcept {
  FlatList<SlabPtr>& v = list.slabs;
  uint64_t i = h->partial_index;
  if (i >= v.size() || v[i] != h) broken("a listed slab sits at its partial index");
  SlabPtr last = v.back();
  v.pop_back();
  if (last != h) {
    v[i] = last;
    last->partial_index = i;
  }
}

void settle(std::unique_lock<base::Mutex> list, SlabPtr h, int cls) noexcept {
  assert(list.owns_lock() && list.mutex() == &PARTIAL_SLABS[cls].lock);
  State st = h->state.load(std::memory_order_seq_cst);
  if (st == State::Owned || st == State::Empty) return;
  int32_t live = h->live.load(std::memory_order_seq_cst);
  if (live == 0) {
    if (st == State::Listed) unlist(PARTIAL_SLABS[cls], h);
    h->generation.store(h->generation.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
    h->state.store(State::Empty, std::memory_order_seq_cst);
    list.unlock();
    IN_USE.fetch_sub(1, std::memory_order_relaxed);
    if (HELD_EMPTY != nullptr) {
      HELD_EMPTY->push_back(h);
      return;
    }
    // The range stays mapped; its pages read back as zeros and stop counting
    // as resident. A refusal only costs memory, so it is not checked.
    madvise(reinterpret_cast<void*>(slab_start(h)), SLAB_BYTES, MADV_DONTNEED);
    base::MutexLock g(EMPTY_SLABS.lock);
    EMPTY_SLABS.slabs.push_back(h);
    return;
  }
  if (st == State::Released && live <= relist_limit(cls)) {
    PartialList& pl = PARTIAL_SLABS[cls];
    h->partial_index = pl.slabs.size();
    pl.slabs.push_back(h);
    h->state.store(State::Listed, std::memory_order_seq_cst);
  }
  // An Evacuating slab with live objects stays out of every list until
  // finish_evacuation.
}

void* alloc(int cls) noexcept {
  assert(cls >= 0 && cls < CLASSES);
  // A null slot also covers the unregistered and destroyed caches.
  if (SlabPtr s = MINE.current[cls]) [[likely]] {
    if (void* p = take(s, cls)) [[likely]] {
      mem::memory_use::add(OBJECT_SIZE[cls]);
      return p;
    }
  }
  return alloc_slow(cls);
}

void free(void* p, int cls) noexcept {
  assert(p != nullptr && cls >= 0 && cls < CLASSES);
  // The link is written into the object before a locked CAS on the remote
  // path, which would wait for that store's cache miss; start it now so it
  // overlaps the miss on the header.
  __builtin_prefetch(p, 1);
  mem::memory_use::add(-static_cast<int64_t>(OBJECT_SIZE[cls]));
  SlabPtr h = header_of(p);
  // Only this thread stores its own Mine's address as an owner, and it clears
  // it before its cache dies, so equality means "mine and alive".
  if (h->owner.load(std::memory_order_relaxed) == mine_id()) [[likely]] {
    set_next(p, h->local_free);
    h->local_free = reinterpret_cast<uint64_t>(p);
    --h->local_count;
    return;
  }
  free_remote(p, h, cls);
}

PurgeHold::PurgeHold() noexcept : outermost_(HELD_EMPTY == nullptr) {
  if (outermost_) {
    HELD_EMPTY = new (std::nothrow) FlatList<SlabPtr>();
    outermost_ = HELD_EMPTY != nullptr;
  }
}

PurgeHold::~PurgeHold() {
  if (!outermost_) return;
  FlatList<SlabPtr>* held = std::exchange(HELD_EMPTY, nullptr);
  std::sort(held->begin(), held->end(),
            [](SlabPtr a, SlabPtr b) { return slab_start(a) < slab_start(b); });
  // Neighbouring slabs give their pages back in one call.
  for (std::size_t i = 0; i < held->size();) {
    const uintptr_t start = slab_start((*held)[i]);
    std::size_t j = i + 1;
    while (j < held->size() && slab_start((*held)[j]) == start + (j - i) * SLAB_BYTES) ++j;
    madvise(reinterpret_cast<void*>(start), (j - i) * SLAB_BYTES, MADV_DONTNEED);
    i = j;
  }
  {
    base::MutexLock g(EMPTY_SLABS.lock);
    for (SlabPtr h : *held) EMPTY_SLABS.slabs.push_back(h);
  }
  std::free(held->begin());  // a FlatList leaves its storage to its owner
  delete held;
}

Fill fill() {
  std::vector<uintptr_t> regions;
  {
    base::MutexLock g(REGION_LIST.lock);
    regions.assign(REGION_LIST.starts.begin(), REGION_LIST.starts.end());
  }
  uint64_t live = 0;
  for (uintptr_t start : regions) {
    for (std::size_t k = 1; k < SLABS_PER_REGION; ++k) {
      const SlabHeader* h = reinterpret_cast<const SlabHeader*>(start + HEADER_BYTES * k);
      State st = h->state.load(std::memory_order_acquire);
      if (st == State::Owned) {
        // The owner's pending count is invisible here: count the whole slab.
        live += SLAB_BYTES;
      } else if (st != State::Empty) {
        int32_t n = h->live.load(std::memory_order_relaxed);
        if (n > 0) live += static_cast<uint64_t>(n) * OBJECT_SIZE[h->cls.load(std::memory_order_relaxed)];
      }
    }
  }
  return Fill{IN_USE.load(std::memory_order_relaxed) * SLAB_BYTES, live};
}

void finish_evacuation() {
  for (;;) {
    EvacuationRecord r;
    {
      base::MutexLock g(EVACUATION.lock);
      if (EVACUATION.records.empty()) return;
      r = EVACUATION.records.back();
      EVACUATION.records.pop_back();
    }
    std::unique_lock<base::Mutex> list(PARTIAL_SLABS[r.cls].lock);
    SlabPtr h = r.slab;
    if (h->generation.load(std::memory_order_relaxed) == r.generation &&
        h->state.load(std::memory_order_seq_cst) == State::Evacuating) {
      h->state.exchange(State::Released, std::memory_order_seq_cst);
      settle(std::move(list), h, r.cls);
    }
  }
}

}  // namespace velmor::mem::value_slab
