#include "process/services.h"

#include <mutex>

#include "acl/check.h"
#include "cluster/state.h"
#include "config/settings_in_force.h"
#include "events/keyspace_events.h"
#include "keyspace/expiry.h"
#include "pubsub/hub.h"
#include "replication/state.h"
#include "replication/write_stream.h"
#include "tracking/tracking.h"
#include "search/catalogue/hooks.h"
#include "search/catalogue/lifecycle.h"

namespace velmor::process {

namespace {

void raise_store_event(uintptr_t identity, uint32_t db, uint32_t class_bit, std::string_view event,
                       std::string_view key) {
  events::notify_for_store(identity, db, class_bit, event, key);
}

void raise_store_subkey_events(uintptr_t identity, uint32_t db, std::string_view event, std::string_view key,
                               std::span<const std::string> fields) {
  events::notify_subkeys_for_store(identity, db, event, key, fields);
}

// Deletions of expired keys and fields take the write stream's road.
void propagate_expired(const keyspace::expiry::Target& target, uint32_t db, std::span<const std::string_view> words) {
  if (target.state) ::velmor::replication::replicate_expired(*target.state, target.hub.get(), db, words);
}

// A replica's own deletions (its catch-up after a master's restart) go to its
// own log alone.
void log_own_expired(const keyspace::expiry::Target& target, uint32_t db, std::span<const std::string_view> words) {
  if (target.state) ::velmor::replication::log_own_deletion(*target.state, db, words);
}

void install_event_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    keyspace::expiry::Hooks h = keyspace::expiry::hooks();
    if (h.event == nullptr) h.event = &raise_store_event;
    if (h.subkey_event == nullptr) h.subkey_event = &raise_store_subkey_events;
    if (h.propagate == nullptr) h.propagate = &propagate_expired;
    if (h.log_own == nullptr) h.log_own = &log_own_expired;
    keyspace::expiry::set_hooks(h);
  });
}

}  // namespace

std::shared_ptr<command_context::Services> new_services(::velmor::store::Store store) {
  auto s = std::make_shared<command_context::Services>();
  s->store = std::move(store);
  s->options = std::make_shared<const ::velmor::config::Config>();
  s->started = std::chrono::steady_clock::now();
  s->ts_labels = std::make_shared<::velmor::store::TsLabelIndex>();
  s->search = std::make_shared<::velmor::search::Indexes>();
  s->events = std::make_shared<events::Publisher>();
  // Expiry and eviction raise their events through the store's publisher.
  events::register_store(::velmor::store::identity_of(s->store), s->events);
  pubsub::set_server_hub(s->events->hub);
  install_event_hook();
  // Expiry and eviction reach the store's search indexes; snapshots read
  // and load its definitions.
  ::velmor::search::attach_store(s->store, s->search);
  ::velmor::search::connect_snapshot_face();
  s->repl = std::make_shared<::velmor::replication::ReplState>();
  s->propagation = std::make_shared<::velmor::replication::HubSender>();
  keyspace::expiry::register_target(::velmor::store::identity_of(s->store), {s->repl, s->propagation});
  s->registry = clients::new_client_registry();
  s->users = std::make_shared<::velmor::acl::Users>();
  s->acl_log = std::make_shared<::velmor::acl::AclLog>();
  s->latency = std::make_shared<stats::latency::LatencyTracker>();
  s->slow_log = std::make_shared<stats::slowlog::SlowLog>();
  s->cluster = ::velmor::cluster::ClusterState::new_disabled();
  // A monitor too far behind on its lines is closed like any client.
  s->monitors = std::make_shared<events::monitor::MonitorRegistry>(
      [registry = std::weak_ptr<clients::ClientRegistryInner>(s->registry)](uint64_t client) {
        if (const clients::ClientRegistry live = registry.lock()) live->kill(client);
      });
  s->waiters = std::make_shared<blocking::wait_table::WaitTable>();
  ::velmor::tracking::DEFAULT_MAX_KEYS.store(config::in_force::TRACKING_DEFAULT_MAX_KEYS.load(std::memory_order_relaxed),
                                             std::memory_order_relaxed);
  s->tracking_table = ::velmor::tracking::new_tracking_table();
  // Broadcast invalidations carry only keys the client's user may read; a
  // user no longer in the store, or made again since the client's login, may
  // read none. The user store is read through the services, since start-up
  // may replace it after this.
  s->tracking_table->attach_read_test(
      [services = std::weak_ptr<command_context::Services>(s)](std::string_view user, uint64_t incarnation,
                                                               std::string_view key) {
        const std::shared_ptr<command_context::Services> live = services.lock();
        if (live == nullptr || live->users == nullptr) return true;
        return live->users->read_login(user, incarnation, [&](const ::velmor::acl::AclUser* u) {
          return u != nullptr && ::velmor::acl::may_read_key(*u, key);
        });
      });
  ::velmor::tracking::register_server(::velmor::store::identity_of(s->store), s->tracking_table, s->registry);
  return s;
}

}  // namespace velmor::process
