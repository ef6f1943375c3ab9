// cluster::routing: whether a command runs on this node, is redirected
// (MOVED, ASK) or refused (CROSSSLOT, TRYAGAIN, CLUSTERDOWN), and the refusal
// the client gets.
//
// Callers: the pipeline (its cluster step, the re-route after a hand-over
// wait and the re-check inside the command gate), the transaction code (each
// command as it is queued, the queue at EXEC and again inside the gate), and
// the connection task for sharded subscriptions.
//
// Routing never changes the cluster view. It takes the view's reader locks
// one at a time, only to copy a value out, so a decision may combine values
// from before and after a concurrent change; the re-checks cover that (the
// hand-over generation in client_pause::HANDOFF moves with every change that
// may take a slot away).
//
// Hot path: routing runs for every command in cluster mode. The slot is a
// table-driven CRC over the key or its tag, ownership an array index; the
// migration table is read only while some slot migrates, and the store only
// when the slot migrates or imports. Nothing allocates unless the command is
// refused (the pipeline's instance gets its name already upper-cased).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/state.h"
#include "command_table/keyspec.h"
#include "command_table/table.h"
#include "store/store.h"

namespace velmor::command_context {
struct CommandContext;
}
namespace velmor::clients {
class ClientRegistryInner;
}

namespace velmor::cluster::routing {

using Argv = std::span<const std::string_view>;

struct RouteDecision {
  enum class Kind : uint8_t { Unrouted, Serve, Moved, Ask, CrossSlot, SlotNotServed, ClusterDown, TryAgain };
  Kind kind = Kind::Unrouted;
  uint16_t slot = 0;
  std::string endpoint;  // Moved, Ask
  uint16_t port = 0;     // Moved, Ask

  // The error reply (RESP, counted per code): none for Unrouted and Serve.
  std::optional<std::string> refusal() const;
  bool served() const noexcept { return kind == Kind::Unrouted || kind == Kind::Serve; }
};

// A non-owning reference to a callable, so that routing's two tests cost no
// allocation.
template <typename Sig>
class FunctionRef;
template <typename R, typename... A>
class FunctionRef<R(A...)> {
 public:
  template <typename F>
  FunctionRef(F&& f) noexcept  // NOLINT: implicit by design
      : obj_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

// presence(key): whether this node holds the key (a live key of the client's
// database). replica_ok(): whether a replica of the slot's owner may serve this
// command for this client.
using Presence = FunctionRef<bool(std::string_view)>;
using ReplicaTest = FunctionRef<bool()>;

// The routing procedure for command `upper_name` with `argv` (name at 0) and
// the key positions `keys` of its row in `argv`. Callers route only commands
// that passed their arity check.
RouteDecision route_named(const ClusterState& state, std::string_view upper_name,
                          const command_table::keyspec::Keys& keys, Argv argv, bool asking, Presence presence,
                          ReplicaTest replica_ok);

// One client connection as routing sees it.
struct Caller {
  const ClusterState& state;
  clients::ClientRegistryInner& registry;
  const store::Store& store;
  uint64_t client_id = 0;
  uint64_t db = 0;

  // Routes `argv` (the name in any case; a name that is not valid UTF-8
  // after upper-casing names no key) with the store's presence test and the
  // READONLY replica test.
  RouteDecision route(Argv argv, bool asking) const;
  // Reads the client's one-shot ASKING flag and clears it when set.
  bool take_asking() const;
};

// The pipeline's instance: routes the command of `ctx` (name upper-cased,
// `keys` its key positions as the caller found them once), the refusal reply
// or none.
std::optional<std::string> refusal_for(const command_context::CommandContext& ctx, std::string_view upper_name,
                                       const command_table::keyspec::Keys& keys, bool asking);

// A sharded subscription's channels: CROSSSLOT when they hash to more than
// one slot, else the first channel routed as the key of GET (no ASKING, no
// key present; a replica of the owner serves it). None: subscribe here.
std::optional<std::string> shard_subscribe_refusal(const ClusterState& state, Argv channels);

// The queue of a transaction at EXEC: the first refusal, or CROSSSLOT when
// the served commands name keys of more than one slot; none to proceed.
std::optional<std::string> route_queue(const Caller& caller, std::span<const std::vector<std::string>> queue,
                                       bool asking);
// EXEC's re-check inside the command gate when client_pause::HANDOFF differs
// from `seen` (the whole word read at EXEC): a key of the transaction being
// moved, a hand-over pause holding its writes, or its slots re-routed.
std::optional<std::string> exec_refusal_again(const Caller& caller, std::span<const std::vector<std::string>> queue,
                                              uint64_t seen, bool asking);

// The test hook: the keys named by VELMOR_TEST_STALL_KEYS (comma-separated,
// empty pieces dropped; read once). Empty when unset.
const std::vector<std::string>& test_stall_keys();
// Pauses at the failpoint "routed" when a key of the command is a stall key
// (never MIGRATE, never inside the write gate).
void stall_if_named(const std::vector<std::string>& keys, std::string_view upper_name, Argv argv);
// Parses a VELMOR_TEST_STALL_KEYS value.
std::vector<std::string> parse_stall_keys(std::string_view value);

}  // namespace velmor::cluster::routing
