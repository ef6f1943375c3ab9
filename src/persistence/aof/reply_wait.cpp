#include "persistence/aof/reply_wait.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "base/loglevel.h"
#include "persistence/aof/writer.h"

namespace velmor::persistence::aof {

namespace {

constexpr auto R = std::memory_order_relaxed;

std::atomic<uint64_t> SYNC_WAIT_STAMP{0};
std::atomic<uint64_t> GAVE_UP_STAMP{0};

// One waiting reply: `done` is set by whoever releases the barrier, and the
// timer is cancelled on the connection's own executor.
class ReplyWaiter final : public BarrierWaiter, public std::enable_shared_from_this<ReplyWaiter> {
 public:
  explicit ReplyWaiter(const asio::any_io_executor& ex) : timer(ex) {}
  void complete() override {
    done.store(true, std::memory_order_release);
    asio::post(timer.get_executor(), [self = shared_from_this()] { self->timer.cancel(); });
  }
  std::atomic<bool> done{false};
  asio::steady_timer timer;
};

}  // namespace

std::shared_ptr<AofSender> client_sink() {
  static const std::shared_ptr<AofSender> sink = std::make_shared<QueueSender>();
  return sink;
}

asio::awaitable<void> written(AofSender& sink) {
  if (!replies_wait() || !WRITER_RUNNING.load(std::memory_order_acquire)) co_return;
  auto waiter = std::make_shared<ReplyWaiter>(co_await asio::this_coro::executor);
  const uint64_t id = add_barrier(waiter);
  if (!sink.send_aof(barrier_marker(id))) {
    (void)remove_barrier(id);
    co_return;
  }
  // Group commit: the first waiting reply that gets the lock writes every
  // record queued so far, other connections' too.
  {
    std::unique_lock g(LOG, std::try_to_lock);
    if (g.owns_lock() && OPEN_LOG) {
      (void)write_queued(*OPEN_LOG);
    } else {
      if (g.owns_lock()) g.unlock();
      QUEUED.notify();
    }
  }
  while (!waiter->done.load(std::memory_order_acquire)) {
    waiter->timer.expires_after(std::chrono::seconds(5));
    auto [ec] = co_await waiter->timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (waiter->done.load(std::memory_order_acquire)) break;
    if (ec) continue;  // cancelled without completion: wait on
    if (FSYNC_ALWAYS.load(R)) {
      throttled(SYNC_WAIT_STAMP, base::loglevel::WARN,
                "AOF: a reply has waited over 5 s for its write to be synced to " + std::string(LOG_FILE) +
                    " (appendfsync always): the disk is behind");
      continue;
    }
    (void)remove_barrier(id);
    AOF_ACKS_BEFORE_WRITE.fetch_add(1, R);
    throttled(GAVE_UP_STAMP, base::loglevel::WARN,
              "AOF: a reply waited 5 s for its write to reach " + std::string(LOG_FILE) + " and was sent without it");
    break;
  }
}

}  // namespace velmor::persistence::aof
