// cluster::search: what the search commands share to answer from every
// master's documents in cluster mode.
//
// Each master indexes only the keys of its own slots. The node a client sends
// FT.SEARCH, FT.AGGREGATE, FT.INFO or FT.TAGVALS to coordinates (`coordinates`):
// it answers from its own documents and asks every other master (`others`),
// all at once, to run the same command on theirs (`fan_out`), over fresh
// client connections named "velmor-cluster-search" on which it proves it is
// itself (cluster/peer_proof.h); a node asked that way (`is_forwarded`)
// answers from its own documents only and never fans out again, while a
// connection of that name that proved nothing is a client's. A master asked
// that says it is a replica of one whose part is answered already (the
// coordinator, its master, another master asked) is asked nothing: another
// master still listed it as a master. On every node a search takes only
// documents whose key lies in the slots its shard serves (`served_slots`).
// How each command merges the parts is the command's; this module gives the
// machinery: the decisions, the
// parallel fan-out with its reply reader (`read_reply_within`, also over
// bytes in memory) and failure report, the repair of a master that lacks the
// index (it is given the definition with FT.CREATE and asked once more), and
// the shard answer layouts that carry a shard's timed-out flag.
//
// What a coordinator adds to a request travels as marks apart from its words
// (cluster/peer_marks.h), so that a shard never takes a word of the client's
// for one, nor one for a client's word: the reach of the index judged here,
// whether the shard should say that its part timed out, and whether hits
// scored minus infinity drop out. The coordinator judged the asking user's
// rights on its own definition of the index: every master is told which keys
// that definition covers (its reach), and one whose index of that name covers
// other keys refuses instead of answering from it.
//
// Worker threads: a search command's handler runs on a worker's event loop,
// which must never block. `fan_out` called there (the context has Parking)
// starts the fan-out on threads of its own and answers `held`: the handler
// answers pipeline::HELD_MARKER, the connection runs the request again a
// moment later, and the re-run's `fan_out` with the same words collects the
// replies once every master has answered. Call `fan_out` before doing the
// local part, so that a re-run that finds the fan-out still under way costs
// one table lookup. On a plain thread (no Parking) `fan_out` blocks.
//
// Concurrency: the cluster state's locks, the replication state's lock and
// the catalogue's read lock are held only while copying targets, credentials
// and the index definition, before any connection is made. Every single read
// and write on a connection is bounded by 10 seconds (5 on the connection
// that gives a definition). The held fan-outs of a worker are thread-local
// to it (a connection stays on its worker).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "cluster/ddl.h"
#include "cluster/peer_link.h"
#include "cluster/state.h"
#include "command_context/context.h"

namespace velmor::cluster::search {

// The client name of a coordinator's connections.
inline constexpr std::string_view CLIENT_NAME = "velmor-cluster-search";
// The limit of the connection attempt and of every single read and write.
inline constexpr uint32_t TIMEOUT_MS = 10000;
// Replies nested deeper than this below the outermost one are refused.
inline constexpr uint32_t MAX_DEPTH = 32;
// The largest bulk string a reply may carry.
inline constexpr int64_t MAX_BULK = 536870912;
// Room reserved for an array's elements before they have arrived.
inline constexpr std::size_t MAX_RESERVED = 1024;

// The index a coordinator judged, as the other masters are given it.
struct JudgedIndex {
  std::vector<std::string> definition;  // FT.CREATE words for a master that lacks it
  std::string reach;                    // which keys its documents are
};

// One node's reply as read from the wire.
struct Reply {
  enum class Kind : uint8_t { Integer, Bulk, Simple, Error, Array };
  Kind kind = Kind::Simple;
  int64_t integer = 0;
  bool nil = false;             // a nil Bulk
  std::string bytes;            // Bulk bytes, Simple or Error text
  std::vector<Reply> elements;  // Array

  static Reply of_integer(int64_t v);
  static Reply of_bulk(std::string b);
  static Reply nil_bulk();
  static Reply of_simple(std::string text);
  static Reply of_error(std::string text);
  static Reply of_array(std::vector<Reply> elements);

