// The subscriptions' connection-level handler: the subscribe family, the
// RESP2 subscriber context, and the subscription commands EXEC runs from a
// transaction's queue.
#include <array>
#include <memory>
#include <string>

#include "acl/revocation.h"
#include "base/text.h"
#include "cluster/routing.h"
#include "keyspace/eviction.h"
#include "mem/memory_use.h"
#include "net/connection_level.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "stats/stats.h"

namespace velmor::net::connection_level {

namespace {

// Stores the connection's numbers of channels, patterns and shard channels in
// its registry record (CLIENT LIST).
void record_counts(const Session& s, std::array<std::size_t, 3> sizes) {
  s.services.registry->update(s.client_id, [&](clients::ClientInfo& c) {
    c.sub = sizes[0];
    c.psub = sizes[1];
    c.ssub = sizes[2];
  });
}

// Whether subscribing is refused for memory: a limit in force, exceeded, and
// the noeviction policy.
bool subscribe_over_memory() {
  if (RUNTIME_MAXMEMORY.load(std::memory_order_relaxed) == 0) return false;
  return keyspace::eviction::POLICY.load(std::memory_order_relaxed) == 0 && mem::memory_use::over_limit();
}

// Runs one of the six commands against the connection's subscriptions,
// opening them first when there are none; leaves subscriber mode when nothing
// remains subscribed.
std::string subscribe(Session& s, Argv argv, std::string_view upper) {
  // A shard channel lives in its slot's shard: subscribing to it on a node
  // that does not serve the slot would never deliver a message.
  if (upper == "SSUBSCRIBE" && argv.size() >= 2) {
    const Argv channels = argv.subspan(1);
    if (std::optional<std::string> refusal = cluster::routing::shard_subscribe_refusal(*s.services.cluster, channels))
      return std::move(*refusal);
  }
  if (!s.subscriptions) {
    auto sub = std::make_shared<pubsub::Subscriber>(
        s.client_id,
        [tx = s.hub_push](std::string frame) mutable {
          return tx.try_send(std::move(frame)) == clients::PushResult::kSent;
        },
        [reg = s.services.registry, id = s.client_id] { reg->kill(id); });
    s.subscriptions.emplace(s.services.events->hub, sub);
    s.subscriber = std::move(sub);
  }
  s.subscriber->protocol.store(s.protocol, std::memory_order_relaxed);
  const bool subscribing = upper == "SUBSCRIBE" || upper == "PSUBSCRIBE" || upper == "SSUBSCRIBE";
  std::string reply = s.subscriptions->handle(argv, s.protocol, subscribing && subscribe_over_memory());
  // The users changed since this was checked: the change's own look at
  // subscribers may have come before these names.
  if (subscribing && s.login.epoch != acl::ACL_EPOCH.load(std::memory_order_acquire))
    acl::close_if_revoked(*s.services.users, s.subscriptions->subscriber(), *s.services.registry);
  record_counts(s, s.subscriptions->sizes());
  if (s.subscriptions->empty()) s.subscriptions.reset();
  return reply;
}

}  // namespace

Step subscription(Session& s, command_context::CommandContext& ctx, std::string_view upper) {
  return Step::answer(subscribe(s, ctx.argv, upper));
}

std::string subscription_in_exec(Session& s, Argv argv) {
  char buf[32];
  std::string heap;
  return subscribe(s, argv, pipeline::upper_name(argv[0], buf, heap));
}

void drop_subscriptions(Session& s) {
  s.subscriptions.reset();
  record_counts(s, {0, 0, 0});
}

std::optional<Step> subscriber_context(Session& s, Argv argv, std::string_view upper) {
  if (!s.subscriptions || pubsub::is_subscription_command(upper)) return std::nullopt;
  if (upper == "RESET") {
    // RESET leaves subscriber mode; the rest of it runs as usual.
    drop_subscriptions(s);
    return std::nullopt;
  }
  if (s.protocol >= 3) return std::nullopt;
  if (upper == "PING") {
    // The subscribed form answers the pong frame, but takes no more
    // arguments than PING itself.
    if (argv.size() > 2) return Step::answer(resp::write::resp_error(resp::errors::wrong_arity("ping")));
    return Step::answer(pubsub::subscribed_pong(argv));
  }
  stats::record_error_reply_stats("ERR Can't execute");
  return Step::answer(pubsub::refused_in_context(base::to_utf8_lossy(argv[0])));
}

}  // namespace velmor::net::connection_level
