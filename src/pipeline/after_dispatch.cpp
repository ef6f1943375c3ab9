// The dispatch step and the bookkeeping of the finished command: the last
// stretch of run_command, with the gate and key locks still held.
#include <absl/container/inlined_vector.h>

#include <optional>
#include <string>

#include "stats/hotkeys.h"
#include "pipeline/classify.h"
#include "persistence/failpoints/failpoints.h"
#include "persistence/aof/sink.h"
#include "pipeline/dispatch.h"
#include "pipeline/resp3_nulls.h"
#include "base/names.h"
#include "pipeline/steps.h"
#include "pipeline/side_effects.h"
#include "keyspace/eviction.h"
#include "resp/errors.h"
#include "resp/write.h"

namespace velmor::pipeline::steps {

namespace {

bool is_error(std::string_view reply) noexcept { return !reply.empty() && reply[0] == '-'; }

// The key exists and has not passed its deadline.
bool live(const store::Store& store, uint64_t db, std::string_view key) {
  const store::ShardRead r = store::shard_for(store, db, key).read();
  return r.map().get(key).has_value();
}

using Positions = absl::InlinedVector<std::size_t, 8>;

}  // namespace

std::string dispatch_and_settle(CommandContext& ctx, const Carry& c, const std::optional<Clock::time_point>& hot_start) {
  const std::string_view name = c.name;
  const Argv argv = ctx.argv;
  const Services& svc = ctx.services;
  const uint32_t flags = events::KS_FLAGS.load(std::memory_order_relaxed);
  const uint64_t db_before = ctx.db;

  // 1-3. What keyspace events need to know before the command runs.
  Positions new_keys;
  Positions misses;
  if (flags != 0) {
    const bool want_new = c.is_write && (flags & events::NEW_KEY) != 0;
    const bool want_miss =
        !c.is_write && (flags & events::KEY_MISS) != 0 && !c.marked(command_table::mark::NO_KEYMISS);
    if (want_new || want_miss) {
      for (std::size_t p : c.keys())
        if (!live(svc.store, db_before, argv[p])) (want_new ? new_keys : misses).push_back(p);
    }
  }
  const bool replace_watch = c.is_write && (flags & events::HELD_MODE) != 0;
  if (replace_watch) replace_watch_begin(ctx, c);

  // 4-7. Dispatch.
  std::string reply;
  auto run = [&] {
    persistence::failpoints::command_failpoint(name);
    if (MaybeReply r = dispatch(ctx, c.row, name)) {
      reply = std::move(*r);
    } else {
      reply = c.marked(command_table::mark::SCRIPTING_ERROR) ? resp::write::resp_error(resp::errors::NO_SCRIPTING)
                                                              : unknown_command(argv);
    }
    if (is_error(reply)) used_on_error(svc.store, ctx.db, c.keys(), argv);
  };
  // A stale loss mark from work outside any command is not this one's; what
  // the run loses from here on is, the records a family hands to the log
  // itself as it changes something (the search-schema commands, FT.DROPINDEX
  // ... DD's deletions) as much as the side effects' below.
  (void)persistence::aof::take_record_lost();
  const bool recording = keyspace::eviction::RECORDING.load(std::memory_order_relaxed);
  if (recording) {
    const store::access::AccessScope scope = access_scope(c, c.t0, argv);
    run();
    // Keys the command named more than once count as used once more each.
    for (const auto& [key, times] : store::access::NAMED) {
      const store::ShardRead r = store::shard_for(svc.store, ctx.db, key.view()).read();
      r.map().use_key(key.view());
    }
  } else {
    run();
  }

  // 8-11. Keyspace events.
  if (replace_watch) replace_watch_end(ctx, reply);
  // A run that answers the held marker has done nothing yet: no events, no
  // write side effects and nothing in front of the marker until the run that
  // answers.
  if (reply == HELD_MARKER) {
    txn::watch::UNCHANGED.clear();
    return reply;
  }
  for (std::size_t p : new_keys)
    if (live(svc.store, db_before, argv[p]))
      events::notify(svc.events.get(), db_before, events::NEW_KEY, "new", argv[p]);
  for (std::size_t p : misses)
    events::notify(svc.events.get(), db_before, events::KEY_MISS, "keymiss", argv[p]);
  if (c.is_write && !is_error(reply) && flags != 0 && !(ctx.blocking != nullptr && ctx.blocking->parked))
    events::command_events(svc.events.get(), ctx.db, c.row, c.keys(), argv, reply);

  // 12. Hot-key costs.
  if (hot_start && !base::name_is(name, "HOTKEYS")) stats::hotkeys::after_command(ctx, name, reply, *hot_start);

  // 13. Eviction stamps.
  if (recording && !c.marked(command_table::mark::ASKS_ONLY) && (c.row != nullptr || !asks_only(name))) {
    const uint8_t track = keyspace::eviction::TRACK.load(std::memory_order_relaxed);
    const bool script = c.row != nullptr && c.row->has(command_table::flag::SCRIPT);
    if (track == 2 || ((track == 1 || track == 3) && script)) {
      const bool success = !is_error(reply);
      for (std::size_t p : c.keys()) keyspace::eviction::stamp_after_command(ctx.services.store, ctx.db, argv[p], success);
    }
  }

  // The command is applied and not yet recorded: a test may stand here.
  persistence::failpoints::applied_failpoint(name);

  // 14. Write side effects. A write the log could not record, there or while
  // it ran, is not reported as a success while this context logs.
  if (write_side_effects(ctx, c, reply, c.is_write).record_lost && replication::logs_now(ctx) && c.is_write) {
    persistence::aof::LOST_RECORD_REPLIES.fetch_add(1, std::memory_order_relaxed);
    reply = resp::write::resp_error(persistence::aof::LOST_RECORD_REPLY);
  }

  // 15. RESP3 nulls: a whole RESP2 null becomes "_" for a RESP3 client, for
  // every command (pipeline/resp3_nulls.h).
  to_client_null(reply, ctx.protocol);

  // 16. Invalidations collected during the command go out before its reply.
  if (clients::TRACKING_CLIENT_COUNT.load(std::memory_order_relaxed) != 0)
    reply = tracking::preceded(std::move(reply));
  return reply;
}

}  // namespace velmor::pipeline::steps
