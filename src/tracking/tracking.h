// tracking: client-side caching. Remembers which connection read which keys
// (default mode) and which key prefixes a connection watches (broadcast mode),
// and tells those connections when the keys change, expire or are flushed.
//
// Callers: CLIENT TRACKING (set_broadcast, note_on, unregister_client); the
// pipeline after every command (remember after a read, invalidate after a
// write, flush_all after FLUSHALL/FLUSHDB); the connection task after each
// command (tell_after_command) and at its end (unregister_client); expiry
// through expired_in. What the server changes without a client: the replica's
// applier (flush_pending after what it applied), a full sync (flush_all for
// the dataset it replaces), the deletion of a lost slot's keys (removed_in).
//
// Wire form of an invalidation: RESP3 ">2 invalidate [keys]" (a null instead
// of the array for a flush); RESP2 only through a redirect, as a pub/sub
// message on "__redis__:invalidate".
//
// Concurrency: one table per server, shared by every connection. Lock order:
// `keys_mu_` before `broadcasts_mu_` before `pending_mu_`; only `totals` holds
// the first two together. No table lock is held while a message is delivered,
// and the client registry's lock is never taken under a table lock.
// clients::TRACKING_CLIENT_COUNT and the broadcast count are fast-path hints read
// without a lock. BEFORE_REPLY and PENDING_BEFORE are per thread and used only
// within one command.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "types/shared_object.h"

namespace velmor::clients {
class ClientRegistryInner;
struct ClientInfo;
struct Activity;
}  // namespace velmor::clients

namespace velmor::tracking {

// Invalidations collected for the running connection during its command.
extern thread_local std::string PENDING_BEFORE;
// While present, invalidations addressed to the running connection are
// collected here instead of its after-command buffer.
extern thread_local std::optional<std::string> BEFORE_REPLY;
// The pending invalidations followed by the reply (PENDING_BEFORE emptied).
std::string preceded(std::string reply);

// The channel RESP2 clients receive invalidations on.
inline constexpr std::string_view INVALIDATE_CHANNEL = "__redis__:invalidate";

// Whether the user named, of the incarnation the client's login holds (0:
// whichever has the name), may read the key: the user store's test, which
// the server attaches to its table (access control lies above this layer).
using MayReadKey = std::function<bool(std::string_view user, uint64_t incarnation, std::string_view key)>;

struct Broadcast {
  std::vector<std::string> prefixes;  // "" matches every key
  bool noloop = false;
};

// Broadcast invalidations gathered during the current commands: one per
// (client, prefix) pair that matched changed keys.
struct Pending {
  std::string prefix;
  std::vector<std::string> keys;  // in the order met; without repeats once taken
  uint64_t client = 0;
};

// Keys taken out of the table to keep it within its limit, with the clients
// that had read them.
using Dropped = std::vector<std::pair<std::string, std::vector<uint64_t>>>;

class TrackingTableInner {
 public:
  TrackingTableInner();
  TrackingTableInner(const TrackingTableInner&) = delete;
  TrackingTableInner& operator=(const TrackingTableInner&) = delete;

  // Records that the client switched tracking on (for flushes).
  void note_on(uint64_t client);
  // Inserts or replaces the client's broadcast registration.
  void set_broadcast(uint64_t client, std::vector<std::string> prefixes, bool noloop);
  // Forgets the client everywhere: read keys, broadcast prefixes, pending
  // invalidations.
  void unregister_client(uint64_t client);
  // Stores the limit (0 = none) and returns the keys evicted to meet it.
  Dropped set_max_keys(uint64_t limit);
  uint64_t max_keys() const { return max_keys_.load(std::memory_order_relaxed); }

  // Remembers that `client` read `key`; returns what the limit evicted (never
  // this key).
  Dropped remember(uint64_t client, std::string_view key);

  // Takes the key out with its readers, and gathers the broadcast
  // invalidations it causes. `skip_writer`: the writer id whose NOLOOP
  // broadcast registrations are skipped (none: skip nobody).
  std::vector<uint64_t> take_key(std::string_view key, std::optional<uint64_t> skip_writer);
  // The gathered broadcast invalidations, leaving none behind.
  std::vector<Pending> take_pending();
  // Empties the read keys and the pending list (a flush); returns the clients
  // with tracking on.
  std::vector<uint64_t> flush();

  struct Totals {
    uint64_t keys = 0;
    uint64_t items = 0;
    uint64_t prefixes = 0;
  };
  Totals totals();

  // Attaches the user store's read test that filters broadcast invalidations
  // (while none is attached, they are not filtered). Before the table is
  // shared.
  void attach_read_test(MayReadKey test) { may_read_ = std::move(test); }
  const MayReadKey& read_test() const { return may_read_; }

