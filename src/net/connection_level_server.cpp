// The server family's connection-level handler: MONITOR, WAIT, WAITAOF, SYNC
// and PSYNC, each checked here and then handed back to the connection as what
// it must wait for or become.
#include <optional>
#include <string>
#include <variant>

#include "acl/check.h"
#include "base/clock.h"
#include "base/text.h"
#include "cluster/lost_data.h"
#include "net/connection_level.h"
#include "persistence/aof/writer.h"
#include "resp/errors.h"
#include "resp/write.h"

namespace velmor::net::connection_level {

namespace {

// WAITAOF's answer while the log is off.
std::string log_off_answer(Argv args) {
  const std::optional<int64_t> local = base::read_signed(args[1]);
  return local && *local != 0
             ? std::string("-ERR WAITAOF cannot be used when numlocal is set but appendonly is disabled.\r\n")
             : std::string("*2\r\n:0\r\n:0\r\n");
}

// WAITAOF: the argument checks, and the answer when no wait is due;
// otherwise the log offset to see synced and the deadline of the wait. How
// many local syncs and replicas are asked for does not change what is
// awaited: the log synced past its offset at the call, or the deadline.
// With the log off no sync is claimed, even if it was on at start: the
// writes made since it went off are in no log.
Step wait_log(Argv args) {
  if (args.size() < 4) return Step::answer("-" + resp::errors::wrong_arity("waitaof") + "\r\n");
  // Acquire: a log just turned on is seen with the offset its turn-on raised.
  if (!persistence::aof::AOF_ENABLED.load(std::memory_order_acquire)) return Step::answer(log_off_answer(args));
  const std::optional<int64_t> local = base::read_signed(args[1]);
  const std::optional<int64_t> replicas = base::read_signed(args[2]);
  if (!local || !replicas) return Step::answer("-ERR value is not an integer or out of range\r\n");
  // An unreadable timeout is an error, never a wait without end.
  const std::optional<int64_t> t = base::read_signed(args[3]);
  if (!t) return Step::answer("-ERR timeout is not an integer or out of range\r\n");
  if (*t < 0) return Step::answer("-ERR timeout is negative\r\n");
  Step step;
  step.next = Next::wait_log;
  if (*t > 0) step.deadline_us = blocking::deadline_after(base::clock::mono_us(), static_cast<uint64_t>(*t) * 1000);
  // The records of this connection's earlier commands are counted already.
  step.log_target = persistence::aof::AOF_WRITTEN.load(std::memory_order_acquire);
  // Turned off before the target is synced (a turn-on that gave up leaves
  // records no log holds): answered as if asked then.
  step.reply = log_off_answer(args);
  return step;
}

// SYNC and PSYNC pass the access check like any command; a refusal is left to
// the pipeline, which answers and logs it.
bool replica_request_allowed(const Session& s, Argv args) {
  if (!s.login.user) return false;
  std::string name(args[0]);
  for (char& ch : name) ch = base::ascii_upper(ch);
  return s.services.users->read_login(*s.login.user, s.login.incarnation, [&](const acl::AclUser* u) {
    return u != nullptr && !acl::check_permission(*u, name, args);
  });
}

// SYNC and PSYNC: a replica attaches. The connection becomes a replica link
// once this batch is out; bytes behind the command are never read.
Step replica(Session& s, Argv args) {
  if (!replica_request_allowed(s, args)) return Step::ordinary();
  const command_context::Services& svc = s.services;
  std::variant<std::string, replication::ReplicaHandOver> r =
      replication::replica_request(args, *svc.repl, *svc.registry, s.client_id, [&] {
        return svc.cluster ? cluster::lost_data_answer(*svc.cluster, *svc.registry, s.client_id, s.peer)
                           : std::nullopt;
      });
  if (std::string* answer = std::get_if<std::string>(&r)) return Step::answer(std::move(*answer));
  Step step;
  step.next = Next::hand_over;
  step.hand_over = std::move(std::get<replication::ReplicaHandOver>(r));
  return step;
}

}  // namespace

Step server(Session& s, command_context::CommandContext& ctx, std::string_view upper) {
  const Argv args = ctx.argv;
  if (upper == "MONITOR") {
    // The feed starts at the end of this batch, before its "+OK" is written.
    if (args.size() != 1) return Step::answer(resp::write::resp_error(resp::errors::wrong_arity("monitor")));
    Step step = Step::answer("+OK\r\n");
    step.next = Next::start_feed;
    return step;
  }
  if (upper == "WAIT") {
    // The replicas that acknowledged this connection's writes; the
    // connection waits for them (not the worker).
    auto parsed = replication::wait_args(args, s.services.repl->is_replica.load(std::memory_order_acquire));
    if (std::string* refusal = std::get_if<std::string>(&parsed)) return Step::answer(std::move(*refusal));
    Step step;
    step.next = Next::wait_replicas;
    step.replicas = std::get<replication::WaitRequest>(parsed);
    return step;
  }
  if (upper == "SYNC" || upper == "PSYNC") return replica(s, args);
  if (upper == "WAITAOF") return wait_log(args);
  return Step::ordinary();
}

}  // namespace velmor::net::connection_level
