// Client-side caching after a command: a read remembers which connection read
// which keys; a write invalidates the keys it changed; FLUSHALL, FLUSHDB and
// SWAPDB tell every tracking client to drop everything.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/names.h"
#include "clients/registry.h"
#include "command_table/key_specs.h"
#include "command_table/keyspec.h"
#include "pipeline/changed_keys.h"
#include "pipeline/classify.h"
#include "pipeline/command.h"
#include "pipeline/side_effects.h"
#include "tracking/tracking.h"
#include "txn/watch.h"

namespace velmor::pipeline {

namespace {

bool left_unchanged(uint64_t db, std::string_view key) {
  for (const auto& [d, k] : txn::watch::UNCHANGED)
    if (d == db && k.view() == key) return true;
  return false;
}

// The keys a successful write changed: its key positions, less the read-only
// ones, the keys its handler left unchanged, and for a multi-key pop only the
// key it popped from.
template <class Visit>
void for_each_changed_key(CommandContext& ctx, const Command& c, std::string_view reply, Visit&& visit) {
  const Argv argv = ctx.argv;
  const Keys& keys = c.keys();
  if (keys.empty()) {
    // As for WATCH (notify_watchers_of_changed_keys): a row that names no key
    // names none; only a write the table does not know changed its first
    // argument.
    if (c.row == nullptr && argv.size() >= 2 && !changed_nothing(c.row, argv, reply)) visit(argv[1]);
    return;
  }
  if (changed_nothing(c.row, argv, reply)) return;
  if (keys.size() == 1) {
    if (!left_unchanged(ctx.db, argv[keys[0]])) visit(argv[keys[0]]);
    return;
  }
  if (const std::optional<std::string_view> popped = popped_from(c.row, reply)) {
    for (std::size_t p : keys) {
      if (argv[p] != *popped) continue;
      if (!left_unchanged(ctx.db, argv[p])) visit(argv[p]);
      return;
    }
  }
  const std::vector<std::size_t> read_only = command_table::key_specs::read_only_positions(c.row, argv);
  for (std::size_t p : keys) {
    if (std::find(read_only.begin(), read_only.end(), p) != read_only.end()) continue;
    if (!left_unchanged(ctx.db, argv[p])) visit(argv[p]);
  }
}

// Whether this read's keys are remembered for its connection; consumes the
// connection's one-shot CLIENT CACHING answer.
bool tracks_this_read(clients::ClientRegistryInner& registry, uint64_t client) {
  return registry
      .update(client,
              [](clients::ClientInfo& c) {
                if (!c.tracking || c.bcast) return false;
                const std::optional<bool> caching = std::exchange(c.caching, std::nullopt);
                if (c.optin) return caching == true;
                if (c.optout) return caching != false;
                return true;
              })
      .value_or(false);
}

}  // namespace

void track_for_clients(CommandContext& ctx, const Command& c, std::string_view reply, bool wrote, bool mutates) {
  if (c.marked(command_table::mark::UNTRACKED)) return;
  const Services& svc = ctx.services;
  if (!svc.tracking_table || !svc.registry) return;
  tracking::TrackingTableInner& table = *svc.tracking_table;
  clients::ClientRegistryInner& registry = *svc.registry;
  const std::optional<uint64_t> me = ctx.client_id != 0 ? std::optional<uint64_t>(ctx.client_id) : std::nullopt;

  if (wrote) {
    // Whole databases emptied or swapped: any key read may have changed
    // (keys are tracked without their database).
    if (const command_table::Reach reach = c.facts().reach;
        reach == command_table::Reach::flush || reach == command_table::Reach::swap) {
      tracking::flush_all(table, registry, me);
      return;
    }
    for_each_changed_key(ctx, c, reply, [&](std::string_view key) {
      if (clients::TRACKING_CLIENT_COUNT.load(std::memory_order_relaxed) == 0) return;
      tracking::invalidate(table, registry, key, true, me, me);
    });
    return;
  }
  if (mutates || ctx.client_id == 0) return;

  if (c.keys().empty() || !tracks_this_read(registry, ctx.client_id)) return;
  for (std::size_t p : c.keys()) {
    tracking::tell_dropped(registry, table.remember(ctx.client_id, ctx.argv[p]), me);
  }
}

}  // namespace velmor::pipeline
