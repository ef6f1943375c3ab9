// commands::handler: the one entry through which every command runs.
//
// Callers: the connection task (each client command), the transaction executor
// (each queued command), the replica's apply environment (each command of the
// master's stream). Each fills a CommandContext (command_context/context.h) and calls
// execute_command, which counts and times the command and runs it: the check
// sequence (arity, cluster routing, read-only replica, minimum replicas,
// loading, access rights, memory estimate), then the command gate, for writes
// the write-gate slot, the pause and hand-over holds, the out-of-memory
// refusal, the script tag lock and the write-order stripes, lazy expiry of the
// named keys and the MONITOR feed, then the dispatch to the command families
// (pipeline/dispatch.h), the after-dispatch bookkeeping and the write side
// effects (pipeline/side_effects.h). The locks are released before it returns.
//
// A command never blocks its worker thread. Everything that would wait — an
// alone command closing or holding the command gate, a write-gate cut, a busy
// script tag lock, a CLIENT PAUSE, a slot hand-over, a key being moved — makes
// execute_command release every lock it took and return a held Outcome saying
// what the request waits for. The connection keeps the request, waits without
// holding anything (a pause gate for Wait::client_pause, a short timer or a
// yield for the others) and calls execute_command again with the same request
// from the start; a held run is not counted, timed or recorded. Only a command
// that must run alone leaves state between runs: its gate take in progress, kept
// in the connection's Parking (command_context/context.h) so the second run resumes
// the take instead of queueing behind newcomers. A context without Parking (a
// plain thread: replica session, blocking pool) waits in place instead and never
// gets a held outcome other than Wait::client_pause.
//
// The lock order of one command: command gate (shared, or every slot when the
// command runs alone), write-gate slot, script tag lock, write-order stripes
// ascending, then inside the families the shard locks ascending and value
// locks. Side effects run with these still held.
//
// Errors are replies: every refusal is a RESP error reply, never a failure of
// the call. The one exception is a login whose user is gone (or made again)
// since the connection checked it: nothing is answered and the connection
// ends (Outcome::login_gone).
//
// Hot path: runs for every command. For a read of one key with nobody
// observing, the pipeline costs a stack upper-casing of the name, one probe of
// the command table (command_table/table.h) whose row then serves the arity
// check, the classifications, the key positions and the dispatch, one shared
// take of the thread's gate slot and a handful of flag reads; it allocates
// nothing of its own (only the family's reply).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>
#include <string>
#include <string_view>

#include "pipeline/command.h"

namespace velmor::command_table {
struct CommandRow;
}

namespace velmor::pipeline {

// The 22-byte reply by which a command says a CLIENT PAUSE holds it.
inline constexpr std::string_view HELD_MARKER{"\0held by CLIENT PAUSE\0", 22};

// What a held request waits for before the connection runs it again.
enum class Wait : uint8_t {
  none,          // not held: `reply` is final
  client_pause,  // a CLIENT PAUSE holds it: park at the pause gate until it ends
  gate,          // another command runs alone (or is closing the gate): retry soon
  gate_closing,  // this command's own alone take is under way (kept in Parking): retry soon
  write_cut,     // a snapshot or replication cut holds the write gate: retry soon
  tag_lock,      // another script holds the hash tag's lock: retry soon
  stripes,       // another write holds one of the keys' write-order locks: retry soon
  handoff,       // a slot hand-over or failover hold is in force: retry when it ends
  moving_keys,   // a key of the command is being moved: retry when the batch is let go
  family,        // the command waits for something of its own (DEBUG SLEEP, BACKUP): retry
                 // soon; its runs count as one command from the first run's start
};

struct Outcome {
  // The finished reply when not held; HELD_MARKER for Wait::client_pause;
  // empty for the other waits.
  std::string reply;
  Wait wait = Wait::none;
  // The connection must be closed once this reply is written.
  bool close_after_write = false;
  // The command did not run: the user the connection's login holds is gone,
  // or its name now belongs to another incarnation. The connection closes
  // without answering it or anything sent after it (`reply` is empty).
  bool login_gone = false;
  // `reply` is the routing's refusal: this node does not serve the command's
  // slot now (a parked command's re-run after a change of role gives it to
  // the client instead of the force-unblock error).
  bool routed_away = false;

  bool held() const noexcept { return wait != Wait::none; }
  static Outcome gone() { return Outcome{std::string(), Wait::none, true, true}; }
};

// Runs one command from its context. Never fails; never blocks a context that
// has Parking (see the file comment).
// REQUIRES: the context's services are all set; *ctx.db is below the store's
// database count.
Outcome execute_command(CommandContext& ctx);

// The same for a caller that has already upper-cased the name (upper_name)
// and found its row (command_table::find_command; null when there is none),
// as the connection task has to route the request.
// REQUIRES: as above; ctx.argv is not empty.
Outcome execute_command(CommandContext& ctx, std::string_view name, const command_table::CommandRow* row);

// The check sequence, gate, dispatch and side effects, without the counting
// and timing of execute_command. `name` is the upper-cased name, `row` its
// row; `t0` the monotonic reading execute_command took.
Outcome run_command(CommandContext& ctx, std::string_view name, const command_table::CommandRow* row,
                    std::chrono::steady_clock::time_point t0);

// The access check of a request that does not go through run_command: a
// command the connection serves itself, or one being queued in a transaction
// (`queued`: a denial is logged with the context "multi"). Nothing when the
// connection is not logged in or the user may run it; Outcome::gone() when
// the user its login holds is gone or is another incarnation now; else the
// reply: the unknown-command or arity error when that applies, "ERR Command
// not allowed inside a transaction" for PSYNC, SAVE, SHUTDOWN and SYNC being
// queued, otherwise the logged NOPERM text. `name` is the upper-cased name.
std::optional<Outcome> access_refusal(CommandContext& ctx, std::string_view name, bool queued);

// Whether what the search-schema command in the context makes holds here
// now: its family, asked to change nothing, says it is in place. Asked once
// a spread is over, here and (CLUSTER SCHEMACHECK) on the other masters, so
// that a clashing change from elsewhere that came in meanwhile is told.
// False for a command that is not a search-schema command, or of a wrong
// argument count. `name` is the upper-cased name, `row` its row.
bool schema_change_holds(CommandContext& ctx, std::string_view name, const command_table::CommandRow* row);

// The same look asked on a caller's behalf (CLUSTER SCHEMACHECK): the
// caller is told only what the command would tell it. Its rights on the
// command are judged as if it ran it (a refusal is logged as one), and so
// are its argument count, the names it gives and its rights on the index's
// documents; the refusal's reply is the answer then, else whether it holds.
std::variant<bool, std::string> schema_change_holds_for_caller(CommandContext& ctx, std::string_view name,
                                                               const command_table::CommandRow* row);

// Records the denial in the ACL log (reason "command", "channel", or "key"
// for a key or an index's keys) for the context's user and client; its
// NOPERM text.
std::string logged_denial(const CommandContext& ctx, const acl::Denied& d);

// The upper-cased name of argv[0] into `buf` (up to 32 bytes, ASCII letters
// mapped; empty when a byte is 0x80 or above), or for a longer name into `heap`
// after decoding it as UTF-8 with replacement. Returns a view of the result.
std::string_view upper_name(std::string_view name, char (&buf)[32], std::string& heap);

// Latency events are "fast-command" for the 85 commands whose row has the
// fast flag, "command" otherwise.
bool is_fast_command(std::string_view name) noexcept;
// The 34 commands whose row says they still run while the server is loading.
bool runs_while_loading(std::string_view name) noexcept;

}  // namespace velmor::pipeline
