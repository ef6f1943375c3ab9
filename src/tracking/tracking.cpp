/*
 * Keeps two records of client interest, keys read and prefixes watched, and turns a changed key
 * into messages for the clients concerned. take_key hands back a key's readers, whom invalidate
 * tells at once, while prefix matches gather in a pending list that goes out only when
 * flush_pending runs, so several changed keys can share one message. Delivery passes through tell,
 * which applies NOLOOP, redirect and protocol, then send, which chooses between the running
 * connection's own buffers and another connection's push queue. A process-wide list of servers
 * lets expiry, limit changes and client departures find the right tables without a connection at
 * hand.
 */
#include "tracking/tracking.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/clock.h"
#include "base/loglevel.h"
#include "clients/registry.h"

namespace velmor::tracking {

thread_local std::string PENDING_BEFORE;
thread_local std::optional<std::string> BEFORE_REPLY;
std::atomic<uint64_t> DEFAULT_MAX_KEYS{1000000};

namespace {

// Whole Unix seconds of the last "did not read its invalidations" warning.
std::atomic<uint64_t> LAST_OVERFLOW_WARNING{0};

// Holds weak references, so being listed keeps neither a table nor a registry alive. Users lock
// both pointers and skip the entry when the object they need is gone.
struct Server {
  uintptr_t identity = 0;
  std::weak_ptr<TrackingTableInner> table;
  std::weak_ptr<clients::ClientRegistryInner> registry;
};

base::Mutex SERVERS_MU;
std::vector<Server> SERVERS VELMOR_GUARDED_BY(SERVERS_MU);

bool starts_with(std::string_view key, std::string_view prefix) {
  return prefix.size() <= key.size() && key.substr(0, prefix.size()) == prefix;
}

// Keeps the first of each key, in order: what a key's repeated changes
// between two deliveries gathered. A few keys are compared in place, more are
// looked up in a set.
void drop_repeats(std::vector<std::string>& keys) {
  if (keys.size() < 2) return;
  const bool few = keys.size() <= 8;
  std::unordered_set<std::string_view> seen;
  std::vector<bool> first(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto here = keys.begin() + static_cast<std::ptrdiff_t>(i);
    first[i] = few ? std::find(keys.begin(), here, keys[i]) == here : seen.insert(keys[i]).second;
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!first[i]) continue;
    // The index test avoids moving a string onto itself, which could lose its contents.
    if (kept != i) keys[kept] = std::move(keys[i]);
    ++kept;
  }
  keys.resize(kept);
}

// The length counts bytes, so keys may hold any bytes, line breaks included: "foo" becomes
// "$3\r\nfoo\r\n".
void append_bulk(std::string& out, std::string_view bytes) {
  out += '$';
  out += std::to_string(bytes.size());
  out += "\r\n";
  out.append(bytes);
  out += "\r\n";
}

// A frame for another connection: offered to its push queue without waiting.
// A full queue means the client stopped reading: it is disconnected.
void offer(clients::ClientRegistryInner& registry, const clients::ClientInfo& to, std::string frame) {
  clients::PushSender tx = to.push;
  switch (tx.try_send(std::move(frame))) {
    case clients::PushResult::kSent:
    case clients::PushResult::kClosed:
      return;
    case clients::PushResult::kFull:
      break;
  }
  // Only the log line is throttled, through one timestamp shared by all clients. The kill below
  // happens for each full queue, logged or not.
  if (base::loglevel::enabled(base::loglevel::WARN) &&
      base::loglevel::throttle_at(LAST_OVERFLOW_WARNING, base::clock::real_ms() / 1000, 10)) {
    base::loglevel::write(base::loglevel::WARN,
                          "Client id=" + std::to_string(to.id) +
                              " closed: it uses client-side caching and did not read its invalidation messages, over " +
                              std::to_string(clients::PUSH_QUEUE_FRAMES) + " waiting");
  }
  registry.kill(to.id);
}

// Sends `frame` to the client `to`: the running connection collects its own
// invalidations; every other connection gets them through its push queue.
void send(clients::ClientRegistryInner& registry, const clients::ClientInfo& to, std::string frame,
          std::optional<uint64_t> current) {
  if (current && *current == to.id) {
    // BEFORE_REPLY takes precedence while it is engaged, even if empty, since the optional is
    // tested and not the string. Otherwise the frame waits in the activity buffer until
    // tell_after_command puts it behind the reply.
    if (BEFORE_REPLY) {
      BEFORE_REPLY->append(frame);
    } else if (to.activity) {
      to.activity->append_push(frame);
    }
    return;
  }
  offer(registry, to, std::move(frame));
}

}  // namespace

