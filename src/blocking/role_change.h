// blocking::role_change: tells every parked connection that this node's role
// changed (it started following a master), so each one looks at the role
// again and ends its wait as the role rule says.
//
// Parked connections listen while they wait; REPLICAOF calls notify_all after
// it has bumped the replica-start counter. Listeners must only post (they run
// under this module's lock). Safe from any thread.
#pragma once

#include <cstdint>
#include <functional>

namespace velmor::blocking::role_change {

// Registers a listener; the id to leave with.
uint64_t listen(std::function<void()> waker);
void leave(uint64_t id);
// Calls every listener once.
void notify_all();

// Listens for the life of the object.
class Listening {
 public:
  explicit Listening(std::function<void()> waker) : id_(listen(std::move(waker))) {}
  ~Listening() { leave(id_); }
  Listening(const Listening&) = delete;
  Listening& operator=(const Listening&) = delete;

 private:
  uint64_t id_;
};

}  // namespace velmor::blocking::role_change
