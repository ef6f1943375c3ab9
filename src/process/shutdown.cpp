#include "process/shutdown.h"

#include <unistd.h>

#include <chrono>
#include <string>
#include <variant>

#include "config/settings_in_force.h"
#include "base/exit_now.h"
#include "base/loglevel.h"
#include "client_pause/client_pause.h"
#include "persistence/aof/replaced_mark.h"
#include "persistence/aof/writer.h"
#include "persistence/snapshot/files.h"
#include "replication/hub.h"
#include "replication/resync_files.h"

namespace velmor::process::graceful_shutdown {


namespace {

using Clock = std::chrono::steady_clock;

uint64_t monotonic_ms(Clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The dataset in memory is not the master's whole yet (or is, and already on
// disk): what the files hold is what the next start loads, and the line says
// which dataset that is.
Outcome skip_save() {
  if (base::loglevel::enabled(base::loglevel::WARN)) {
    const char* kept =
        !persistence::aof::AOF_ENABLED.load()
            ? (::access(std::string(persistence::snapshot::DUMP_FILE).c_str(), F_OK) == 0
                   ? "the final save is skipped, and the next start loads dump.vmr as it was saved before this sync"
                   : "the final save is skipped, and the next start finds no dump.vmr and starts empty")
        : replication::full_sync_on_disk()
            ? "the final save is skipped, and the next start loads the master's dataset, which dump.vmr and the "
              "AOF already hold"
        : persistence::aof::find_replaced_mark() == persistence::aof::MarkFinding::Mixed
            ? "the final save is skipped; writes were logged on a dataset that an earlier full sync emptied, so "
              "the next start keeps dump.vmr and the AOF aside and starts empty"
            : "the final save is skipped, and the next start loads the dataset this node held before the sync, "
              "which dump.vmr and the AOF still hold";
    base::loglevel::write(base::loglevel::WARN,
                          std::string("Shutdown: this replica is in the middle of a full sync: ") + kept +
                              ". It follows a master after that start only if its configuration names one");
  }
  return Outcome{Outcome::Kind::save_skipped, {}};
}

}  // namespace

Outcome final_save_task(uint8_t mode) {
  const Clock::time_point start = Clock::now();
  const uint64_t timeout_s =
      config::in_force::shared_services().repl.shutdown_timeout.load(std::memory_order_relaxed);
  uint64_t deadline_ms = 0;
  if (mode != MODE_NOW) {
    client_pause::pause_all_clients();
    replication::end_replication_stream();
    const uint64_t timeout_ms = timeout_s > UINT64_MAX / 1000 ? UINT64_MAX : timeout_s * 1000;
    deadline_ms = saturating_add(monotonic_ms(Clock::now()), timeout_ms);
    replication::wait_for_replicas(deadline_ms);
  }

  // A full sync that dropped the local dataset holds the checkpoint lock
  // until the master's is live: the files still hold the dropped one, and
  // the dataset in memory is no whole one to save.
  if (persistence::snapshot::LOADING_OVER_DROPPED.load()) return skip_save();
  std::variant<replication::FinalSaveHold, std::string> hold = replication::hold_for_final_save();
  if (std::string* error = std::get_if<std::string>(&hold)) return Outcome{Outcome::Kind::save_failed, *error};
  // Deliberately leaked: nothing may run beside the final save, and the
  // process ends holding the gate and the checkpoint lock.
  new replication::FinalSaveHold(std::move(std::get<replication::FinalSaveHold>(hold)));
  replication::take_replication_save_lock();
  // Again, now that nothing else runs: writes that slipped in before the gate
  // closed are part of the stream the replicas are waited for.
  replication::end_replication_stream();

  if (mode != MODE_NOW && !replication::is_replica() && timeout_s != 0) {
    replication::wait_for_replicas(deadline_ms);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    replication::report_replicas(static_cast<uint64_t>(elapsed), timeout_s);
  }

  if (replication::in_full_sync()) return skip_save();
  if (!replication::take_role_lock_for_save()) return skip_save();
  if (replication::in_full_sync()) {
    replication::release_role_lock();
    return skip_save();
  }
  std::optional<std::string> error = replication::save_dataset();
  replication::release_role_lock();
  if (error) return Outcome{Outcome::Kind::save_failed, std::move(*error)};
  return Outcome{Outcome::Kind::saved, {}};
}

void finish(const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::saved:
      replication::note_clean_exit();
      if (base::loglevel::enabled(base::loglevel::INFO)) base::loglevel::write(base::loglevel::INFO, "Goodbye.");
      base::exit_now(0);
    case Outcome::Kind::save_failed:
      base::loglevel::write(base::loglevel::ERROR,
                      "Final snapshot failed: " + outcome.error +
                          ". Writes since the last successful save are not in dump.vmr (they are in the AOF, if "
                          "appendonly is on). Check free disk space and write permission on the data directory");
      base::exit_now(1);
    case Outcome::Kind::task_failed:
      base::loglevel::write(base::loglevel::ERROR, "Snapshot task panicked: " + outcome.error);
      base::exit_now(1);
    case Outcome::Kind::save_skipped:
      base::exit_now(0);
  }
  base::exit_now(1);
}

}  // namespace velmor::process::graceful_shutdown
