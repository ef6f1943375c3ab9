/*
 * Queues blocked clients by database and key and wakes them when the key is signalled. Pops and
 * group reads each have a line ordered by ticket id, in which one waiter is woken at a time; plain
 * signals have no order and are all sent at once. Each registration is a one-shot channel whose
 * sender stays in the table while the receiver goes to the waiter. When a ticket dies it leaves
 * its lines and hands an unfinished wake-up to the next waiter. The atomic counters let callers
 * skip the locks when nobody waits.
 */
#include "blocking/wait_table.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace velmor::blocking::wait_table {

// ---- Wake channel ---------------------------------------------------------------

std::pair<WakeSender, WakeReceiver> wake_channel() {
  auto core = std::make_shared<detail::WakeCore>();
  std::pair<WakeSender, WakeReceiver> ends;
  ends.first.core_ = core;
  ends.second.core_ = std::move(core);
  return ends;
}

void WakeSender::send() {
  if (!core_) return;
  // Taking the core out makes the sender one-shot: a later send or close finds null and returns.
  // The local reference also keeps the mutex alive until the guard, declared after it, has
  // unlocked.
  std::shared_ptr<detail::WakeCore> core = std::move(core_);
  base::MutexLock g(core->mu);
  core->sender_done = true;
  if (core->receiver_gone) return;
  core->fired = true;
  // The waker runs with the channel locked, so it must not poll or release this receiver itself.
  if (core->waker) core->waker();
}

void WakeSender::close() {
  if (!core_) return;
  std::shared_ptr<detail::WakeCore> core = std::move(core_);
  base::MutexLock g(core->mu);
  core->sender_done = true;
  // fired stays unset, so the woken receiver polls kClosed and can tell this from a real wake-up.
  if (!core->receiver_gone && core->waker) core->waker();
}

bool WakeSender::receiver_alive() const {
  if (!core_) return false;
  base::MutexLock g(core_->mu);
  return !core_->receiver_gone;
}

WakeState WakeReceiver::poll() {
  if (!core_) return WakeState::kClosed;
  base::MutexLock g(core_->mu);
  if (core_->fired) {
    // A wake-up is reported once. sender_done stays set, so the poll after kFired returns kClosed.
    core_->fired = false;
    return WakeState::kFired;
  }
  return core_->sender_done ? WakeState::kClosed : WakeState::kPending;
}

void WakeReceiver::set_waker(std::function<void()> waker) {
  if (!core_) {
    if (waker) waker();
    return;
  }
  base::MutexLock g(core_->mu);
  core_->waker = std::move(waker);
  // If the sender acted before the waker was set, the waker is called now; otherwise a send
  // between a poll and this call would go unnoticed.
  if ((core_->fired || core_->sender_done) && core_->waker) core_->waker();
}

void WakeReceiver::release() {
  if (!core_) return;
  {
    // Clearing the waker under the lock means that it cannot run after release returns. The inner
    // scope ends before core_ is reset, so that the mutex is not destroyed while held.
    base::MutexLock g(core_->mu);
    core_->receiver_gone = true;
    core_->waker = nullptr;
  }
  core_.reset();
}

// ---- Tickets ----------------------------------------------------------------------

std::string map_key(uint64_t db, std::string_view key) {
  // The database number has a fixed width of 8 bytes in front, so no two pairs share a map key and
  // the key may hold any bytes. Database 1 with key "ab" gives 10 bytes.
  std::string k(8 + key.size(), '\0');
  std::memcpy(k.data(), &db, 8);
  std::memcpy(k.data() + 8, key.data(), key.size());
  return k;
}

namespace {

std::pair<uint64_t, std::string_view> split_key(const std::string& mk) {
  uint64_t db = 0;
  std::memcpy(&db, mk.data(), 8);
  return {db, std::string_view(mk).substr(8)};
}

template <class List>
auto find_id(List& list, uint64_t id) {
  // Needs the list sorted by id. It returns the place to insert when the id is absent, so callers
  // must compare the id before using the entry.
  return std::lower_bound(list.begin(), list.end(), id, [](const auto& q, uint64_t v) { return q.id < v; });
}

}  // namespace

void Ticket::parks_in(uint64_t db, std::span<const std::string_view> keys, Line line) {
  base::MutexLock g(mu_);
  // The first call fixes the keys; a command that parks again with the same ticket changes
  // nothing.
  if (!parks_.empty()) return;
  for (std::string_view k : keys) parks_.emplace_back(line, db, std::string(k));
}

// The keys are swapped out first so that mu_ is not held during the table calls. The ticket holds
// the table weakly, and if the table is gone there is nothing to leave. A key listed twice passes
// on at most one wake-up, since the second leave no longer finds the entry.
Ticket::~Ticket() {
  std::vector<std::tuple<Line, uint64_t, std::string>> parks;
  {
    base::MutexLock g(mu_);
    parks.swap(parks_);
  }
  if (parks.empty()) return;
  std::shared_ptr<WaitTable> table = table_.lock();
  if (!table) return;
  for (const auto& [line, db, key] : parks) {
    // A wake-up handed to this ticket and never used goes to the next waiter.
    if (table->leave(line, map_key(db, key), id_)) table->wake_next_in(line, db, key, id_);
  }
}

