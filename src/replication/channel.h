// replication::channel: the unbounded, ordered, many-senders/one-receiver
// channel behind the hub channel, the stream taps and the replica queues, and
// the one-shot answer channel carried inside hub messages.
//
// Sending never blocks and never fails for lack of room; it fails (and the
// item is dropped) only when the receiving end is gone or was never attached
// to a consumer. Items from one sender arrive in the order sent, and since
// every send is one push under the channel's mutex, all senders share one
// order.
//
// Waking the consumer: a receiver either blocks on the channel's condition
// (threads) or installs a waker that the first send after an empty queue calls
// (asynchronous tasks post themselves from it). The waker runs without the
// channel's mutex held and must not block. It runs after the item (or the
// answer) is visible, so the receiving side may take it and move on before the
// waker is done: whatever the waker reaches, such as the executor it posts to,
// must outlive every sender, not just the receiver.
//
// Lingering: a thread receiver may wait a short while for traffic to gather
// (`recv_all_lingering`). Meanwhile `send_lazy` only queues, without waking
// it, and a plain `send` ends the wait at once; so a stream of lazy items is
// taken in one go per linger instead of one wake-up each, and what must not
// wait does not.
//
// Concurrency: every operation may run on any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/cond_var.h"
#include "base/thread_annotations.h"

namespace velmor::replication::channel {

// The queue under a channel's mutex: a vector read from `head`, so that a
// send allocates nothing once the vector has grown to the traffic (a deque
// allocates a block every few items of a large T, under the mutex every
// sender waits for). The read part is cut off once it is half the vector.
template <class T>
class ItemQueue {
 public:
  bool empty() const noexcept { return head_ == items_.size(); }
  std::size_t size() const noexcept { return items_.size() - head_; }
  void push_back(T item) { items_.push_back(std::move(item)); }
  T pop_front() {
    T v = std::move(items_[head_]);
    ++head_;
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= 64 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return v;
  }
  // Every item, in order, into `out` (which is cleared first; its storage
  // is kept for the next sends when the swap is possible).
  void take_all(std::vector<T>& out) {
    out.clear();
    if (head_ == 0) {
      out.swap(items_);
    } else {
      out.reserve(size());
      for (std::size_t i = head_; i < items_.size(); ++i) out.push_back(std::move(items_[i]));
      items_.clear();
      head_ = 0;
    }
  }
  void swap(ItemQueue& o) noexcept {
    items_.swap(o.items_);
    std::swap(head_, o.head_);
  }

 private:
  std::vector<T> items_;
  std::size_t head_ = 0;
};

template <class T>
struct Shared {
  base::Mutex mu;
  base::CondVar cv;
  ItemQueue<T> items VELMOR_GUARDED_BY(mu);
  std::function<void()> waker VELMOR_GUARDED_BY(mu);
  bool receiver_attached VELMOR_GUARDED_BY(mu) = false;
  bool receiver_gone VELMOR_GUARDED_BY(mu) = false;
  bool lingering VELMOR_GUARDED_BY(mu) = false;  // the receiver waits for lazy items to gather
  bool hurried VELMOR_GUARDED_BY(mu) = false;    // a plain send queued an item not yet taken
  std::size_t senders VELMOR_GUARDED_BY(mu) = 0;
};

template <class T>
class Receiver;

// A sending handle; copies share the channel.
template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<Shared<T>> s) : s_(std::move(s)) { attach(); }
  Sender(const Sender& o) : s_(o.s_) { attach(); }
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { detach(); }

  // True when the item was queued; false (item dropped) when no receiver
  // takes items.
  bool send(T item) const { return push(std::move(item), false); }
  // As send, but a receiver that lingers is left to take the item when its
  // linger ends.
  bool send_lazy(T item) const { return push(std::move(item), true); }
  // Whether a receiver still takes items.
  bool is_open() const {
    if (!s_) return false;
    base::MutexLock g(s_->mu);
    return s_->receiver_attached && !s_->receiver_gone;
  }
  bool valid() const noexcept { return s_ != nullptr; }
  bool same_channel(const Sender& o) const noexcept { return s_ == o.s_; }

 private:
  bool push(T item, bool lazy) const {
    if (!s_) return false;
    std::function<void()> wake;
    {
      base::MutexLock g(s_->mu);
      if (!s_->receiver_attached || s_->receiver_gone) return false;
      const bool was_empty = s_->items.empty();
      s_->items.push_back(std::move(item));
      if (!lazy) s_->hurried = true;
      if (lazy && s_->lingering) return true;
      if (was_empty && s_->waker) wake = s_->waker;
    }
    s_->cv.notify_one();
    if (wake) wake();
    return true;
  }
  void attach() {
    if (!s_) return;
    base::MutexLock g(s_->mu);
    ++s_->senders;
  }
  void detach() {
    if (!s_) return;
    std::function<void()> wake;
    {
      base::MutexLock g(s_->mu);
      if (--s_->senders == 0 && s_->waker) wake = s_->waker;
    }
    s_->cv.notify_all();
    if (wake) wake();
    s_.reset();
  }
  std::shared_ptr<Shared<T>> s_;
};

