// blocking::routing_change: tells the connections parked on keys of a hash
// slot that this node's routing of the slot changed (the slot was handed
// over, given to another node by SETSLOT, taken by another master's claim,
// or the node stopped serving), so that each runs its command again: routed
// afresh, it is answered with the redirection a new request would get, or it
// goes on waiting where it is still served.
//
// A parked connection listens on the slot of its keys (all of them hash to
// one slot, or routing would have refused the command) from before it looks
// at the hand-over generation its routing saw, so a change is either seen in
// that generation or reaches the listener. The cluster notifies once the
// change is in its view and the generation has moved.
//
// Concurrency: one mutex over an index ordered by slot; listeners run under
// it and must only post. Safe from any thread.
//
// Cost: a map entry per parked client, in cluster mode only; a change visits
// the listeners of the slots it names and no others (every listener when the
// whole node stops serving).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace velmor::blocking::routing_change {

// Calls every listener of these slots once.
void notify(std::span<const uint16_t> slots);
// Calls every listener once.
void notify_all();

// Listens on one slot for the life of the object.
class Listening {
 public:
  Listening(uint16_t slot, std::function<void()> waker);
  ~Listening();
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

 private:
  uint16_t slot_;
  uint64_t id_;
};

}  // namespace velmor::blocking::routing_change
