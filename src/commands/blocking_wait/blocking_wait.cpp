/*
 * Lets a command wait on keys until data arrives, a deadline passes or the wait is cancelled. A
 * command runs from the top each time it is woken: it takes back the state saved in its blocking
 * slot, looks at the data again, and then answers or parks once more. Pops queue per key with a
 * ticket that fixes their turn, and hand elements on to the waiter behind when they leave. Reads
 * carry no ticket and only register for signals. Deadlines are absolute, so parking again does not
 * extend the wait.
 */
#include "commands/blocking_wait/blocking_wait.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "numbers/numbers.h"
#include "replication/state.h"
#include "resp/write.h"
#include "stats/stats.h"
#include "store/store.h"

namespace velmor::commands::blocking_wait {

namespace bl = ::velmor::blocking;
namespace wt = ::velmor::blocking::wait_table;

// Turns seconds into microseconds, where 0 means wait without a deadline.
helpers::Or<uint64_t> parse_timeout(std::string_view arg) {
  using R = helpers::Or<uint64_t>;
  const std::optional<double> v = numbers::parse_score(arg);
  if (!v || !std::isfinite(*v)) return R::error(resp::write::resp_error("ERR timeout is not a float or out of range"));
  if (*v < 0) return R::error(resp::write::resp_error("ERR timeout is negative"));
  const double now_ms = static_cast<double>(base::clock::real_ms());
  // The bound is 2^63: the present time plus the timeout, in milliseconds, must fit a signed
  // 64-bit number.
  if (now_ms + *v * 1000.0 >= 9223372036854775808.0)
    return R::error(resp::write::resp_error("ERR timeout is out of range"));
  const double us = *v * 1e6;
  // A timeout can pass the millisecond test and still be too large in microseconds: 1e13 seconds
  // is 1e19 of them. It is cut to the maximum, since converting such a double to a signed range
  // would overflow.
  if (us >= 9223372036854775807.0) return static_cast<uint64_t>(INT64_MAX);
  // A positive timeout below a microsecond still waits a little.
  const uint64_t whole = static_cast<uint64_t>(std::ceil(us));
  return whole;
}

// The lock is gone on return, so the answer is a hint for queueing and waking; taking an element
// is left to the step function.
bool has_elements(const store::Store& s, uint64_t db, std::string_view key) {
  const store::ShardRead r = store::shard_for(s, db, key).read();
  const std::optional<store::shard_map::ValueRef> v = r.map().get(key);
  if (!v) return false;
  const types::Kind k = v->kind();
  if (k != types::Kind::List && k != types::Kind::SortedSet) return false;
  return !v->is_empty_collection();
}

namespace {

// The keys once each, in their first order.
std::vector<std::string_view> distinct_keys(std::span<const std::string_view> keys) {
  // The result holds views, not copies, so the argument text must outlive it.
  std::vector<std::string_view> out;
  out.reserve(keys.size());
  for (std::string_view k : keys) {
    bool seen = false;
    for (std::string_view o : out) seen = seen || o == k;
    if (!seen) out.push_back(k);
  }
  return out;
}

uint64_t role_generation(const CommandContext& ctx) {
  return ctx.services.repl->replica_starts.load(std::memory_order_acquire);
}

}  // namespace

// An empty Reply means the client is parked and gets its answer on a later run; anything else is
// the final answer. `step` is tried on the keys in their given order, duplicates included, and the
// first one served wins.
Reply wait_for_keys(CommandContext& ctx, std::span<const std::string_view> keys, uint64_t timeout_us, StepFn step,
                    std::string_view null_reply) {
  bl::BlockingSlot* slot = ctx.blocking;
  wt::WaitTable& table = *ctx.services.waiters;
  const uint64_t db = ctx.db;
  const std::vector<std::string_view> distinct = distinct_keys(keys);

  std::optional<bl::BlockState> saved = slot != nullptr ? slot->take_state(bl::Kind::kPop) : std::nullopt;
  const bool resumed = saved.has_value() && saved->ticket != nullptr;
  // Leaving the lines: out of every key's queue, and the next waiter behind
  // this one gets its turn.
  auto leave = [&](uint64_t id) {
    for (std::string_view k : distinct) {
      table.dequeue_in(wt::Line::kPops, db, k, id);
      table.wake_next_in(wt::Line::kPops, db, k, id);
    }
  };
  if (resumed && slot->cancelled) {
    leave(saved->ticket->id());
    return Reply(null_reply);
  }

  const int64_t now = base::clock::mono_us();
  std::shared_ptr<wt::Ticket> ticket;
  int64_t deadline = bl::NO_DEADLINE;
  if (resumed) {
    // Keeping the old ticket preserves the place in each queue, and keeping the old deadline makes
    // the total wait count from the first run.
    ticket = std::move(saved->ticket);
    deadline = saved->deadline_us;
  } else {
    ticket = table.new_ticket();
    if (timeout_us != 0) deadline = bl::deadline_after(now, timeout_us);
  }
  const uint64_t id = ticket->id();
  const bool can_park = slot != nullptr && slot->armed;
  const bool no_key = resumed && slot->woken == bl::Woken::kNoKey;
  const bool by_key = resumed && slot->woken == bl::Woken::kByKey;
  const bool expired = deadline != bl::NO_DEADLINE && now >= deadline;

  // Registration comes before the look at the data.
  std::vector<std::pair<std::string, wt::WakeReceiver>> receivers;
  // An element pushed between a look at the data and a later registration would wake nobody, and
  // the client would sleep beside it.
  if (can_park && !no_key) {
    receivers.reserve(distinct.size());
    for (std::string_view k : distinct)
      receivers.emplace_back(std::string(k), table.enqueue_in(wt::Line::kPops, db, k, ticket));
  }

  const bool fair = can_park && !no_key && !expired;
  // Keys whose elements are too few for this waiter: it keeps its turn there.
  std::vector<std::string_view> short_keys;
  for (std::string_view key : keys) {
    // The key that woke this waiter is exempt from the turn check, as the wake was its turn. Other
    // keys are passed over if they hold elements and an older ticket is queued there.
    if (fair && !(by_key && key == slot->woken_key) && has_elements(ctx.services.store, db, key) &&
        table.someone_ahead(db, key, id)) {
      // An older waiter is due these elements.
      table.wake_next_in(wt::Line::kPops, db, key, 0);
      continue;
    }
    Step s = step(key);
    if (s.what == Step::What::kShort) short_keys.push_back(key);
    if (s.what == Step::What::kServed) {
      stats::record_hit();
      leave(id);
      return std::move(s.reply);
    }
    if (s.what == Step::What::kError) {
      // On the first run a wrong kind is the client's own mistake and is reported. After a resume
      // only an error marked `final` ends the wait.
      if (!resumed || s.final) {
        leave(id);
        return std::move(s.reply);
      }
      // A waiter is not answered with another client's change of kind.
    }
  }

  // This comes after the loop, so a waiter whose time is up still gets one last try at the keys
  // before the null reply.
  if (no_key || expired) {
    stats::record_miss();
    leave(id);
    return Reply(null_reply);
  }
  // Elements this waiter did not take go to the next waiter behind it, unless
  // it waits for more of them: a waiter behind must not take what it needs.
  for (std::string_view k : distinct) {
    const bool keeps_turn = std::find(short_keys.begin(), short_keys.end(), k) != short_keys.end();
    if (!keeps_turn && has_elements(ctx.services.store, db, k)) table.wake_next_in(wt::Line::kPops, db, k, id);
  }
  bl::BlockState state{bl::Kind::kPop, ticket, deadline, {}};
  // If parking is refused, the command answers at once with the null reply and counts a miss, as a
  // timeout does.
  if (!bl::park_with_state(slot, std::move(receivers), std::move(state), deadline, role_generation(ctx))) {
    stats::record_miss();
    return Reply(null_reply);
  }
  // The ticket learns its keys only once parking has succeeded; the saved state holds its own
  // reference to the same ticket.
  ticket->parks_in(db, distinct, wt::Line::kPops);
  return Reply();
}

ReadResume resume_read(CommandContext& ctx, std::span<const std::string_view> keys, bl::Kind kind,
                       int64_t deadline_us) {
  ReadResume r;
  r.deadline_us = deadline_us;
  bl::BlockingSlot* slot = ctx.blocking;
  if (slot == nullptr) return r;
  std::optional<bl::BlockState> saved = slot->take_state(kind);
  if (!saved) return r;
  r.resumed = true;
  // Signals left from the previous round are pruned before the caller reads again, so repeated
  // waits do not pile up registrations.
  for (std::string_view k : keys) ctx.services.waiters->prune_signals(ctx.db, k);
  r.deadline_us = saved->deadline_us;
  r.saved = std::move(saved->saved);
  // Any one of cancellation, a wake without a key or a passed deadline tells the caller to answer
  // with what it has and not park again.
  r.answer_now = slot->cancelled || slot->woken == bl::Woken::kNoKey ||
                 (r.deadline_us != bl::NO_DEADLINE && base::clock::mono_us() >= r.deadline_us);
  return r;
}

// False means nothing was parked and the caller must reply itself.
bool park_read(CommandContext& ctx, std::span<const std::string_view> keys, bl::Kind kind, int64_t deadline_us,
               std::vector<std::string> saved) {
  bl::BlockingSlot* slot = ctx.blocking;
  if (slot == nullptr || !slot->armed) return false;
  if (deadline_us != bl::NO_DEADLINE && base::clock::mono_us() >= deadline_us) return false;
  wt::WaitTable& table = *ctx.services.waiters;
  std::vector<std::pair<std::string, wt::WakeReceiver>> receivers;
  for (std::string_view k : distinct_keys(keys)) {
    table.prune_signals(ctx.db, k);
    receivers.emplace_back(std::string(k), table.register_signal(ctx.db, k));
  }
  // The null ticket marks a wait without a queue position.
  bl::BlockState state{kind, nullptr, deadline_us, std::move(saved)};
  return bl::park_with_state(slot, std::move(receivers), std::move(state), deadline_us, role_generation(ctx));
}

}  // namespace velmor::commands::blocking_wait
