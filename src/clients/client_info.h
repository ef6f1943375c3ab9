// client_info: one connected client's record, its CLIENT LIST line and the
// CLIENT LIST / CLIENT KILL filter.
//
// Callers: the client registry stores one `ClientInfo` per client and renders
// or filters records under its lock; CLIENT INFO and the ACL log render a copy.
// The connection task owns the writing side of the record's `Activity` and
// query-buffer figures.
//
// Concurrency: a `ClientInfo` is read and changed only under the registry lock;
// `to_list_line` and `ClientFilter::matches` take no lock themselves. The
// `Activity` and the query-buffer figures are shared objects outside that lock:
// one writer (the client's connection task, or the replica session for the
// master link) updates them with plain relaxed loads and stores, any thread
// reads them without a lock. A line may mix values from just before and just
// after a command; each value is read whole. The last command's name bytes live
// in atomic words and their lengths are clamped on read, so a racing read may
// show a mixed name but never reads past its buffer.
//
// Times: `created` is monotonic microseconds; the activity clock counts whole
// seconds from `EPOCH`, a monotonic instant fixed on first use.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "clients/channels.h"
#include "blocking/slot.h"
#include "command_table/arity.h"

namespace velmor::clients {

// Monotonic clock in microseconds.
uint64_t mono_us();

// Origin of the activity clock, in monotonic microseconds; 0 until first use.
extern std::atomic<uint64_t> EPOCH;
// The activity clock's origin, fixing it on first use.
uint64_t epoch_us();
// Whole seconds from EPOCH to `now_mono_us` (0 when now lies before it).
uint64_t seconds_since_epoch(uint64_t now_mono_us);

using UnblockSender = OneShotSender<blocking::Unblock>;
using UnblockReceiver = OneShotReceiver<blocking::Unblock>;

// A client's counters and last command, shared between its registry record
// (and every copy of it) and its connection task.
struct Activity {
  static constexpr std::size_t CMD_BYTES = 24;
  static constexpr std::size_t SUB_BYTES = 16;

  // The last command's name and the subcommand shown with it, clamped.
  struct LastCommand {
    std::array<char, CMD_BYTES> cmd{};
    std::size_t cmd_len = 0;
    std::array<char, SUB_BYTES> sub{};
    std::size_t sub_len = 0;
    std::string_view first() const { return {cmd.data(), cmd_len}; }
    std::string_view second() const { return {sub.data(), sub_len}; }
  };

  // Adds to a counter. Writer-side only: a plain load and store, since the
  // client's own task is the only writer.
  static void bump(std::atomic<uint64_t>& field, uint64_t delta) {
    field.store(field.load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
  }

  // Records a command's first argument (first 24 bytes) and its second argument
  // when that is at most 16 bytes long (pass "" when there is none). Writer-side
  // only; never allocates.
  void record_command(std::string_view first, std::string_view second);
  LastCommand last_command() const;

  // Appends an invalidation frame for the client (tracking), under the buffer's
  // own lock, and raises `push_pending`.
  void append_push(std::string_view frame);
  // Takes everything appended so far and lowers `push_pending`.
  std::string take_push();

  // Seconds from EPOCH to the latest socket read that brought data.
  std::atomic<uint64_t> last_active{0};
  std::atomic<uint64_t> db{0};
  std::atomic<uint64_t> net_in{0};
  std::atomic<uint64_t> net_out{0};
  // Commands started (QUIT not counted; a request held by CLIENT PAUSE once).
  std::atomic<uint64_t> cmds{0};
  // 1 from a command's start until its batch is handed to the socket writer.
  std::atomic<uint64_t> cmd_running{0};
  std::atomic<uint64_t> read_events{0};
  std::atomic<uint64_t> pipeline_sum{0};
  std::atomic<uint64_t> pipeline_cnt{0};
  // High 32 bits: queued commands + 1 while in MULTI, else 0; low: watched keys.
  std::atomic<uint64_t> tx_figures{0};
  std::atomic<bool> push_pending{false};
  // Reply bytes the connection holds that the socket has not taken yet (its
  // batch while a write waits for the client to read).
  std::atomic<uint64_t> out_pending{0};

 private:
  // Name bytes as whole words so a reader never races the writer byte-wise.
  std::array<std::atomic<uint64_t>, CMD_BYTES / 8> cmd_words_{};
  std::array<std::atomic<uint64_t>, SUB_BYTES / 8> sub_words_{};
  // Length of the name in the low byte, of the subcommand in the next byte.
  std::atomic<uint64_t> name_lens_{0};
  base::Mutex push_mu_;
  std::string push_buf_ VELMOR_GUARDED_BY(push_mu_);
};

// A record's type for CLIENT LIST/KILL TYPE.
enum class ClientType : uint8_t { kNormal = 0, kMaster = 1, kReplica = 2, kPubsub = 3 };

// A replica's lost-data mark: it announced it can be told that its master
// lost its dataset, and whether it was told.
enum class LostDataMark : uint8_t { none, announced, told };

// What a node adds to the requests it sends another node over a connection
// of its own (CLUSTER PEERMARKS, cluster/peer_marks.h), kept apart from the
// command's words so that no word a client wrote is ever taken for one, and
// no mark for a client's word. Read only on a connection that proved it is
// a node's own (cluster/peer_proof.h) and is named as a spreading master's
// or a coordinator's.
struct PeerMarks {
  // The reach of the index the asking master judged (empty: none named).
  std::string reach;
  // The index the asking master found the command's name to stand for, when
  // the client named it through an alias (empty: the name is the index's
  // own), and, for a drop, a digest of that index's definition there: the
  // other masters change that index, not whatever the client's name stands
  // for on them by then.
  std::string index;
  std::string definition;
  // A coordinator asks a shard to say whether its part timed out.
  bool timeout_flag = false;
  // A coordinator's search says whether hits scored minus infinity drop
  // out; none: the shard decides as it does for a client.
  std::optional<bool> scores_matter;

