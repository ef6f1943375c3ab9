// cluster::ddl: search-schema commands (the command-table rows marked
// SCHEMA) that ran on this master reach every other master as well, so that
// searches fanned out over the cluster find the same indexes, aliases,
// dictionaries and synonyms everywhere.
//
// After such a command ran here, the pipeline decides whether to spread it
// (pipeline/handler.cpp: cluster on, a master, not a replicated apply, the
// command's outcome as its handler gives it (command_context::SchemaOutcome)
// done or already in place, not inside the write gate or alone, not itself a
// forwarded command) and calls `forward`, or `Forward::start` on a worker
// thread, which must not block. Forwarding sends the command, argument for
// argument as the client wrote it, to every other master over a fresh client
// connection named "velmor-cluster-ddl" (AUTH first when `masterauth` is
// set) on which this node proves it is itself and the master asked proves it
// is the one meant (cluster/peer_proof.h), all at once, and waits for every
// answer. A master asked is one by its own proven word: a node another
// master still lists as one but that says it is a replica (in the proof's
// challenge, which its answer binds, or by refusing the write as a read-only
// replica)
// is neither sent the command nor counted; its master brings it the change. What this master adds
// travels apart from the command's words (cluster/peer_marks.h): FT.DROPINDEX
// ... DD carries the reach of the index judged here as a mark, and a command
// that named its index through an alias carries the index the alias stood
// for here, which the other masters change and look at instead of whatever
// the alias stands for on them (a master that refuses the marks is named as
// not having taken the command, whatever it answered). A command that
// arrives on a connection of that name that proved it is another node's is
// never forwarded again, so a forward goes no further, and one that is
// already in place there is answered "+" IN_PLACE rather than with its
// error; on any other connection, whatever its name, it is a client's. Nothing is undone or
// retried: masters that failed are named in one error that replaces the
// local reply, apart from those whose outcome is unknown (the request
// reached them and no answer came back: they may still apply it), and
// running the command again is harmless, since masters that already have the
// change answer IN_PLACE. An error is never read as success: its text may
// hold the names a client chose.
//
// Every other master is asked, one marked as failing too: one that misses a
// change must be named, or it would hand the change back (a dropped index,
// through a search's repair) once it returns.
//
// Once every master applied it, each is asked (CLUSTER SCHEMACHECK on the
// same connection, and this node by the pipeline) whether what the command
// made still holds there: two
// clashing changes given to two masters at once reach each master in some
// order, and where the orders differ, a master's look after its own spread
// finds the other's change in its place, on some master. The masters where
// it no longer holds are named in one error; a master that cannot be asked
// (an older one, one gone since) is not.
//
// `run_on` also gives a master the definition of an index it lacks during a
// search fan-out (cluster/search_fanout.h), which recognises the lack by
// `names_missing_index`.
//
// Concurrency: no state outlives a call. Targets and credentials are copied
// under the cluster state's and the replication state's locks, which are
// released before any connection is made; each target gets its own thread
// and connection (cluster/peer_workers.h), every single read and write
// bounded by 5 seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clients/client_info.h"
#include "clients/registry.h"
#include "cluster/peer_link.h"
#include "cluster/peer_proof.h"
#include "cluster/peer_workers.h"
#include "cluster/state.h"
#include "replication/state.h"