std::string preceded(std::string reply) {
  if (PENDING_BEFORE.empty()) return reply;
  std::string out = std::move(PENDING_BEFORE);
  // A moved-from string has an unspecified value, so it is cleared explicitly. Otherwise the next
  // reply on this thread could repeat old frames.
  PENDING_BEFORE.clear();
  out += reply;
  return out;
}

// ---- the table ----

TrackingTableInner::TrackingTableInner() : max_keys_(DEFAULT_MAX_KEYS.load(std::memory_order_relaxed)) {}

std::shared_ptr<TrackingTableInner> new_tracking_table() { return std::make_shared<TrackingTableInner>(); }

// unregister_client looks in this set first and returns if the client is absent, so a client with
// recorded reads or prefixes must be noted here too, or they would stay behind.
void TrackingTableInner::note_on(uint64_t client) {
  types::WriteGuard g(keys_mu_);
  on_.insert(client);
}

// The whole registration is replaced, not merged: a caller adding a prefix must pass the earlier
// ones as well.
void TrackingTableInner::set_broadcast(uint64_t client, std::vector<std::string> prefixes, bool noloop) {
  types::WriteGuard g(broadcasts_mu_);
  broadcasts_[client] = Broadcast{std::move(prefixes), noloop};
  broadcast_count_.store(broadcasts_.size(), std::memory_order_relaxed);
}

void TrackingTableInner::unregister_client(uint64_t client) {
  {
    // Most departing clients never tracked anything.
    types::ReadGuard g(keys_mu_);
    if (!on_.contains(client)) return;
  }
  {
    // The shared lock cannot be upgraded, so it was released first. Another thread may get in
    // between, which does no harm as erasing an absent client changes nothing.
    types::WriteGuard g(keys_mu_);
    on_.erase(client);
    // Walks the whole table under the exclusive lock, as there is no index from client to keys.
    // Two invariants are kept: items_ equals the sum of all reader-set sizes, and no key stays
    // with an empty set.
    for (auto it = keys_.begin(); it != keys_.end();) {
      if (it->second.erase(client) != 0) --items_;
      if (it->second.empty()) {
        it = keys_.erase(it);
      } else {
        ++it;
      }
    }
  }
  types::WriteGuard g(broadcasts_mu_);
  if (broadcasts_.erase(client) != 0) broadcast_count_.store(broadcasts_.size(), std::memory_order_relaxed);
  // Taken with the broadcasts lock still held. take_key adds pending entries under that lock, so
  // none for this client can slip in between the two erasures.
  base::MutexLock p(pending_mu_);
  std::erase_if(pending_, [client](const Pending& e) { return e.client == client; });
}

// Evicts in the map's iteration order, which is unspecified and not by age. With 5 keys and a
// limit of 3, excess is 2 and the first two keys met other than `keep` go. items_ is out of reach
// here, so callers subtract the reader counts themselves.
Dropped TrackingTableInner::trim(KeyMap& map, uint64_t limit,
                                                     std::optional<std::string_view> keep) {
  Dropped out;
  if (limit == 0 || map.size() <= limit) return out;
  std::size_t excess = map.size() - static_cast<std::size_t>(limit);
  for (auto it = map.begin(); it != map.end() && excess > 0;) {
    if (keep && it->first == *keep) {
      ++it;
      continue;
    }
    out.emplace_back(it->first, std::vector<uint64_t>(it->second.begin(), it->second.end()));
    it = map.erase(it);
    --excess;
  }
  return out;
}

Dropped TrackingTableInner::set_max_keys(uint64_t limit) {
  // Stored before locking: a remember that gets the lock later sees the new limit, and what an
  // earlier one added is covered by the trim below.
  max_keys_.store(limit, std::memory_order_relaxed);
  types::WriteGuard g(keys_mu_);
  Dropped out = trim(keys_, limit, std::nullopt);
  for (const auto& [key, readers] : out) items_ -= readers.size();
  return out;
}

