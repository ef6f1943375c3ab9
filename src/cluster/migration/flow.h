// cluster::migration (the moving parts): the source's migration thread, the
// destination's import thread and take-over, the node-to-node client they
// share, and the deletion of keys of slots this node no longer owns.
//
// One migration, as the two masters see it: CLUSTER MIGRATION IMPORT on the
// destination registers an import and starts "velmor-slot-import", which asks
// the source with CLUSTER SYNCSLOTS START. The source registers a migrate
// record of the same id and starts "velmor-slot-migrate": it gives the
// destination its search schema (SYNCSLOTS SCHEMA, which the destination
// refuses, failing the migration, when it holds some part of it otherwise),
// then under one write cut it attaches a stream tap and copies the slots'
// keys, sends them as RESTORE commands wrapped in SYNCSLOTS APPLY, forwards
// the tapped writes until the lag is small, pauses writes, drains the tap and
// sends SYNCSLOTS TAKEOVER. When WAIT may have counted replicas of the source
// for the slots' keys, the source says how many (SYNCSLOTS REPLICAS; a
// destination with fewer gives the import up) and asks for the take-over
// only once as many replicas of the destination hold every key it sent
// (WAIT on its link, before the copy, before the pause and inside it). The
// destination claims the slots at a new epoch and saves nodes.conf, and
// answers once its replicas heard the claim (nobody else hears it before);
// the source hands the slots over in its own view, lets writes go and
// deletes the keys it gave away. Replicas that have not heard within the
// node timeout make the destination give the slots back and answer the
// epoch of its claim instead: the source keeps its keys and claims the slots
// again above it. When TAKEOVER gets no clear answer, the source keeps
// asking with SYNCSLOTS FAIL (writes still paused) until the slot table, the
// destination's answer or its failure settles who owns the slots.
//
// Who may end it: the destination draws a token for each attempt and gives
// it in START on its own connection to the source; a TAKEOVER counts only
// with that token, which the source sends once its writes are paused and its
// stream drained (the slow log and MONITOR hide it). The destination gives
// an attempt up, and deletes what arrived, only once no take-over of it is
// under way. The source deletes a slot's keys only once its hand-over has
// begun: a claim of a slot it is still migrating away, from whoever, leaves
// its keys here.
//
// A key's end on the destination, while it imports, comes from the source
// alone: forwarded writes run with expiry held (a key past its deadline here
// is still the source's live key), neither lazy nor active expiry removes
// keys of the importing slots, and the source's expiry reaches them as the
// deletions it forwards. A forwarded write that fails here is logged with its
// command and key and fails the attempt; after three such attempts in a
// row the import is given up instead of started over again.
//
// Threads: the migration, import and lost-slot threads are plain threads that
// block on sockets and sleeps; no lock is held across network I/O. Everything
// else here runs on the caller's thread. Deletions take, per batch of at most
// 128 keys: this thread's write-gate slot, the keys' write-order stripes, the
// slot-deletion mutex, then each key's shard lock (the order of any command).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/thread_annotations.h"
#include "cluster/migration_records.h"
#include "cluster/peer_proof.h"
#include "cluster/state.h"
#include "store/store.h"

namespace velmor::config {
struct Config;
}
namespace velmor::replication {
class ReplState;
struct HubSender;
}
namespace velmor::search {
class Indexes;
}
namespace velmor::command_context {
struct CommandContext;
}

namespace velmor::cluster::migration {

// The shared handles a migration thread carries.
struct Env {
  store::Store store;
  std::shared_ptr<search::Indexes> search;
  std::shared_ptr<replication::ReplState> repl;
  std::shared_ptr<replication::HubSender> hub;
  std::shared_ptr<ClusterState> cluster;
  std::shared_ptr<const config::Config> options;
  // Takes a deleted key out of the search indexes; the search layer sits
  // above this one, so the process hands it in.
  void (*unindex)(search::Indexes&, uint64_t db, std::string_view key) = nullptr;
  // The store's search schema as the FT commands that make it, given to a
  // destination before any key (search/catalogue/schema_handover.h).
  std::vector<std::vector<std::string>> (*schema)(const store::Store&, const search::Indexes&) = nullptr;