 private:
  using KeyMap = std::unordered_map<std::string, std::unordered_set<uint64_t>>;
  // Removes keys over `limit`, never `keep`; returns them with their readers.
  static Dropped trim(KeyMap& map, uint64_t limit, std::optional<std::string_view> keep);

  MayReadKey may_read_;

  types::RwLock keys_mu_;
  KeyMap keys_ VELMOR_GUARDED_BY(keys_mu_);
  uint64_t items_ VELMOR_GUARDED_BY(keys_mu_) = 0;
  std::unordered_set<uint64_t> on_ VELMOR_GUARDED_BY(keys_mu_);

  types::RwLock broadcasts_mu_ VELMOR_ACQUIRED_AFTER(keys_mu_);
  std::unordered_map<uint64_t, Broadcast> broadcasts_ VELMOR_GUARDED_BY(broadcasts_mu_);
  std::atomic<uint64_t> broadcast_count_{0};

  base::Mutex pending_mu_ VELMOR_ACQUIRED_AFTER(broadcasts_mu_);
  // A key changed again is listed again until the entries are taken, so that
  // gathering a key costs the entries it matches, not the keys they hold.
  std::vector<Pending> pending_ VELMOR_GUARDED_BY(pending_mu_);
  std::atomic<bool> has_pending_{false};

  std::atomic<uint64_t> max_keys_;
};

// A new table whose limit is the configured default.
std::shared_ptr<TrackingTableInner> new_tracking_table();
// The limit a new table starts with ("tracking-table-max-keys").
extern std::atomic<uint64_t> DEFAULT_MAX_KEYS;

// The invalidation bytes for `keys` (none: a flush) in the protocol given.
std::string invalidation(const std::vector<std::string>* keys, uint8_t protocol);

// Delivers one invalidation to `client` or its redirect target. `check_loop`:
// a NOLOOP client is not told of its own writes (`writer`). `current`: the
// connection whose command runs on this thread, if any.
void tell(clients::ClientRegistryInner& registry, uint64_t client, const std::vector<std::string>* keys,
          bool check_loop, std::optional<uint64_t> writer, std::optional<uint64_t> current);
// Invalidates one changed key for every client that read it or watches a
// matching prefix (broadcasts are gathered; flush_pending sends them).
void invalidate(TrackingTableInner& table, clients::ClientRegistryInner& registry, std::string_view key,
                bool check_loop, std::optional<uint64_t> writer, std::optional<uint64_t> current);
// Sends the gathered broadcast invalidations: one message per (client, prefix).
void flush_pending(TrackingTableInner& table, clients::ClientRegistryInner& registry,
                   std::optional<uint64_t> current);
// Tells each evicted key's readers, as if the key had changed.
void tell_dropped(clients::ClientRegistryInner& registry, const Dropped& dropped, std::optional<uint64_t> current);
// FLUSHALL / FLUSHDB: forgets every read key and tells every tracking client
// to drop everything.
// CLIENT TRACKING OFF (and RESET): clears the client's tracking flags and
// forgets it in the table.
void switch_off(TrackingTableInner& table, clients::ClientRegistryInner& registry, uint64_t client);

void flush_all(TrackingTableInner& table, clients::ClientRegistryInner& registry, std::optional<uint64_t> current);
// After each command of connection `current`: sends the gathered broadcasts,
// then appends the invalidations the command caused for this connection
// itself (its after-command buffer) to `batch`, after the command's reply.
void tell_after_command(TrackingTableInner& table, clients::ClientRegistryInner& registry, uint64_t current,
                        clients::Activity& activity, std::string& batch);

// Servers whose tracking table expiry reaches by store identity.
void register_server(uintptr_t identity, const std::shared_ptr<TrackingTableInner>& table,
                     const std::shared_ptr<clients::ClientRegistryInner>& registry);
// CONFIG SET tracking-table-max-keys: every registered table takes the new
// limit at once and the keys over it are invalidated.
void apply_max_keys(uint64_t limit);
// A key removed because its deadline passed, in the store `identity`.
void expired_in(uintptr_t identity, std::string_view key);
// Keys the server removed on its own from the store `identity` (the keys of
// a slot it no longer serves), told as a client's DEL of them would be: each
// reader of a key, and one message per watched prefix for the whole list.
void removed_in(uintptr_t identity, std::span<const std::string_view> keys);

// The RESP2 invalidation message for a redirect target, delivered straight to
// its push queue. Once the pub/sub hub exists this becomes a publication on
// INVALIDATE_CHANNEL. Nothing is sent to a target without any subscription.
void send_to_invalidate_channel(clients::ClientRegistryInner& registry, const clients::ClientInfo& target,
                                std::string frame, std::optional<uint64_t> current);

}  // namespace velmor::tracking
