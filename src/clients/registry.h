// client_registry: the server-wide table of connected clients, the maxclients
// admission of new connections, the fitting of the open-file limit, the
// master link's registration and the per-connection CLIENT REPLY gate.
//
// Callers: the accept loop (`admit`, `turn_away`); start-up and CONFIG SET
// maxclients (`clients_that_fit`, `MAX_CLIENTS`); every connection task
// (register on start, unregister on end, `update`, `set_blocked`, its own
// `ReplyGate`); CLIENT LIST/INFO/KILL/UNBLOCK, INFO, tracking, pub/sub output
// limits, cluster routing and the replica session (`MasterLink`).
//
// Concurrency: one mutex guards the table. It is always taken alone — no other
// registry or keyspace lock is taken under it — and nothing waits while holding
// it: firing a kill signal, sending a notice or dropping a record's channel ends
// never blocks (see clients/channels.h), and records are destroyed after the lock
// is released. Admission (`admitted`), MAX_CLIENTS, NEXT_CLIENT_ID,
// IN_TIMEOUT_TABLE and ADMIT_LAST are atomics used without the lock; admission
// raises its count with a compare-and-swap so concurrent accepts never pass the
// limit. A record's `Activity` and query-buffer figures are shared objects that
// the connection task writes without the lock (client_info.h).
//
// Ids are never errors: operations on an id without a record read as false, 2
// or nothing, and change nothing.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "clients/channels.h"
#include "clients/client_info.h"
#include "client_pause/client_pause.h"

namespace velmor::clients {

// The maxclients limit admission compares with; start-up and CONFIG SET
// maxclients store the value they settle on.
extern std::atomic<uint64_t> MAX_CLIENTS;
// Next client id (connections, master links, slot imports): taken with a
// fetch-add, so ids start at 1 and are never reused while the process runs.
extern std::atomic<uint64_t> NEXT_CLIENT_ID;
// Records whose in-timeout flag is set: clients blocked with a timeout (INFO).
extern std::atomic<uint64_t> IN_TIMEOUT_TABLE;
// Records whose tracking flag is on: raised by CLIENT TRACKING ON, lowered by
// TRACKING OFF, RESET and the removal of a tracking record. A hint read
// without a lock on every write: with none, invalidation work is skipped.
extern std::atomic<uint64_t> TRACKING_CLIENT_COUNT;
// Wall-clock second of the last maxclients warning; 0 = never.
extern std::atomic<uint64_t> ADMIT_LAST;

// What a connection over maxclients is told before its socket is closed.
inline constexpr std::string_view TURN_AWAY_REPLY = "-ERR max number of clients reached\r\n";
// Descriptors kept for the server's own files, listeners and links.
inline constexpr uint64_t RESERVED_FDS = 32;

class ClientRegistryInner;
using ClientRegistry = std::shared_ptr<ClientRegistryInner>;

// An empty registry with nothing admitted.
ClientRegistry new_client_registry();

// Hash of client ids, keyed per process so that ids chosen by nobody in
// particular still cannot be lined up to collide.
struct SeededIdHash {
  uint64_t seed = 0;
  std::size_t operator()(uint64_t id) const noexcept {
    uint64_t z = id ^ seed;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return static_cast<std::size_t>(z ^ (z >> 31));
  }
};

class Admission;

class ClientRegistryInner {
 public:
  ClientRegistryInner();
  ClientRegistryInner(const ClientRegistryInner&) = delete;
  ClientRegistryInner& operator=(const ClientRegistryInner&) = delete;

  // Inserts the record under its id; a record already there is replaced and
  // dropped without touching any counter. Logs the connection at VERBOSE.
  void register_client(ClientInfo info);
  // Removes the record (releasing its in-timeout and tracking counts, logging
  // at VERBOSE), then forgets the client's HIMPORT sessions, present or not.
  void unregister(uint64_t id);

  // A copy (ClientInfo::shared_copy) of the record.
  std::optional<ClientInfo> get(uint64_t id) const;
  // The record's protocol, 2 when absent.
  uint8_t get_resp(uint64_t id) const;
  // The ASKING flag, not cleared; false when absent.
  bool get_asking(uint64_t id) const;
  bool get_readonly(uint64_t id) const;

