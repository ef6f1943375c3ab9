// pubsub: the hub where publishers meet subscribers.
//
// A hub keeps three tables (0 channels, 1 patterns, 2 shard channels), each
// from a name to the subscribers that asked for it, and turns one published
// message into one frame per interested subscriber. Frames travel to the
// subscriber's connection through its push queue (the connection task installs
// the sending function); the connection's push writer hands each hub frame to
// `Subscriber::accept` before writing it, which checks that the name is still
// subscribed, settles the byte account and sets the protocol's header.
//
// Output limits: the bytes a subscriber has been handed and has not written yet
// are counted. Above 8 MiB for 60 seconds, or above 32 MiB at once, the
// subscriber is closed (its client is killed). A watcher thread
// ("velmor-pubsub-limit") catches subscribers that stay over the soft limit
// while nothing more is published to them; when it cannot start the limits are
// still applied at every hand-over.
//
// Concurrency: the hub's reader/writer lock guards the three tables;
// publishers, PUBSUB and the watcher hold it shared, subscription changes
// exclusive. A subscriber's mutex guards its name sets and is never held
// together with the hub lock. Counters and flags are atomics. Kills run after
// the hub lock is released.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "base/thread_annotations.h"
#include "types/shared_object.h"

namespace velmor::pubsub {

inline constexpr std::size_t CHANNELS = 0;
inline constexpr std::size_t PATTERNS = 1;
inline constexpr std::size_t SHARD_CHANNELS = 2;

inline constexpr uint64_t SOFT_LIMIT = 8388608;
inline constexpr uint64_t HARD_LIMIT = 33554432;
inline constexpr uint64_t SOFT_PERIOD_SECS = 60;
// Charged per delivery on top of its channel and payload bytes.
inline constexpr uint64_t DELIVERY_OVERHEAD = 64;

// First byte of every frame the hub queues. The push writer replaces it with
// the header byte of the connection's protocol ('*' or '>'); a frame that
// still carries it is a delivery and never reaches a socket as it is.
inline constexpr char FRAME_TAG = '\x01';

// Whole seconds of the monotonic clock since its first use here.
uint64_t uptime_secs();

// One subscribed connection, as the hub sees it.
struct Subscriber {
  // `send` queues one frame for the connection (false when its queue is gone
  // or full); `close` asks for the client to be closed. Both may run on any
  // thread and must not block.
  Subscriber(uint64_t id, std::function<bool(std::string)> send, std::function<void()> close)
      : client_id(id), send(std::move(send)), close(std::move(close)) {}

  const uint64_t client_id;
  const std::function<bool(std::string)> send;
  const std::function<void()> close;

  // Charge of the frames handed over and not yet taken by the writer.
  std::atomic<uint64_t> pending_bytes{0};
  // 0 within the soft limit, else uptime_secs() + 1 when first seen over it.
  std::atomic<uint64_t> over_since{0};
  // Set once when the subscriber is condemned; later deliveries are dropped.
  std::atomic<bool> dropped{false};
  // While set the writer holds deliveries back: a reply already in the
  // connection's batch (a subscribe acknowledgement, the reply of its own
  // PUBLISH) must reach the client first.
  std::atomic<bool> hold{false};
  // The connection's protocol (2 or 3), kept current by the connection task.
  std::atomic<uint8_t> protocol{2};

  // The writer's side: `frame` came out of the connection's push queue. When
  // it is a hub delivery, takes its charge off `pending_bytes`, and answers
  // whether its name is still subscribed, rewriting its header for the
  // current protocol when it is. Other frames are left alone (true).
  bool accept(std::string& frame);

  // Membership of `name` in the set of kind `table`.
  bool has(std::size_t table, std::string_view name) const;
  // Adds `name`; false when it was there already.
  bool insert(std::size_t table, std::string_view name);
  void erase(std::size_t table, std::string_view name);
  // The names of kind `table`, in no order.
  std::vector<std::string> names(std::size_t table) const;

