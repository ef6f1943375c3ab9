/*
 * Passes owned objects through a mutex-guarded queue to one detached thread that destroys them,
 * while two relaxed counters follow their weight. hand_over counts an item as pending and send
 * queues it; run then pops, destroys and settles it. When send refuses, hand_over does the
 * destroying and settling itself. The Worker and its thread share ownership of the channel, so it
 * outlives whichever ends first.
 */
#include "keyspace/lazyfree.h"

#include <pthread.h>

#include <deque>
#include <string>
#include <system_error>

#include "base/cond_var.h"
#include "base/loglevel.h"
#include "base/thread_names.h"

namespace velmor::keyspace::lazyfree {

std::atomic<uint64_t> PENDING{0};
std::atomic<uint64_t> FREED{0};
constinit thread_local uint32_t QUEUED_DEPTH = 0;

namespace {

// Call once per hand-over, after the object is destroyed: PENDING is unsigned, so a second call
// for the same weight could wrap it below zero.
void settle(uint64_t weight) {
  FREED.fetch_add(weight, std::memory_order_relaxed);
  PENDING.fetch_sub(weight, std::memory_order_relaxed);
}

}  // namespace

namespace worker {

struct Worker::Channel {
  base::Mutex mu;
  base::CondVar cv;
  std::deque<Item> queue VELMOR_GUARDED_BY(mu);
  bool receiver VELMOR_GUARDED_BY(mu) = true;       // false when the thread never started
  bool sender_gone VELMOR_GUARDED_BY(mu) = false;   // the Worker was destroyed
};

int start_detached(void* (*body)(void*), void* arg) {
  pthread_t t;
  int err = pthread_create(&t, nullptr, body, arg);  // default stack size
  if (err != 0) return err;
  pthread_detach(t);
  return 0;
}

void* Worker::run(void* arg) {
  // The thread owns one reference to the channel for its whole life.
  std::shared_ptr<Channel> ch(std::move(*static_cast<std::shared_ptr<Channel>*>(arg)));
  delete static_cast<std::shared_ptr<Channel>*>(arg);
  base::thread_names::set_current("velmor-lazyfree");
  for (;;) {
    Item item;
    {
      base::MutexLock lk(ch->mu);
      while (ch->queue.empty() && !ch->sender_gone) ch->cv.wait(ch->mu);
      // An empty queue here means the sender is gone; items queued before that are still popped
      // and freed first.
      if (ch->queue.empty()) return nullptr;
      item = std::move(ch->queue.front());
      ch->queue.pop_front();
    }
    // Destroyed outside the lock, so a long free does not block senders, and before settle, so the
    // weight stays pending until the memory is released.
    item.holder.reset();
    settle(item.weight);
  }
}

Worker::Worker(StartThread start) : ch_(std::make_shared<Channel>()) {
  // The thread entry takes a single void*, so the reference travels in a heap box: run deletes it,
  // or the constructor does when the start fails.
  auto* arg = new std::shared_ptr<Channel>(ch_);
  int err = start(&Worker::run, arg);
  if (err != 0) {
    delete arg;
    ch_->receiver = false;
    if (base::loglevel::LOG_LEVEL.load(std::memory_order_relaxed) != 0) {
      base::loglevel::write(1, "lazyfree: could not start the thread, freeing in place: " +
                             std::system_category().message(err));
    }
  }
}

Worker::~Worker() {
  {
    base::MutexLock lk(ch_->mu);
    ch_->sender_gone = true;
  }
  ch_->cv.notify_one();
}

bool Worker::send(Item& item) {
  {
    base::MutexLock lk(ch_->mu);
    // Returns before the move, so the holder is still the caller's to destroy; hand_over relies on
    // this.
    if (!ch_->receiver) return false;
    ch_->queue.push_back(std::move(item));
  }
  ch_->cv.notify_one();
  return true;
}

Worker& WORKER() {
  // Created once and never destroyed: the thread runs until the process ends.
  static Worker* const w = new Worker();
  return *w;
}

}  // namespace worker

void hand_over(worker::Worker& w, std::unique_ptr<Holder> holder, uint64_t weight) {
  PENDING.fetch_add(weight, std::memory_order_relaxed);
  worker::Item item{std::move(holder), weight};
  if (!w.send(item)) {
    item.holder.reset();
    settle(weight);
  }
}

void count_sync_flush(uint64_t keys) {
  if (QUEUED_DEPTH == 0) FREED.fetch_add(keys, std::memory_order_relaxed);
}

void reset_stats() { FREED.store(0, std::memory_order_relaxed); }

void append_info(std::string& out) {
  out += "lazyfree_pending_objects:";
  out += std::to_string(PENDING.load(std::memory_order_relaxed));
  out += "\r\nlazyfreed_objects:";
  out += std::to_string(FREED.load(std::memory_order_relaxed));
  out += "\r\n";
}

}  // namespace velmor::keyspace::lazyfree
