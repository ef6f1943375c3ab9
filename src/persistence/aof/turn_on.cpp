// What a crash leaves during a turn-on (see turn_on.h), and what start-up
// makes of it:
//  - before the switch: the files of the regime before, and maybe
//    appendonly.aof.enabling holding only its head;
//  - switched on, before dump.vmr of G is installed: the same files, less
//    those start-up would not have replayed, and appendonly.aof.enabling
//    holding records no reply counted; start-up removes it and recovers what
//    it would have before the turn-on (during the install, dump.vmr.gen
//    names G beside the old dump.vmr: what is left of the old logs is then
//    replayed onto that dump.vmr, which it goes on from);
//  - dump.vmr of G installed, the log not in place: dump.vmr.gen records the
//    old log files (a save with the log off), so they are judged older than
//    dump.vmr and left out; appendonly.aof.enabling is removed as above;
//  - the new log in place: it goes on from dump.vmr (its head names G); an
//    old appendonly.aof.prev still there belongs to a checkpoint that
//    finished.
#include "persistence/aof/turn_on.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include "base/loglevel.h"
#include "base/os_files.h"
#include "base/thread_annotations.h"
#include "base/thread_names.h"
#include "command_context/held_results.h"
#include "config/settings_in_force.h"
#include "persistence/aof/checkpoint.h"
#include "persistence/aof/log_files.h"
#include "persistence/aof/replaced_mark.h"
#include "persistence/aof/save.h"
#include "persistence/aof/writer.h"
#include "persistence/failpoints/failpoints.h"
#include "persistence/snapshot/files.h"
#include "persistence/snapshot/freeze.h"
#include "persistence/snapshot/temporaries.h"
#include "stats/stats.h"
#include "sync/write_gate.h"

namespace velmor::persistence::aof {

namespace {

using TurnOnClock = std::chrono::steady_clock;
constexpr auto TURN_ON_LONG_CUT = std::chrono::milliseconds(100);
constexpr std::string_view TURNED_OFF = "the AOF was turned off while it was being turned on";
constexpr std::string_view IN_TRANSACTION = "a transaction turns the AOF on once, before its commands run";
constexpr std::string_view LOADING_OVER_DROPPED_TEXT =
    "a full sync dropped the local dataset and is loading the master's; turn the AOF on once it is loaded";

std::atomic<bool> TURNING_ON{false};
std::atomic<uint64_t> TURN_ON_TMP_SEQ{0};

// The log's switch: CONFIG SET appendonly no counts its requests here, and
// the turn-on switches the log on only when none came since it started.
base::Mutex SWITCH;
uint64_t OFF_REQUESTS VELMOR_GUARDED_BY(SWITCH) = 0;

uint64_t off_requests() {
  base::MutexLock g(SWITCH);
  return OFF_REQUESTS;
}

bool switch_on_unless_turned_off(uint64_t seen) {
  base::MutexLock g(SWITCH);
  if (OFF_REQUESTS != seen) return false;
  AOF_ENABLED.store(true);
  return true;
}

// The new log: its head names G, synced; open for appending. An older
// appendonly.aof.enabling holds nothing anything depends on.
int open_enabling_log(uint64_t g, std::string& error) {
  const std::string name(ENABLING_FILE);
  if (::unlink(name.c_str()) != 0 && errno != ENOENT) {
    error = base::os_error_text(errno);
    return -1;
  }
  const int fd = ::open(name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = base::os_error_text(errno);
    return -1;
  }
  const std::string head = delta_head(g);
  int err = 0;
  if (::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) err = errno ? errno : ENOSPC;
  if (err == 0) err = base::fsync_retrying(fd);
  if (err != 0) {
    error = base::os_error_text(err);
    ::close(fd);
    ::unlink(name.c_str());
    return -1;
  }
  return fd;
}

// The turn-on under the checkpoint lock, from the moment its new log is open.
class Sequence {
 public:
  Sequence(const store::Store& s, uint64_t g, uint64_t seen) : s_(s), g_(g), seen_(seen) {}