 private:
  mutable base::Mutex mu_;
  std::array<absl::flat_hash_set<std::string>, 3> sets_ VELMOR_GUARDED_BY(mu_);
};

// The hub's shared state.
struct Shared {
  using Table = absl::flat_hash_map<std::string, std::vector<std::shared_ptr<Subscriber>>>;
  mutable types::RwLock lock;
  std::array<Table, 3> tables VELMOR_GUARDED_BY(lock);
  // (subscriber, name) pairs over all tables; read without the lock.
  std::atomic<uint64_t> subscriptions{0};
};

// A cheap handle to one hub; copies share it.
class PubSubHub {
 public:
  // A new hub with empty tables; starts its limit watcher.
  static PubSubHub create();
  PubSubHub() = default;

  // Delivers `payload` on `channel` to its subscribers and then to those of
  // every matching pattern; the number of deliveries queued. `from` names the
  // publishing client, if a client published.
  uint64_t publish_from(std::string_view channel, std::string_view payload, std::optional<uint64_t> from) const;
  // The same over the shard channels only.
  uint64_t spublish_from(std::string_view channel, std::string_view payload, std::optional<uint64_t> from) const;

  // Keys of one table matching `pattern` (all without one), ascending bytes.
  std::vector<std::string> names(std::size_t table, std::optional<std::string_view> pattern) const;
  // For each name, in order, the number of its subscribers in `table`.
  std::vector<std::pair<std::string, uint64_t>> counts(std::size_t table,
                                                       std::span<const std::string_view> names) const;
  // Distinct patterns with at least one subscriber.
  uint64_t numpat() const;
  // Every subscriber in the tables, each once.
  std::vector<std::shared_ptr<Subscriber>> subscribers() const;

  // Adds `sub` under `name` in `table` (the caller made sure it is not there).
  void add(std::size_t table, std::string_view name, const std::shared_ptr<Subscriber>& sub) const;
  // Removes `sub` from `name` in `table`; nothing when absent.
  void remove(std::size_t table, std::string_view name, const Subscriber* sub) const;

  uint64_t subscriptions() const { return s_ ? s_->subscriptions.load(std::memory_order_relaxed) : 0; }
  explicit operator bool() const { return s_ != nullptr; }
  const std::shared_ptr<Shared>& shared() const { return s_; }

 private:
  explicit PubSubHub(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::shared_ptr<Shared> s_;
};

// Applies the output limits to one frame for `sub` and queues it; true when
// queued. A condemned subscriber is appended to `condemned`.
bool hand_over(const std::shared_ptr<Subscriber>& sub, std::string frame, uint64_t charge,
               std::optional<uint64_t> from, std::vector<std::shared_ptr<Subscriber>>& condemned);

// Logs and closes each condemned subscriber. Call without the hub lock.
void close_condemned(std::span<const std::shared_ptr<Subscriber>> condemned);

// Closes `sub` for a reason of its own (logged by the caller): later
// deliveries to it are dropped at once, and its client is asked to close.
// False when it was closed already.
bool condemn_now(Subscriber& sub);

// The server's own hub, for code that publishes without a command context
// (client-side-caching invalidations on "__redis__:invalidate", ...).
void set_server_hub(PubSubHub hub);
PubSubHub server_hub();
// Publishes `message` on `channel` of the server's hub, as no client; the
// number of deliveries (0 before a server hub is set).
uint64_t publish(std::string_view channel, std::string_view message);

// Starts a thread for the watcher. Tests replace it to see a failed start; it
// throws std::system_error when the thread cannot be made.
extern std::function<void(std::function<void()>)> START_WATCHER;

// Frames (`protocol` below 3: '*' header, else '>').
void write_header(std::string& buf, uint8_t protocol, std::size_t parts);
void write_bulk(std::string& buf, std::string_view bytes);
void write_ack(std::string& buf, uint8_t protocol, std::string_view word, std::optional<std::string_view> channel,
               uint64_t count);

}  // namespace velmor::pubsub