  static Env from_ctx(const command_context::CommandContext& ctx);
};

// Installed once at start, before cluster mode's start reads the file of imports
// under way: what the background deletions of lost slots work with.
void install_handles(Env env);
// What install_handles was given; null before.
const Env* installed_handles() noexcept;

using Outcome = std::optional<std::string>;  // none: success; else the error text

// ---- node-to-node client ---------------------------------------------------------------------

// One blocking connection to another node's client port; closed when dropped.
class Peer {
 public:
  Peer(Peer&& o) noexcept;
  Peer& operator=(Peer&& o) noexcept;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  ~Peer();

  // Connects to `node`'s client port (5 s), sets 30 s socket timeouts and
  // authenticates with masteruser/masterauth when masterauth is set.
  static std::variant<Peer, std::string> connect(const Env& env, const node::NodeId& node);
  // Proves to `node` on this connection that it is `prover`'s
  // (cluster/peer_proof.h), before a request only nodes send each other; a
  // node that predates the proof is asked for none.
  Outcome prove(const peer_proof::Prover& prover, const node::NodeId& node);
  // Writes `bytes` whole, then reads `replies` one-line replies: status
  // replies, and integers too when `integers` is set; the first other one is
  // the error (its text without the leading "-").
  Outcome send(std::string_view bytes, std::size_t replies, bool integers = false);
  // Writes `bytes` whole and reads one integer reply: its value, or the
  // error text (any other reply's line without its leading "-").
  std::variant<int64_t, std::string> ask_integer(std::string_view bytes);
  // Writes `bytes` whole and reads one reply: a status, an integer, or an
  // error (its text without the leading "-"; a transport failure too).
  struct Answer {
    enum class Kind : uint8_t { status, integer, error } kind = Kind::error;
    int64_t value = 0;  // integer
    std::string text;   // error
  };
  Answer ask(std::string_view bytes);
  // The receive timeout in ms (failures ignored).
  void set_receive_timeout(uint64_t ms);

 private:
  explicit Peer(int fd) : fd_(fd) {}
  std::optional<std::string> read_line(std::string& line);
  int fd_ = -1;
  std::string buf_;
  std::size_t at_ = 0;
};

// RESP encoding of one command.
std::string encode(std::span<const std::string_view> words);
std::string encode(const std::vector<std::string>& words);

// Sends commands wrapped in CLUSTER SYNCSLOTS APPLY <id>, in batches of at
// most 256 commands or about 4 MiB, each written whole and then answered
// (one reply per command); the first error ends the sending.
class Forwarder {
 public:
  Forwarder(Peer& peer, std::string_view task_id) : peer_(peer), task_id_(task_id) {}
  Outcome add(std::span<const std::string_view> command);
  // Sends what is left.
  Outcome finish();
  // The batches sent and answered so far.
  std::size_t batches_sent() const noexcept { return sent_; }

