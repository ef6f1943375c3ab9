/*
 * Starts a full synchronisation in two phases. Under the write gate it reads the offset, enters
 * the replica in the table, hands the registration to the hub and freezes the store, so all of
 * these refer to one moment. Once the gate is open it turns the frozen data into an image. A
 * failure comes back as text in the variant.
 */
#include "replication/cut.h"

#include <chrono>
#include <optional>
#include <utility>

#include "base/loglevel.h"
#include "persistence/failpoints/failpoints.h"
#include "persistence/snapshot/freeze.h"
#include "replication/state.h"
#include "sync/write_gate.h"

namespace velmor::replication {

std::variant<FullSync, std::string> full_sync_cut(ReplicaRegistration registration, const store::Store& store,
                                                  ReplState& repl) {
  namespace snap = persistence::snapshot;
  const auto start = std::chrono::steady_clock::now();
  // Copied out because the registration is moved into the hub message, while the failure paths
  // below still need the id.
  const uint64_t id = registration.id;
  std::optional<snap::FrozenDataset> frozen;
  snap::Error freeze_error;
  uint64_t offset = 0;
  {
    // Only the registration and the freeze run while writers wait.
    sync::write_gate::CutGuard gate = sync::write_gate::cut();
    repl.backlog_active.store(true, std::memory_order_release);
    repl.full_syncs.fetch_add(1, std::memory_order_relaxed);
    offset = repl.master_offset.load(std::memory_order_acquire);
    persistence::failpoints::failpoint("full-sync-registering");
    repl.register_replica_at(id, registration.ip, registration.port, offset, 0, 0, registration.on_record,
                             registration.node_id);
    if (!repl.send_to_hub(hub_msg::ChannelReplicaAt{std::move(registration), offset})) {
      // The hub did not take the message, so the table entry made just above is removed here.
      forget_replica(repl, id);
      return std::string("replication hub is gone");
    }
    frozen = snap::freeze(store, freeze_error, false);
  }
  if (!frozen) {
    repl.send_to_hub(hub_msg::Gone{id});
    return std::move(freeze_error.message);
  }
  const auto held = std::chrono::steady_clock::now() - start;
  snap::Error image_error;
  std::optional<snap::SpreadImage> image = std::move(*frozen).into_spread_image(image_error);
  if (!image) return std::move(image_error.message);
  if (held > std::chrono::milliseconds(100) && base::loglevel::enabled(base::loglevel::INFO)) {
    base::loglevel::write(base::loglevel::INFO,
                          "Replication: Full-sync cut held writes for " +
                              std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(held).count()) +
                              " ms (" + std::to_string(image->size()) + " byte payload)");
  }
  // Copied before the return because a braced list is evaluated left to right: by its third
  // element the image has been moved from.
  const int64_t not_counted = image->not_counted;
  return FullSync{std::move(*image), offset, not_counted};
}

}  // namespace velmor::replication
