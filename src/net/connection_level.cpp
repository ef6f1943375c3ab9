// The connection-level path: its gates in order and the dispatch to the
// handler of the request's family.
#include "net/connection_level.h"

#include <utility>

#include "base/text.h"
#include "events/monitor.h"
#include "stats/cmdstats/cmdstats.h"
#include "stats/slowlog.h"
#include "stats/stats.h"
#include "txn/watch.h"

namespace velmor::net {

bool ascii_eq_ignore_case(std::string_view a, std::string_view b) { return base::ascii_iequal(a, b); }

bool is_quit(std::string_view name) { return ascii_eq_ignore_case(name, "quit"); }

bool is_connection_level_name(std::string_view name) {
  const command_table::CommandRow* row = command_table::find_any_case(name);
  return row != nullptr && row->has(command_table::flag::CONN);
}

bool allowed_before_login(std::string_view name) {
  return ascii_eq_ignore_case(name, "auth") || ascii_eq_ignore_case(name, "hello") ||
         ascii_eq_ignore_case(name, "reset");
}

namespace connection_level {

namespace {

constexpr std::array<Handle, command_table::FAMILY_COUNT> handlers() {
  using command_table::Family;
  std::array<Handle, command_table::FAMILY_COUNT> h{};
  h[static_cast<std::size_t>(Family::txn)] = &transaction;
  h[static_cast<std::size_t>(Family::pubsub)] = &subscription;
  h[static_cast<std::size_t>(Family::acl)] = &login;         // AUTH
  h[static_cast<std::size_t>(Family::connection)] = &login;  // HELLO, RESET
  h[static_cast<std::size_t>(Family::server)] = &server;
  return h;
}

}  // namespace

constinit const std::array<Handle, command_table::FAMILY_COUNT> HANDLERS = handlers();

Session::Session(const command_context::Services& svc, uint64_t id, std::string_view peer_addr,
                 clients::PushSender push, std::shared_ptr<pubsub::Subscriber>& sub)
    : services(svc),
      client_id(id),
      peer(peer_addr),
      hub_push(std::move(push)),
      subscriber(sub) {
  tx.registry = txn::watch::registry_for(services.store);
  // A connection starts logged in as "default" when that user is open (its
  // record names "default" from the start).
  login.start(*services.users);
  if (login.logged_in())
    services.registry->update(client_id, [&](clients::ClientInfo& c) { c.user_incarnation = login.incarnation; });
  // AUTH, HELLO and the subscribe family queued in a transaction run at EXEC
  // as they would outside it, against this connection's state.
  tx.login = [this](Argv a, command_context::CommandContext& ctx) {
    commands::login::Login l{*services.users, *services.acl_log, *services.registry, peer, client_id, login};
    std::string reply = a[0].size() == 4 ? l.auth(a) : l.hello(a, protocol, *services.repl);
    ctx.user = login.user ? std::string_view(*login.user) : std::string_view();
    ctx.user_incarnation = login.incarnation;
    return reply;
  };
  tx.subscribe = [this](Argv a) { return subscription_in_exec(*this, a); };
}

void Session::leave() {
  // The hub forgets this connection's subscriptions.
  if (subscriptions) drop_subscriptions(*this);
  // The restriction counters forget this connection.
  login.release();
  commands::transaction::unwatch(tx);
  services.monitors->stop(client_id);
}

Step run(Session& s, command_context::CommandContext& ctx, std::string_view upper, const command_table::CommandRow* row) {
  // 1. A client that has not logged in may only log in or reset.
  if (!s.login.logged_in() && upper != "AUTH" && upper != "HELLO" && upper != "RESET") {
    stats::record_error_reply_stats("NOAUTH Authentication required.");
    return Step::answer(std::string(NOAUTH_REPLY));
  }
  const bool own = row != nullptr && row->has(command_table::flag::CONN);
  if (s.login.logged_in()) {
    // 2. Access rights of the commands served here (the pipeline checks every
    // other; a transaction's commands are checked as they are queued).
    if (own && !s.tx.in_multi) {
      if (std::optional<pipeline::Outcome> refused = pipeline::access_refusal(ctx, upper, false))
        return Step::of(std::move(*refused));
    }
    // 3. The subscriber context.
    if (std::optional<Step> answered = subscriber_context(s, ctx.argv, upper)) return std::move(*answered);
  }
  // 4. Inside MULTI: queued, or run at once when it is one of the
  // transaction's own commands.
  if (s.tx.in_multi) return transaction(s, ctx, upper);
  // 5. The handler of the row's family.
  if (own) {
    if (const Handle h = HANDLERS[static_cast<std::size_t>(row->family)]; h != nullptr) return h(s, ctx, upper);
  }
  return Step::ordinary();
}

void record_slow(const command_context::Services& services, Argv argv, uint64_t client_id, std::string_view peer) {
  std::string name = services.registry->update(client_id, [](clients::ClientInfo& c) { return c.name; })
                         .value_or(std::string());
  services.slow_log->record(argv, stats::cmdstats::LAST_US, peer, std::move(name));
}

}  // namespace connection_level

}  // namespace velmor::net