 private:
  Peer& peer_;
  std::string_view task_id_;
  std::string batch_;
  std::size_t count_ = 0;
  std::size_t sent_ = 0;
  std::vector<std::string_view> words_;
};

// Forwards a list of commands.
Outcome forward(Peer& peer, std::string_view task_id, const std::vector<std::vector<std::string>>& commands);

// ---- what WAIT promised ----------------------------------------------------------------------

// A write that WAIT told a client was on n replicas stays on n + 1 nodes
// when its key moves to another master (an import, MIGRATE, the SETSLOT NODE
// that ends a move by hand): the node it leaves deletes it only once n
// replicas of the node it goes to hold it, since that deletion takes it off
// this node and off every replica of it. n is what WAIT was asked here (the
// most any client asked for), but no more than the replicas that hold this
// node's keys; every one of those when this node cannot tell what was
// promised (it started with keys, or followed a master since).
uint64_t copies_promised(const ClusterState& cluster, const replication::ReplState& repl);

// ---- source ----------------------------------------------------------------------------------

// SYNCSLOTS START on the source: checks, registers the migrate task and starts
// its thread. `token` (empty when the destination gave none) goes back with
// the TAKEOVER.
Outcome start_source(Env env, std::string task_id, const node::NodeId& dest, std::vector<Range> ranges,
                     std::string token);

// After a restart, before clients are served: the take-overs this node had
// asked for as a source and whose outcome it did not know
// (cluster/takeover_record.h), each loaded with its slots held. Each becomes
// a migrate task again, handing its slots over (a claim of them by its
// destination is that take-over's), and a thread of its own asks the
// destination until the outcome is known, as a source without an answer
// does: the slots are then given to the destination (their keys deleted) or
// kept, and the record settled, which lets writes to them go.
void resume_takeovers(Env env, std::vector<OpenTakeover> open);

// This node was promoted in place of `master`: the take-overs that master was
// last heard to ask for (ClusterState::mirror_asked), whose outcome this node
// does not know, are recorded as this node's own (open_held: their slots take
// no write from now on) and asked about as resume_takeovers asks, on the
// master's behalf (the destination knows it as the source).
void inherit_takeovers(ClusterState& state, const node::NodeId& master);

// What the destination said to SYNCSLOTS FAIL. Forgotten: it restarted since
// the TAKEOVER and owns none of the slots, so it cannot say whether it took
// them over before; a claim of them heard from now on may be that take-over's,
// kept by a replica elected in its place.
// GivenBack: it claimed the slots at `epoch` and gave them back, its
// replicas not having heard the claim in time.
struct TakeoverAnswer {
  enum class Kind : uint8_t { Taken, NotTaken, GivenBack, Forgotten, Unknown } kind = Kind::Unknown;
  std::string text;  // Unknown and Forgotten: the destination's words
  uint64_t epoch = 0;  // GivenBack
};
// The destination's answers to a source's SYNCSLOTS FAIL ... FROM for an
// import it has no record of (it restarted since it was asked to take the
// slots over), owning none of them: with its dataset, or without it (a replica
// elected in its place holds any claim of its take-over and answers by it).
inline constexpr std::string_view IMPORT_FORGOTTEN =
    "this node has no record of that import (it restarted since) and owns none of its slots";
inline constexpr std::string_view IMPORT_FORGOTTEN_WITHOUT_DATASET =
    "this node has no record of that import: it came back without its dataset since, and a replica elected in its "
    "place holds any claim it made of the slots";
TakeoverAnswer ask_destination(const Env& env, const Task& task, std::string_view reason);

// ---- destination -----------------------------------------------------------------------------

// Starts the import thread of task `id`; the error text when it cannot start.
Outcome start_import(Env env, std::string id);
// SYNCSLOTS TAKEOVER, first half: claims the slots of the import `id` for
// this node at a new epoch (nodes.conf saved first), on the word of the
// current attempt's source alone: `token` must be the one drawn for the
// attempt and given to the source in START. The import stays in progress,
// marked taking over (failovers and SYNCSLOTS FAIL wait), until
// settle_take_over ends the claim.
Outcome claim_for_import(ClusterState& state, std::string_view id, uint64_t client_id, std::string_view token);
// How a claim made by claim_for_import ended.
struct TakeOverEnd {
  enum class Kind : uint8_t { completed, given_back, settled_before } kind = Kind::settled_before;
  uint64_t epoch = 0;  // given_back: the epoch the slots were claimed at
};
// Ends the claim of import `id`, once (a second call finds it settled):
// `heard` (this node's replicas heard the claim) completes the import.
// Otherwise the slots go back to the source in this node's view (saved) and
// the attempt is given up with `why`: the source keeps its keys, and claims
// the slots again above the epoch returned.
TakeOverEnd settle_take_over(ClusterState& state, std::string_view id, bool heard, std::string_view why);
// Both halves at once: the claim, heard by every replica it has.
Outcome take_over_now(ClusterState& state, std::string_view id, uint64_t client_id, std::string_view token);
// The refusal of a TAKEOVER without the attempt's token; the import goes on.
inline constexpr std::string_view TAKEOVER_NOT_FROM_THE_SOURCE =
    "only the source of the current attempt can take the slots over, with the token it was given at START; the "
    "import goes on";
// SYNCSLOTS REPLICAS: the current attempt's source (by its token) holds the
// slots' keys on `needed` replicas that writes to them may have been
// acknowledged by, and takes them off those with its deletion. The refusal
// when this node has fewer replicas, which ends the import (another attempt
// would find as few), or fewer that answer its stream now, which ends the
// attempt: a stopped replica that takes the copy only once the attempt is
// given up would keep keys of slots this node does not own. With as many,
// the source waits (WAIT on its link) until they hold what it sent before it
// asks for the take-over.
Outcome replicas_refusal(ClusterState& state, const replication::ReplState& repl, std::string_view id,
                         uint64_t client_id, std::string_view token, uint64_t needed);
inline constexpr std::string_view REPLICAS_NOT_FROM_THE_SOURCE =
    "only the source of the current attempt can say how many replicas must hold the slots' keys, with the token it "
    "was given at START";
// Whether the task's source may still give its slots (none) or why not.
Outcome source_still_owns(const ClusterState& state, const Task& task);

// ---- deletion of keys of slots no longer owned -----------------------------------------------

// Starts the deletion of this node's keys in `slots` (owned elsewhere now) in
// the background and returns at once.
void drop_lost_slots(ClusterState& state, std::vector<uint16_t> slots);
// When a look is due (ClusterState::look_for_orphans) and this node is a
// master: in the background, deletes the keys it holds of slots that other
// masters own, each on its owner's own claim heard since the look became
// due, never of a slot nobody owns, in flux or coming here. At most one look
// a second, one at a time; one that finds keys still waiting for their
// owner's word stays due. Called by the bus at every failure-detection tick.
void look_for_orphaned_keys(ClusterState& state);
// After this node took its master's place: drops the slots of `slots` that
// the slot table gives to another node now.
void drop_slots_lost_while_promoting(ClusterState& state, std::span<const uint16_t> slots)
    VELMOR_EXCLUDES(state.slots_lock, state.my_id_lock);

struct Deleted {
  uint64_t deleted = 0;
  uint64_t kept = 0;
  bool stopped = false;
};

// One deletion over a set of slots; its slots count in their deleting
// counts until it ends (drop).
class DeleteRun {
 public:
  static DeleteRun begin(ClusterState& state, std::span<const uint16_t> slots,
                         std::optional<std::string_view> pass_over);
  DeleteRun(DeleteRun&&) noexcept = default;
  DeleteRun& operator=(DeleteRun&&) noexcept = delete;
  DeleteRun(const DeleteRun&) = delete;
  ~DeleteRun();