namespace velmor::cluster::ddl {

// The client name of forwarding connections.
inline constexpr std::string_view CLIENT_NAME = "velmor-cluster-ddl";
// The simple-string reply a master gives a forwarding connection for a
// schema command that was already in place there (creating what exists,
// removing what is gone).
inline constexpr std::string_view IN_PLACE = "ALREADY IN PLACE";
// The answer of CLUSTER SCHEMACHECK when what the command makes no longer
// holds on that master (IN_PLACE when it does).
inline constexpr std::string_view CHANGED = "CHANGED";
// The limit of the connection attempt and of every single read and write.
inline constexpr uint32_t TIMEOUT_MS = 5000;
// Replies nested deeper than this below the outermost one are refused.
inline constexpr uint32_t MAX_DEPTH = 32;

// A master to send to: its node-table id, address and client port.
struct Target {
  std::string address;
  uint16_t port = 0;
  NodeId id;
  friend bool operator==(const Target&, const Target&) = default;
};

// The other masters, in node-table order: not this node, MASTER set, not in
// HANDSHAKE (one marked FAIL is asked), with an address and a client port.
std::vector<Target> targets(const ClusterState& cluster);

// Whether a peer's error text says it has no such index: its code word, the
// first word, is SEARCH_INDEX_NOT_FOUND. The rest of the text, which holds
// the name the client chose, is not looked at.
bool names_missing_index(std::string_view error_text);
// The text without white space (Unicode White_Space) at its end.
std::string_view trim_trailing_space(std::string_view text);

// What the client claims as a node forwarding a schema command, read under
// the registry's lock: its standing (cluster/peer_proof.h) when it is named
// CLIENT_NAME and has one; whether that holds is peer_proof::is_a_node's
// to say, once the lock is released.
std::optional<peer_proof::Standing> spreading_claim(const clients::ClientInfo& client);
// Whether the connection `client_id` is a node forwarding a schema command:
// named CLIENT_NAME, and another node's now (peer_proof::is_a_node).
bool is_spreading_peer(const ClusterState& cluster, clients::ClientRegistryInner& registry, uint64_t client_id);

// The command as a RESP array of bulk strings.
std::string encode(std::span<const std::string_view> argv);
std::string encode(std::span<const std::string> argv);

// One reply read from a peer. Its content is not kept.
struct ReplyRead {
  enum class Kind : uint8_t { plain, peer_error, transport };
  Kind kind = Kind::plain;
  // The peer's error text (without "-"), or the transport failure's text.
  std::string text;
};
// Reads exactly one reply. An aggregate is plain when all its elements are;
// its first peer error or transport failure ends the reading otherwise.
ReplyRead read_reply(peer_link::Reader& reader);

// Why one master did not take a command.
struct Failure {
  std::string text;
  // The request reached the master and no answer came back (a time-out, a
  // closed connection): it may have run the command, or run it yet.
  bool unknown = false;
  friend bool operator==(const Failure&, const Failure&) = default;
};

// Runs one command on one master over a fresh connection on which `prover`
// proves itself, with `marks` (CLUSTER PEERMARKS, sent only when there is
// one) before it: nothing when the command answered without an error (it
// applied it, or answered IN_PLACE) or the master is a replica by its own
// word (its challenge says so, or it refused the write as a read-only
// replica), else the failure. The command's own answer decides: an error to
// a request before it (AUTH, CLIENT SETNAME, the marks) is the failure's
// text when the command failed too. The command is sent only once the proof
// held both ways (or the master predates it, as only a master of a cluster
// without a bus secret that handed no key may: peer_proof::prove). `argv`
// is the command name first.
std::optional<Failure> run_on(const Target& target, const peer_proof::Prover& prover, const std::string& user,
                              const std::string& password, const clients::PeerMarks& marks,
                              std::span<const std::string> argv);

// A forward under way: one thread per target, which applies the command
// there and then, once every target applied it, asks on the same
// connection whether it still holds there.
class Forward {
 public:
  // Starts the forward of `argv` with `marks` to every target; null when
  // there is no target (nothing is sent then). Copies everything it needs.
  static std::shared_ptr<Forward> start(const ClusterState& cluster, const replication::ReplState& repl,
                                        std::span<const std::string_view> argv,
                                        const clients::PeerMarks& marks = {});
  // Whether every target has answered (or failed).
  bool done() const noexcept { return workers_->done(); }
  // The marks sent with the command, for this node's own look at whether
  // it holds.
  const clients::PeerMarks& marks() const noexcept { return marks_; }
  // Blocks until done; nothing when every target applied the command and it
  // holds everywhere, else the whole error message for the client (without
  // "-"). `holds_here` looks whether it holds on this node; it is called
  // only when every target applied it.
  std::optional<std::string> result(const std::function<bool()>& holds_here);

 private:
  struct Applying;
  // One target's outcome: why it did not take the command, that it is a
  // replica by its own word, or whether what the command makes no longer
  // held there once every target applied it.
  struct Reached {
    std::optional<Failure> failure;
    bool replica = false;
    bool changed = false;
  };
  Forward() = default;
  std::string command_;  // the name upper-cased, for the message
  clients::PeerMarks marks_;
  std::shared_ptr<const std::vector<Target>> to_;
  std::shared_ptr<peer_workers::Workers<Reached>> workers_;
};

// Forward::start and its result, blocking the calling thread: nothing when
// there is no target, or every target applied the command and it holds
// everywhere (`holds_here` as for Forward::result).
std::optional<std::string> forward(const ClusterState& cluster, const replication::ReplState& repl,
                                   std::span<const std::string_view> argv, const clients::PeerMarks& marks = {},
                                   const std::function<bool()>& holds_here = [] { return true; });

}  // namespace velmor::cluster::ddl
