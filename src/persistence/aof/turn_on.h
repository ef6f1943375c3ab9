// persistence::aof (turn on): CONFIG SET appendonly yes and no at run time.
//
// Turning the log on ends the regime in which only the snapshot keeps data:
// what the next regime depends on is written before it is trusted. The log
// has no record of the writes made while it was off, so the new log can only
// go on from a snapshot of the dataset as it is when logging starts; until
// that snapshot is on disk nothing in the new log counts as logged:
//  1. a new log is opened under the name appendonly.aof.enabling, headed by
//     the generation G of the snapshot to come, and becomes the open log,
//     pending (writer.h);
//  2. under one cut of the write gate the dataset is frozen and the log is
//     switched on: every write after the cut is in that log;
//  3. the frozen dataset is written; the old log files start-up would not
//     replay onto the old dump.vmr go (kept aside first when this process
//     never had them as its log); the snapshot is installed as dump.vmr of
//     G with the log files left recorded beside it, as a save with the log
//     off records them, so that start-up judges them older than it;
//  4. the pending log takes the place of appendonly.aof (the old files left
//     go: dump.vmr holds their writes), dump.vmr.gen is written for a log
//     that goes on from it, and the log counts: the replies and WAITAOFs
//     held since step 2 go after its next sync.
// Until step 4 the replies of the writes logged meanwhile wait (as under
// appendfsync always; everysec's 5 s give-up still applies), and a WAITAOF
// sees no sync. A crash before step 4 leaves the files as they were before
// the turn-on beside appendonly.aof.enabling, which start-up removes
// (nothing it holds was acknowledged as logged) and, after step 3, a dump.vmr
// that holds more. A failure at any step (a full disk included) gives the
// pending log up, switches the log off again and answers the error; the
// server goes on as durable as before. CONFIG SET appendonly no during the
// sequence turns the log off at once; the turn-on then gives up and answers
// that the log was turned off while it was being turned on.
//
// Concurrency: the sequence holds the checkpoint lock for its whole length
// and runs on a plain thread, never inside the write gate (its cut would be
// empty there, letting writers that hold no command gate land between the
// freeze and the switch unlogged). The switch itself and CONFIG SET
// appendonly no serialise on a mutex of their own, taken inside the cut and
// never while waiting for anything.
#pragma once

#include <optional>
#include <string>

#include "command_context/context.h"
#include "config/reply.h"
#include "store/store.h"

namespace velmor::persistence::aof {

// A turn-on is under way (it holds the checkpoint lock): the log may be
// switched on without counting yet.
bool turning_on() noexcept;

// CONFIG SET appendonly yes: the sequence above, on the calling thread
// (REQUIRES: a plain thread, outside the write gate). Waits for the
// checkpoint lock; refused at once while a full sync that flushed the local
// dataset loads the master's. None, or the text after "ERR enabling AOF
// failed: "; on failure the log is off.
std::optional<std::string> turn_log_on(const store::Store& s);
// The reply of CONFIG SET appendonly yes for what turn_log_on returned.
config::Reply turned_on_reply(const std::optional<std::string>& error);
// CONFIG SET appendonly no: the log is off when this returns, and a turn-on
// under way gives up.
void switch_log_off();

// Installs CONFIG SET's way to turn the log on (start-up): turn_log_on on a
// plain thread of its own, waited for. Inside the write gate (a transaction's
// run) it is refused: the cut would be empty, and the snapshot's whole write
// would stall the worker; a transaction turns the log on before its queue
// runs (below).
void install_log_switch(const store::Store& s);

// Turn-ons held for a worker's requests (ctx.parking set). The sequence (a
// snapshot written whole) runs on a thread of its own while the request is
// held, holding no gate, so that transactions and the worker's other
// connections go on meanwhile; the re-run collects what it came to. The
// request's words (ctx.argv) name the turn-on: CONFIG SET's own, or those of
// the CONFIG SET a transaction queued, whose EXEC holds until the turn-on is
// done and then runs the queue, where that CONFIG SET collects it. A
// connection stays on its worker, so the table (one per worker) needs no lock.
enum class HeldTurnOn : uint8_t { none, running, done };
HeldTurnOn held_turn_on(const command_context::CommandContext& ctx);
// Starts the turn-on for the request, held until it is done: nothing, or the
// reply when its thread could not start.
std::optional<config::Reply> hold_turn_on(const command_context::CommandContext& ctx);
// The reply of the request's turn-on once done (then forgotten), held (an
// empty reply) while it runs, nothing when none is held for it. A turn-on
// that went on answers OK only while the log is still on.
std::optional<std::optional<config::Reply>> collect_turn_on(const command_context::CommandContext& ctx);
// Forgets the request's finished turn-on unanswered (a transaction that did
// not run): a log it turned on goes off again, as it was found.
void forget_turn_on(const command_context::CommandContext& ctx);

}  // namespace velmor::persistence::aof
