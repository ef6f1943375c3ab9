// The transaction's connection-level handler: MULTI, EXEC, DISCARD, WATCH,
// UNWATCH and RESET as the connection runs them, and every request inside
// MULTI (queued there, or refused).
#include <string>

#include "commands/hash_import/hash_import.h"
#include "events/monitor.h"
#include "net/connection_level.h"
#include "tracking/tracking.h"

namespace velmor::net::connection_level {

namespace {

// The rest of RESET once its transaction part answered: protocol, name,
// what a node proved and marked, login, MONITOR, client-side caching and HIMPORT field sets.
void reset_connection(Session& s) {
  const command_context::Services& svc = s.services;
  s.protocol = 2;
  s.login.reset(*svc.users);
  svc.registry->update(s.client_id, [&](clients::ClientInfo& c) {
    c.name.clear();
    c.forget_peer();
    c.no_evict = false;
    c.user = "default";
    c.user_incarnation = s.login.logged_in() ? s.login.incarnation : 0;
    c.resp = 2;
    c.flags = "N";
  });
  svc.monitors->stop(s.client_id);
  tracking::switch_off(*svc.tracking_table, *svc.registry, s.client_id);
  commands::hash_import::forget_client(s.client_id);
}

}  // namespace

Step transaction(Session& s, command_context::CommandContext& ctx, std::string_view upper) {
  pipeline::Outcome out = commands::transaction::run(s.tx, ctx);
  if (out.held()) {
    Step held;
    held.next = Next::held;
    held.wait = out.wait;
    return held;
  }
  if (upper == "RESET" && out.reply == "+RESET\r\n") reset_connection(s);
  // MULTI and EXEC reach MONITOR here, by the name as written, once they have
  // answered (after the transaction's own commands).
  if (upper == "MULTI" || upper == "EXEC") {
    const std::string_view name[1] = {ctx.argv[0]};
    events::monitor::feed(s.services.monitors.get(), name, ctx.db, s.peer);
  }
  return Step::of(std::move(out));
}

}  // namespace velmor::net::connection_level
