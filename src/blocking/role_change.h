// blocking::role_change: tells every parked connection that this node's role
// changed (it started following a master), so each one looks at the role
// again and ends its wait as the role rule says.
//
// Parked connections listen while they wait; REPLICAOF calls notify_all after
// it has bumped the replica-start counter. Listeners must only post (they run
// under the set's lock). Safe from any thread.
#pragma once

#include <functional>
#include <utility>

#include "base/wakers.h"

namespace velmor::blocking::role_change {

// The process-wide set (never destroyed: used at exit too).
base::Wakers& listeners();
inline void notify_all() { listeners().notify_all(); }

// Listens for the life of the object.
class Listening : public base::Wakers::Listening {
 public:
  explicit Listening(std::function<void()> waker) : base::Wakers::Listening(listeners(), std::move(waker)) {}
};

}  // namespace velmor::blocking::role_change