  // Records that the client waits in a blocking command (`blocked` present,
  // holding its CLIENT UNBLOCK sender or an empty one) or stopped waiting
  // (absent). The previous sender is released (its receiver sees the channel
  // closed); IN_TIMEOUT_TABLE follows the in-timeout flag. When `blocked` is
  // present, tells the pause machinery the client went on.
  void set_blocked(uint64_t id, std::optional<UnblockSender> blocked, bool in_timeout);
  // Fires the client's kill signal and removes its record, releasing its
  // counts. Nothing when absent or when the signal was already taken.
  void kill(uint64_t id);
  // CLIENT UNBLOCK: takes the client's unblock sender (the blocked flag stays)
  // and sends `how`. False when absent, not waiting, or the waiter is gone.
  bool unblock(uint64_t id, blocking::Unblock how);
  // Takes every client's unblock sender (the blocked flags stay) and sends
  // each `how` after the lock is released. Returns the waiters reached.
  std::size_t unblock_all(blocking::Unblock how);
  // CLIENT KILL with filters: fires the kill signal of every matching record
  // and removes each, except the caller's own, which stays registered until its
  // connection ends after the current reply. Returns the signals fired.
  std::size_t kill_matching(const ClientFilter& filter, uint64_t caller_id);
  // CLIENT LIST: the lines of the matching records in ascending id order.
  std::string list_lines(const ClientFilter& filter, uint64_t caller_id) const;
  // Records that are not replica connections (no "S" in their flags).
  std::size_t connected_clients() const;
  // The id, user and user's incarnation of every replica connection's record.
  std::vector<std::tuple<uint64_t, std::string, uint64_t>> replica_users() const;
  // Sum of query buffer + free query buffer: (normal clients, replicas).
  std::pair<uint64_t, uint64_t> buffer_totals() const;

  // Runs `change(ClientInfo&)` on the record in place under the lock. Returns
  // whether the record was there when `change` returns void, else an optional
  // of its result. When absent, `change` does not run and whatever it captured
  // is released with it. `change` must not call back into the registry.
  template <class F>
  auto update(uint64_t id, F&& change) {
    using R = std::invoke_result_t<F&, ClientInfo&>;
    base::MutexLock g(mu_);
    auto it = clients_.find(id);
    if constexpr (std::is_void_v<R>) {
      if (it == clients_.end()) return false;
      const bool asked = it->second.asking;
      change(it->second);
      count_asking(asked, it->second.asking);
      return true;
    } else {
      if (it == clients_.end()) return std::optional<R>();
      const bool asked = it->second.asking;
      std::optional<R> result(change(it->second));
      count_asking(asked, it->second.asking);
      return result;
    }
  }

  // Connections admitted whose task has not ended.
  uint64_t admitted() const { return admitted_.load(std::memory_order_relaxed); }

 private:
  friend std::optional<Admission> admit(const ClientRegistry& registry);
  friend class Admission;

  // Follows a record's ASKING flag from `before` to `after`.
  void count_asking(bool before, bool after) VELMOR_REQUIRES(mu_) {
    if (before != after) asking_.fetch_add(after ? 1 : uint64_t(-1), std::memory_order_relaxed);
  }

  mutable base::Mutex mu_;
  std::unordered_map<uint64_t, ClientInfo, SeededIdHash> clients_ VELMOR_GUARDED_BY(mu_);
  std::atomic<uint64_t> admitted_{0};
  // Records whose ASKING flag is set, changed under `mu_` with the flags:
  // while it is 0, get_asking answers without the lock (cluster routing asks
  // on every command, from every worker).
  std::atomic<uint64_t> asking_{0};
};

// A connection's admission, held by its connection task for its whole life
// (before registration and after unregistration too); dropping it frees the
// place for the next connection.
class Admission {
 public:
  Admission(Admission&& other) noexcept : registry_(std::move(other.registry_)) {}
  Admission& operator=(Admission&& other) noexcept;
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;
  ~Admission();

