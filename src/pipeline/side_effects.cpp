#include "pipeline/command.h"
#include "stats/stats.h"
#include "replication/script_feed.h"
#include "pipeline/side_effects.h"
#include "events/keyspace_events.h"
#include "store/store.h"

#include "pipeline/classify.h"
#include "persistence/aof/sink.h"
#include "base/names.h"
#include "cluster/state.h"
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

SideEffects write_side_effects(CommandContext& ctx, const Command& c, std::string_view reply, bool mutates) {
  const Services& svc = ctx.services;
  replication::ReplState& repl = *svc.repl;
  const std::string_view name = c.name;
  bool wrote = false;

  if (!mutates) {
    // PUBLISH reaches the replicas in command order; the log never sees it.
    if ((base::name_is(name, "PUBLISH") || base::name_is(name, "SPUBLISH")) && !svc.cluster->enabled.load(std::memory_order_relaxed) &&
        !ctx.replicated && !repl.is_replica.load(std::memory_order_relaxed) && !is_error(reply) &&
        repl.replicas.load(std::memory_order_relaxed) != 0)
      replication::propagate_in_order(repl, svc.propagation.get(), resp::write::encode_resp_command(ctx.argv));
  } else if (c.facts().write == command_table::WriteClass::stream_only) {
    // It changes no data: no settling, no held resync point given up, no
    // change counted, nothing for WATCH or tracking. It still goes where the
    // writes that follow it go, so that they land in its database.
    if (!is_error(reply) && replication::write_is_observed(ctx)) replication::replicate_one_write(ctx, ctx.argv);
  } else if (!is_error(reply) && !(ctx.blocking != nullptr && ctx.blocking->parked)) {
    // (A parked blocking command has written nothing yet.)
    settle_written_keys(ctx, c);
    if (!ctx.replicated && repl.resync_point_held.load(std::memory_order_relaxed)) repl.set_resync_point(std::nullopt);
    wrote = true;
    if (!ctx.left_unchanged) {
      const bool nothing = is_short(reply) && changed_nothing(c.row, ctx.argv, reply);
      if (!nothing) cluster::WROTE_DATA = true;
      if (!nothing && replication::write_is_observed(ctx)) {
        for (const auto& command : replication::script_feed::commands_for_propagation(ctx, c.row, ctx.argv, reply))
          replication::replicate_one_write(ctx, command);
      }
      if (ctx.watch != nullptr && ctx.watch->has_watchers()) notify_watchers_of_changed_keys(ctx, c, reply);
      if (!nothing && !(base::name_is(name, "XREADGROUP") && !replication::script_feed::CHANGED)) ++stats::TL_RDB_CHANGES;
    }
  }

  if (clients::TRACKING_CLIENT_COUNT.load(std::memory_order_relaxed) != 0)
    track_for_clients(ctx, c, reply, wrote, mutates);
  txn::watch::UNCHANGED.clear();
  return SideEffects{persistence::aof::take_record_lost()};
}

SideEffects write_side_effects(CommandContext& ctx, std::string_view name, std::string_view reply, bool mutates) {
  return write_side_effects(ctx, Command::of(name, ctx.argv), reply, mutates);
}


namespace {

// One key a running command may replace whole, as it was before the command.
struct WatchedTarget {
  uint64_t db = 0;
  std::size_t index = 0;
  bool inline_string = false;
  types::VelmorValue value;  // the boxed value seen before (one more reference)
  std::string_view type;
};

// The targets of the command running on this thread (commands never suspend).
thread_local std::vector<WatchedTarget> WATCHED;
thread_local bool WATCHING = false;

// Whether a reply says the command wrote nothing (SETNX, SET NX, MSETNX...).
bool wrote_nothing(std::string_view reply) {
  return reply == "$-1\r\n" || reply == "_\r\n" || reply == "*-1\r\n" || reply == ":0\r\n" ||
         (!reply.empty() && reply[0] == '-');
}

}  // namespace

void replace_watch_begin(command_context::CommandContext& ctx, const Command& c) {
  WATCHED.clear();
  WATCHING = false;
  const std::vector<events::Target> targets = events::whole_value_targets(c.row, ctx.argv);
  if (targets.empty()) return;
  const store::Store& st = ctx.services.store;
  for (const events::Target& t : targets) {
    const uint64_t db = t.db.value_or(ctx.db);
    if (t.index >= ctx.argv.size() || db >= st->size()) continue;
    const std::string_view key = ctx.argv[t.index];
    const store::ShardRead r = store::shard_for(st, db, key).read();
    const auto v = r.map().peek(key);
    if (!v) continue;
    WatchedTarget w{db, t.index, v->is_inline(), v->is_inline() ? types::VelmorValue() : v->to_value(), v->type_name()};
    WATCHED.push_back(std::move(w));
  }
  if (WATCHED.empty()) return;
  WATCHING = true;
  if (!c.marked(command_table::mark::UNHELD_EVENTS)) events::begin_holding();
}

void replace_watch_end(command_context::CommandContext& ctx, std::string_view reply) {
  if (!WATCHING) return;
  WATCHING = false;
  std::vector<std::pair<std::string, std::string>> held = events::end_holding();
  std::vector<WatchedTarget> watched = std::move(WATCHED);
  WATCHED.clear();
  events::Publisher* const pub = ctx.services.events.get();
  for (WatchedTarget& w : watched) {
    const std::string_view key = ctx.argv[w.index];
    bool replaced = false;
    std::string_view type;
    {
      const store::ShardRead r = store::shard_for(ctx.services.store, w.db, key).read();
      const auto v = r.map().peek(key);
      // A collection left without elements is removed as the command settles:
      // like a missing key, it was not overwritten.
      if (!v || v->is_empty_collection()) continue;
      type = v->type_name();
      if (v->is_inline() != w.inline_string) {
        replaced = true;
      } else if (!w.inline_string) {
        replaced = !v->to_value().same_handle(w.value);
      } else {
        // Inline strings carry no identity: the targets' commands replace
        // them whole whenever they write at all.
        replaced = !wrote_nothing(reply);
      }
    }
    if (!replaced) continue;
    events::notify(pub, w.db, events::OVERWRITTEN, "overwritten", key);
    if (type != w.type) events::notify(pub, w.db, events::TYPE_CHANGED, "type_changed", key);
  }
  for (const auto& [channel, message] : held)
    if (pub != nullptr) pub->hub.publish_from(channel, message, std::nullopt);
}

}  // namespace velmor::pipeline