  std::optional<std::string> run() {
    // The switch: the freeze and the first logged write see one instant.
    std::optional<snapshot::FrozenDataset> frozen;
    snapshot::Error freeze_error;
    bool turned_off = false;
    uint64_t replaced_seen = 0;
    TurnOnClock::duration held{};
    {
      sync::write_gate::CutGuard cut = sync::write_gate::cut();
      const TurnOnClock::time_point t1 = TurnOnClock::now();
      replaced_seen = replacements_seen();
      frozen = snapshot::freeze(s_, freeze_error, true);
      if (frozen) {
        if (switch_on_unless_turned_off(seen_)) {
          switched_ = true;
          // The new log goes on from this cut's dataset, a full sync's swap
          // before it included.
          LOG_SUPERSEDED.store(false);
        } else {
          turned_off = true;
        }
      }
      held = TurnOnClock::now() - t1;
    }
    if (!frozen) return give_up(freeze_error.message);
    if (turned_off) return give_up(std::string(TURNED_OFF));
    failpoints::failpoint("aof-enabling");
    if (held > TURN_ON_LONG_CUT)
      base::loglevel::log_at(
          base::loglevel::INFO,
          "AOF: the checkpoint held writes for " +
              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(held).count()) + " ms");

    // The snapshot the new log goes on from, installed as a save with the log
    // off: until the log takes appendonly.aof's place, start-up judges the
    // old log files by the record and leaves them out.
    const std::string tmp = snapshot::temporary_dump_name(TURN_ON_TMP_SEQ.fetch_add(1));
    std::optional<std::string> failure;
    if (std::optional<snapshot::Error> e = std::move(*frozen).write_file(tmp)) failure = e->message;
    frozen.reset();
    if (!failure) failure = settle_old_logs_for_install();
    if (!failure) failure = snapshot::install_dump(tmp, g_, true);
    if (failure) {
      ::unlink(tmp.c_str());
      return give_up(*failure);
    }
    stats::reset_rdb_changes();
    clear_replaced_mark(replaced_seen);
    failpoints::failpoint("aof-enabling-installed");
    if (off_requests() != seen_) return give_up(std::string(TURNED_OFF));

    // The log in place, then counted.
    if (std::optional<std::string> e = pending_log_failure()) return give_up(*e);
    if (std::optional<std::string> e = put_log_in_place(std::string(ENABLING_FILE))) return give_up(*e);
    LOG_IS_OURS.store(true);
    if (std::optional<std::string> e = record_log_goes_on()) return give_up(*e);
    if (std::optional<std::string> e = count_pending_log()) return give_up(*e);
    AOF_BASE_SIZE.store(current_size());
    base::loglevel::log_at(base::loglevel::INFO, "AOF: rebased onto dump.vmr (generation " + std::to_string(g_) +
                                                     ") \xE2\x80\x94 log is now the delta");
    failpoints::failpoint("checkpoint-finished");
    return std::nullopt;
  }

  // After a failure: the log off again, its pending log given up.
  std::optional<std::string> give_up(std::string why) {
    if (switched_) AOF_LAST_REWRITE_OK.store(false);
    {
      // Every write that saw the log on has queued its records once the cut
      // is held: the pending log then takes them all before it closes.
      sync::write_gate::CutGuard cut = sync::write_gate::cut();
      base::MutexLock g(SWITCH);
      AOF_ENABLED.store(false);
    }
    close_pending_log();
    ::unlink(std::string(ENABLING_FILE).c_str());
    return why;
  }

 private:
  // dump.vmr.gen as a checkpoint with the log on leaves it.
  std::optional<std::string> record_log_goes_on() {
    const std::optional<snapshot::SavedRecord> r = snapshot::read_saved();
    if (!r || r->generation != g_) return std::string(snapshot::GEN_FILE) + " changed while the AOF was being turned on";
    if (std::optional<std::string> e = write_saved(g_, r->dump, std::nullopt)) return e;
    return sync_dir();
  }

  const store::Store& s_;
  const uint64_t g_;
  const uint64_t seen_;
  bool switched_ = false;
};

// REQUIRES: the checkpoint lock.
std::optional<std::string> turn_on_locked(const store::Store& s) {
  if (AOF_ENABLED.load()) return std::nullopt;
  if (!WRITER_RUNNING.load()) return std::string("the AOF writer has not started yet");
  const uint64_t seen = off_requests();
  REWRITE_ACTIVE.store(true);
  const TurnOnClock::time_point t0 = TurnOnClock::now();
  const uint64_t g = next_generation();
  std::optional<std::string> result;
  if (std::optional<std::string> e = settle_turn_over()) {
    result = e;
  } else {
    std::string error;
    const int fd = open_enabling_log(g, error);
    if (fd < 0) {
      result = "a new " + std::string(ENABLING_FILE) + " cannot be made: " + error;
    } else {
      // A write that saw the log on before it went off has queued its
      // records once a cut is held: they go to the old log, never the new.
      { sync::write_gate::CutGuard cut = sync::write_gate::cut(); }
      open_pending_log(fd);
      Sequence seq(s, g, seen);
      result = seq.run();
    }
  }
  if (!result) {
    AOF_LAST_REWRITE_OK.store(true);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(TurnOnClock::now() - t0).count();
    AOF_LAST_REWRITE_MS.store(ms < 0 ? 0 : ms);
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    stats::LAST_SAVE.store(secs < 0 ? 0 : static_cast<uint64_t>(secs), std::memory_order_relaxed);
  }
  REWRITE_ACTIVE.store(false);
  // The log went on and counted, but a CONFIG SET appendonly no came since:
  // the answer says what holds now.
  if (!result && off_requests() != seen) result = std::string(TURNED_OFF);
  return result;
}

}  // namespace

