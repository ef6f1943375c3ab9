/*
 * Maps the subcommands of BACKUP onto calls of the persistence layer and turns their outcomes into
 * RESP replies. Most are answered within the call that received them. SEAL may take several runs
 * of the same request: the first begins the seal, starts a thread for the slow part and stores a
 * future, and later runs pick up its answer. The stored futures are the only state kept here, one
 * table per worker thread.
 */
#include "commands/backup/backup.h"

#include <future>
#include <memory>
#include <thread>

#include "base/text.h"
#include "base/thread_names.h"
#include "command_context/held_results.h"
#include "persistence/backup/backup.h"
#include "pipeline/handler.h"
#include "resp/errors.h"
#include "resp/write.h"

namespace velmor::commands::backup {

namespace {

namespace w = resp::write;
namespace pb = persistence::backup;

// Each entry is sent as a simple string of its own, so an entry must not contain a line break.
constexpr std::string_view HELP[] = {
    "BACKUP <subcommand>. Subcommands are:",
    "START",
    "    Open a backup: write a base snapshot and start collecting writes.",
    "LIST",
    "    Return the paths of the backup files that are complete.",
    "SEAL",
    "    Freeze the backup at this moment and write its manifest.",
    "CLEANUP",
    "    Remove the files of a sealed or failed backup.",
    "ABORT",
    "    Cancel a backup that has not been sealed.",
    "STATUS",
    "    Return the backup's state, error and start/end times.",
    "HELP",
    "    Print this help.",
};

// The backup calls return an error text or nothing; nothing means success.
Reply ok_or(const std::optional<std::string>& error) {
  return error ? w::resp_error(*error) : w::resp_simple("OK");
}

// SEALs of this worker's connections whose answer is awaited. A connection
// stays on its worker, so the table needs no lock.
thread_local command_context::HeldResults<Reply> SEALING;

// The lookup must come first: a held request runs this function again, and without it each run
// would try to begin another seal.
Reply seal(CommandContext& ctx) {
  if (std::optional<Reply> answer = SEALING.collect(ctx, std::string(pipeline::HELD_MARKER))) return std::move(*answer);
  pb::SealTicket t = pb::begin_seal();
  if (!t.refusal.empty()) return w::resp_error(t.refusal);
  // Read here, not in the thread, which may outlive this call and so must not use ctx.
  const uint64_t keep = pb::sealed_ttl(*ctx.services.options);
  if (ctx.parking == nullptr) return ok_or(pb::finish_seal(*ctx.services.repl, std::move(t), keep));

  // Promise and ticket are shared so that both this function and the thread can reach them. The
  // ticket is moved out only inside the thread's body, so it is still whole for the fallback when
  // the thread cannot be started.
  auto answer = std::make_shared<std::promise<Reply>>();
  auto ticket = std::make_shared<pb::SealTicket>(std::move(t));
  std::shared_future<Reply> pending = answer->get_future().share();
  try {
    std::thread([answer, ticket, keep, repl = ctx.services.repl] {
      base::thread_names::set_current("velmor-backup");
      answer->set_value(ok_or(pb::finish_seal(*repl, std::move(*ticket), keep)));
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait on: seal here rather than leave the backup unsealable.
    return ok_or(pb::finish_seal(*ctx.services.repl, std::move(*ticket), keep));
  }
  // Reached only once the thread is running; the fallback above returns its answer directly and
  // leaves nothing in the table.
  SEALING.hold(ctx, std::move(pending));
  return std::string(pipeline::HELD_MARKER);
}

Reply status(uint8_t protocol) {
  const pb::Status s = pb::status();
  std::vector<std::string> pairs = {w::resp_bulk("state"),      w::resp_bulk(s.state),
                                    w::resp_bulk("error"),      w::resp_bulk(s.error),
                                    w::resp_bulk("start_time"), w::resp_bulk(std::to_string(s.start_time)),
                                    w::resp_bulk("end_time"),   w::resp_bulk(std::to_string(s.end_time))};
  return w::resp_map_for(protocol, std::move(pairs));
}

}  // namespace

// The name is compared as it stands, so it must arrive in upper case, while the subcommand is
// accepted in any case.
MaybeReply handle(CommandContext& ctx, std::string_view name) {
  if (name != "BACKUP") return std::nullopt;
  const Argv argv = ctx.argv;
  if (argv.size() < 2) return w::resp_error(resp::errors::wrong_arity("backup"));
  // No subcommand takes arguments, so anything longer is an arity error that names the subcommand
  // in lower case.
  if (argv.size() > 2)
    return w::resp_error(resp::errors::wrong_arity("backup|" + base::ascii_lower(argv[1])));
  // Made valid UTF-8 because an unknown subcommand is echoed in the error, in upper case: foo
  // comes back as FOO. Only a to z are changed below, which leaves multi-byte characters whole.
  std::string sub = base::to_utf8_lossy(argv[1]);
  for (char& c : sub)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (sub == "START")
    return ok_or(pb::start(ctx.services.options->backupdirname, pb::Handles{ctx.services.store, ctx.services.repl}));
  if (sub == "LIST") {
    std::vector<std::string> out;
    for (const std::string& f : pb::list()) out.push_back(w::resp_bulk(base::to_utf8_lossy(f)));
    return w::resp_array(std::move(out));
  }
  if (sub == "SEAL") return seal(ctx);
  if (sub == "ABORT") return ok_or(pb::abort(ctx.services.repl));
  if (sub == "STATUS") return status(ctx.protocol);
  if (sub == "CLEANUP") return ok_or(pb::cleanup());
  if (sub == "HELP") {
    std::vector<std::string> lines;
    for (std::string_view l : HELP) lines.push_back(w::resp_simple(l));
    return w::resp_array(std::move(lines));
  }
  return w::resp_error("ERR unknown subcommand '" + sub + "'. Try BACKUP HELP.");
}

}  // namespace velmor::commands::backup
