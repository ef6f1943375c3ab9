#include "blocking/role_change.h"

#include <map>
#include <utility>

#include "base/thread_annotations.h"

namespace velmor::blocking::role_change {

namespace {

struct Listeners {
  base::Mutex mu;
  uint64_t next VELMOR_GUARDED_BY(mu) = 1;
  std::map<uint64_t, std::function<void()>> wakers VELMOR_GUARDED_BY(mu);
};

Listeners& listeners() {
  static Listeners* l = new Listeners();  // never destroyed: used at exit too
  return *l;
}

}  // namespace

uint64_t listen(std::function<void()> waker) {
  Listeners& l = listeners();
  base::MutexLock g(l.mu);
  const uint64_t id = l.next++;
  l.wakers.emplace(id, std::move(waker));
  return id;
}

void leave(uint64_t id) {
  Listeners& l = listeners();
  base::MutexLock g(l.mu);
  l.wakers.erase(id);
}

void notify_all() {
  Listeners& l = listeners();
  base::MutexLock g(l.mu);
  for (auto& entry : l.wakers) entry.second();
}

}  // namespace velmor::blocking::role_change