bool turning_on() noexcept { return TURNING_ON.load(); }

std::optional<std::string> turn_log_on(const store::Store& s) {
  // The snapshot would be of the dropped dataset: refused at once rather
  // than waiting out the load (one that comes in between waits for the
  // lock and then snapshots the master's dataset).
  if (snapshot::LOADING_OVER_DROPPED.load()) return std::string(LOADING_OVER_DROPPED_TEXT);
  std::string error;
  auto lock = lock_checkpoint(error);
  if (!lock) return error;
  TURNING_ON.store(true);
  std::optional<std::string> result = turn_on_locked(s);
  TURNING_ON.store(false);
  if (result) base::loglevel::log_at(base::loglevel::WARN, "CONFIG SET appendonly yes: " + *result);
  return result;
}

config::Reply turned_on_reply(const std::optional<std::string>& error) {
  return error ? config::Reply::error("ERR enabling AOF failed: " + *error) : config::Reply::ok();
}

void switch_log_off() {
  base::MutexLock g(SWITCH);
  ++OFF_REQUESTS;
  AOF_ENABLED.store(false);
}

void install_log_switch(const store::Store& s) {
  config::in_force::shared_services().turn_aof_on = [s] {
    if (sync::write_gate::DEPTH > 0) return turned_on_reply(std::string(IN_TRANSACTION));
    // The cut is taken by a plain thread, never by a worker's own.
    std::optional<std::string> error;
    try {
      std::thread t([&] {
        base::thread_names::set_current("velmor-save");
        error = turn_log_on(s);
      });
      t.join();
    } catch (const std::system_error& e) {
      error = base::os_error_text(e.code().value());
    }
    return turned_on_reply(error);
  };
}

namespace {
thread_local command_context::HeldResults<std::optional<config::Reply>> HELD_TURN_ONS;
}  // namespace

HeldTurnOn held_turn_on(const command_context::CommandContext& ctx) {
  if (ctx.parking == nullptr) return HeldTurnOn::none;
  const std::optional<bool> done = HELD_TURN_ONS.done_for(ctx);
  if (!done) return HeldTurnOn::none;
  return *done ? HeldTurnOn::done : HeldTurnOn::running;
}

std::optional<config::Reply> hold_turn_on(const command_context::CommandContext& ctx) {
  auto answer = std::make_shared<std::promise<std::optional<config::Reply>>>();
  std::shared_future<std::optional<config::Reply>> pending = answer->get_future().share();
  try {
    std::thread([answer, s = ctx.services.store] {
      base::thread_names::set_current("velmor-save");
      answer->set_value(turned_on_reply(turn_log_on(s)));
    }).detach();
  } catch (const std::system_error& e) {
    return turned_on_reply(base::os_error_text(e.code().value()));
  }
  HELD_TURN_ONS.hold(ctx, std::move(pending));
  return std::nullopt;
}

std::optional<std::optional<config::Reply>> collect_turn_on(const command_context::CommandContext& ctx) {
  std::optional<std::optional<config::Reply>> got = HELD_TURN_ONS.collect(ctx, std::optional<config::Reply>());
  // Turned off again since it went on (CONFIG SET appendonly no, by another
  // client or earlier in the same transaction): OK would not be so.
  if (got && *got && (*got)->is_ok() && !AOF_ENABLED.load()) return turned_on_reply(std::string(TURNED_OFF));
  return got;
}

void forget_turn_on(const command_context::CommandContext& ctx) {
  if (ctx.parking == nullptr) return;
  const std::optional<std::optional<config::Reply>> dropped = HELD_TURN_ONS.forget(ctx);
  if (dropped && *dropped && (*dropped)->is_ok()) switch_log_off();
}

}  // namespace velmor::persistence::aof
