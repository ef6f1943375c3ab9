// base::Wakers: a set of callbacks that parked waiters register while they
// wait, each called once by notify_all when the thing they wait on changes.
// Callbacks run under the set's lock: they must only post work. Safe from
// any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <utility>

#include "base/thread_annotations.h"

namespace velmor::base {

class Wakers {
 public:
  // Registers a waker; the id to leave with.
  uint64_t listen(std::function<void()> waker) {
    MutexLock g(mu_);
    const uint64_t id = next_++;
    wakers_.emplace(id, std::move(waker));
    return id;
  }
  void leave(uint64_t id) {
    MutexLock g(mu_);
    wakers_.erase(id);
  }
  // Calls every waker once.
  void notify_all() {
    MutexLock g(mu_);
    for (auto& entry : wakers_) entry.second();
  }

  // Listens for the life of the object.
  class Listening {
   public:
    Listening(Wakers& set, std::function<void()> waker) : set_(set), id_(set.listen(std::move(waker))) {}
    ~Listening() { set_.leave(id_); }
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

   private:
    Wakers& set_;
    uint64_t id_;
  };

 private:
  Mutex mu_;
  uint64_t next_ VELMOR_GUARDED_BY(mu_) = 1;
  std::map<uint64_t, std::function<void()>> wakers_ VELMOR_GUARDED_BY(mu_);
};

}  // namespace velmor::base
