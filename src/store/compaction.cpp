/*
 * A sweep has three stages: select_slabs marks sparse slabs Evacuating and records them,
 * walk_shard finds the objects in those slabs and has move_one copy them out, and
 * vs::finish_evacuation closes the sweep. The slab state links the stages, so the walk recognises
 * its targets by address and needs no list of objects. Buckets are picked under a shard's read
 * lock and checked again under its write lock, since the table may change in between. pass repeats
 * sweeps while they make progress, and spawn starts the thread that calls pass.
 */
#include "store/compaction.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/thread_names.h"
#include "mem/compaction.h"
#include "mem/value_slab.h"
#include "store/entry.h"
#include "store/shard_map.h"
#include "types/shared_bytes.h"
#include "types/value.h"

namespace velmor::store::compaction {

namespace {

namespace vs = mem::value_slab;
namespace mc = mem::compaction;
using entry::Entry;

constexpr std::size_t SCAN_BUCKETS = 128;
constexpr std::size_t MOVE_CHUNK = 32;
constexpr std::size_t PREFETCH_AHEAD = 8;
constexpr uint64_t MIN_SWEEP_BUDGET = 16 * 1024 * 1024;

// A snapshot of one slab, taken under its list lock. The lock is dropped before the snapshot is
// used, so `generation` is kept to tell whether it still describes the same slab.
struct Candidate {
  uint64_t score;  // occupancy in thousandths
  int cls;
  vs::SlabPtr slab;
  uint32_t generation;
  uint64_t live_bytes;
};

// Takes the emptiest Listed slabs out of circulation, up to the sweep budget.
// Returns how many were taken.
std::size_t select_slabs() {
  // With IN_USE at 4096 the budget is 4096 * 8192 = 32 MiB of live bytes; at 2048 or below the 16
  // MiB floor decides.
  const uint64_t budget =
      std::max<uint64_t>(vs::IN_USE.load(std::memory_order_relaxed) * 8192, MIN_SWEEP_BUDGET);
  std::vector<Candidate> candidates;
  for (int cls = 0; cls < vs::CLASSES; ++cls) {
    base::MutexLock list(vs::PARTIAL_SLABS[cls].lock);
    for (vs::SlabPtr h : vs::PARTIAL_SLABS[cls].slabs) {
      if (h->state.load(std::memory_order_acquire) != vs::State::Listed) continue;
      // A negative count is taken as 0, because the unsigned casts below would turn it into a huge
      // score and byte count.
      const int32_t live = std::max<int32_t>(h->live.load(std::memory_order_relaxed), 0);
      // 30 live objects in a slab with room for 120 score 30 * 1000 / 120 = 250, which makes slabs
      // of different classes comparable.
      candidates.push_back(Candidate{static_cast<uint64_t>(live) * 1000 / vs::OBJECTS_PER_SLAB[cls], cls, h,
                                     h->generation.load(std::memory_order_relaxed),
                                     static_cast<uint64_t>(live) * vs::OBJECT_SIZE[cls]});
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.score < b.score; });

  std::size_t taken = 0;
  uint64_t selected_bytes = 0;
  // Lock order: EVACUATION first, then one partial list at a time inside the loop.
  base::MutexLock evacuation(vs::EVACUATION.lock);
  for (const Candidate& c : candidates) {
    // Tested before a slab is added, so the last slab taken may carry the total past the budget.
    if (selected_bytes >= budget) break;
    vs::PartialList& list = vs::PARTIAL_SLABS[c.cls];
    base::MutexLock hold(list.lock);
    // The list was unlocked while the candidates were sorted, so the slab may have changed since;
    // a different generation or state rules it out.
    if (c.slab->generation.load(std::memory_order_relaxed) != c.generation ||
        c.slab->state.load(std::memory_order_relaxed) != vs::State::Listed)
      continue;
    vs::unlist(list, c.slab);
    // The release store pairs with the acquire load in Regions::evacuating.
    c.slab->state.store(vs::State::Evacuating, std::memory_order_release);
    vs::EVACUATION.records.push_back(vs::EvacuationRecord{c.slab, c.cls, c.generation});
    selected_bytes += c.live_bytes;
    ++taken;
  }
  return taken;
}

// The mapped regions, sorted, so that an address's region is found by binary
// search.
class Regions {
 public:
  Regions() {
    {
      base::MutexLock lock(vs::REGION_LIST.lock);
      starts_.assign(vs::REGION_LIST.starts.begin(), vs::REGION_LIST.starts.end());
    }
    std::sort(starts_.begin(), starts_.end());
  }
  // Whether `p` lies in a region of the copy.
  bool known(const void* p) const noexcept {
    // Rounding down with a mask finds the region start only because regions are aligned to
    // REGION_BYTES, a power of two.
    const auto base = reinterpret_cast<uintptr_t>(p) & ~(uintptr_t{vs::REGION_BYTES} - 1);
    return p != nullptr && std::binary_search(starts_.begin(), starts_.end(), base);
  }
  // Whether `p` lies in a slab being evacuated.
  bool evacuating(const void* p) const noexcept {
    // known() must come first: header_of is meaningful only for slab memory, and for a heap block
    // the state load would read unrelated bytes.
    return known(p) && vs::header_of(p)->state.load(std::memory_order_acquire) == vs::State::Evacuating;
  }

