// cluster::peer_workers: one thread per peer, all started before any is
// waited for, each leaving one result. The schema-command forwarding and the
// search fan-out ask every other master at once this way.
//
// The threads are detached and share the results with whoever holds the
// `Workers` (a blocked caller, or a worker thread that looks again on each
// re-run of a held request), so a caller that stops caring (a client that
// left) strands nothing: the last holder frees the results.
//
// Concurrency: result i is written only by thread i, before it counts itself
// off with a release store; `done` reads the count with acquire, so every
// result is visible once it answers true. `wait` blocks on the count (futex),
// never on a lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velmor::cluster::peer_workers {

template <typename R>
class Workers {
 public:
  using Work = std::function<R(std::size_t)>;
  using Unstarted = std::function<R(std::size_t, std::string_view)>;

  // Starts work(0) … work(n - 1), each on a thread of its own, in that order.
  // A work that throws ends with `panicked`; one whose thread the system
  // refuses ends with unstarted(i, the system's text).
  static std::shared_ptr<Workers> start(std::size_t n, Work work, R panicked, Unstarted unstarted) {
    auto self = std::shared_ptr<Workers>(new Workers(n));
    auto shared = std::make_shared<Work>(std::move(work));
    for (std::size_t i = 0; i < n; ++i) {
      try {
        std::thread([self, shared, i, panicked] {
          try {
            self->results_[i] = (*shared)(i);
          } catch (...) {
            self->results_[i] = panicked;
          }
          self->count_off();
        }).detach();
      } catch (const std::system_error& e) {
        self->results_[i] = unstarted(i, e.what());
        self->count_off();
      }
    }
    return self;
  }

  std::size_t size() const noexcept { return results_.size(); }
  // Whether every thread has left its result.
  bool done() const noexcept { return left_.load(std::memory_order_acquire) == 0; }
  // Blocks until `done`.
  void wait() const noexcept {
    for (std::size_t v = left_.load(std::memory_order_acquire); v != 0; v = left_.load(std::memory_order_acquire))
      left_.wait(v, std::memory_order_acquire);
  }
  // REQUIRES: done().
  std::vector<R>& results() noexcept { return results_; }

 private:
  explicit Workers(std::size_t n) : results_(n), left_(n) {}
  void count_off() noexcept {
    left_.fetch_sub(1, std::memory_order_acq_rel);
    left_.notify_all();
  }

  std::vector<R> results_;
  std::atomic<std::size_t> left_;
};

}  // namespace velmor::cluster::peer_workers
