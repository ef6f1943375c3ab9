// cluster::peer_proof: how a node shows, on a connection it opened to another
// node's client port, that the connection is its own. Only a connection that
// proved it is another node's: its marks (cluster/peer_marks.h) are read, a
// schema command on it is not spread again, a search on it is a shard's
// part, and the commands only nodes send each other (CLUSTER PEERMARKS,
// SCHEMACHECK, SYNCSLOTS SCHEMA) run on it. Nothing a client can set (its
// name, a word, a mark) stands for the proof.
//
// The exchange, after the connection's AUTH (a later AUTH, HELLO ... AUTH
// or RESET ends what it proved):
//   prover   → CLUSTER PEERNONCE
//   verifier → +<nonce> master, or +<nonce> replica <its master's id>
//              (a fresh nonce of this connection, and the verifier's own
//              word on its role)
//   prover   → CLUSTER PEERPROOF <prover id> <verifier id> <proof>
//   verifier → +OK, or a refusal, which also ends anything proved before
// The proof is hex(HMAC-SHA256(key, LABEL, "proof", nonce, prover, verifier)):
// bound to one connection's nonce and to both ids, so that it can neither be
// replayed on another connection nor passed on to a third node. The prover
// sends nothing that relies on the proof before its +OK came back: a refused
// proof leaves a connection on which the next command would be a client's.
//
// The key of a pair (what `prover` proves itself to `verifier` with) is
// HMAC-SHA256(root, LABEL, "door", verifier, prover):
//   - with `cluster-bus-secret`, the root is the secret, which every node
//     holds: each derives the key itself, across restarts alike;
//   - without one, the root is the verifier's door secret, drawn afresh by
//     each process and never sent: the verifier hands each peer its key in
//     the PINGs it sends that peer's bus port, on the connection it dialled
//     to the address its node table holds (never in a reply to whoever
//     dialled it), and the peer keeps the latest. A bus without a secret
//     believes an address and nothing more, and so does this key: it
//     reaches whoever answers at the peer's address. After the verifier
//     restarts, its peers' keys are stale until its next PING (a second):
//     a prover whose proof was refused, or that holds no key yet, waits up
//     to HANDED_WAIT for a key it has not tried and tries once more.
//
// A node that predates the proof answers PEERNONCE with OLDER_REFUSAL: it
// reads a connection's name as the older versions did, and the prover goes
// on without a proof; it speaks no role word either.
//
// Concurrency: the functions are pure; `Doors` guards the keys peers handed
// with its own mutex (a leaf: no other lock is taken while it is held), and
// its waits block the calling thread (never a worker's event loop: provers
// run on threads of their own).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/cond_var.h"
#include "base/thread_annotations.h"
#include "cluster/node.h"
#include "cluster/peer_link.h"

namespace velmor::cluster {
struct ClusterState;
}

namespace velmor::cluster::peer_proof {

using node::NodeId;

// Identical on every node of a cluster.
inline constexpr std::string_view LABEL = "velmor client-port peer proof v1";
// How long a prover waits for a key it has not tried, from a peer that hands
// keys over the bus (one PING a second; a ping may take up to 3 s).
inline constexpr std::chrono::milliseconds HANDED_WAIT{4000};
// The roles of the challenge.
inline constexpr std::string_view MASTER = "master";
inline constexpr std::string_view REPLICA = "replica";
// The answer of a node that predates the proof to CLUSTER PEERNONCE (its
// own words for any subcommand it does not know).
inline constexpr std::string_view OLDER_REFUSAL = "ERR unknown subcommand 'PEERNONCE'. Try CLUSTER HELP.";

// The key `verifier` checks `prover`'s proofs with, from `root`.
std::string door_key(std::string_view root, const NodeId& verifier, const NodeId& prover);
// 64 lower-case hex digits.
std::string proof(std::string_view key, std::string_view nonce, const NodeId& prover, const NodeId& verifier);
// Whether `text` can be a key this version hands (64 lower-case hex digits).
bool is_key(std::string_view text) noexcept;

// The keys of one node: its own door secret, and those its peers handed it
// over the bus (used only without a bus secret).
class Doors {
 public:
  Doors();
  Doors(const Doors&) = delete;
  Doors& operator=(const Doors&) = delete;

  // The key this node checks `peer`'s proofs with, and hands `peer` over the
  // bus, when there is no bus secret.
  std::string handed_to(const NodeId& me, const NodeId& peer) const { return door_key(own_, me, peer); }
  // Keeps the key `peer` handed this node (REQUIRES: is_key).
  void learn(const NodeId& peer, std::string key) VELMOR_EXCLUDES(mu_);
  // The key `peer` handed, other than `tried` (empty: any), waiting up to
  // `wait` for one; none when none came.
  std::optional<std::string> handed_by(const NodeId& peer, std::string_view tried, std::chrono::milliseconds wait)
      VELMOR_EXCLUDES(mu_);

