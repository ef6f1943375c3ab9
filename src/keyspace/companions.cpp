#include "keyspace/companions.h"

#include <cstdint>
#include <string_view>

#include "keyspace/expiry.h"
#include "tracking/tracking.h"

namespace velmor::keyspace {

namespace {

using Removed = void (*)(uintptr_t identity, uint32_t db, std::string_view key);
Removed PREVIOUS_REMOVED = nullptr;

// A key removed by expiry or eviction: its readers drop their cached copies.
void on_removed(uintptr_t identity, uint32_t db, std::string_view key) {
  tracking::expired_in(identity, key);
  if (PREVIOUS_REMOVED != nullptr) PREVIOUS_REMOVED(identity, db, key);
}

}  // namespace

void register_keyspace_companions() {
  expiry::Hooks h = expiry::hooks();
  if (h.removed == &on_removed) return;
  PREVIOUS_REMOVED = h.removed;
  h.removed = &on_removed;
  expiry::set_hooks(h);
}

}  // namespace velmor::keyspace
