// client_channels: the cross-thread notices a client's registry record keeps
// for its connection task — one-shot signals (kill, CLIENT UNBLOCK) and the
// bounded push-frame queue (MONITOR lines, invalidations, other out-of-band
// frames).
//
// Callers: the client registry fires, takes and releases sending ends under its
// lock; other threads push frames; the connection task holds the receiving ends.
// No runtime types appear here: the connection task installs a waker that posts
// a wake-up onto its own executor, and re-polls with try_take / try_recv when it
// runs. A value sent before anyone waits is stored (a permit), so the next poll
// sees it at once; "closed without a value" is told apart from "value".
//
// Concurrency: every object is safe to use from any thread. Each channel has one
// mutex, a leaf lock held only for a few field changes. Wakers run under it: a
// waker must only post or notify — never block and never touch the same channel.
// Because of that, once a receiver is destroyed its waker is never called again,
// so a waker may capture state that the receiver's owner destroys with it.
#pragma once

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/thread_annotations.h"

namespace velmor::clients {

// What a poll of a receiving end found.
enum class Poll : uint8_t {
  kPending,  // nothing yet; the sending side may still send
  kReady,    // a value was taken
  kClosed,   // every sender is gone and nothing is left to take
};

template <class T>
struct Received {
  Poll state = Poll::kPending;
  std::optional<T> value;  // set exactly when state is kReady
};

namespace detail {
template <class T>
struct OneShotCore {
  base::Mutex mu;
  std::optional<T> value VELMOR_GUARDED_BY(mu);
  bool sender_done VELMOR_GUARDED_BY(mu) = false;  // sent or dropped: no value will come any more
  bool receiver_gone VELMOR_GUARDED_BY(mu) = false;
  std::function<void()> waker VELMOR_GUARDED_BY(mu);

  void wake_locked() VELMOR_REQUIRES(mu) {
    if (waker) waker();
  }
};
}  // namespace detail

template <class T>
class OneShotReceiver;

// Sending end of a one-shot channel: sends at most one value. Dropping it
// without sending closes the channel. Move-only; an empty (moved-from or
// default) sender does nothing.
template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Hands `value` to the receiver and empties this sender. False when the
  // receiver is already gone (the value is dropped) or the sender is empty.
  bool send(T value) {
    if (!core_) return false;
    std::shared_ptr<detail::OneShotCore<T>> core = std::move(core_);
    base::MutexLock g(core->mu);
    core->sender_done = true;
    if (core->receiver_gone) return false;
    core->value.emplace(std::move(value));
    core->wake_locked();
    return true;
  }

  // Whether this sender still can send (not sent, not moved from).
  bool armed() const { return core_ != nullptr; }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> one_shot();

  void close() {
    if (!core_) return;
    std::shared_ptr<detail::OneShotCore<T>> core = std::move(core_);
    base::MutexLock g(core->mu);
    core->sender_done = true;
    if (!core->receiver_gone) core->wake_locked();
  }

  std::shared_ptr<detail::OneShotCore<T>> core_;
};

// Receiving end of a one-shot channel. Move-only.
template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~OneShotReceiver() { release(); }

  // Takes the value if one was sent. After the value is taken, later polls
  // report kClosed. An empty receiver reports kClosed.
  Received<T> try_take() {
    Received<T> out;
    if (!core_) {
      out.state = Poll::kClosed;
      return out;
    }
    base::MutexLock g(core_->mu);
    if (core_->value) {
      out.state = Poll::kReady;
      out.value = std::move(core_->value);
      core_->value.reset();
    } else if (core_->sender_done) {
      out.state = Poll::kClosed;
    }
    return out;
  }

  // Installs the waker called (under the channel's lock) when a value arrives
  // or the sender goes. When that already happened it is called at once, so a
  // permit given before the wait is never missed.
  void set_waker(std::function<void()> waker) {
    if (!core_) {
      if (waker) waker();
      return;
    }
    base::MutexLock g(core_->mu);
    core_->waker = std::move(waker);
    if (core_->value || core_->sender_done) core_->wake_locked();
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> one_shot();

  void release() {
    if (!core_) return;
    {
      base::MutexLock g(core_->mu);
      core_->receiver_gone = true;
      core_->waker = nullptr;
      core_->value.reset();
    }
    core_.reset();
  }

  std::shared_ptr<detail::OneShotCore<T>> core_;
};

// A new one-shot channel.
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto core = std::make_shared<detail::OneShotCore<T>>();
  std::pair<OneShotSender<T>, OneShotReceiver<T>> ends;
  ends.first.core_ = core;
  ends.second.core_ = std::move(core);
  return ends;
}

// The kill signal carries nothing: firing it is the message.
struct Fired {};
using KillSender = OneShotSender<Fired>;
using KillReceiver = OneShotReceiver<Fired>;

// Frames a connection's push queue holds before senders are told it is full.
inline constexpr std::size_t PUSH_QUEUE_FRAMES = 65536;

enum class PushResult : uint8_t {
  kSent,
  kFull,    // the queue holds its capacity; the sender decides what to drop
  kClosed,  // the receiver is gone
};

namespace detail {
struct PushCore {
  explicit PushCore(std::size_t cap) : capacity(cap) {}
  base::Mutex mu;
  std::deque<std::string> frames VELMOR_GUARDED_BY(mu);
  // Bytes of `frames`, changed under `mu`, read without it.
  std::atomic<uint64_t> bytes{0};
  const std::size_t capacity;
  std::size_t senders VELMOR_GUARDED_BY(mu) = 1;
  bool receiver_gone VELMOR_GUARDED_BY(mu) = false;
  std::function<void()> waker VELMOR_GUARDED_BY(mu);
};
}  // namespace detail

class PushReceiver;

// Sending end of a push queue. Copyable: every copy counts as one sender, and
// the queue closes when the last one goes.
class PushSender {
 public:
  PushSender() = default;
  PushSender(const PushSender& other);
  PushSender& operator=(const PushSender& other);
  PushSender(PushSender&&) noexcept = default;
  PushSender& operator=(PushSender&& other) noexcept;
  ~PushSender();

  // Queues one frame without waiting; never blocks.
  PushResult try_send(std::string frame);
  // Senders of this queue now alive, this one included; 0 when empty.
  std::size_t sender_count() const;
  // Bytes of the frames queued and not yet taken by the receiver (0 when
  // empty or once the receiver is gone). Takes no lock.
  uint64_t queued_bytes() const;

 private:
  friend std::pair<PushSender, PushReceiver> push_channel(std::size_t capacity);
  void release();
  std::shared_ptr<detail::PushCore> core_;
};

// Receiving end of a push queue, drained by the connection's push writer.
class PushReceiver {
 public:
  PushReceiver() = default;
  PushReceiver(PushReceiver&&) noexcept = default;
  PushReceiver& operator=(PushReceiver&& other) noexcept;
  ~PushReceiver();

  // The oldest frame; kClosed once every sender is gone and the queue is empty.
  Received<std::string> try_recv();
  // Installs the waker, called (under the queue's lock) after every frame
  // queued and when the last sender goes; called at once when frames are
  // already waiting or the queue is closed.
  void set_waker(std::function<void()> waker);

 private:
  friend std::pair<PushSender, PushReceiver> push_channel(std::size_t capacity);
  void release();
  std::shared_ptr<detail::PushCore> core_;
};

// A new push queue holding at most `capacity` frames.
// REQUIRES: capacity > 0.
std::pair<PushSender, PushReceiver> push_channel(std::size_t capacity = PUSH_QUEUE_FRAMES);

}  // namespace velmor::clients
