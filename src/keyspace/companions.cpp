/*
 * Puts client-cache invalidation in front of any removal hook already installed, and lets a thread
 * mark removals as caused by its own client. While a `RemovalsBeforeReply` lives, `on_removed`
 * finds it through a thread-local pointer and invalidates on that client's behalf; otherwise the
 * general expiry path is taken.
 */
#include "keyspace/companions.h"

#include <cstdint>
#include <optional>
#include <string_view>

#include "clients/registry.h"
#include "keyspace/expiry.h"
#include "tracking/tracking.h"

namespace velmor::keyspace {

namespace {

using Removed = void (*)(uintptr_t identity, uint32_t db, std::string_view key);
Removed PREVIOUS_REMOVED = nullptr;

// The scope of this thread's command making room for itself, if any.
thread_local RemovalsBeforeReply* MAKING_ROOM = nullptr;

// A key removed by expiry or eviction: its readers drop their cached copies.
void on_removed(uintptr_t identity, uint32_t db, std::string_view key) {
  // The store is compared too, so a removal in another store still takes the general path.
  if (MAKING_ROOM != nullptr && MAKING_ROOM->store == identity) {
    if (clients::TRACKING_CLIENT_COUNT.load(std::memory_order_relaxed) != 0) {
      tracking::invalidate(MAKING_ROOM->table, MAKING_ROOM->registry, key, false, std::nullopt, MAKING_ROOM->client);
      tracking::flush_pending(MAKING_ROOM->table, MAKING_ROOM->registry, MAKING_ROOM->client);
    }
  } else {
    tracking::expired_in(identity, key);
  }
  if (PREVIOUS_REMOVED != nullptr) PREVIOUS_REMOVED(identity, db, key);
}

}  // namespace

RemovalsBeforeReply::RemovalsBeforeReply(uintptr_t store_, tracking::TrackingTableInner& table_,
                                         clients::ClientRegistryInner& registry_, uint64_t client_)
    : store(store_), table(table_), registry(registry_), client(client_) {
  if (!tracking::BEFORE_REPLY) tracking::BEFORE_REPLY.emplace();
  MAKING_ROOM = this;
}

RemovalsBeforeReply::~RemovalsBeforeReply() {
  MAKING_ROOM = nullptr;
  if (tracking::BEFORE_REPLY) {
    // Appends, so invalidations left pending by an earlier scope are kept.
    tracking::PENDING_BEFORE += *tracking::BEFORE_REPLY;
    tracking::BEFORE_REPLY.reset();
  }
}

void register_keyspace_companions() {
  expiry::Hooks h = expiry::hooks();
  // Without this test a second call would save `on_removed` as its own predecessor, and the next
  // removal would recurse without end.
  if (h.removed == &on_removed) return;
  PREVIOUS_REMOVED = h.removed;
  h.removed = &on_removed;
  expiry::set_hooks(h);
}

}  // namespace velmor::keyspace
