// SAVE, BGSAVE, LASTSAVE, BGREWRITEAOF and SHUTDOWN: what each checks, starts
// and answers. The work itself (the snapshot, the log checkpoint, the
// shutdown sequence) belongs to persistence, replication and the accept loop.
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/loglevel.h"
#include "base/text.h"
#include "base/thread_names.h"
#include "command_context/context.h"
#include "commands/server/server_internal.h"
#include "net/stopping.h"
#include "persistence/aof/checkpoint.h"
#include "persistence/snapshot/files.h"
#include "replication/resync_files.h"
#include "replication/state.h"
#include "resp/write.h"
#include "stats/stats.h"
#include "sync/write_gate.h"

namespace velmor::commands::server {

namespace {

namespace w = resp::write;

// SAVE waits for its snapshot, but the cut that freezes the dataset is taken
// by a plain thread of its own, never by a worker (workers only try the gate).
std::optional<std::string> save_in_foreground(const store::Store& s, replication::ReplState& repl) {
  // When the gate depth is already above zero, the snapshot runs right here and no thread is
  // started. The path below joins its thread, so a caller must not hold anything that the new
  // thread would wait for, or neither could go on.
  if (sync::write_gate::DEPTH > 0) return replication::save_dataset(s, repl);
  std::optional<std::string> error;
  try {
    // Capturing by reference is sound only because join() follows before the function returns. The
    // join also makes the write to error visible here, so it needs no lock or atomic.
    std::thread t([&] {
      base::thread_names::set_current("velmor-save");
      error = replication::save_dataset(s, repl);
    });
    t.join();
  } catch (const std::system_error& e) {
    // std::thread throws system_error when no thread can be created. Turning it into an error text
    // lets SAVE answer with a normal error reply.
    error = std::string("the save could not start its thread: ") + e.what();
  }
  // An empty optional means the snapshot succeeded; otherwise it holds the reason that
  // save_command puts after "ERR save failed : ".
  return error;
}

void log_at(uint8_t level, const std::string& text) {
  if (base::loglevel::enabled(level)) base::loglevel::write(level, text);
}

// Body of the BGSAVE thread. It expects BGSAVE_IN_PROGRESS to be set already by bgsave_command,
// and clears it after either outcome. Nobody waits for the result, so a failure is reported only
// through the log and the stats.
void bgsave_task(const store::Store& s, replication::ReplState& repl) {
  const auto t0 = std::chrono::steady_clock::now();
  if (std::optional<std::string> error = replication::save_dataset(s, repl)) {
    log_at(base::loglevel::ERROR,
           "Background save failed: " + *error +
               ". The previous dump.vmr is kept; LASTSAVE does not move and INFO persistence shows "
               "rdb_last_bgsave_status:err. Check free disk space and write permission on the data directory");
    // Only the status changes on failure; the change counter and the last duration keep their
    // earlier values.
    stats::LAST_BGSAVE_OK.store(false, std::memory_order_relaxed);
  } else {
    stats::reset_rdb_changes();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count();
    // The cast to seconds truncates, so a save of 1.9 s is stored as 1 and one of 300 ms as 0.
    stats::LAST_BGSAVE_SECS.store(secs < 0 ? 0 : secs, std::memory_order_relaxed);
    stats::LAST_BGSAVE_OK.store(true, std::memory_order_relaxed);
  }
  // Must stay the last step. The release store pairs with the acq_rel exchange in bgsave_command,
  // so whoever starts the next save sees the results stored above.
  stats::BGSAVE_IN_PROGRESS.store(false, std::memory_order_release);
}

}  // namespace

std::string save_command(CommandContext& ctx) {
  if (std::optional<std::string> error = save_in_foreground(ctx.services.store, *ctx.services.repl)) return w::resp_error("ERR save failed : " + *error);
  stats::reset_rdb_changes();
  return w::resp_simple("OK");
}

std::string bgsave_command(CommandContext& ctx) {
  // The exchange tests and claims the flag in one step, so of two simultaneous BGSAVEs only one
  // gets false back and goes on. The loser has changed nothing, as the flag was already true.
  if (stats::BGSAVE_IN_PROGRESS.exchange(true, std::memory_order_acq_rel))
    return w::resp_error("ERR Background save already in progress");
  try {
    // The detached thread can outlive this call and ctx, so the lambda holds its own store and
    // repl instead of referring to ctx.
    std::thread([s = ctx.services.store, repl = ctx.services.repl] {
      base::thread_names::set_current("velmor-bgsave");
      bgsave_task(s, *repl);
    }).detach();
  } catch (const std::system_error& e) {
    log_at(base::loglevel::ERROR, std::string("Background save could not start its thread: ") + e.what());
    stats::LAST_BGSAVE_OK.store(false, std::memory_order_relaxed);
    // With no thread running, bgsave_task will not clear the flag. Without this store each later
    // BGSAVE would be refused as already in progress.
    stats::BGSAVE_IN_PROGRESS.store(false, std::memory_order_release);
  }
  return w::resp_simple("Background saving started");
}

std::string lastsave_command(CommandContext&) {
  return w::resp_integer(static_cast<int64_t>(stats::LAST_SAVE.load(std::memory_order_relaxed)));
}

std::string bgrewriteaof_command(CommandContext& ctx) {
  if (!replication::logs_now(ctx)) return w::resp_error("ERR AOF is not enabled");
  // A BGREWRITEAOF that found the thread running is served by its next pass.
  if (std::optional<std::string> error = persistence::aof::checkpoint_in_background(ctx.services.store))
    return w::resp_error("ERR Background append only file rewriting could not start: " + *error);
  return w::resp_simple("Background append only file rewriting started");
}

// Only records a request in two atomics and answers. A missing option counts as SAVE, and
// arguments after the first are not read.
std::string shutdown_command(CommandContext& ctx) {
  std::string option;
  if (ctx.argv.size() >= 2 && base::is_valid_utf8(ctx.argv[1])) {
    option = std::string(ctx.argv[1]);
    // Uppercases ASCII letters only, so "nosave" matches NOSAVE ('n' is 110, 'N' is 78). The error
    // text below therefore shows the option in capitals.
    for (char& c : option)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  uint8_t mode = 0;
  if (option.empty() || option == "SAVE") {
    mode = 0;
  } else if (option == "NOSAVE") {
    mode = 1;
  } else if (option == "NOW") {
    mode = 2;
  } else if (option == "FORCE") {
    mode = 3;
  } else if (option == "ABORT") {
    // Withdraws the request and leaves SHUTDOWN_MODE as it was. The answer is OK even if no
    // shutdown was pending.
    net::SHUTDOWN_PENDING.store(false, std::memory_order_relaxed);
    return w::resp_simple("OK");
  } else {
    return w::resp_error("ERR SHUTDOWN requires NOSAVE, SAVE, NOW, FORCE, or ABORT, not '" + option + "'");
  }
  net::SHUTDOWN_MODE.store(mode, std::memory_order_relaxed);
  net::SHUTDOWN_PENDING.store(true, std::memory_order_relaxed);
  return w::resp_simple("OK");
}

}  // namespace velmor::commands::server
