#include "commands/pubsub/pubsub.h"

#include <optional>
#include <string>
#include <vector>

#include "base/names.h"
#include "base/text.h"
#include "cluster/bus/links.h"
#include "cluster/state.h"
#include "events/keyspace_events.h"
#include "pubsub/hub.h"
#include "resp/errors.h"
#include "resp/write.h"

namespace velmor::commands::pubsub {

namespace {

using velmor::pubsub::PubSubHub;

constexpr std::string_view HELP[] = {
    "PUBSUB <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
    "CHANNELS [<pattern>]",
    "    Return the currently active channels matching a <pattern> (default: '*').",
    "NUMPAT",
    "    Return number of subscriptions to patterns.",
    "NUMSUB [<channel> ...]",
    "    Return the number of subscribers for the specified channels, excluding pattern subscriptions(default: no "
    "channels).",
    "SHARDCHANNELS [<pattern>]",
    "    Return the currently active shard level channels matching a <pattern> (default: '*').",
    "SHARDNUMSUB [<shardchannel> ...]",
    "    Return the number of subscribers for the specified shard level channel(s)",
    "HELP",
    "    Print this help.",
};

const PubSubHub& hub_of(const CommandContext& ctx) { return ctx.services.events->hub; }

void append_header(std::string& out, std::size_t n) {
  out.push_back('*');
  out.append(std::to_string(n));
  out.append("\r\n");
}

Reply names_reply(const CommandContext& ctx, std::size_t table) {
  std::optional<std::string_view> pattern;
  if (ctx.argv.size() > 2) pattern = ctx.argv[2];
  const std::vector<std::string> names = hub_of(ctx).names(table, pattern);
  std::string out;
  append_header(out, names.size());
  for (const std::string& n : names) out.append(resp::write::resp_bulk(n));
  return out;
}

Reply counts_reply(const CommandContext& ctx, std::size_t table) {
  const auto asked = ctx.argv.subspan(2);
  const auto counts = hub_of(ctx).counts(table, asked);
  std::string out;
  append_header(out, counts.size() * 2);
  for (const auto& [name, n] : counts) {
    out.append(resp::write::resp_bulk(name));
    out.append(resp::write::resp_integer(static_cast<int64_t>(n)));
  }
  return out;
}

Reply pubsub_command(const CommandContext& ctx) {
  if (ctx.argv.size() < 2) return resp::write::resp_error(resp::errors::wrong_arity("pubsub"));
  const std::string_view sub = ctx.argv[1];
  if (!base::is_valid_utf8(sub)) return resp::write::resp_error("ERR invalid subcommand");
  if (base::ascii_iequal(sub, "CHANNELS")) return names_reply(ctx, velmor::pubsub::CHANNELS);
  if (base::ascii_iequal(sub, "SHARDCHANNELS")) return names_reply(ctx, velmor::pubsub::SHARD_CHANNELS);
  if (base::ascii_iequal(sub, "NUMSUB")) return counts_reply(ctx, velmor::pubsub::CHANNELS);
  if (base::ascii_iequal(sub, "SHARDNUMSUB")) return counts_reply(ctx, velmor::pubsub::SHARD_CHANNELS);
  if (base::ascii_iequal(sub, "NUMPAT")) return resp::write::resp_integer(static_cast<int64_t>(hub_of(ctx).numpat()));
  if (base::ascii_iequal(sub, "HELP")) {
    std::string out;
    append_header(out, std::size(HELP));
    for (std::string_view line : HELP) out.append("+").append(line).append("\r\n");
    return out;
  }
  return resp::write::resp_error("ERR unknown subcommand '" + std::string(sub) + "'. Try PUBSUB HELP.");
}

}  // namespace

Reply publish(CommandContext& ctx, bool shard) {
  if (ctx.argv.size() != 3)
    return resp::write::resp_error(resp::errors::wrong_arity(shard ? "spublish" : "publish"));
  const PubSubHub& hub = hub_of(ctx);
  const uint64_t n = shard ? hub.spublish_from(ctx.argv[1], ctx.argv[2], ctx.client_id)
                           : hub.publish_from(ctx.argv[1], ctx.argv[2], ctx.client_id);
  // In cluster mode the message also goes to the other nodes (all of them,
  // or the channel's shard for SPUBLISH); they deliver it without passing it on.
  if (!ctx.replicated && ctx.services.cluster && ctx.services.cluster->enabled.load(std::memory_order_relaxed))
    cluster::bus::forward_publish(ctx.services.cluster, ctx.argv[1], ctx.argv[2], shard);
  return resp::write::resp_integer(static_cast<int64_t>(n));
}

MaybeReply handle(CommandContext& ctx, std::string_view name) {
  if (base::name_is(name, "PUBLISH")) return publish(ctx, false);
  if (base::name_is(name, "SPUBLISH")) return publish(ctx, true);
  if (base::name_is(name, "PUBSUB")) return pubsub_command(ctx);
  return std::nullopt;
}

}  // namespace velmor::commands::pubsub