// ---- The table --------------------------------------------------------------------

std::shared_ptr<Ticket> WaitTable::new_ticket() {
  // weak_from_this works only if a shared_ptr owns the table; otherwise the ticket could never
  // find its way back to leave. Relaxed order is enough, because the ids need only be unique and
  // rising.
  return std::make_shared<Ticket>(weak_from_this(), next_id_.fetch_add(1, std::memory_order_relaxed));
}

WakeReceiver WaitTable::enqueue_in(Line l, uint64_t db, std::string_view key, const std::shared_ptr<Ticket>& ticket) {
  auto [tx, rx] = wake_channel();
  const std::string mk = map_key(db, key);
  LineMap& lm = line(l);
  std::vector<WakeSender> dropped;  // closed after the line's lock
  {
    base::MutexLock g(lm.mu);
    std::vector<Queued>& list = lm.keys[mk];
    if (!list.empty()) {
      const std::size_t before = list.size();
      for (auto it = list.begin(); it != list.end();) {
        // An expired entry that is already awake stays: its ticket's destructor must still find it
        // in leave to learn that a wake-up has to be passed on.
        if (it->wake.armed() && it->ticket.expired()) {
          dropped.push_back(std::move(it->wake));
          it = list.erase(it);
        } else {
          ++it;
        }
      }
      queued_.fetch_sub(before - list.size(), std::memory_order_acq_rel);
    }
    auto it = find_id(list, ticket->id());
    // A ticket that registers again keeps its place and only gets a new sender. One whose entry is
    // gone returns to the place its id gives it: 5 goes between 3 and 7, not to the end.
    if (it != list.end() && it->id == ticket->id()) {
      dropped.push_back(std::move(it->wake));
      it->wake = std::move(tx);
    } else {
      list.insert(it, Queued{std::move(tx), ticket, ticket->id()});
      queued_.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  // rx names a part of the pair, so a plain return would copy instead of move.
  return std::move(rx);
}

// Removes the ticket's entry and tells whether its wake-up had been sent. False also covers an
// entry that was not there.
bool WaitTable::leave(Line l, const std::string& mk, uint64_t id) {
  LineMap& lm = line(l);
  // Declared before the guard and so destroyed after it, which lets the sender close with the line
  // unlocked.
  WakeSender dropped;
  bool was_woken = false;
  base::MutexLock g(lm.mu);
  auto found = lm.keys.find(mk);
  if (found == lm.keys.end()) return false;
  std::vector<Queued>& list = found->second;
  auto it = find_id(list, id);
  if (it != list.end() && it->id == id) {
    was_woken = !it->wake.armed();
    dropped = std::move(it->wake);
    list.erase(it);
    queued_.fetch_sub(1, std::memory_order_acq_rel);
  }
  if (list.empty()) lm.keys.erase(found);
  return was_woken;
}

// Unlike the ticket's destructor, this ignores whether the entry was awake and passes nothing on.
void WaitTable::dequeue_in(Line l, uint64_t db, std::string_view key, uint64_t ticket_id) {
  (void)leave(l, map_key(db, key), ticket_id);
}

void WaitTable::wake_next_in(Line l, uint64_t db, std::string_view key, uint64_t after) {
  if (queued_.load(std::memory_order_acquire) == 0) return;
  LineMap& lm = line(l);
  const std::string mk = map_key(db, key);
  base::MutexLock g(lm.mu);
  auto found = lm.keys.find(mk);
  if (found == lm.keys.end()) return;
  std::vector<Queued>& list = found->second;
  const std::size_t before = list.size();
  std::erase_if(list, [](const Queued& q) { return q.ticket.expired(); });
  queued_.fetch_sub(before - list.size(), std::memory_order_acq_rel);
  // Finds the first id above `after`. In a line of 3, 5 and 9, after 0 finds 3 and after 3 finds
  // 5. If 3 is already awake, a further call with 0 wakes nobody; 5 gets its turn when 3 leaves.
  auto it = std::upper_bound(list.begin(), list.end(), after, [](uint64_t v, const Queued& q) { return v < q.id; });
  // A wake-up never passes over an entry that is already awake.
  if (it != list.end() && it->wake.armed()) it->wake.send();
  if (list.empty()) lm.keys.erase(found);
}

// Looks at the pops line only. Ids ascend, so the search ends at the caller's own id, and expired
// tickets do not count as being ahead.
bool WaitTable::someone_ahead(uint64_t db, std::string_view key, uint64_t ticket_id) {
  if (queued_.load(std::memory_order_acquire) == 0) return false;
  const std::string mk = map_key(db, key);
  base::MutexLock g(pops_.mu);
  auto found = pops_.keys.find(mk);
  if (found == pops_.keys.end()) return false;
  for (const Queued& q : found->second) {
    if (q.id >= ticket_id) break;
    if (!q.ticket.expired()) return true;
  }
  return false;
}

WakeReceiver WaitTable::register_signal(uint64_t db, std::string_view key) {
  auto [tx, rx] = wake_channel();
  {
    base::MutexLock g(signals_mu_);
    signals_[map_key(db, key)].push_back(std::move(tx));
    signal_count_.fetch_add(1, std::memory_order_acq_rel);
  }
  return std::move(rx);
}

void WaitTable::notify_signal(uint64_t db, std::string_view key) {
  if (is_empty()) return;
  wake_next_in(Line::kPops, db, key, 0);
  wake_next_in(Line::kGroupReads, db, key, 0);
  if (signal_count_.load(std::memory_order_acquire) == 0) return;
  std::vector<WakeSender> senders;
  {
    base::MutexLock g(signals_mu_);
    auto found = signals_.find(map_key(db, key));
    if (found == signals_.end()) return;
    // The whole list is taken out under the lock and sent after it, so the wakers run without
    // signals_mu_. Each registration is used up by this; a waiter that wants more must register
    // again.
    senders = std::move(found->second);
    signals_.erase(found);
    signal_count_.fetch_sub(senders.size(), std::memory_order_acq_rel);
  }
  for (WakeSender& s : senders) s.send();
}

void WaitTable::prune_signals(uint64_t db, std::string_view key) {
  if (signal_count_.load(std::memory_order_acquire) == 0) return;
  // Outlives the guard below, so the dropped senders are destroyed after the unlock.
  std::vector<WakeSender> dropped;
  base::MutexLock g(signals_mu_);
  auto found = signals_.find(map_key(db, key));
  if (found == signals_.end()) return;
  std::vector<WakeSender>& list = found->second;
  for (auto it = list.begin(); it != list.end();) {
    if (!it->receiver_alive()) {
      dropped.push_back(std::move(*it));
      it = list.erase(it);
    } else {
      ++it;
    }
  }
  signal_count_.fetch_sub(dropped.size(), std::memory_order_acq_rel);
  if (list.empty()) signals_.erase(found);
}

// Counts keys, not waiters, and only those with a live waiter. The set counts a key once even if
// it appears among the signals and in both lines. The locks are taken one after another, so the
// numbers are not a single snapshot.
WaitTable::BlockingKeys WaitTable::blocking_keys() {
  std::set<std::string> keys;
  BlockingKeys out;
  {
    base::MutexLock g(signals_mu_);
    for (const auto& [mk, list] : signals_) {
      if (std::any_of(list.begin(), list.end(), [](const WakeSender& s) { return s.receiver_alive(); }))
        keys.insert(mk);
    }
  }
  for (Line l : {Line::kPops, Line::kGroupReads}) {
    LineMap& lm = line(l);
    base::MutexLock g(lm.mu);
    for (const auto& [mk, list] : lm.keys) {
      if (std::any_of(list.begin(), list.end(), [](const Queued& q) { return !q.ticket.expired(); })) {
        keys.insert(mk);
        if (l == Line::kGroupReads) ++out.group_keys;
      }
    }
  }
  out.keys = keys.size();
  return out;
}

void WaitTable::clear() {
  std::unordered_map<std::string, std::vector<WakeSender>> signals;
  std::unordered_map<std::string, std::vector<Queued>> pops;
  std::unordered_map<std::string, std::vector<Queued>> groups;
  {
    // signals_mu_ is held while each line's lock is taken, so code that holds a line's lock must
    // not take signals_mu_.
    base::MutexLock g(signals_mu_);
    signals.swap(signals_);
    {
      base::MutexLock p(pops_.mu);
      pops.swap(pops_.keys);
    }
    {
      base::MutexLock p(group_reads_.mu);
      groups.swap(group_reads_.keys);
    }
    signal_count_.store(0, std::memory_order_release);
    queued_.store(0, std::memory_order_release);
  }
  // The senders close here, outside every lock.
}

// Unlike blocking_keys, this also lists keys whose waiters have all gone but whose entries have
// not been removed yet.
std::vector<WaitedKey> WaitTable::keys_in_maps() {
  std::set<std::string> keys;
  {
    base::MutexLock g(signals_mu_);
    for (const auto& entry : signals_) keys.insert(entry.first);
  }
  for (Line l : {Line::kPops, Line::kGroupReads}) {
    LineMap& lm = line(l);
    base::MutexLock g(lm.mu);
    for (const auto& entry : lm.keys) keys.insert(entry.first);
  }
  std::vector<WaitedKey> out;
  out.reserve(keys.size());
  for (const std::string& mk : keys) {
    auto [db, key] = split_key(mk);
    out.push_back(WaitedKey{db, types::key_bytes::KeyBytes(key)});
  }
  return out;
}

}  // namespace velmor::blocking::wait_table
