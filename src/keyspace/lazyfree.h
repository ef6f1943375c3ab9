// lazyfree: freeing large values and flushed databases on a background thread.
//
// A command that would stall on a big free (UNLINK of a large collection,
// FLUSHDB/FLUSHALL ASYNC) detaches the object from the keyspace under the shard
// locks, hands it to `free_later` with a weight (1 per value, the key count for
// databases) and replies at once. One detached thread, "velmor-lazyfree", frees
// the items in the order they were sent. If that thread cannot be started the
// hand-over frees on the caller's thread and settles the counters as the thread
// would have, so callers never see a difference except in time.
//
// Counters (INFO "lazyfree_pending_objects", "lazyfreed_objects"; MEMORY STATS):
//   PENDING  weight handed over and not yet freed. Raised before the send and
//            lowered after the free, so it never misses an item in flight.
//   FREED    weight freed since start or since CONFIG RESETSTAT.
//
// Concurrency: any thread may call `free_later`; the channel serialises items.
// The object must be reachable by no other thread when it is handed over, and
// its destructor must be safe to run on another thread. Freeing goes through the
// normal paths, so the worker's memory_use counter goes down by what it frees.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace velmor::keyspace::lazyfree {

extern std::atomic<uint64_t> PENDING;
extern std::atomic<uint64_t> FREED;
// Raised by the connection while EXEC runs its queued commands; a synchronous
// flush inside a transaction does not count its keys as freed.
extern constinit thread_local uint32_t QUEUED_DEPTH;

// A type-erased owned object: destroying the holder destroys the object.
class Holder {
 public:
  virtual ~Holder() = default;
};

template <class T>
class Boxed final : public Holder {
 public:
  explicit Boxed(T&& v) : value_(std::move(v)) {}

 private:
  T value_;
};

namespace worker {

struct Item {
  std::unique_ptr<Holder> holder;
  uint64_t weight = 0;
};

// Starts `body(arg)` on a new detached thread; 0 on success, else an errno value.
using StartThread = int (*)(void* (*body)(void*), void* arg);
int start_detached(void* (*body)(void*), void* arg);

// The sending end of an unbounded multi-producer channel and the thread that
// drains it. The thread ends once the Worker is destroyed and the queue is
// empty; the process-wide WORKER is never destroyed.
class Worker {
 public:
  // Creates the channel and starts the thread through `start`; when that fails
  // logs "lazyfree: could not start the thread, freeing in place: {}" (warning
  // level) and keeps a channel without receiver, so every send fails.
  explicit Worker(StartThread start = start_detached);
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Queues the item; false (item untouched) when there is no receiver.
  bool send(Item& item);

 private:
  struct Channel;
  static void* run(void* channel);
  std::shared_ptr<Channel> ch_;
};

// The process-wide worker, created with its thread on first use.
Worker& WORKER();

}  // namespace worker

// Counts `weight` as pending, then sends the holder to `w`; when the send fails,
// frees it here and counts it as freed.
void hand_over(worker::Worker& w, std::unique_ptr<Holder> holder, uint64_t weight);

// Frees `object` on the background thread (see the header comment).
template <class T>
void free_later(T&& object, uint64_t weight) {
  using V = std::remove_cvref_t<T>;
  hand_over(worker::WORKER(), std::make_unique<Boxed<V>>(V(std::forward<T>(object))), weight);
}

// A synchronous FLUSHDB/FLUSHALL removed `keys` keys in place: counted as freed
// unless the calling thread runs a transaction's queued commands.
void count_sync_flush(uint64_t keys);

// CONFIG RESETSTAT: FREED back to 0; PENDING is a level, not a statistic.
void reset_stats();

// The INFO lines: "lazyfree_pending_objects:{}\r\n" and "lazyfreed_objects:{}\r\n".
void append_info(std::string& out);

}  // namespace velmor::keyspace::lazyfree