  bool empty() const noexcept {
    return reach.empty() && index.empty() && definition.empty() && !timeout_flag && !scores_matter;
  }
  friend bool operator==(const PeerMarks&, const PeerMarks&) = default;
};

// One registered client. Move-only: it owns the sending ends of its kill and
// unblock signals. An empty sender means the signal is absent.
struct ClientInfo {
  // A record with every default, and the receiving end of its kill signal.
  // Sets `last_active` to now on the activity clock.
  static std::pair<ClientInfo, KillReceiver> create(uint64_t id, std::string addr);

  ClientInfo(ClientInfo&&) noexcept = default;
  ClientInfo& operator=(ClientInfo&&) noexcept = default;

  // A copy for readers outside the lock: texts and lists cloned; activity,
  // query-buffer figures and push sender shared; no kill or unblock signal.
  ClientInfo shared_copy() const;

  // The CLIENT LIST / CLIENT INFO line, ending with "\n".
  std::string to_list_line() const;
  std::string to_list_line(uint64_t now_mono_us) const;
  // The flags shown: stored letters plus P, b, t, e; "N" when none.
  std::string flags_text() const;
  // Forgets what the connection proved and was told as another node's: its
  // proof, its pending challenge and its marks (a login tried, RESET, a
  // refused proof or refused marks).
  void forget_peer();
  // The cmd shown: "NULL", "get", "client|list"…
  std::string command_text() const;
  ClientType client_type() const;
  // Whole seconds since the record was made (0 when the clock cannot tell).
  uint64_t age_seconds(uint64_t now_mono_us) const;

  uint64_t id = 0;
  std::string addr;
  std::string laddr;
  std::string name;
  std::string user = "default";
  // The incarnation of `user` the connection's login holds (acl::Incarnation),
  // set with it: what is judged for the client later (its subscriptions, the
  // keys it is told about) is judged by that user, not by one made again
  // under the name. 0: whichever user has the name.
  uint64_t user_incarnation = 0;
  // Stored flag letters: "N" none, "O" MONITOR, "S" replica, "M" master link.
  std::string flags = "N";
  std::string lib_name;
  std::string lib_ver;
  uint64_t created_us = 0;  // monotonic
  uint64_t sub = 0;
  uint64_t psub = 0;
  uint64_t ssub = 0;
  uint8_t resp = 2;
  std::optional<uint64_t> redirect;
  std::vector<std::string> tracking_prefixes;
  bool tracking = false;
  bool bcast = false;
  bool optin = false;
  bool optout = false;
  bool noloop = false;
  bool broken_redirect = false;
  std::optional<bool> caching;
  bool no_evict = false;
  bool blocked = false;
  bool in_timeout = false;  // counted in IN_TIMEOUT_TABLE while set
  bool asking = false;
  bool readonly = false;
  uint16_t listening_port = 0;
  bool capa_dataset_digest = false;
  // REPLCONF capa lost-data announces it; a master that lost its dataset
  // tells such a replica once ("+LOSTDATA"), and its next PSYNC says it holds
  // nothing of that dataset either.
  LostDataMark lost_data = LostDataMark::none;
  // Set by CLUSTER PEERMARKS for the requests that follow on the connection.
  PeerMarks peer_marks;
  // The id of the node this connection proved it is (CLUSTER PEERPROOF,
  // cluster/peer_proof.h), and which membership of that node (its entry's
  // serial) it proved it as: it holds only while that entry stands. Empty:
  // it proved nothing, whatever its name.
  std::string peer_node;
  uint64_t peer_membership = 0;
  // Without a bus secret: a node of a release that predates the proof sent
  // its marks on a connection named as a node's (CLUSTER PEERMARKS), and is
  // read as that release read its peers.
  bool peer_older = false;
  // What CLUSTER PEERNONCE answered the connection (its nonce and the
  // role it said), until its PEERPROOF.
  std::string peer_challenge;
  KillSender kill;
  UnblockSender unblock;
  PushSender push;
  std::shared_ptr<Activity> activity;
  // Unconsumed input bytes (high 32 bits) and free input capacity while a
  // partial request is pending (low 32 bits); written by the connection task.
  std::shared_ptr<std::atomic<uint64_t>> qbuf_figures;

 private:
  ClientInfo() = default;
};

// Appends `bytes` as UTF-8 text, each maximal invalid sequence replaced by
// U+FFFD.
void append_lossy_utf8(std::string& out, std::string_view bytes);

// Filter of CLIENT LIST and CLIENT KILL; absent fields match everything.
struct ClientFilter {
  std::optional<uint64_t> maxage;  // age in whole seconds at least this
  std::optional<std::vector<uint64_t>> ids;
  std::optional<std::string> addr;   // byte for byte
  std::optional<std::string> laddr;  // byte for byte
  std::optional<std::string> user;   // byte for byte
  bool skipme = false;               // the caller's own record never matches
  std::optional<ClientType> client_type;

  bool matches(const ClientInfo& record, uint64_t caller_id) const;
  bool matches(const ClientInfo& record, uint64_t caller_id, uint64_t now_mono_us) const;
};

}  // namespace velmor::clients
