#include "persistence/aof/reply_wait.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>

#include "base/loglevel.h"
#include "persistence/aof/writer.h"

namespace velmor::persistence::aof {

namespace {

constexpr auto R = std::memory_order_relaxed;

std::atomic<uint64_t> SYNC_WAIT_STAMP{0};
std::atomic<uint64_t> GAVE_UP_STAMP{0};

// One waiting reply: `done` is set by whoever releases the barrier. The timer
// exists only once the reply really waits (most barriers are released by the
// reply's own drain); a release then cancels it on the connection's own
// executor. `done` and `waiting` are sequentially consistent, so either the
// releaser sees `waiting` and cancels, or the reply sees `done` and never waits.
class ReplyWaiter final : public BarrierWaiter, public std::enable_shared_from_this<ReplyWaiter> {
 public:
  explicit ReplyWaiter(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  void complete() override {
    done.store(true);
    if (waiting.load())
      asio::post(ex_, [self = shared_from_this()] {
        if (self->timer) self->timer->cancel();
      });
  }
  asio::steady_timer& start_waiting() {
    if (!timer) timer.emplace(ex_);
    waiting.store(true);
    return *timer;
  }
  std::atomic<bool> done{false};
  std::atomic<bool> waiting{false};
  std::optional<asio::steady_timer> timer;

 private:
  asio::any_io_executor ex_;
};

}  // namespace

std::shared_ptr<AofSender> client_sink() {
  static const std::shared_ptr<AofSender> sink = std::make_shared<QueueSender>();
  return sink;
}

asio::awaitable<void> written(AofSender& sink) {
  if (!replies_wait() || !WRITER_RUNNING.load(std::memory_order_acquire)) co_return;
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<ReplyWaiter>(ex);
  const uint64_t id = add_barrier(waiter);
  if (!sink.send_aof(barrier_marker(id))) {
    (void)remove_barrier(id);
    co_return;
  }
  // Group commit: the first waiting reply that gets the lock writes every
  // record queued so far, other connections' too. A busy lock is usually a
  // drain about to finish: the task steps back behind the worker's other
  // tasks and tries again a few times before it leaves the work to the writer.
  // One step back first: the worker's other ready connections queue their
  // records too, and one write then carries them all.
  co_await asio::post(ex, asio::use_awaitable);
  bool drained = false;
  for (int tries = 0; tries < 4 && !waiter->done.load(std::memory_order_acquire); ++tries) {
    if (LOG.try_lock()) {
      if (OPEN_LOG) {
        (void)write_queued(*OPEN_LOG);
        drained = true;
      }
      LOG.unlock();
      break;
    }
    co_await asio::post(ex, asio::use_awaitable);
  }
  if (!drained && !waiter->done.load(std::memory_order_acquire)) QUEUED.notify();
  while (!waiter->done.load(std::memory_order_acquire)) {
    asio::steady_timer& timer = waiter->start_waiting();
    if (waiter->done.load()) break;
    timer.expires_after(std::chrono::seconds(5));
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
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
