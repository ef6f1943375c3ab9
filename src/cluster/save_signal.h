// cluster (save signal): the channel of capacity 1 that wakes the nodes.conf
// saver thread. One pending wake-up stands for any number of requests: a
// request while one is pending is dropped, and the saver writes the state as
// it is when it runs.
//
// Concurrency: one atomic word (bit 0 pending, bit 1 closed), so senders on
// any thread never wait and the saver sleeps on the word itself.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmor::cluster {

class SaveSignal {
 public:
  // False when a wake-up was pending already or the channel is closed.
  bool try_send() noexcept {
    const uint32_t before = word_.fetch_or(PENDING, std::memory_order_acq_rel);
    if ((before & (PENDING | CLOSED)) != 0) return false;
    word_.notify_one();
    return true;
  }
  // Ends the saver's wait for good.
  void close() noexcept {
    word_.fetch_or(CLOSED, std::memory_order_acq_rel);
    word_.notify_all();
  }
  // Waits for a wake-up and takes it; false once the channel is closed.
  bool receive() noexcept {
    for (;;) {
      uint32_t w = word_.load(std::memory_order_acquire);
      if ((w & CLOSED) != 0) return false;
      if ((w & PENDING) != 0) {
        word_.fetch_and(~PENDING, std::memory_order_acq_rel);
        return true;
      }
      word_.wait(w, std::memory_order_acquire);
    }
  }
  bool pending() const noexcept { return (word_.load(std::memory_order_acquire) & PENDING) != 0; }

 private:
  static constexpr uint32_t PENDING = 1;
  static constexpr uint32_t CLOSED = 2;
  std::atomic<uint32_t> word_{0};
};

}  // namespace velmor::cluster