 private:
  // Fixed for the whole sweep. An address in a region mapped later counts as unknown, so its
  // object stays where it is.
  std::vector<uintptr_t> starts_;
};

bool entry_evacuating(const Entry* e, const Regions& r) noexcept {
  // The size test spares heap-allocated entries the region search.
  return entry::entry_in_slab(e->size()) && r.evacuating(e->allocation());
}

// Whether the scan should come back to this entry under the write lock.
bool wanted(const Entry* e, const Regions& r) noexcept {
  if (entry_evacuating(e, r)) return true;
  return e->boxed_string() && r.evacuating(e->boxed().handle_address());
}

// What a chunk leaves to release once the write guard is gone.
struct Leftovers {
  std::vector<std::pair<Entry*, std::size_t>> entries;
  std::vector<types::VelmorValue> strings;

  void release() {
    // Gives back the old bytes without destroying the boxed value, which the copy now owns.
    // Clearing `strings` below does drop real handles.
    for (auto& [e, size] : entries) Entry::free_moved(e, size);
    entries.clear();
    strings.clear();
  }
};

// Moves bucket i's entry or its string when either lies in an evacuating slab.
// Returns whether something moved.
bool move_one(shard_map::ShardMap& map, std::size_t i, const Regions& r, Leftovers& left, uint64_t& missed) {
  // The caller has checked under the write lock that the bucket is occupied. Whether the entry
  // still needs moving is decided afresh here, as another entry may have taken the bucket since
  // the scan.
  Entry* e = map.slot_at(i)->entry();
  const bool x = entry_evacuating(e, r);
  if (e->boxed_string() && r.known(e->boxed().handle_address())) {
    types::VelmorValue& v = e->boxed();
    const void* str = v.handle_address();
    const bool y = r.evacuating(str);
    if (!x && !y) return false;
    // Another holder may read this entry without the shard lock, so neither its address nor its
    // boxed handle may change.
    if (e->refs() != 1) {
      ++missed;
      return false;
    }
    if (!x) {
      // With a second holder the old string would stay alive in its slab, and a copy would only
      // add memory.
      if (types::shared_bytes::SharedBytes::ref_count_raw(str) != 1) {
        ++missed;
        return false;
      }
      types::VelmorValue fresh =
          types::VelmorValue::from_string(types::shared_bytes::SharedBytes::make(v.string_view()));
      // The new handle is swapped into the entry in place; the old one is parked in `left` so that
      // its memory is freed after the write lock is gone.
      left.strings.push_back(std::exchange(v, std::move(fresh)));
      return true;
    }
  } else if (!x) {
    return false;
  } else if (e->refs() != 1) {
    ++missed;
    return false;
  }
  // The entry itself moves (a boxed string keeps its string this sweep).
  const std::size_t size = e->size();
  // From here the table refers to the copy. The old address is kept with its size, which
  // free_moved needs to find the right slab class or block length.
  map.repoint(i, Entry::moved_copy(e));
  left.entries.emplace_back(e, size);
  return true;
}

void sleep_us(int64_t us) {
  if (us <= 0) return;
  // 2500000 us becomes 2 s and 500000000 ns. When a signal interrupts the sleep, the remaining
  // time is written back to `left` and the loop sleeps just that.
  timespec left{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR) {
  }
}

// `p` is the next bucket to scan. The bucket count is read again each round, so a table that grows
// is walked to its new end and one that shrinks below `p` ends the walk. An entry that lands
// behind `p` waits for a later sweep.
void walk_shard(ShardLock& shard, const Regions& r, Sweep& out, bool pace) {
  std::size_t p = 0;
  std::vector<std::size_t> picked;
  Leftovers left;
  for (;;) {
    const int64_t t0 = base::clock::mono_us();
    std::size_t n = 0;
    picked.clear();
    {
      const ShardRead read = shard.read();
      const shard_map::ShardMap& map = read.map();
      n = map.bucket_count();
      const std::size_t end = std::min(n, p + SCAN_BUCKETS);
      for (std::size_t i = p; i < end; ++i) {
        if (i + PREFETCH_AHEAD < end)
          if (std::optional<entry::Slot> ahead = map.slot_at(i + PREFETCH_AHEAD))
            __builtin_prefetch(ahead->entry());
        std::optional<entry::Slot> s = map.slot_at(i);
        if (s && wanted(s->entry(), r)) picked.push_back(i);
      }
      // Keeps the cursor from moving back when the table has shrunk.
      p = std::max(p, end);
    }
    // 70 picked buckets are handled as 32, 32 and 6, with the write lock given up between chunks
    // so that commands can get in.
    for (std::size_t from = 0; from < picked.size(); from += MOVE_CHUNK) {
      const std::size_t to = std::min(picked.size(), from + MOVE_CHUNK);
      uint64_t moved = 0, missed = 0;
      {
        ShardWrite write = shard.write();
        shard_map::ShardMap& map = write.map();
        for (std::size_t k = from; k < to; ++k) {
          const std::size_t i = picked[k];
          // The table may have changed since the scan.
          if (i >= map.bucket_count() || !map.slot_at(i)) continue;
          if (k + 1 < to && picked[k + 1] < map.bucket_count())
            if (std::optional<entry::Slot> next = map.slot_at(picked[k + 1]))
              for (unsigned l = 0; l < entry::Slot::lines_of_bucket(next->size_bucket()); ++l)
                __builtin_prefetch(reinterpret_cast<const char*>(next->entry()) + 64 * l);
          if (move_one(map, i, r, left, missed)) ++moved;
        }
        write.release();
      }
      mc::HITS.fetch_add(moved, std::memory_order_relaxed);
      mc::MISSES.fetch_add(missed, std::memory_order_relaxed);
      out.moved += moved;
      out.missed += missed;
      left.release();
    }
    if (pace) {
      const int64_t now = base::clock::mono_us();
      const int64_t elapsed = now > t0 ? now - t0 : 0;
      // At 25 percent, 10 ms of work is followed by 10 * 75 / 25 = 30 ms of sleep. The lower clamp
      // prevents a division by zero; 100 gives no sleep.
      const int64_t c = std::clamp<int64_t>(mc::CYCLE_MAX.load(std::memory_order_relaxed), 1, 100);
      sleep_us(elapsed * (100 - c) / c);
    }
    if (p >= n) return;
  }
}

// Takes over the heap-allocated Store from spawn and keeps its own handle for as long as the
// thread runs. The first pass comes one second after the start.
void* thread_main(void* arg) {
  Store store = std::move(*static_cast<Store*>(arg));
  delete static_cast<Store*>(arg);
  base::thread_names::set_current("velmor-defrag");
  for (;;) {
    sleep_us(1000000);
    pass(store, true);
  }
}

}  // namespace

Sweep sweep(const Store& store, bool pace) {
  Sweep out;
  out.selected = select_slabs();
  if (out.selected == 0) {
    out.ended = true;
    return out;
  }
  const Regions regions;
  for (const Db& db : *store) {
    for (const std::shared_ptr<ShardLock>& shard : *db) {
      walk_shard(*shard, regions, out, pace);
      // Checked after each shard, so switching compaction off takes effect once the current shard
      // is done. The loops break instead of returning so that finish_evacuation below still runs.
      if (!mc::ENABLED.load(std::memory_order_relaxed)) break;
    }
    if (!mc::ENABLED.load(std::memory_order_relaxed)) break;
  }
  vs::finish_evacuation();
  // Without the `moved` test, slabs full of objects that cannot move would be selected again and
  // again.
  if (store->empty() || out.moved == 0) out.ended = true;
  return out;
}

uint64_t pass(const Store& store, bool pace) {
  vs::finish_evacuation();
  uint64_t moved = 0;
  if (mc::ENABLED.load(std::memory_order_relaxed) && mc::worth_running(mc::waste(), false)) {
    mc::RUNNING.store(true, std::memory_order_relaxed);
    // The `true` asks for the lower limit that keeps a run going, so waste hovering near the
    // starting threshold does not switch runs on and off.
    while (mc::ENABLED.load(std::memory_order_relaxed) && mc::worth_running(mc::waste(), true)) {
      const Sweep s = sweep(store, pace);
      moved += s.moved;
      if (s.ended) break;
    }
    mc::RUNNING.store(false, std::memory_order_relaxed);
  }
  return moved;
}

bool spawn(Store store) {
  auto* arg = new Store(std::move(store));
  pthread_t t;
  // On success the new thread owns `arg` and deletes it; on failure it is still ours to free.
  if (pthread_create(&t, nullptr, &thread_main, arg) != 0) {
    delete arg;
    return false;
  }
  pthread_detach(t);
  return true;
}

}  // namespace velmor::store::compaction
