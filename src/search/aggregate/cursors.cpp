/*
 * Keeps the rows an aggregation has not yet returned in one mutex-guarded map and hands them out
 * batch by batch. open answers with the first batch and stores the rest under a new id, read moves
 * further batches off the front, and the entry is erased by the read that empties it. Opening,
 * reading, deleting and collecting all sweep out idle entries before doing their own work, so an
 * expired cursor is gone before its id is looked up.
 */
#include "search/aggregate/cursors.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "base/clock.h"
#include "search/aggregate/thread_random.h"

namespace velmor::search::aggregate {

namespace rw = resp::write;

namespace {

// Idle limits past this are kept as this: a difference of two monotonic
// readings never reaches it, and the microsecond product cannot overflow.
constexpr uint64_t IDLE_MS_CAP = std::numeric_limits<int64_t>::max() / 1000;

// Takes the first min(n, size) lists off the front.
std::vector<PairList> take_front(std::deque<PairList>& q, uint64_t n) {
  // The minimum is taken in 64 bits before narrowing, and keeps the iterators inside the deque: n
  // = 5000 with 3 lists left gives k = 3.
  const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(n, q.size()));
  std::vector<PairList> out(std::make_move_iterator(q.begin()),
                            std::make_move_iterator(q.begin() + static_cast<std::ptrdiff_t>(k)));
  // Moving out leaves hollow lists behind; without this erase the next read would return them.
  q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(k));
  return out;
}

}  // namespace

CursorTable::CursorTable(Clock clock) : clock_(clock) {}

CursorTable& CursorTable::process() {
  static CursorTable table(&base::clock::mono_us);
  return table;
}

// The limit itself still counts as in use: with 1000 ms, a cursor last used at 5000000 survives at
// 6000000 and goes at 6000001.
void CursorTable::forget_idle() {
  const int64_t now = clock_();
  absl::erase_if(cursors_, [&](const auto& entry) {
    const Cursor& c = entry.second;
    return now > c.last_use_us && now - c.last_use_us > c.idle_us;
  });
}

uint64_t CursorTable::new_id() const {
  for (;;) {
    // The shift clears the top bit, so the id also fits a signed 64-bit integer. A taken id must
    // be retried because emplace would keep the old entry and lose the new rows.
    const uint64_t id = thread_random()() >> 1;
    if (id != 0 && !cursors_.contains(id)) return id;
  }
}

rw::Frame CursorTable::open(rw::Protocol protocol, CursorIndex index, CursorOwner owner, std::vector<PairList> lists,
                            uint64_t batch, uint64_t idle_ms, bool timed_out) {
  batch = std::max<uint64_t>(batch, 1);
  const std::size_t first = static_cast<std::size_t>(std::min<uint64_t>(batch, lists.size()));
  if (first == lists.size()) return cursor_reply(protocol, lists, 0, timed_out);
  std::deque<PairList> rest(std::make_move_iterator(lists.begin() + static_cast<std::ptrdiff_t>(first)),
                            std::make_move_iterator(lists.end()));
  lists.resize(first);
  base::MutexLock g(mu_);
  forget_idle();
  if (cursors_.size() >= MAX_CURSORS) return rw::resp_error("Too many cursors allocated for index");
  const uint64_t id = new_id();
  Cursor c;
  // The caller's names are views, and the cursor outlives the call, so it needs its own copies.
  c.index = std::string(index.name);
  c.order = index.order;
  c.user = std::string(owner.user);
  c.incarnation = owner.incarnation;
  c.remaining = std::move(rest);
  c.idle_us = static_cast<int64_t>(std::min(idle_ms, IDLE_MS_CAP) * 1000);
  c.last_use_us = clock_();
  c.batch = batch;
  c.timed_out = timed_out;
  cursors_.emplace(id, std::move(c));
  return cursor_reply(protocol, lists, id, timed_out);
}

rw::Frame CursorTable::read(rw::Protocol protocol, CursorIndex index, CursorOwner owner, uint64_t id,
                            const ReadCount& count) {
  base::MutexLock g(mu_);
  forget_idle();
  const auto it = cursors_.find(id);
  if (it == cursors_.end() || !it->second.of(index, owner)) return rw::resp_error("Cursor not found");
  // A refused COUNT returns before last_use_us is renewed, so it does not prolong the cursor's
  // life.
  if (!count.error.empty()) return rw::resp_error(count.error);
  Cursor& c = it->second;
  // COUNT applies to this read only; the stored batch size stays as opened.
  const std::vector<PairList> lists = take_front(c.remaining, count.count.value_or(c.batch));
  c.last_use_us = clock_();
  // Copied out now because c refers into the entry that the erase below destroys.
  const bool timed_out = c.timed_out;
  uint64_t reply_id = id;
  if (c.remaining.empty()) {
    cursors_.erase(it);
    reply_id = 0;
  }
  return cursor_reply(protocol, lists, reply_id, timed_out);
}

rw::Frame CursorTable::del(CursorIndex index, CursorOwner owner, uint64_t id) {
  base::MutexLock g(mu_);
  forget_idle();
  const auto it = cursors_.find(id);
  if (it == cursors_.end() || !it->second.of(index, owner)) return rw::resp_error("Cursor does not exist");
  cursors_.erase(it);
  return rw::resp_simple("OK");
}

uint64_t CursorTable::collect() {
  base::MutexLock g(mu_);
  const std::size_t before = cursors_.size();
  forget_idle();
  return before - cursors_.size();
}

void CursorTable::forget_index(std::string_view index) {
  base::MutexLock g(mu_);
  // Matches by name alone, unlike Cursor::of, so cursors of every definition and owner under that
  // name go.
  absl::erase_if(cursors_, [&](const auto& entry) { return entry.second.index == index; });
}

std::size_t CursorTable::size() const {
  base::MutexLock g(mu_);
  // Does not sweep first, so idle cursors not yet noticed are counted.
  return cursors_.size();
}

}  // namespace velmor::search::aggregate
