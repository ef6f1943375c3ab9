/*
 * Implements a bounded frame queue with many senders and one receiver, whose ends share one
 * mutex-guarded core. Copying a sender raises the core's sender count and releasing one lowers it;
 * a queued frame or the last release calls the receiver's waker, which then polls for frames.
 * Frames left by departed senders are still delivered before the receiver sees closed, while a
 * departed receiver makes later sends fail at once.
 */
#include "clients/channels.h"

namespace velmor::clients {

PushSender::PushSender(const PushSender& other) : core_(other.core_) {
  if (core_) {
    base::MutexLock g(core_->mu);
    ++core_->senders;
  }
}

PushSender& PushSender::operator=(const PushSender& other) {
  if (this != &other) {
    // The copy is counted before the move drops the old reference, so assigning between two
    // senders of one queue never takes its count to zero.
    PushSender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

PushSender& PushSender::operator=(PushSender&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

PushSender::~PushSender() { release(); }

void PushSender::release() {
  if (!core_) return;
  // The local reference outlives the guard declared after it, so the mutex is unlocked before the
  // core can be destroyed.
  std::shared_ptr<detail::PushCore> core = std::move(core_);
  base::MutexLock g(core->mu);
  if (--core->senders == 0 && !core->receiver_gone && core->waker) core->waker();
}

PushResult PushSender::try_send(std::string frame) {
  if (!core_) return PushResult::kClosed;
  base::MutexLock g(core_->mu);
  if (core_->receiver_gone) return PushResult::kClosed;
  if (core_->frames.size() >= core_->capacity) return PushResult::kFull;
  core_->bytes.store(core_->bytes.load(std::memory_order_relaxed) + frame.size(), std::memory_order_relaxed);
  core_->frames.push_back(std::move(frame));
  if (core_->waker) core_->waker();
  return PushResult::kSent;
}

uint64_t PushSender::queued_bytes() const {
  return core_ ? core_->bytes.load(std::memory_order_relaxed) : 0;
}

std::size_t PushSender::sender_count() const {
  if (!core_) return 0;
  base::MutexLock g(core_->mu);
  return core_->senders;
}

PushReceiver& PushReceiver::operator=(PushReceiver&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}

PushReceiver::~PushReceiver() { release(); }

void PushReceiver::release() {
  if (!core_) return;
  // Declared outside the locked block so that up to a full queue of strings is freed after the
  // mutex is released.
  std::deque<std::string> dropped;
  {
    base::MutexLock g(core_->mu);
    core_->receiver_gone = true;
    core_->waker = nullptr;
    dropped.swap(core_->frames);
    core_->bytes.store(0, std::memory_order_relaxed);
  }
  core_.reset();
}

Received<std::string> PushReceiver::try_recv() {
  Received<std::string> out;
  if (!core_) {
    out.state = Poll::kClosed;
    return out;
  }
  base::MutexLock g(core_->mu);
  if (!core_->frames.empty()) {
    out.state = Poll::kReady;
    out.value.emplace(std::move(core_->frames.front()));
    core_->frames.pop_front();
    core_->bytes.store(core_->bytes.load(std::memory_order_relaxed) - out.value->size(), std::memory_order_relaxed);
  } else if (core_->senders == 0) {
    out.state = Poll::kClosed;
  }
  return out;
}

void PushReceiver::set_waker(std::function<void()> waker) {
  if (!core_) {
    if (waker) waker();
    return;
  }
  base::MutexLock g(core_->mu);
  core_->waker = std::move(waker);
  if (core_->waker && (!core_->frames.empty() || core_->senders == 0)) core_->waker();
}

std::pair<PushSender, PushReceiver> push_channel(std::size_t capacity) {
  assert(capacity > 0);
  auto core = std::make_shared<detail::PushCore>(capacity);
  std::pair<PushSender, PushReceiver> ends;
  // Sets the pointer directly without counting, because a new core already starts with one sender.
  ends.first.core_ = core;
  ends.second.core_ = std::move(core);
  return ends;
}

}  // namespace velmor::clients
