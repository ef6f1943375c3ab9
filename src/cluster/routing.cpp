/*
 * Turns a command's keys into one slot and decides whether this node serves it, redirects it or
 * refuses it. The entry points for single commands, transaction queues and sharded subscriptions
 * all end in route_named, which answers from copied cluster state and calls back for key presence
 * and replica permission when the outcome depends on them. Its RouteDecision stays a plain value
 * until refusal() turns it into a reply. At EXEC, route_queue comes first; exec_refusal_again
 * later compares the hand-over word with the one seen then, and routes again when its generation
 * moved. The last functions serve a test stall hook.
 */
#include "cluster/routing.h"

#include <cstdlib>

#include "base/names.h"
#include "base/text.h"
#include "clients/registry.h"
#include "client_pause/client_pause.h"
#include "command_table/keyspec.h"
#include "command_table/write_class.h"
#include "command_context/context.h"
#include "persistence/failpoints/failpoints.h"
#include "resp/write.h"
#include "store/store.h"
#include "sync/key_moves.h"
#include "sync/write_gate.h"

namespace velmor::cluster::routing {

namespace {

using Kind = RouteDecision::Kind;
using lock_order::Read;

// The slot stays 0 for kinds whose reply names no slot, so a caller may use it only after checking
// the kind.
RouteDecision decision(Kind k, uint16_t slot = 0) {
  RouteDecision d;
  d.kind = k;
  d.slot = slot;
  return d;
}

// MOVED or ASK towards `target`; SlotNotServed when it is not in the table.
RouteDecision redirect(const ClusterState& s, Kind k, uint16_t slot, const NodeId& target) {
  // The lock covers both the lookup and the copying of endpoint and port, since the node entry may
  // change or vanish once it is released.
  Read n(s.nodes_lock);
  const auto it = s.nodes.find(target);
  if (it == s.nodes.end()) return decision(Kind::SlotNotServed, slot);
  RouteDecision d = decision(k, slot);
  d.endpoint = s.endpoint_of(it->second);
  d.port = it->second.shown_port();
  return d;
}

// Whether this node is a replica of `owner` in its own view.
bool replica_of(const ClusterState& s, const NodeId& me, const NodeId& owner) {
  Read n(s.nodes_lock);
  const auto it = s.nodes.find(me);
  // A replica with no master recorded compares unequal to any owner, so it does not count as one.
  return it != s.nodes.end() && it->second.has(REPLICA) && it->second.master_id == owner;
}

bool store_holds(const store::Store& st, uint64_t db, std::string_view key) {
  store::ShardRead r = store::shard_for(st, db, key).read();
  return r.map().get(key).has_value();
}

std::string upper_copy(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = base::ascii_upper(c);
  return out;
}

}  // namespace

std::optional<std::string> RouteDecision::refusal() const {
  switch (kind) {
    case Kind::Unrouted:
    case Kind::Serve: return std::nullopt;
    case Kind::Moved:
      return resp::write::resp_error("MOVED " + std::to_string(slot) + " " + endpoint + ":" + std::to_string(port));
    case Kind::Ask:
      return resp::write::resp_error("ASK " + std::to_string(slot) + " " + endpoint + ":" + std::to_string(port));
    case Kind::CrossSlot: return resp::write::resp_error("CROSSSLOT Keys in request don't hash to the same slot");
    case Kind::SlotNotServed:
      return resp::write::resp_error("CLUSTERDOWN Hash slot " + std::to_string(slot) + " is not served");
    case Kind::ClusterDown: return resp::write::resp_error("CLUSTERDOWN The cluster is down");
    case Kind::TryAgain: return resp::write::resp_error("TRYAGAIN Multiple keys request during rehashing of slot");
  }
  // Reached only if kind holds a value outside the enumerators; the switch has no default.
  return std::nullopt;
}

// The order of the tests matters: slot agreement, then the lock-free path, then migration state,
// and plain ownership last. A migrating slot still has this node as owner, so testing ownership
// first would serve keys that have already left.
RouteDecision route_named(const ClusterState& s, std::string_view name, const command_table::keyspec::Keys& keys,
                          Argv argv, bool asking, Presence presence, ReplicaTest replica_ok) {
  if (!s.enabled.load(std::memory_order_relaxed)) return decision(Kind::Unrouted);
  const std::size_t total = keys.size();
  if (total == 0) return decision(Kind::Unrouted);

  // Keys of two slots are refused before any ownership test.
  const uint16_t slot = key_hash_slot(argv[keys[0]]);
  for (std::size_t i = 1; i < total; ++i)
    if (key_hash_slot(argv[keys[i]]) != slot) return decision(Kind::CrossSlot);

  // The common case without a lock: the slot is this node's and nothing
  // migrates. (The slow path below decides the same for it.)
  if (!s.any_migration.load(std::memory_order_acquire) && s.owned_here(slot)) {
    // Ownership alone is not enough: a node that is not serving refuses its own slots too.
    if (!s.serving.load(std::memory_order_acquire)) return decision(Kind::ClusterDown);
    return decision(Kind::Serve, slot);
  }

  const std::optional<NodeId> owner = s.owner_of(slot);
  const std::optional<MigrationState> migration = s.migration_state(slot);
  const bool importing = migration && migration->kind == MigrationState::Kind::Importing;
  // An importing slot may have no owner yet and must go on. Past this line an empty owner implies
  // importing, and that branch returns in all cases, which is what makes the later *owner
  // dereferences valid.
  if (!owner && !importing) return decision(Kind::SlotNotServed, slot);
  const NodeId me = s.my_node_id();
  // A master fenced for being marked failed serves none of its own slots
  // until it knows it still owns them; another master's slot goes to it as
  // ever (the replica that took this node's slots over, once its claim is
  // heard).
  if (!s.serving.load(std::memory_order_acquire) &&
      !(s.fenced_only.load(std::memory_order_acquire) && owner && *owner != me && !migration))
    return decision(Kind::ClusterDown);

  const bool is_migrate = name == "MIGRATE";
  // A key named twice is counted twice, in step with total, so comparing the two still works with
  // duplicates.
  auto count_present = [&] {
    std::size_t present = 0;
    for (std::size_t i = 0; i < total; ++i)
      if (presence(argv[keys[i]])) ++present;
    return present;
  };

  // With three keys: three present are served here, one or two give TRYAGAIN because neither side
  // holds them all, and none gives ASK to the target. MIGRATE skips the count, since it must run
  // here even when its keys are already gone.
  if (migration && migration->kind == MigrationState::Kind::Migrating && owner == me) {
    if (is_migrate) return decision(Kind::Serve, slot);
    const std::size_t present = count_present();
    if (present == total) return decision(Kind::Serve, slot);
    if (present > 0) return decision(Kind::TryAgain);
    return redirect(s, Kind::Ask, slot, migration->node);
  }
  if (importing) {
    if (is_migrate) return decision(Kind::Serve, slot);
    // The redirect goes to the node in the migration entry, not to owner, which may be empty here.
    if (!asking) return redirect(s, Kind::Moved, slot, migration->node);
    // A single key is served even when absent, so that an ASK redirect can create it here. With
    // two keys, none or both present is served, and one present gives TRYAGAIN.
    if (total < 2) return decision(Kind::Serve, slot);
    const std::size_t present = count_present();
    if (present == 0 || present == total) return decision(Kind::Serve, slot);
    return decision(Kind::TryAgain);
  }
  if (owner == me) return decision(Kind::Serve, slot);
  // replica_ok runs only once this node is known to replicate the owner, which spares other
  // redirects the registry lookup.
  if (replica_of(s, me, *owner) && replica_ok()) return decision(Kind::Serve, slot);
  return redirect(s, Kind::Moved, slot, *owner);
}

RouteDecision Caller::route(Argv argv, bool asking) const {
  if (argv.empty()) return decision(Kind::Unrouted);
  std::string name = upper_copy(argv[0]);
  if (!base::is_valid_utf8(name)) name.clear();
  // Presence and ReplicaTest keep only the address of these lambdas. The temporaries live until
  // the full expression ends, so route_named may call them but must not store them.
  return route_named(
      state, name, command_table::keyspec::key_positions(name, argv), argv, asking, [&](std::string_view key) { return store_holds(store, db, key); },
      [&] { return !command_table::is_denied_on_readonly_replica(name, argv) && registry.get_readonly(client_id); });
}

// A second call returns false until the flag is set again, so the caller must keep the result and
// pass it on as asking.
bool Caller::take_asking() const {
  if (!registry.get_asking(client_id)) return false;
  registry.update(client_id, [](clients::ClientInfo& c) { c.asking = false; });
  return true;
}

std::optional<std::string> refusal_for(const command_context::CommandContext& ctx, std::string_view name,
                                       const command_table::keyspec::Keys& keys, bool asking) {
  const command_context::Services& svc = ctx.services;
  const RouteDecision d = route_named(
      *svc.cluster, name, keys, ctx.argv, asking,
      [&](std::string_view key) { return store_holds(svc.store, ctx.db, key); },
      [&] {
        return !command_table::is_denied_on_readonly_replica(name, ctx.argv) &&
               svc.registry->get_readonly(ctx.client_id);
      });
  return d.refusal();
}

std::optional<std::string> shard_subscribe_refusal(const ClusterState& s, Argv channels) {
  if (!s.enabled.load(std::memory_order_relaxed) || channels.empty()) return std::nullopt;
  const uint16_t slot = key_hash_slot(channels[0]);
  for (std::size_t i = 1; i < channels.size(); ++i)
    if (key_hash_slot(channels[i]) != slot) return resp::write::resp_error("CROSSSLOT Keys in request don't hash to the same slot");
  // The channel sits at position 1 of a made-up GET, matching Keys::one(1). As no key is reported
  // present, a slot migrating away from here yields ASK.
  const std::string_view get[2] = {"GET", channels[0]};
  const RouteDecision d = route_named(
      s, "GET", command_table::keyspec::Keys::one(1), get, false, [](std::string_view) { return false; },
      [] { return !command_table::is_write_command("GET"); });
  return d.refusal();
}

std::optional<std::string> route_queue(const Caller& caller, std::span<const std::vector<std::string>> queue,
                                       bool asking) {
  std::optional<uint16_t> common;
  std::vector<std::string_view> args;
  for (const std::vector<std::string>& command : queue) {
    if (command.empty()) continue;
    args.assign(command.begin(), command.end());
    const RouteDecision d = caller.route(args, asking);
    if (!d.served()) return d.refusal();
    // Unrouted commands carry slot 0, which must not be taken for a real slot and clash with the
    // others.
    if (d.kind != Kind::Serve) continue;
    if (common && *common != d.slot) return resp::write::resp_error("CROSSSLOT Keys in request don't hash to the same slot");
    common = d.slot;
  }
  return std::nullopt;
}

std::optional<std::string> exec_refusal_again(const Caller& caller, std::span<const std::vector<std::string>> queue,
                                              uint64_t seen, bool asking) {
  // The word is read once, so all the tests below judge the same state.
  const uint64_t word = client_pause::HANDOFF.load(std::memory_order_acquire);
  if (word == seen) return std::nullopt;
  if ((word & sync::key_moves::MOVING_FLAG) != 0 &&
      sync::key_moves::queue_names_a_moving_key(
          caller.db, queue, [](std::string_view name, Argv args, std::vector<std::string_view>& out) {
            for (std::size_t p : command_table::keyspec::key_positions(name, args)) out.push_back(args[p]);
          }))
    return resp::write::resp_error("TRYAGAIN a key of the transaction is being migrated");
  if ((word & 1) != 0 && client_pause::handoff_pause_in_force()) {
    for (const std::vector<std::string>& command : queue) {
      if (command.empty()) continue;
      const std::vector<std::string_view> args(command.begin(), command.end());
      if (client_pause::may_replicate(upper_copy(args[0]), args))
        return resp::write::resp_error("TRYAGAIN writes are paused for a handoff");
    }
  }
  // Flag bits are masked out: a pause or a key move that leaves the generation alone does not
  // cause a second routing.
  if (caller.state.enabled.load(std::memory_order_relaxed) &&
      (word & ~client_pause::FLAG_BITS) != (seen & ~client_pause::FLAG_BITS))
    return route_queue(caller, queue, asking);
  return std::nullopt;
}

std::vector<std::string> parse_stall_keys(std::string_view value) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // For "a,,b" the result is a and b. After a trailing comma, at equals the size, which substr
  // still accepts, and the empty last piece is dropped.
  while (at <= value.size()) {
    const std::size_t comma = value.find(',', at);
    const std::string_view piece = value.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  return out;
}

const std::vector<std::string>& test_stall_keys() {
  // The static is initialised once, even with concurrent first callers, so later changes to the
  // environment have no effect.
  static const std::vector<std::string> keys = [] {
    const char* v = std::getenv("VELMOR_TEST_STALL_KEYS");
    if (v == nullptr || !base::is_valid_utf8(v)) return std::vector<std::string>();
    return parse_stall_keys(v);
  }();
  return keys;
}

// Returns after the first match, so a command naming several stall keys hits the failpoint once.
void stall_if_named(const std::vector<std::string>& stall, std::string_view name, Argv argv) {
  if (name == "MIGRATE" || sync::write_gate::DEPTH != 0) return;
  for (std::size_t p : command_table::keyspec::key_positions(name, argv))
    for (const std::string& k : stall)
      if (argv[p] == k) {
        persistence::failpoints::failpoint("routed");
        return;
      }
}

}  // namespace velmor::cluster::routing
