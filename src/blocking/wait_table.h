// blocking::wait_table: the one process-wide table of clients that wait for
// keys to change.
//
// Blocking pops and moves queue in the pops line, first come first served per
// key: a waiter holds a Ticket whose id (drawn from one counter) orders it on
// every key it waits on; it keeps that id, hence its place, across wake-ups.
// A writer's notify_signal wakes the front of each line for the key (one
// waiter, not all); the woken waiter re-runs its command, which re-checks the
// data. Stream and series reads register plain signals instead, all of which
// one write fires.
//
// Every queue is keyed by (database, key): a write in one database never
// takes a wake-up meant for a waiter of another database.
//
// Wake channels carry no data: a wake only says "look again". A receiver also
// ends as closed when the table drops its sender (entry replaced, removed,
// cleared); waiters treat that as the end of that key's wait.
//
// Concurrency: every map has its own mutex; no operation holds two of them,
// except clear (signals, then each line). Wake senders fire under a line's
// mutex; their wakers only post. Writers read the atomic counts first and pay
// no lock when nobody waits. A Ticket's own mutex is never held together with
// a line's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "types/key_bytes.h"

namespace velmor::blocking::wait_table {

// ---- Wake channel ---------------------------------------------------------------

namespace detail {
struct WakeCore {
  base::Mutex mu;
  bool fired VELMOR_GUARDED_BY(mu) = false;
  bool sender_done VELMOR_GUARDED_BY(mu) = false;
  bool receiver_gone VELMOR_GUARDED_BY(mu) = false;
  std::function<void()> waker VELMOR_GUARDED_BY(mu);
};
}  // namespace detail

enum class WakeState : uint8_t { kPending, kFired, kClosed };

// Sending end: fires at most once; dropped without firing, it closes.
class WakeSender {
 public:
  WakeSender() = default;
  WakeSender(WakeSender&&) noexcept = default;
  WakeSender& operator=(WakeSender&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~WakeSender() { close(); }
  // Fires the wake-up and empties this sender.
  void send();
  // The receiver still listens.
  bool receiver_alive() const;
  bool armed() const noexcept { return core_ != nullptr; }

 private:
  friend std::pair<WakeSender, class WakeReceiver> wake_channel();
  void close();
  std::shared_ptr<detail::WakeCore> core_;
};

// Receiving end, polled by its owner; a waker posts the owner back to poll.
class WakeReceiver {
 public:
  WakeReceiver() = default;
  WakeReceiver(WakeReceiver&&) noexcept = default;
  WakeReceiver& operator=(WakeReceiver&& o) noexcept {
    if (this != &o) {
      release();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  ~WakeReceiver() { release(); }
  // Fired (taken once: later polls say closed), closed, or pending.
  WakeState poll();
  // Called under the channel's lock when the state changes; at once when it
  // already has. It must only post.
  void set_waker(std::function<void()> waker);

 private:
  friend std::pair<WakeSender, WakeReceiver> wake_channel();
  void release();
  std::shared_ptr<detail::WakeCore> core_;
};

std::pair<WakeSender, WakeReceiver> wake_channel();

// ---- Lines and tickets ------------------------------------------------------------

// 0 = pops (list and sorted-set pops and moves), 1 = group reads.
enum class Line : uint8_t { kPops = 0, kGroupReads = 1 };

class WaitTable;

// A waiter's place. Held by the running command and its parked state; the
// lines keep weak references. Its release leaves every line it parked in and
// passes on a wake-up it received and did not use.
class Ticket {
 public:
  Ticket(std::weak_ptr<WaitTable> table, uint64_t id) : table_(std::move(table)), id_(id) {}
  ~Ticket();
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;

  uint64_t id() const noexcept { return id_; }
  // Records the keys it is queued on, once (later calls do nothing).
  void parks_in(uint64_t db, std::span<const std::string_view> keys, Line line);

 private:
  std::weak_ptr<WaitTable> table_;
  const uint64_t id_;
  base::Mutex mu_;
  std::vector<std::tuple<Line, uint64_t, std::string>> parks_ VELMOR_GUARDED_BY(mu_);
};

// A key of some database the table holds.
struct WaitedKey {
  uint64_t db = 0;
  types::key_bytes::KeyBytes key;
};

// Must be owned by a shared_ptr (tickets keep a weak reference to it).
class WaitTable : public std::enable_shared_from_this<WaitTable> {
 public:
  std::shared_ptr<Ticket> new_ticket();

  // Queues the ticket on the key, or refreshes its entry (same place, new
  // receiver; the old receiver closes).
  WakeReceiver enqueue_in(Line line, uint64_t db, std::string_view key, const std::shared_ptr<Ticket>& ticket);
  // Removes the ticket's entry; passes no wake-up on.
  void dequeue_in(Line line, uint64_t db, std::string_view key, uint64_t ticket_id);
  // Wakes the first entry with an id above `after` (0: the front), unless
  // that entry is awake already.
  void wake_next_in(Line line, uint64_t db, std::string_view key, uint64_t after);
  // A live ticket older than this one waits on the key in the pops line.
  bool someone_ahead(uint64_t db, std::string_view key, uint64_t ticket_id);

  // A stream or series read's one-shot registration on the key.
  WakeReceiver register_signal(uint64_t db, std::string_view key);
  // The writer's signal for one written key: the front of each line, and
  // every signal registration of the key.
  void notify_signal(uint64_t db, std::string_view key);
  // Drops the key's signal registrations whose receivers are gone.
  void prune_signals(uint64_t db, std::string_view key);

  struct BlockingKeys {
    uint64_t keys = 0;        // distinct keys with a live waiter anywhere
    uint64_t group_keys = 0;  // keys of the group-reads line with a live waiter
  };
  BlockingKeys blocking_keys();
  // Empties every map: every waiter's receivers close and it looks again.
  void clear();

  // Nobody waits: writers skip the table.
  bool is_empty() const noexcept {
    return queued_.load(std::memory_order_acquire) == 0 && signal_count_.load(std::memory_order_acquire) == 0;
  }
  // Every (database, key) of the lines and signals, once.
  std::vector<WaitedKey> keys_in_maps();

 private:
  friend class Ticket;
  struct Queued {
    WakeSender wake;  // empty once woken and not re-queued
    std::weak_ptr<Ticket> ticket;
    uint64_t id = 0;
  };
  struct LineMap {
    base::Mutex mu;
    std::unordered_map<std::string, std::vector<Queued>> keys VELMOR_GUARDED_BY(mu);
  };
  LineMap& line(Line l) noexcept { return l == Line::kPops ? pops_ : group_reads_; }
  // Removes the ticket's entry; true when the entry had been woken.
  bool leave(Line l, const std::string& mk, uint64_t id);

  LineMap pops_;
  LineMap group_reads_;
  base::Mutex signals_mu_;
  std::unordered_map<std::string, std::vector<WakeSender>> signals_ VELMOR_GUARDED_BY(signals_mu_);
  std::atomic<uint64_t> signal_count_{0};
  std::atomic<uint64_t> queued_{0};
  std::atomic<uint64_t> next_id_{1};
};

// The map key of (database, key): the database's 8 bytes, then the key.
std::string map_key(uint64_t db, std::string_view key);

}  // namespace velmor::blocking::wait_table
