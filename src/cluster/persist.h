// cluster::persist: the node configuration file (nodes.conf): its format, the
// writer, the guarded save every topology change goes through, the change
// fingerprint, and the reader start-up uses.
//
// File: one line per known node sorted by id (nodes in handshake left out),
//   <id> <ip>:<port>@<bus port>[,<hostname>] <flags> <master|-> <ping sent>
//   <pong received> <config epoch> connected[ <slot>|<first>-<last>]...
// (slots only on master lines), then "vars currentEpoch {} lastVoteEpoch {}",
// followed by "handoverEpochs <slot|first-last>:<epoch>,..." when some slot
// has a hand-over epoch, and "unannouncedHandovers <slot|first-last>,..."
// for those of them this node knows only from a withheld claim (an older
// reader passes over pairs of the vars line it does not know). The flags field may end in words an older reader passes
// over: grant=<epoch>,by=<basis> for a node that says its rank (node.h), and,
// on this node's own line, replaced=<id> for the master it took over from
// last.
//
// Durability: the text goes to "<path without extension>.conf.tmp", which is
// synced, renamed over the file, and the directory synced, so a crash leaves
// the old file or the new one whole, never a torn one (a torn nodes.conf
// stops the next start). With DEFER_SYNC set on the calling thread the two
// syncs run afterwards on a short-lived thread instead (the slot take-over,
// which must not wait for the disk).
//
// Concurrency: saves are serialised by the state's `save_lock`, taken before
// any other lock of the state; the tables are read under their reader locks
// only while they are copied, so the file is written with no table lock held.
// The remembered fingerprint lives under `save_lock`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "cluster/state.h"

namespace velmor::cluster::persist {

// Set by a caller around a save that must not wait for the disk.
extern thread_local bool DEFER_SYNC;

// The whole file text for this topology (`handover`: null when no slot has
// a hand-over epoch).
std::string render(const NodeMap& nodes, const SlotOwners& slots, uint64_t current_epoch, uint64_t last_vote_epoch,
                   const HandoverEpochs* handover = nullptr);

// Writes the file at `path` (temporary file, sync, rename, directory sync;
// with DEFER_SYNC the syncs come later). An error text on failure; the file
// is then unchanged. A text that `misread` finds fault with is not written
// at all ("refused to write {path}, which the next start would not read
// back as written: {why}").
std::optional<std::string> save(const std::string& path, const NodeMap& nodes, const SlotOwners& slots,
                                uint64_t current_epoch, uint64_t last_vote_epoch,
                                const HandoverEpochs* handover = nullptr);

// Why `text`, read as start-up reads it (`parse`), would not give back the
// topology it was rendered from: a reading error, or the first node, slot
// or epoch that would come back otherwise ("node {id} would read back
// otherwise", "node {id} would be missing", "it would hold a node this one
// does not know", "slot {n} would read back otherwise", "its epochs would
// read back otherwise", "the hand-over epoch of slot {n} would read back
// otherwise"). What the file does not keep (handshake nodes, PFAIL and
// FAIL, slots of an owner that is no master here) is not asked back. None
// when the text reads back as written.
std::optional<std::string> misread(std::string_view text, const NodeMap& nodes, const SlotOwners& slots,
                                   uint64_t current_epoch, uint64_t last_vote_epoch,
                                   const HandoverEpochs* handover = nullptr);

// 64-bit hash of what the file holds: per node (by id) the id, ip, ports,
// persisted flags, master, config epoch, rank words and hostname; the slot
// owners and their hand-over epochs; the two epochs. Times,
// PFAIL/FAIL/HANDSHAKE and the announced port are left out, so they never
// cause a rewrite.
uint64_t topology_fingerprint(const NodeMap& nodes, const SlotOwners& slots, uint64_t current_epoch,
                              uint64_t last_vote_epoch, const HandoverEpochs* handover = nullptr);

// The guarded save: nothing without a file; skipped when the fingerprint is
// the last one saved and the file exists. An error text on failure. Each
// save that writes tells the state which replicas the file on disk names
// (ClusterState::note_replicas_saved), and, when that changed, the
// replication link once the save lock is let go (replicas_on_disk_changed).
std::optional<std::string> save_from_state(ClusterState& state) VELMOR_EXCLUDES(state.save_lock);

// The take-over's save: under the save lock, the topology with every slot of
// `taken` owned by this node (at hand-over epoch `handover_epoch` when one is
// given) is saved (as save_from_state would), and only when that succeeded
// `apply` runs, still under the save lock, so that no other save falls
// between the file and the memory.
std::optional<std::string> save_then(ClusterState& state, std::span<const uint16_t> taken,
                                     std::optional<uint64_t> handover_epoch, const std::function<void()>& apply)
    VELMOR_EXCLUDES(state.save_lock);

// The temporary file of `path`: its extension replaced by "conf.tmp" (added
// when it has none): nodes.conf → nodes.conf.tmp.
std::string temp_path(const std::string& path);

// ---- reading (start-up) ----------------------------------------------------------

struct ParsedFile {
  NodeId my_id;
  NodeMap nodes;
  std::unique_ptr<SlotOwners> slots;
  std::unique_ptr<HandoverEpochs> handover_epochs;  // all 0 when the file gives none
  uint64_t current_epoch = 0;
  uint64_t last_vote_epoch = 0;
};

// The file's text parsed, or the error ("nodes.conf line {}: expected >=8
// fields, got {}", "invalid node id on line {}", "invalid address on line
// {}", "invalid slot spec '{}' on line {}", "nodes.conf: no node has the
// 'myself' flag").
std::variant<ParsedFile, std::string> parse(std::string_view text);

// The whole file at `path` (nodes.conf, nodes.conf.imports), none when it
// does not exist, or the read error (a file that is not UTF-8 is one).
std::variant<std::optional<std::string>, std::string> read_file(const std::string& path);

}  // namespace velmor::cluster::persist
