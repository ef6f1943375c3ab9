#include "pipeline/command.h"
#include "stats/stats.h"
#include "replication/script_feed.h"
#include "pipeline/side_effects.h"

#include "pipeline/classify.h"
#include "persistence/aof/sink.h"
#include "base/names.h"
#include "resp/write.h"

namespace velmor::pipeline {

namespace {

bool is_error(std::string_view reply) noexcept { return !reply.empty() && reply[0] == '-'; }

// 1 to 5 bytes starting with a null, integer or aggregate type byte: the only
// replies the changed-nothing test can accept.
bool is_short(std::string_view reply) noexcept {
  if (reply.empty() || reply.size() > 5) return false;
  const char c = reply[0];
  return c == '$' || c == '*' || c == ':' || c == '_' || c == '~';
}

}  // namespace

SideEffects write_side_effects(CommandContext& ctx, std::string_view name, std::string_view reply, bool mutates) {
  // A stale mark from work outside any command must not be blamed on this one.
  (void)persistence::aof::take_record_lost();
  const Services& svc = ctx.services;
  replication::ReplState& repl = *svc.repl;
  bool wrote = false;

  if (!mutates) {
    // PUBLISH reaches the replicas in command order; the log never sees it.
    if ((base::name_is(name, "PUBLISH") || base::name_is(name, "SPUBLISH")) && !svc.cluster->enabled.load(std::memory_order_relaxed) &&
        !ctx.replicated && !repl.is_replica.load(std::memory_order_relaxed) && !is_error(reply) &&
        repl.replicas.load(std::memory_order_relaxed) != 0)
      replication::propagate_in_order(repl, svc.propagation.get(), resp::write::encode_resp_command(ctx.argv));
  } else if (!is_error(reply) && !(ctx.blocking != nullptr && ctx.blocking->parked)) {
    // (A parked blocking command has written nothing yet.)
    settle_written_keys(ctx, name);
    if (!ctx.replicated && repl.resync_point_held.load(std::memory_order_relaxed)) repl.set_resync_point(std::nullopt);
    wrote = true;
    if (!ctx.left_unchanged) {
      const bool nothing = is_short(reply) && changed_nothing(name, ctx.argv, reply);
      if (!nothing && replication::write_is_observed(ctx)) {
        for (const auto& command : replication::script_feed::commands_for_propagation(ctx, name, ctx.argv, reply))
          replication::replicate_one_write(ctx, command);
      }
      if (ctx.watch != nullptr && ctx.watch->has_watchers()) notify_watchers_of_changed_keys(ctx, name, reply);
      if (!nothing && !(base::name_is(name, "XREADGROUP") && !replication::script_feed::CHANGED)) ++stats::TL_RDB_CHANGES;
    }
  }

  if (tracking::TRACKING_CLIENT_COUNT.load(std::memory_order_relaxed) != 0)
    track_for_clients(ctx, name, reply, wrote, mutates);
  txn::watch::UNCHANGED.clear();
  return SideEffects{persistence::aof::take_record_lost()};
}

SideEffects apply_write_side_effects(CommandContext& ctx, std::string_view name, std::string_view reply) {
  return write_side_effects(ctx, name, reply, replication::command_mutates_for_replication(name, ctx.argv));
}

void replace_watch_begin(commands::CommandContext&, std::string_view) {}
void replace_watch_end(commands::CommandContext&, std::string_view) {}

}  // namespace velmor::pipeline
