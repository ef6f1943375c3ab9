/*
 * Starts, merges, withdraws and ends client pauses, decides which commands a pause holds, and lets
 * held clients run ahead of newcomers. held_in_gate tests bit 2 of HANDOFF first and looks at
 * deadline, mode and command only when it is set. A waiting connection lives as a Held object,
 * whose release gives its count back or moves it to LETTING_GO for went_on to settle. A clear
 * changes the state before it calls notify_changed, so woken listeners find the new state.
 */
#include "client_pause/client_pause.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/loglevel.h"
#include "base/names.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "command_table/arity.h"
#include "command_table/table.h"
#include "command_table/write_class.h"
#include "stats/stats.h"
#include "sync/command_gate.h"
#include "sync/write_gate.h"

namespace velmor::client_pause {

std::atomic<uint64_t> HANDOFF{0};
std::atomic<int64_t> PAUSE_UNTIL_MS{0};
std::atomic<bool> PAUSE_MODE_WRITE_ONLY{false};
std::atomic<uint64_t> HELD{0};
std::atomic<uint64_t> LETTING_GO_LEN{0};

namespace {

base::Mutex FLAG_LOCK;

// Clients let through after a clear whose command has not been reported done.
base::Mutex LETTING_GO_LOCK;
std::vector<uint64_t> LETTING_GO VELMOR_GUARDED_BY(LETTING_GO_LOCK);

// CHANGED's listeners.
base::Mutex CHANGED_LOCK;
std::vector<std::pair<uint64_t, std::function<void()>>> LISTENERS VELMOR_GUARDED_BY(CHANGED_LOCK);
uint64_t NEXT_LISTENER VELMOR_GUARDED_BY(CHANGED_LOCK) = 0;

constexpr int64_t HUNDRED_YEARS_MS = 100LL * 365 * 24 * 3600 * 1000;

int64_t now_ms() noexcept { return static_cast<int64_t>(base::clock::real_ms()); }

// Saturates instead of overflowing: with now at 1000, a duration of 500 gives 1500 and UINT64_MAX
// gives INT64_MAX.
int64_t deadline_after(int64_t now, uint64_t duration_ms) noexcept {
  const uint64_t room = static_cast<uint64_t>(INT64_MAX - now);
  return duration_ms >= room ? INT64_MAX : now + static_cast<int64_t>(duration_ms);
}

// Clears bit 2 when the deadline is not after now. REQUIRES: FLAG_LOCK held.
void retire_pause_bit() noexcept VELMOR_REQUIRES(FLAG_LOCK) {
  // 0 and LETTING_THROUGH also lie at or below now, so a cleared pause loses its bit just as an
  // expired one does.
  if (PAUSE_UNTIL_MS.load(std::memory_order_acquire) <= now_ms())
    HANDOFF.fetch_and(~PAUSE_BIT, std::memory_order_acq_rel);
}

bool queued_may_replicate(const std::vector<std::string_view>& cmd) {
  if (cmd.empty()) return false;
  std::string name = base::to_utf8_lossy(cmd[0]);
  for (char& c : name) c = base::ascii_upper(c);
  return may_replicate(name, cmd);
}

// One held or let-through connection is done: the last one ends the
// let-through phase at once and wakes the newcomers settling behind it.
void count_down_held() {
  // fetch_sub returns the count before, so 1 means none is left. The swap below expects -1, so a
  // deadline stored by a new pause stays.
  if (HELD.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  int64_t expected = LETTING_THROUGH;
  if (PAUSE_UNTIL_MS.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) notify_changed();
}

// Ends the pause in force; with clients held, into the let-through phase.
void clear_deadline() noexcept {
  PAUSE_MODE_WRITE_ONLY.store(false, std::memory_order_release);
  if (HELD.load(std::memory_order_acquire) != 0) {
    // Held clients go first: newcomers settle until they have run.
    PAUSE_UNTIL_MS.store(LETTING_THROUGH, std::memory_order_release);
    // The last held client may have counted down between the two reads, when its swap found no -1
    // to replace; without this second look newcomers would settle until their limit.
    if (HELD.load(std::memory_order_acquire) == 0) {
      int64_t expected = LETTING_THROUGH;
      PAUSE_UNTIL_MS.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    }
  } else {
    PAUSE_UNTIL_MS.store(0, std::memory_order_release);
  }
}

}  // namespace

bool pause_in_force() noexcept {
  const int64_t until = PAUSE_UNTIL_MS.load(std::memory_order_acquire);
  if (until <= 0) return false;
  if (now_ms() < until) return true;
  int64_t expected = until;
  if (PAUSE_UNTIL_MS.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) end_handoff_flag();
  return false;
}

bool pause_holds_writes() noexcept { return pause_in_force(); }

void end_handoff_flag() noexcept {
  uint64_t word = HANDOFF.load(std::memory_order_acquire);
  // Clears bit 0 and adds one to the count above bit 2 in a single swap: 5 becomes 4 + 8 = 12,
  // with bit 2 untouched.
  while ((word & 1) != 0 &&
         !HANDOFF.compare_exchange_weak(word, (word & ~uint64_t{1}) + 8, std::memory_order_acq_rel)) {
  }
  // Only tries the lock, since pause_clients can get here through pause_in_force with FLAG_LOCK
  // already held. A bit left set is retired later by held_in_gate.
  if ((HANDOFF.load(std::memory_order_acquire) & PAUSE_BIT) != 0 && FLAG_LOCK.try_lock()) {
    retire_pause_bit();
    FLAG_LOCK.unlock();
  }
}

void set_pause(uint64_t timeout_ms, bool write_only) {
  const int64_t now = now_ms();
  int64_t deadline = deadline_after(now, timeout_ms);
  // With ALL in force until 9000 and a WRITE pause of 3000 ms asked for at 1000, the deadline
  // stays 9000 and the mode ALL.
  if (pause_in_force()) {
    deadline = std::max(deadline, PAUSE_UNTIL_MS.load(std::memory_order_acquire));
    write_only = write_only && PAUSE_MODE_WRITE_ONLY.load(std::memory_order_acquire);
  }
  // Mode before deadline: holds reads them in the opposite order, so a reader that sees the new
  // deadline also sees its mode.
  PAUSE_MODE_WRITE_ONLY.store(write_only, std::memory_order_release);
  PAUSE_UNTIL_MS.store(deadline, std::memory_order_release);
}

std::optional<std::string> pause_clients(uint64_t timeout_ms, bool write_only) {
  int64_t before_deadline = 0;
  bool before_write_only = false;
  int64_t own = 0;
  {
    base::MutexLock lock(FLAG_LOCK);
    if (pause_in_force()) {
      before_deadline = PAUSE_UNTIL_MS.load(std::memory_order_acquire);
      before_write_only = PAUSE_MODE_WRITE_ONLY.load(std::memory_order_acquire);
    }
    set_pause(timeout_ms, write_only);
    // Must come before the drain: held_in_gate lets everything by while the bit is clear, so new
    // writes would keep starting during the wait.
    HANDOFF.fetch_or(PAUSE_BIT, std::memory_order_acq_rel);
    own = PAUSE_UNTIL_MS.load(std::memory_order_acquire);
  }
  if (sync::command_gate::ALONE) return std::nullopt;

  // Every write that began before the pause holds its thread's write-gate
  // slot; passing all slots means they have finished.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // A pause of 0 ms is over as soon as it starts, so its end must not cut the drain short; only
  // the 5 s limit may.
  const bool watch = timeout_ms != 0;
  const bool drained = sync::write_gate::drain(std::chrono::milliseconds(1), [&] {
    if (std::chrono::steady_clock::now() >= limit) return true;
    return watch && !pause_in_force();
  });
  if (drained) return std::nullopt;

  if (base::loglevel::enabled(base::loglevel::WARN))
    base::loglevel::write(base::loglevel::WARN,
                          "CLIENT PAUSE refused: a write in progress when clients were paused had not finished after "
                          "5000 ms, or the pause ended first; nothing is paused by it");
  {
    base::MutexLock lock(FLAG_LOCK);
    // Withdraws only while the deadline is still the one stored above; if it expired or another
    // pause moved it, that state is left alone.
    if (PAUSE_UNTIL_MS.load(std::memory_order_acquire) == own) {
      if (before_deadline == 0) {
        clear_deadline();
        retire_pause_bit();
      } else {
        PAUSE_MODE_WRITE_ONLY.store(before_write_only, std::memory_order_release);
        PAUSE_UNTIL_MS.store(before_deadline, std::memory_order_release);
      }
    }
  }
  notify_changed();
  return std::string("ERR writes in progress did not finish before the pause could take hold");
}

void clear_pause() {
  // The deadline goes first, because the bit is retired only when the deadline is no longer ahead.
  clear_deadline();
  end_handoff_flag();
  notify_changed();
}

void pause_all_clients() {
  base::MutexLock lock(FLAG_LOCK);
  set_pause(static_cast<uint64_t>(HUNDRED_YEARS_MS), false);
  HANDOFF.fetch_or(PAUSE_BIT, std::memory_order_acq_rel);
}

bool may_replicate(std::string_view name, std::span<const std::string_view> argv) noexcept {
  const command_table::CommandRow* row = command_table::find_command(name);
  if (command_table::marked(row, command_table::mark::PAUSED_AS_WRITE)) return true;
  if (command_table::marked(row, command_table::mark::NOT_PAUSED)) return false;
  return command_table::command_mutates_for_replication(row, argv);
}

bool holds(std::span<const std::string_view> argv, std::span<const std::vector<std::string_view>> queued) noexcept {
  if (argv.empty() || !pause_in_force()) return false;
  const bool write_only = PAUSE_MODE_WRITE_ONLY.load(std::memory_order_acquire);
  std::string name = base::to_utf8_lossy(argv[0]);
  for (char& c : name) c = base::ascii_upper(c);
  // A wrong argument count gets its error at once.
  if (command_table::arity::check(name, argv).has_value()) return false;
  if (!write_only) return !(name == "CLIENT" && argv.size() >= 2 && base::ascii_iequal(argv[1], "UNPAUSE"));
  // In WRITE mode EXEC is judged by its queue: one command that may replicate holds the whole
  // transaction, and an empty queue passes.
  if (name == "EXEC") {
    for (const std::vector<std::string_view>& cmd : queued)
      if (queued_may_replicate(cmd)) return true;
    return false;
  }
  return may_replicate(name, argv);
}

bool handoff_pause_in_force() noexcept { return pause_in_force(); }

void wait_out_handoff() noexcept {
  while ((HANDOFF.load(std::memory_order_acquire) & 1) != 0 && pause_in_force())
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

bool held_in_gate(std::span<const std::string_view> argv,
                  std::span<const std::vector<std::string_view>> queued) noexcept {
  if ((HANDOFF.load(std::memory_order_acquire) & PAUSE_BIT) == 0) return false;
  if (holds(argv, queued)) return true;
  // holds is also false for exempt commands, so expiry is checked separately. retire_pause_bit
  // reads the deadline again under the lock, so a pause begun in between keeps its bit.
  if (!pause_in_force() && (HANDOFF.load(std::memory_order_acquire) & PAUSE_BIT) != 0 && FLAG_LOCK.try_lock()) {
    retire_pause_bit();
    FLAG_LOCK.unlock();
  }
  return false;
}

void went_on(uint64_t client_id) {
  if (LETTING_GO_LEN.load(std::memory_order_acquire) == 0) return;
  {
    base::MutexLock lock(LETTING_GO_LOCK);
    // Removes one entry per call, matching the one count its release left in HELD.
    auto it = std::find(LETTING_GO.begin(), LETTING_GO.end(), client_id);
    if (it == LETTING_GO.end()) return;
    *it = LETTING_GO.back();
    LETTING_GO.pop_back();
    LETTING_GO_LEN.fetch_sub(1, std::memory_order_acq_rel);
  }
  // Runs after LETTING_GO_LOCK is released, because the last count down calls the listeners.
  count_down_held();
}

bool settling(int64_t limit_us) {
  if (PAUSE_UNTIL_MS.load(std::memory_order_acquire) != LETTING_THROUGH) return false;
  if (base::clock::mono_us() < limit_us) return true;
  // The held clients had their time: newcomers go on.
  int64_t expected = LETTING_THROUGH;
  if (PAUSE_UNTIL_MS.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) notify_changed();
  return false;
}

Held::Held() noexcept {
  stats::BLOCKED_CLIENTS.fetch_add(1, std::memory_order_relaxed);
  HELD.fetch_add(1, std::memory_order_acq_rel);
}

Held::~Held() {
  // After release the count is either given back or owned by the let-through list, so counting
  // down here would do it twice.
  if (!counted_) return;
  stats::BLOCKED_CLIENTS.fetch_sub(1, std::memory_order_relaxed);
  count_down_held();
}

Passage Held::release(uint64_t client_id) {
  if (!counted_) return Passage::through;
  counted_ = false;
  stats::BLOCKED_CLIENTS.fetch_sub(1, std::memory_order_relaxed);
  // With two clients held, a clear stores -1 and both releases leave HELD at 2; two went_on calls
  // then take it to 0, which ends the phase.
  if (PAUSE_UNTIL_MS.load(std::memory_order_acquire) == LETTING_THROUGH) {
    // Still counted in HELD until the client reports its command done.
    base::MutexLock lock(LETTING_GO_LOCK);
    LETTING_GO.push_back(client_id);
    LETTING_GO_LEN.fetch_add(1, std::memory_order_acq_rel);
    return Passage::let_through;
  }
  count_down_held();
  return Passage::through;
}

uint64_t listen_changed(std::function<void()> wake) {
  base::MutexLock lock(CHANGED_LOCK);
  const uint64_t token = ++NEXT_LISTENER;
  LISTENERS.emplace_back(token, std::move(wake));
  return token;
}

// An unknown token changes nothing. notify_changed holds the same lock while it calls listeners,
// so once this returns the removed wake is not running and will not be called again.
void unlisten_changed(uint64_t token) {
  base::MutexLock lock(CHANGED_LOCK);
  for (auto it = LISTENERS.begin(); it != LISTENERS.end(); ++it) {
    if (it->first != token) continue;
    *it = std::move(LISTENERS.back());
    LISTENERS.pop_back();
    return;
  }
}

void notify_changed() {
  base::MutexLock lock(CHANGED_LOCK);
  for (auto& [token, wake] : LISTENERS) wake();
}

}  // namespace velmor::client_pause