// The receiving handle (move-only). Dropping it closes the channel: later
// sends fail and queued items are released.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<Shared<T>> s) : s_(std::move(s)) {
    base::MutexLock g(s_->mu);
    s_->receiver_attached = true;
  }
  Receiver(Receiver&& o) noexcept : s_(std::move(o.s_)) {}
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      close();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item without waiting.
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    base::MutexLock g(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    return take_one();
  }
  // The next item, waiting at most `timeout` (threads only, never on a
  // runtime worker). None on timeout or when every sender has gone and the
  // queue is empty.
  std::optional<T> recv_for(std::chrono::milliseconds timeout) {
    if (!s_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    base::MutexLock g(s_->mu);
    while (s_->items.empty() && s_->senders != 0) {
      if (!s_->cv.wait_until(s_->mu, deadline)) break;
    }
    if (s_->items.empty()) return std::nullopt;
    return take_one();
  }
  // Every queued item, in order, into `out` (cleared first; hand the same
  // vector back each time, its storage becomes the channel's), waiting at
  // most `timeout` for the first (threads only). False when nothing came.
  bool recv_all_for(std::vector<T>& out, std::chrono::milliseconds timeout) {
    out.clear();
    if (!s_) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    base::MutexLock g(s_->mu);
    while (s_->items.empty() && s_->senders != 0) {
      if (!s_->cv.wait_until(s_->mu, deadline)) break;
    }
    if (s_->items.empty()) return false;
    s_->items.take_all(out);
    s_->hurried = false;
    return true;
  }
  // Waits `linger` (threads only) while lazy sends gather, cut short by a
  // plain send or the last sender going, then takes every queued item as
  // recv_all_for does. False when nothing came.
  bool recv_all_lingering(std::vector<T>& out, std::chrono::microseconds linger) {
    out.clear();
    if (!s_) return false;
    const auto deadline = std::chrono::steady_clock::now() + linger;
    base::MutexLock g(s_->mu);
    s_->lingering = true;
    while (!s_->hurried && s_->senders != 0) {
      if (!s_->cv.wait_until(s_->mu, deadline)) break;
    }
    s_->lingering = false;
    if (s_->items.empty()) return false;
    s_->items.take_all(out);
    s_->hurried = false;
    return true;
  }
  // Every sender has gone (nothing more can arrive once the queue is empty).
  bool senders_gone() const {
    if (!s_) return true;
    base::MutexLock g(s_->mu);
    return s_->senders == 0;
  }
  std::size_t size() const {
    if (!s_) return 0;
    base::MutexLock g(s_->mu);
    return s_->items.size();
  }
  // Installs the waker called when an item arrives on an empty queue, and when
  // the last sender goes. REQUIRES: must not block.
  void set_waker(std::function<void()> w) {
    if (!s_) return;
    base::MutexLock g(s_->mu);
    s_->waker = std::move(w);
  }
  bool valid() const noexcept { return s_ != nullptr; }

 private:
  // REQUIRES: the mutex held, the queue not empty.
  T take_one() VELMOR_REQUIRES(s_->mu) {
    T v = s_->items.pop_front();
    if (s_->items.empty()) s_->hurried = false;
    return v;
  }
  void close() {
    if (!s_) return;
    ItemQueue<T> dropped;
    {
      base::MutexLock g(s_->mu);
      s_->receiver_gone = true;
      s_->waker = nullptr;
      dropped.swap(s_->items);
    }
    s_.reset();
  }
  std::shared_ptr<Shared<T>> s_;
};

// A channel whose receiver takes items at once.
template <class T>
std::pair<Sender<T>, Receiver<T>> make() {
  auto s = std::make_shared<Shared<T>>();
  Receiver<T> r(s);
  return {Sender<T>(std::move(s)), std::move(r)};
}

// A channel whose sends are dropped until `attach_receiver` is called (the
// hub channel exists from the start; its task attaches later).
template <class T>
Sender<T> make_unattached(std::shared_ptr<Shared<T>>& shared_out) {
  shared_out = std::make_shared<Shared<T>>();
  return Sender<T>(shared_out);
}
template <class T>
Receiver<T> attach_receiver(const std::shared_ptr<Shared<T>>& shared) {
  return Receiver<T>(shared);
}

// ---- one-shot answers ---------------------------------------------------------

template <class T>
struct OneShotState {
  base::Mutex mu;
  base::CondVar cv;
  std::optional<T> value VELMOR_GUARDED_BY(mu);
  bool sender_gone VELMOR_GUARDED_BY(mu) = false;
  std::function<void()> waker VELMOR_GUARDED_BY(mu);
};

// The answering side; dropping it unanswered closes the answer.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}
  OneShotSender(OneShotSender&& o) noexcept : s_(std::move(o.s_)) {}
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      finish(std::nullopt);
      s_ = std::move(o.s_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { finish(std::nullopt); }
  void send(T v) { finish(std::move(v)); }
  bool valid() const noexcept { return s_ != nullptr; }

 private:
  void finish(std::optional<T> v) {
    if (!s_) return;
    std::function<void()> wake;
    {
      base::MutexLock g(s_->mu);
      if (v) s_->value = std::move(v);
      s_->sender_gone = true;
      wake = std::move(s_->waker);
    }
    s_->cv.notify_all();
    if (wake) wake();
    s_.reset();
  }
  std::shared_ptr<OneShotState<T>> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> s) : s_(std::move(s)) {}
  // Answered (value) or closed unanswered (none); false while still pending.
  bool ready() const {
    base::MutexLock g(s_->mu);
    return s_->sender_gone;
  }
  // The answer once ready(); none when closed unanswered.
  std::optional<T> take() {
    base::MutexLock g(s_->mu);
    return std::move(s_->value);
  }
  // Waits (threads only) at most `timeout`; true when ready.
  bool wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    base::MutexLock g(s_->mu);
    while (!s_->sender_gone) {
      if (!s_->cv.wait_until(s_->mu, deadline)) break;
    }
    return s_->sender_gone;
  }
  // Called once when answered or closed (at once if already). Must not block.
  void set_waker(std::function<void()> w) {
    bool now = false;
    {
      base::MutexLock g(s_->mu);
      if (s_->sender_gone) now = true;
      else s_->waker = std::move(w);
    }
    if (now && w) w();
  }

 private:
  std::shared_ptr<OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto s = std::make_shared<OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

}  // namespace velmor::replication::channel
