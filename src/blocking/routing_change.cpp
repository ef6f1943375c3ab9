/*
 * Keeps one process-wide index of callbacks by hash slot and calls those of the slots that
 * changed. A Listening adds its entry when built and removes it when destroyed. Both notify
 * functions run the callbacks with the index locked.
 */
#include "blocking/routing_change.h"

#include <map>
#include <utility>

#include "base/thread_annotations.h"

namespace velmor::blocking::routing_change {

namespace {

// Ordered by (slot, listener id): one slot's listeners are one range.
struct SlotListeners {
  base::Mutex mu;
  uint64_t next VELMOR_GUARDED_BY(mu) = 1;
  std::map<std::pair<uint16_t, uint64_t>, std::function<void()>> by_slot VELMOR_GUARDED_BY(mu);
};

SlotListeners& listeners() {
  static SlotListeners* l = new SlotListeners();  // never destroyed: used at exit too
  return *l;
}

}  // namespace

void notify(std::span<const uint16_t> slots) {
  SlotListeners& l = listeners();
  base::MutexLock g(l.mu);
  if (l.by_slot.empty()) return;
  // Ids start at 1, so {slot, 0} sorts before all of the slot's entries. With (5,1), (5,4) and
  // (6,2), slot 5 calls the first two and stops at the third.
  for (const uint16_t slot : slots)
    for (auto it = l.by_slot.lower_bound({slot, 0}); it != l.by_slot.end() && it->first.first == slot; ++it)
      it->second();
}

void notify_all() {
  SlotListeners& l = listeners();
  base::MutexLock g(l.mu);
  for (auto& entry : l.by_slot) entry.second();
}

Listening::Listening(uint16_t slot, std::function<void()> waker) : slot_(slot) {
  SlotListeners& l = listeners();
  base::MutexLock g(l.mu);
  id_ = l.next++;
  l.by_slot.emplace(std::make_pair(slot_, id_), std::move(waker));
}

// This waits for a notification in progress, so the waker is not called once the destructor has
// returned. A waker that destroyed a Listening would deadlock here.
Listening::~Listening() {
  SlotListeners& l = listeners();
  base::MutexLock g(l.mu);
  l.by_slot.erase({slot_, id_});
}

}  // namespace velmor::blocking::routing_change
