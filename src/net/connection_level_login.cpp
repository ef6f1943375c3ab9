// The login's connection-level handler: AUTH and HELLO through the login
// service, counted and slow-logged here (with their secrets redacted by the
// slow log), and RESET, whose transaction part comes first.
#include <chrono>
#include <string>

#include "net/connection_level.h"
#include "stats/cmdstats/cmdstats.h"
#include "stats/slowlog.h"

namespace velmor::net::connection_level {

Step login(Session& s, command_context::CommandContext& ctx, std::string_view upper) {
  if (upper == "RESET") return transaction(s, ctx, upper);
  const bool auth = upper == "AUTH";
  if (!auth && upper != "HELLO") return Step::ordinary();
  const command_context::Services& svc = s.services;
  const Argv args = ctx.argv;
  commands::login::Login l{*svc.users, *svc.acl_log, *svc.registry, s.peer, s.client_id, s.login};
  const auto began = std::chrono::steady_clock::now();
  std::string r = auth ? l.auth(args) : l.hello(args, s.protocol, *svc.repl);
  const auto took = std::chrono::steady_clock::now() - began;
  stats::cmdstats::record(auth ? "AUTH" : "HELLO", args, r, took);
  stats::cmdstats::LAST_US =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(took).count());
  if (svc.slow_log->is_slow(stats::cmdstats::LAST_US)) record_slow(svc, args, s.client_id, s.peer);
  return Step::answer(std::move(r));
}

}  // namespace velmor::net::connection_level