  // An Integer's decimal form, a non-nil Bulk's bytes as UTF-8 (invalid
  // sequences replaced), a Simple's text; nothing for the other kinds.
  std::optional<std::string> text() const;
  friend bool operator==(const Reply&, const Reply&) = default;
};

using Target = ddl::Target;

// The master user name and password (`masteruser`, `masterauth`).
struct Credentials {
  std::string user;
  std::string password;
};

// The 16384 hash slots as 256 words: slot s is bit s % 64 of word s / 64.
using SlotSet = std::array<uint64_t, 256>;
inline bool has_slot(const SlotSet& set, uint16_t slot) noexcept { return (set[slot / 64] >> (slot % 64) & 1) != 0; }

// Whether this command must be fanned out: cluster mode, not inside the write
// gate, not running alone, not from a coordinator, and some other master.
bool coordinates(const command_context::CommandContext& ctx);
// Whether this command comes from a coordinator (cluster mode on).
bool is_forwarded(const command_context::CommandContext& ctx);
// What the client claims as a coordinator's connection, read under the
// registry's lock: its standing (cluster/peer_proof.h) when it is named
// CLIENT_NAME and has one; whether that holds is peer_proof::is_a_node's
// to say, once the lock is released.
std::optional<peer_proof::Standing> coordinator_claim(const clients::ClientInfo& client);
// The masters to ask, in node-table order: not this node, not this
// replica's master, MASTER set, not in HANDSHAKE (a FAIL master is asked),
// with an address and a client port.
std::vector<Target> others(const ClusterState& cluster);
// The slots this node's shard serves: those this node owns, or its master
// when this node is a replica.
SlotSet served_slots(const ClusterState& cluster);

// The command as a RESP array of bulk strings.
std::string encode(std::span<const std::string> argv);

// Reads one reply at nesting `depth` (callers start at 0): the reply, or the
// failure text ("a reply nested too deep", "connection closed",
// "bad reply: <line>", "unexpected reply: <line>", or the reader's error).
// RESP3 types are refused.
std::variant<Reply, std::string> read_reply_within(peer_link::Reader& reader, uint32_t depth);

// A master asked that says it is a replica of a node whose documents are
// answered for already (the coordinator, its master, or another master
// asked): another master still listed it as one. It is asked nothing, and
// no part is its.
struct AnsweredElsewhere {
  friend bool operator==(const AnsweredElsewhere&, const AnsweredElsewhere&) = default;
};
// One master's answer: its reply, the failure text, or none of its own.
using Answer = std::variant<Reply, std::string, AnsweredElsewhere>;

// One command on one master over a fresh connection (AUTH when a password is
// set, CLIENT SETNAME, SELECT unless `db` is 0, the proof of `prover` and
// the master's answer to it (cluster/peer_proof.h), CLUSTER PEERMARKS
// unless there is no mark, then `argv`): its reply, or the failure text, an
// Error reply to any of them, a refused proof or an answer that does not
// hold included; AnsweredElsewhere for one that says, in the challenge its
// answer binds, it is a replica of a node of `answering`.
Answer ask_once(const Target& target, const peer_proof::Prover& prover, const Credentials& credentials, uint64_t db,
                const clients::PeerMarks& marks, std::span<const std::string> argv,
                std::span<const NodeId> answering = {});

// Whether a shard was asked to say whether its part timed out: `marks` are
// the request's (CommandContext::peer_marks), null for a client's.
inline bool wants_timeout_flag(const clients::PeerMarks* marks) noexcept {
  return marks != nullptr && marks->timeout_flag;
}

// A shard's search answer: the array of the page reply (unchanged) and 1 when
// its part timed out, else 0.
std::string encode_search(std::string_view page, bool timed_out);

// One aggregate row: field names and values, in the order they are written.
using Row = std::vector<std::pair<std::string, std::string>>;
// The rows as an array of arrays of bulk strings (name, value, …); with
// `timed_out`, the array of those rows and 1 or 0.
std::string encode_rows(std::span<const Row> rows, std::optional<bool> timed_out);
struct Rows {
  std::vector<Row> rows;
  bool timed_out = false;
};
// A shard's rows, with or without the flag. Rows that are not arrays, pairs
// whose name or value has no text, and a lone last element are skipped; a
// name that occurs again replaces the earlier value in place.
Rows decode_rows(const Reply& reply);

// The outcome of `fan_out`.
struct FanOut {
  std::vector<Reply> replies;        // in target order, when every master answered
  std::optional<std::string> error;  // the whole error message for the client (without "-")
  bool held = false;                 // under way: answer pipeline::HELD_MARKER and collect on the re-run
};
// Asks every other master to run `argv` (the command name first, exactly as
// the shards must run it) in the context's database, with `asks` as its
// marks. With `judged`, the marks name its reach too, and a master that has
// no such index is given `judged->definition` and asked once more. One
// failed master fails the whole: "ERR the search could not be answered by {}
// of the cluster's masters: {}". No target: no replies.
FanOut fan_out(const command_context::CommandContext& ctx, std::span<const std::string> argv,
               const JudgedIndex* judged = nullptr, clients::PeerMarks asks = {});

}  // namespace velmor::cluster::search