// The caller must pass the result to tell_dropped, or the evicted keys' readers would hold copies
// that are no longer tracked. With a limit of 1 and "a" present, reading "b" returns "a" with its
// readers and leaves "b".
Dropped TrackingTableInner::remember(uint64_t client, std::string_view key) {
  types::WriteGuard g(keys_mu_);
  auto it = keys_.find(std::string(key));
  if (it == keys_.end()) it = keys_.emplace(std::string(key), std::unordered_set<uint64_t>()).first;
  // A client reading the same key again adds no item.
  if (it->second.insert(client).second) ++items_;
  Dropped out = trim(keys_, max_keys_.load(std::memory_order_relaxed), key);
  for (const auto& [k, readers] : out) items_ -= readers.size();
  return out;
}

// Works in two separate stages. The broadcast locks are released before keys_mu_ is taken, as the
// lock order would otherwise be reversed. A key leaves the table with its readers, so they are not
// told of further changes until they read it again.
std::vector<uint64_t> TrackingTableInner::take_key(std::string_view key, std::optional<uint64_t> skip_writer) {
  if (broadcast_count_.load(std::memory_order_relaxed) != 0) {
    types::ReadGuard b(broadcasts_mu_);
    base::MutexLock p(pending_mu_);
    // The entries of the keys before this one were made in this same order
    // of clients and prefixes: the one wanted is most often the next.
    std::size_t next = 0;
    // With clients A and B both watching "", the first key creates entries 0 and 1. For the second
    // key, `next` starts at 0 and hits A, then moves to 1 and hits B, with no search. A wrong
    // guess only costs a find_if.
    for (const auto& [client, reg] : broadcasts_) {
      if (reg.noloop && skip_writer && *skip_writer == client) continue;
      for (const std::string& prefix : reg.prefixes) {
        if (!starts_with(key, prefix)) continue;
        const auto same = [&, c = client](const Pending& x) { return x.client == c && x.prefix == prefix; };
        const std::size_t at = next < pending_.size() && same(pending_[next])
                             ? next
                             : static_cast<std::size_t>(std::find_if(pending_.begin(), pending_.end(), same) -
                                                        pending_.begin());
        if (at == pending_.size()) {
          pending_.push_back(Pending{prefix, {std::string(key)}, client});
        } else {
          pending_[at].keys.emplace_back(key);  // a repeat goes when the entries are taken
        }
        next = at + 1;
      }
    }
    // Raised under pending_mu_, which take_pending and flush rely on when they lower the flag
    // before locking.
    if (!pending_.empty()) has_pending_.store(true, std::memory_order_release);
  }
  std::vector<uint64_t> readers;
  types::WriteGuard g(keys_mu_);
  auto it = keys_.find(std::string(key));
  if (it == keys_.end()) return readers;
  readers.assign(it->second.begin(), it->second.end());
  items_ -= readers.size();
  keys_.erase(it);
  return readers;
}

std::vector<Pending> TrackingTableInner::take_pending() {
  // Looked at before it is taken: after most commands nothing is pending, and
  // a load leaves the line shared between the threads that look.
  if (!has_pending_.load(std::memory_order_acquire) || !has_pending_.exchange(false, std::memory_order_acq_rel))
    return {};
  std::vector<Pending> taken;
  {
    base::MutexLock p(pending_mu_);
    taken = std::exchange(pending_, {});
  }
  // Repeats are removed after unlocking, so long lists do not hold up threads gathering keys.
  for (Pending& e : taken) drop_repeats(e.keys);
  return taken;
}

// on_ and the broadcast registrations survive, since a flush does not end tracking. The ids are
// sorted to give a fixed delivery order.
std::vector<uint64_t> TrackingTableInner::flush() {
  std::vector<uint64_t> on;
  {
    types::WriteGuard g(keys_mu_);
    keys_.clear();
    items_ = 0;
    on.assign(on_.begin(), on_.end());
  }
  // Lowered before the list is cleared, for the same reason as in take_pending.
  has_pending_.store(false, std::memory_order_relaxed);
  base::MutexLock p(pending_mu_);
  pending_.clear();
  std::sort(on.begin(), on.end());
  return on;
}

// A key read by three clients counts as one key and three items.
TrackingTableInner::Totals TrackingTableInner::totals() {
  Totals t;
  types::ReadGuard g(keys_mu_);
  t.keys = keys_.size();
  t.items = items_;
  types::ReadGuard b(broadcasts_mu_);
  for (const auto& [client, reg] : broadcasts_) t.prefixes += reg.prefixes.size();
  return t;
}

// ---- messages and delivery ----