  bool any() const noexcept { return active_count_ != 0; }
  bool active(uint16_t slot) const noexcept { return table_[slot].active; }
  // One flag per key: still to be deleted. REQUIRES: the deletion mutex held
  // (its counters are `counts`).
  std::vector<bool> still_to_delete(DeletionCounts& counts, std::span<const std::string> keys);
  uint64_t kept() const noexcept { return kept_; }

 private:
  struct Entry {
    bool active = false;
    uint32_t generation = 0;
  };
  DeleteRun(std::shared_ptr<SlotDeletions> d) : deletions_(std::move(d)), table_(SLOTS_IN_RUN) {}
  static constexpr std::size_t SLOTS_IN_RUN = 16384;
  std::shared_ptr<SlotDeletions> deletions_;
  std::vector<Entry> table_;
  std::size_t active_count_ = 0;
  uint64_t kept_ = 0;
};

// Deletes the keys of database 0 in the run's active slots, in batches of at
// most 128, each propagated as one DEL. Stops when this node turns replica or
// becomes a master afresh (`master_generation` moved).
Deleted delete_keys(DeleteRun& run, uint64_t master_generation, const Env& env, bool pause_points);
void log_deletion(std::string_view label, const Deleted& d);

// The keys that had arrived for an import that did not complete.
void delete_unowned(const Env& env, const Task& task);
// Finishes, before returning, the deletion of those `slots` that deletion
// runs still cover; the TRYAGAIN error text when the calling thread holds the
// command gate alone or its write-gate slot.
Outcome delete_before_coming(const Env& env, std::span<const uint16_t> slots, std::string_view reason,
                             std::optional<std::string_view> pass_over);

// ---- test hooks ------------------------------------------------------------------------------

struct Failpoint {
  const char* variable;
  std::atomic<bool> fired{false};
};
extern Failpoint TEST_HANDOFF_DELAY;
extern Failpoint TEST_TAKEOVER_DELAY;
extern Failpoint TEST_TAKEOVER_LOST;
extern Failpoint TEST_TAKEOVER_REPLY_DELAY;
// The delay in ms, at most once per process per failpoint.
std::optional<uint64_t> test_failpoint(Failpoint& f);
// Sleeps `ms` (a runtime worker hands its other work away meanwhile).
void test_sleep(uint64_t ms);
// "250ms", "1.5s".
std::string duration_text(uint64_t ms);

// Process-wide: the bus's mute switch while the TAKEOVER test hook holds a
// claim back (read by the bus when it lands).
extern std::atomic<bool> TEST_BUS_MUTED;

}  // namespace velmor::cluster::migration
