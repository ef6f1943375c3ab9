// cluster::migration (take-over record): the take-overs this node asked for
// as the source of a slot migration whose outcome it does not know yet.
//
// A source that sends SYNCSLOTS TAKEOVER may lose its slots to the
// destination's claim at any moment after, and the destination withholds
// that claim from everyone but its own replicas until it answers. A source
// that crashes meanwhile would come back from nodes.conf owning the slots,
// hear nobody say otherwise, acknowledge writes to them, and delete those
// writes once the claim reached it. So the request is written to
// <nodes.conf>.takeovers before it goes out, and leaves the file only once
// the outcome is known (the destination's answer, its claim heard, or its
// failure). After a restart the slots of every take-over the file names take
// no write (TAKEOVER_UNSETTLED) until that outcome is known again
// (cluster/migration/flow.h `resume_takeovers`).
//
// The file: one line per take-over, "<task id> <destination id> <first>-<last>
// ... [for=<source id>]" (for=: the master this node took over from, which
// had asked for it), rewritten whole after every change: to a temporary name of this
// writer's own, synced, renamed over the file, the directory synced; removed
// when no take-over is open.
//
// Concurrency: `writer_mu_` serialises the rewrites and is held across their
// disk I/O, so that the file always ends holding the newest set; nothing
// else is taken under it but `mu_`, a leaf guarding the set. The held slots
// are one bit each in atomic words: `unsettled` reads them without a lock
// (a write's admission, hot path while any is held).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/thread_annotations.h"
#include "cluster/lock_order.h"
#include "cluster/migration_records.h"
#include "cluster/node.h"
#include "cluster/slot.h"

namespace velmor::cluster::migration {

// The refusal of a write to a slot of a take-over whose outcome this node
// does not know.
inline constexpr std::string_view TAKEOVER_UNSETTLED =
    "TRYAGAIN this master asked another node to take this slot over before it restarted, and does not know yet "
    "whether it did";
// The same on a replica elected in place of a master that had asked for it.
inline constexpr std::string_view TAKEOVER_INHERITED =
    "TRYAGAIN the master this node took over from had asked another node to take this slot over, and this node "
    "does not know yet whether it did";

struct OpenTakeover {
  std::string id;
  node::NodeId dest;
  std::vector<Range> ranges;
  // The source the destination knows the take-over by, when it is not this
  // node: a master this node took over from, which had asked for it.
  std::optional<node::NodeId> asker;
  friend bool operator==(const OpenTakeover&, const OpenTakeover&) = default;
};

// "<first>-<last>" as a range of slots (first <= last); none when it is not one.
std::optional<Range> range_of(std::string_view word);

// The file's text for `open`, and back (the lines that do not parse are
// left out; none when the text holds no line at all).
std::string takeovers_text(std::span<const OpenTakeover> open);
std::vector<OpenTakeover> parse_takeovers(std::string_view text);

class TakeoverRecord {
 public:
  // `path`: the file (none: no nodes.conf, nothing is kept on disk).
  void set_path(std::optional<std::string> path) VELMOR_EXCLUDES(writer_mu_);

  // Records `t` (replacing a record of its id) and writes the file before it
  // returns: the error when it could not, and the record is dropped then (a
  // request that a crash would forget must not go out).
  std::optional<std::string> open(OpenTakeover t) VELMOR_EXCLUDES(writer_mu_, mu_);
  // The outcome of `id`'s take-over is known: drops it, rewrites the file
  // (failures are logged: the next start then asks again, which is safe),
  // and lets writes to its slots go.
  void settle(std::string_view id) VELMOR_EXCLUDES(writer_mu_, mu_);
  // At start: the take-overs the file names (none when there is no file),
  // or why it could not be read. They are recorded here, and their slots
  // take no write until each is settled.
  std::variant<std::vector<OpenTakeover>, std::string> load() VELMOR_EXCLUDES(writer_mu_, mu_);

  // Records `t` in memory, its slots taking no write from then on until it is
  // settled: a take-over this node inherited from the master it took over
  // from (migration::inherit_takeovers). No disk I/O: rewrite() writes it.
  void hold(OpenTakeover t) VELMOR_EXCLUDES(mu_);
  // Writes the file of the take-overs open now; the error when it could not.
  std::optional<std::string> rewrite() VELMOR_EXCLUDES(writer_mu_, mu_);

  std::vector<OpenTakeover> all() const VELMOR_EXCLUDES(mu_);
  bool any_open() const noexcept { return any_open_.load(std::memory_order_acquire); }
  // The refusal of a write to `slot`, which unsettled() holds: whether this
  // node inherited the take-over that holds it, or asked for it itself
  // before it restarted.
  std::string_view refusal(uint16_t slot) const VELMOR_EXCLUDES(mu_);
  // Whether a write to `slot` waits for a take-over's outcome. Hot path: one
  // relaxed load while no slot is held, two otherwise; no lock.
  bool unsettled(uint16_t slot) const noexcept {
    if (!any_held_.load(std::memory_order_acquire)) return false;
    return slot < SLOTS && ((held_[slot / 64].load(std::memory_order_acquire) >> (slot % 64)) & 1) != 0;
  }
  bool any_unsettled() const noexcept { return any_held_.load(std::memory_order_acquire); }

 private:
  // Writes `text` (removes the file when empty). REQUIRES: writer_mu_ held.
  std::optional<std::string> write(const std::string& text) VELMOR_REQUIRES(writer_mu_);
  // The held bits made again from the loaded take-overs still open.
  void rebuild_held() VELMOR_REQUIRES(mu_);

  // Held across the disk I/O of a rewrite (a plain mutex: only migration
  // threads take it, never a worker or the bus).
  base::Mutex writer_mu_;
  std::optional<std::string> path_ VELMOR_GUARDED_BY(writer_mu_);
  uint64_t writes_ VELMOR_GUARDED_BY(writer_mu_) = 0;
  mutable lock_order::Mutex mu_{lock_order::Rank::leaf};
  std::vector<OpenTakeover> open_ VELMOR_GUARDED_BY(mu_);
  // The ids loaded at start whose slots are held.
  std::vector<std::string> held_ids_ VELMOR_GUARDED_BY(mu_);
  std::array<std::atomic<uint64_t>, SLOTS / 64> held_{};
  std::atomic<bool> any_held_{false};
  std::atomic<bool> any_open_{false};
};

}  // namespace velmor::cluster::migration