std::string invalidation(const std::vector<std::string>* keys, uint8_t protocol) {
  std::string out;
  if (protocol == 3) {
    out = ">2\r\n$10\r\ninvalidate\r\n";
  } else {
    out = "*3\r\n$7\r\nmessage\r\n";
    append_bulk(out, INVALIDATE_CHANNEL);
  }
  if (keys == nullptr) {
    out += protocol == 3 ? "_\r\n" : "$-1\r\n";
    return out;
  }
  out += '*';
  out += std::to_string(keys->size());
  out += "\r\n";
  for (const std::string& k : *keys) append_bulk(out, k);
  return out;
}

void send_to_invalidate_channel(clients::ClientRegistryInner& registry, const clients::ClientInfo& target,
                                std::string frame, std::optional<uint64_t> current) {
  if (target.sub == 0 && target.psub == 0 && target.ssub == 0) return;
  send(registry, target, std::move(frame), current);
}

void tell(clients::ClientRegistryInner& registry, uint64_t client, const std::vector<std::string>* keys,
          bool check_loop, std::optional<uint64_t> writer, std::optional<uint64_t> current) {
  const std::optional<clients::ClientInfo> me = registry.get(client);
  if (!me || !me->tracking) return;
  // NOLOOP is judged on the tracking client, not on the redirect target that would receive the
  // message.
  if (check_loop && writer && *writer == client && me->noloop) return;
  if (me->redirect) {
    const std::optional<clients::ClientInfo> target = registry.get(*me->redirect);
    if (!target) {
      // `me` is a copy, so the flag has to be set through the registry. A RESP2 client gets the
      // flag but no notice.
      registry.update(client, [](clients::ClientInfo& c) { c.broken_redirect = true; });
      if (me->resp == 3)
        send(registry, *me,
             ">2\r\n$21\r\ntracking-redir-broken\r\n:" + std::to_string(*me->redirect) + "\r\n", current);
      return;
    }
    // The target's protocol decides the form, not that of the tracking client.
    if (target->resp == 3) {
      send(registry, *target, invalidation(keys, 3), current);
    } else {
      send_to_invalidate_channel(registry, *target, invalidation(keys, 2), current);
    }
    return;
  }
  // A RESP2 client without a redirect gets nothing, as that protocol has no push frame.
  if (me->resp == 3) send(registry, *me, invalidation(keys, 3), current);
}

void invalidate(TrackingTableInner& table, clients::ClientRegistryInner& registry, std::string_view key,
                bool check_loop, std::optional<uint64_t> writer, std::optional<uint64_t> current) {
  // Without check_loop the writer is withheld, so take_key skips no broadcast registration.
  const std::vector<uint64_t> readers = table.take_key(key, check_loop ? writer : std::nullopt);
  if (readers.empty()) return;
  const std::vector<std::string> one{std::string(key)};
  for (uint64_t client : readers) tell(registry, client, &one, check_loop, writer, current);
}

// Read permission is tested with the user the client has at delivery, not when the key changed. An
// entry left without keys sends nothing, as an empty array would tell the client nothing.
void flush_pending(TrackingTableInner& table, clients::ClientRegistryInner& registry,
                   std::optional<uint64_t> current) {
  std::vector<Pending> pending = table.take_pending();
  const MayReadKey& may_read = table.read_test();
  for (Pending& e : pending) {
    if (may_read) {
      if (const std::optional<clients::ClientInfo> rec = registry.get(e.client)) {
        std::erase_if(e.keys, [&](const std::string& k) { return !may_read(rec->user, rec->user_incarnation, k); });
      }
    }
    // No loop check is needed, as take_key already left out the writer's NOLOOP registrations.
    if (!e.keys.empty()) tell(registry, e.client, &e.keys, false, std::nullopt, current);
  }
}

void tell_dropped(clients::ClientRegistryInner& registry, const Dropped& dropped, std::optional<uint64_t> current) {
  for (const auto& [key, readers] : dropped) {
    const std::vector<std::string> one{key};
    // An eviction is nobody's write, so NOLOOP clients are told as well.
    for (uint64_t client : readers) tell(registry, client, &one, false, std::nullopt, current);
  }
}

void flush_all(TrackingTableInner& table, clients::ClientRegistryInner& registry, std::optional<uint64_t> current) {
  // The null key list makes each message a full flush, sent to NOLOOP clients too, even the one
  // that issued the command.
  for (uint64_t client : table.flush()) tell(registry, client, nullptr, false, std::nullopt, current);
}