 private:
  // 20 random bytes as hex; never leaves this process.
  const std::string own_;
  base::Mutex mu_;
  base::CondVar learned_;
  absl::flat_hash_map<NodeId, std::string> handed_ VELMOR_GUARDED_BY(mu_);
};

// What a node needs to prove itself, copied from its cluster state so that
// a prover's thread outlives nothing it holds.
struct Prover {
  NodeId me;
  std::optional<std::string> secret;  // the bus secret, when there is one
  std::shared_ptr<Doors> doors;

  static Prover of(const ClusterState& state);
};

// The request that opens the exchange: CLUSTER PEERNONCE, encoded.
std::string nonce_request();

// What the exchange came to.
struct Proved {
  // False: a node that predates the proof, which reads names (no proof was
  // given, and it said no role).
  bool spoken = true;
  // The verifier's own word that it is a replica, and of which master.
  bool replica = false;
  NodeId master;
};

// One request's one reply line, as the connection gives it: the line
// without its CR LF, or the failure text of the connection.
struct LineOrFailure {
  std::string line;
  std::optional<std::string> failure;
};
using Exchange = std::function<LineOrFailure(std::string_view request)>;

// Given the reply line to the caller's CLUSTER PEERNONCE (`challenge_line`,
// without CR LF), proves `prover` to `verifier` over the connection:
// `exchange` writes one request and reads its one reply line. Nothing more
// is sent once it fails. The failure text is the verifier's refusal, the
// connection's failure, or "no key from {id} yet" (no bus secret, and no
// PING of the verifier reached this node in time).
std::variant<Proved, std::string> prove(const Prover& prover, const NodeId& verifier, std::string_view challenge_line,
                                        const Exchange& exchange);

// The same over a connection of cluster/peer_link.h whose next reply to read
// is the one to the caller's CLUSTER PEERNONCE.
std::variant<Proved, std::string> prove_on(peer_link::Connection& conn, const Prover& prover, const NodeId& verifier);

// How a node opens a connection to another node's client port: the login
// (AUTH with `user`, "default" when empty, when `password` is set), the
// connection's name and the database (when not 0), then the challenge.
struct Opening {
  std::string_view user;
  std::string_view password;
  std::string_view client_name;
  uint64_t db = 0;
};
struct Opened {
  // The proof, or why it failed (the connection's failure, also one before
  // the proof's turn when `cut_before`).
  std::variant<Proved, std::string> proved;
  bool cut_before = false;
  // The first refusal among the replies before the proof, without its "-".
  std::optional<std::string> refused_before;
};
// Writes the opening and the challenge in one write, reads the opening's
// one-line replies, then proves `prover` to `verifier` (prove_on). Nothing
// that relies on the proof may go out before it holds.
Opened open_on(peer_link::Connection& conn, const Prover& prover, const NodeId& verifier, const Opening& opening);

// ---- a prover that drives the exchange itself ----------------------------------
// For a connection whose reads and writes are the caller's own (a replica's
// link to its master): the same steps prove() takes, one at a time.

// The nonce of a reply line to CLUSTER PEERNONCE (without CR LF); none from a
// node that predates the proof; or the failure text.
std::variant<std::optional<std::string>, std::string> challenge_nonce(std::string_view line);
// The key `prover` proves itself to `verifier` with, other than `tried`
// (empty: any): the one derived from the bus secret, or the latest one
// `verifier` handed, waiting up to `wait` for it (blocking the calling
// thread); none when there is no such key.
std::optional<std::string> key_for(const Prover& prover, const NodeId& verifier, std::string_view tried,
                                   std::chrono::milliseconds wait);
// CLUSTER PEERPROOF answering `nonce` with `key`, encoded.
std::string proof_request(const Prover& prover, const NodeId& verifier, std::string_view key, std::string_view nonce);

// ---- the verifier's side (CLUSTER PEERNONCE / PEERPROOF) ------------------------

// The challenge's reply line (without "+" and CR LF) for a fresh `nonce`,
// from a master (no `master`) or a replica of `master`.
std::string challenge_text(std::string_view nonce, const std::optional<NodeId>& master);
// The verdict on CLUSTER PEERPROOF's words (prover id, verifier id, proof)
// given the connection's pending `nonce` (empty: none): the proven node, or
// the refusal's text (with its code word).
std::variant<NodeId, std::string> check(const ClusterState& state, std::string_view nonce,
                                        std::string_view prover_word, std::string_view verifier_word,
                                        std::string_view proof_word);

}  // namespace velmor::cluster::peer_proof
