/*
 * Decides whether enough replicas hold a client's writes, from two pieces that run in order. The
 * barrier goes first, since the count freezes a replica's target the first time it meets that
 * replica. Repeated counts on one object keep those targets, so writes queued later by other
 * clients don't raise the bar.
 */
#include "replication/wait.h"

#include <chrono>
#include <map>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/thread_annotations.h"
#include "replication/state.h"

namespace velmor::replication {

uint64_t WaitTargets::count(const ReplState& repl) {
  std::vector<std::pair<uint64_t, std::shared_ptr<ReplicaProgress>>> table = repl.replica_table();
  absl::flat_hash_map<uint64_t, std::pair<std::shared_ptr<ReplicaProgress>, uint64_t>> kept;
  kept.reserve(table.size());
  uint64_t n = 0;
  for (auto& [id, progress] : table) {
    auto it = targets_.find(id);
    uint64_t target;
    // The pointer is compared as well as the id: an id that now has another progress object gets a
    // fresh target.
    if (it != targets_.end() && it->second.first == progress) {
      target = it->second.second;
    } else {
      target = progress->sent_bytes.load(std::memory_order_acquire);
    }
    const uint64_t base = progress->base_offset;
    const uint64_t acked = progress->acked_offset.load(std::memory_order_acquire);
    // An acknowledgement below the base counts as 0 rather than wrapping. With base 1000, acked
    // 1250 and target 200, 250 >= 200 counts.
    if (progress->counts() && (acked > base ? acked - base : 0) >= target) ++n;
    kept.emplace(id, std::make_pair(std::move(progress), target));
  }
  targets_.swap(kept);
  return n;
}

PendingBarrier::PendingBarrier(ReplState& repl) {
  auto [tx, rx] = channel::one_shot<bool>();
  // If the send fails, rx_ stays empty and ready() is true at once.
  if (repl.send_to_hub(hub_msg::Barrier{std::move(tx)})) rx_ = std::move(rx);
}

bool PendingBarrier::ready() const { return !rx_ || rx_->ready(); }

std::string wait_reply(uint64_t n) {
  std::string out(1, ':');
  out += std::to_string(n);
  out += "\r\n";
  return out;
}

asio::awaitable<void> barrier(ReplState& repl) {
  auto [tx, rx] = channel::one_shot<bool>();
  if (!repl.send_to_hub(hub_msg::Barrier{std::move(tx)})) co_return;
  if (rx.ready()) co_return;
  const auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::steady_clock::time_point::max());
  std::weak_ptr<asio::steady_timer> weak = timer;
  // The waker holds the timer weakly, as it may fire after this coroutine ended, and posts so that
  // the cancel runs on ex. The timer never expires by itself.
  rx.set_waker([ex, weak] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  while (!rx.ready()) co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

namespace replica_change {

base::Wakers& listeners() {
  static base::Wakers* w = new base::Wakers();  // never destroyed: used at exit too
  return *w;
}

}  // namespace replica_change

}  // namespace velmor::replication