void tell_after_command(TrackingTableInner& table, clients::ClientRegistryInner& registry, uint64_t current,
                        clients::Activity& activity, std::string& batch) {
  // Must come first: flushing may add frames to this connection's own buffer, which the next line
  // collects.
  flush_pending(table, registry, current);
  if (activity.push_pending.load(std::memory_order_acquire)) batch += activity.take_push();
}

// ---- servers, for expiry ----

namespace {

// A departing client is forgotten by every table.
void forget_departed(uint64_t client) {
  // Strong references are gathered under SERVERS_MU and used after its release, so table locks are
  // not taken beneath it and a table cannot vanish midway.
  std::vector<std::shared_ptr<TrackingTableInner>> tables;
  {
    base::MutexLock g(SERVERS_MU);
    for (const Server& s : SERVERS)
      if (auto t = s.table.lock()) tables.push_back(std::move(t));
  }
  for (const auto& t : tables) t->unregister_client(client);
}

}  // namespace

void register_server(uintptr_t identity, const std::shared_ptr<TrackingTableInner>& table,
                     const std::shared_ptr<clients::ClientRegistryInner>& registry) {
  static std::once_flag hooked;
  // The departure hook is process-wide, so it is installed once however many servers register.
  std::call_once(hooked, [] { clients::on_departure(&forget_departed); });
  base::MutexLock g(SERVERS_MU);
  // Registering an identity again replaces its entry, and entries whose table is gone are cleared
  // out on the way.
  std::erase_if(SERVERS, [&](const Server& s) { return s.identity == identity || s.table.expired(); });
  SERVERS.push_back(Server{identity, table, registry});
}

void apply_max_keys(uint64_t limit) {
  DEFAULT_MAX_KEYS.store(limit, std::memory_order_relaxed);
  std::vector<std::pair<std::shared_ptr<TrackingTableInner>, std::shared_ptr<clients::ClientRegistryInner>>> servers;
  {
    base::MutexLock g(SERVERS_MU);
    for (const Server& s : SERVERS) {
      auto t = s.table.lock();
      auto r = s.registry.lock();
      if (t && r) servers.emplace_back(std::move(t), std::move(r));
    }
  }
  // No current connection is named, so even the one that changed the limit gets its messages
  // through its push queue.
  for (const auto& [table, registry] : servers) tell_dropped(*registry, table->set_max_keys(limit), std::nullopt);
}

void expired_in(uintptr_t identity, std::string_view key) { removed_in(identity, std::span(&key, 1)); }

void removed_in(uintptr_t identity, std::span<const std::string_view> keys) {
  // With no tracking client the call ends before SERVERS_MU is touched, which keeps ordinary
  // expiry cheap.
  if (keys.empty() || clients::TRACKING_CLIENT_COUNT.load(std::memory_order_relaxed) == 0) return;
  std::shared_ptr<TrackingTableInner> table;
  std::shared_ptr<clients::ClientRegistryInner> registry;
  {
    base::MutexLock g(SERVERS_MU);
    for (const Server& s : SERVERS) {
      if (s.identity != identity) continue;
      table = s.table.lock();
      registry = s.registry.lock();
      break;
    }
  }
  if (!table || !registry) return;
  for (std::string_view key : keys) invalidate(*table, *registry, key, false, std::nullopt, std::nullopt);
  // Flushed once after all keys: removing "a:1", "a:2" and "a:3" sends a watcher of "a:" one
  // message with three keys.
  flush_pending(*table, *registry, std::nullopt);
}

void switch_off(TrackingTableInner& table, clients::ClientRegistryInner& registry, uint64_t client) {
  bool was_on = false;
  // Flags are cleared before the table is, so a message already on its way stops at the tracking
  // test in tell. The table is touched only after update returns, keeping its locks apart from the
  // registry's.
  registry.update(client, [&](clients::ClientInfo& c) {
    was_on = c.tracking;
    c.tracking = c.bcast = c.optin = c.optout = c.noloop = c.broken_redirect = false;
    c.caching.reset();
    c.tracking_prefixes.clear();
    c.redirect.reset();
  });
  // Guards the counter: switching off a client that is already off must not lower it a second
  // time.
  if (was_on) {
    table.unregister_client(client);
    clients::TRACKING_CLIENT_COUNT.fetch_sub(1, std::memory_order_relaxed);
  }
}

}  // namespace velmor::tracking