 private:
  friend std::optional<Admission> admit(const ClientRegistry& registry);
  explicit Admission(ClientRegistry registry) : registry_(std::move(registry)) {}
  ClientRegistry registry_;
};

// Admission of one accepted socket against MAX_CLIENTS (read once). Admitted:
// counts it in stats::TOTAL_CONNECTIONS_RECEIVED. Refused (nullopt): counts it
// in stats::REJECTED_CONNECTIONS and logs the maxclients warning at most once
// per 10 seconds across threads; the caller then hands the socket to
// `turn_away`.
std::optional<Admission> admit(const ClientRegistry& registry);

// Writes TURN_AWAY_REPLY completely to the socket (waiting up to a second in
// all for room when it is non-blocking), ignores write errors, and closes it.
// Blocks: run it off the workers' loops.
void turn_away(int fd);

// Reading and raising the soft limit of open files.
class OpenFileLimits {
 public:
  virtual ~OpenFileLimits() = default;
  // The soft and hard limits (values past INT64_MAX read as INT64_MAX).
  virtual std::error_code read(int64_t& soft, int64_t& hard) = 0;
  // Tries to set the soft limit, keeping `hard`.
  virtual bool try_set_soft(int64_t soft, int64_t hard) = 0;
};

struct ClientsThatFit {
  std::error_code error;  // set when the limits could not be read
  uint64_t clients = 0;   // meaningful only without error
};

// The number of clients the open-file limit admits, up to `maxclients`, after
// raising the soft limit as far as allowed towards maxclients + RESERVED_FDS
// (never lowering it). 0 when no more than RESERVED_FDS descriptors are left.
ClientsThatFit clients_that_fit(uint64_t maxclients, OpenFileLimits& limits);
// The same over the process's RLIMIT_NOFILE.
ClientsThatFit clients_that_fit(uint64_t maxclients);

// The replica session's link to its master, registered as a client with flags
// "M" and user "(superuser)". Dropping it unregisters the record and closes the
// kill receiver. Move-only.
class MasterLink {
 public:
  static MasterLink register_client(ClientRegistry registry, std::string addr, std::string laddr);
  MasterLink(MasterLink&& other) noexcept = default;
  MasterLink& operator=(MasterLink&& other) noexcept;
  ~MasterLink();

  uint64_t id() const { return id_; }
  // Shared with the record, for the replica session to update.
  const std::shared_ptr<Activity>& activity() const { return activity_; }
  KillReceiver& kill_receiver() { return kill_; }

 private:
  MasterLink() = default;
  void release();
  ClientRegistry registry_;
  std::shared_ptr<Activity> activity_;
  uint64_t id_ = 0;
  KillReceiver kill_;
};

// CLIENT REPLY ON / OFF / SKIP for one connection; owned by its connection task
// and never shared. Before each command the task calls `begin_gated` with the
// request and its reply batch; after the command, when `open`, `settle_open`,
// which drops the command's reply unless it is to be delivered. Replies that
// start with a RESP3 push frame (">") and the subscribe family's confirmations
// are always delivered.
struct ReplyGate {
  static constexpr uint8_t kOn = 0;
  static constexpr uint8_t kOff = 1;
  static constexpr uint8_t kSkipRequested = 2;  // the next command's reply is dropped
  static constexpr uint8_t kSkipping = 3;       // the current command's reply is dropped

  std::size_t mark = 0;  // batch length when the gated command began
  uint8_t mode = kOn;
  bool open = false;  // a gated command is not settled yet
  bool keep = false;  // its reply is delivered whatever the mode

  // `argv`: a random-access range of byte strings (std::string, string_view…);
  // `batch`: the reply batch (size(), operator[], resize()).
  template <class Argv, class Batch>
  void begin_gated(const Argv& argv, Batch& batch) {
    if (mode != kOn && open) settle_open(batch);
    const std::size_t argc = std::size(argv);
    auto arg = [&](std::size_t i) { return i < argc ? view_of(argv[i]) : std::string_view(); };
    decide(argc, arg(0), arg(1), arg(2), std::size(batch));
  }

  template <class Batch>
  void settle_open(Batch& batch) {
    open = false;
    if (!keep && mark < std::size(batch) && batch[mark] != '>') batch.resize(mark);
    if (mode == kSkipRequested) {
      mode = kSkipping;
    } else if (mode == kSkipping) {
      mode = kOn;
    }
  }

 private:
  template <class S>
  static std::string_view view_of(const S& s) {
    return {reinterpret_cast<const char*>(std::data(s)), std::size(s)};
  }
  void decide(std::size_t argc, std::string_view a0, std::string_view a1, std::string_view a2,
              std::size_t batch_len);
  void gate(std::size_t batch_len, bool keep_reply) {
    mark = batch_len;
    open = true;
    keep = keep_reply;
  }
};

// What other subsystems do when a client leaves the registry (they keep
// per-connection state of their own, such as HIMPORT sessions). Hooks are
// registered at start-up, before any client connects; at most 8.
using DepartureHook = void (*)(uint64_t client_id);
void on_departure(DepartureHook hook);

}  // namespace velmor::clients
