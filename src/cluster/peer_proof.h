// cluster::peer_proof: how a node shows, on a connection it opened to another
// node's client port, that the connection is its own, and how the node it
// asks shows in turn that it is the node the asker meant. Only a connection
// that proved it is another node's: its marks (cluster/peer_marks.h) are
// read, a schema command on it is not spread again, a search on it is a
// shard's part, and the commands only nodes send each other (CLUSTER
// PEERMARKS, SCHEMACHECK, SYNCSLOTS SCHEMA) run on it. Nothing a client can
// set (its name, a word, a mark) stands for the proof. And only an answer
// that proved it is the asked node's is believed by the asker: whatever
// listens at a node's port once that node is gone cannot answer for it (say
// it is a replica, or that it applied a command).
//
// The exchange, after the connection's AUTH (any later AUTH, HELLO ... AUTH
// or RESET ends what it proved, whether its login succeeds or not):
//   prover   → CLUSTER PEERNONCE
//   verifier → +<nonce> <role>: "master", or "replica <its master's id>"
//              (a fresh nonce of this connection, and the verifier's own
//              word on its role)
//   prover   → CLUSTER PEERPROOF <prover id> <verifier id> <proof> <prover nonce>
//   verifier → +OK <answer>, or a refusal, which also ends anything proved
//              before
// proof  = hex(HMAC-SHA256(key, LABEL, "proof", nonce, prover, verifier))
// answer = hex(HMAC-SHA256(key, LABEL, "answer", challenge, prover nonce,
//          verifier, prover)), the challenge being "<nonce> <role>"
// Each is bound to fresh nonces and to both ids, so that neither can be
// replayed on another connection nor passed on to a third node; the answer
// also binds the role the verifier said, which the prover believes only
// with it. The verifier answers only a proof that held, so it proves itself
// to no one who has not proved itself first. The prover sends nothing that
// relies on the proof before the answer held: a refused proof leaves a
// connection on which the next command would be a client's. A PEERPROOF
// without the prover's nonce (a node of the version that proved the prover
// alone) is answered +OK, as that version was.
//
// The key of a pair (what `prover` proves itself to `verifier` with, and
// `verifier` answers with) is HMAC-SHA256(root, LABEL, "door", verifier,
// prover):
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
// reads a connection's name as the older versions did; it speaks no role
// word either. Without a bus secret the prover goes on without a proof
// there, unless that node handed it a key over the bus (so it does not
// predate the proof, and whatever answers so is not that node); with a
// secret it does not: every node of a cluster with a secret runs a version
// that proves itself (README), so such an answer is not the node's.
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
namespace velmor::clients {
struct ClientInfo;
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
  // given, none answered, and it said no role).
  bool spoken = true;
  // The verifier's own word, proven with its answer, that it is a replica,
  // and of which master.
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
// without CR LF), proves `prover` to `verifier` over the connection and
// checks the verifier's answer: `exchange` writes one request and reads its
// one reply line. Nothing more is sent once it fails. The failure text is
// the verifier's refusal, the connection's failure, "no key from {id} yet"
// (no bus secret, and no PING of the verifier reached this node in time),
// or why whatever answers is not `verifier` (no answer, a wrong one, the
// refusal of a node that predates the proof where none can be).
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
// CLUSTER PEERPROOF answering `nonce` with `key`, encoded; with a
// `prover_nonce`, it asks the verifier to prove itself in its answer.
std::string proof_request(const Prover& prover, const NodeId& verifier, std::string_view key, std::string_view nonce,
                          std::string_view prover_nonce = {});

// ---- the verifier's side (CLUSTER PEERNONCE / PEERPROOF) ------------------------

// The challenge's reply line (without "+" and CR LF) for a fresh `nonce`,
// from a master (no `master`) or a replica of `master`.
std::string challenge_text(std::string_view nonce, const std::optional<NodeId>& master);
// The nonce of a challenge text (what precedes its first blank).
std::string_view nonce_of(std::string_view challenge);
// Whether `word` can be a prover's nonce (40 lower-case hex digits, as
// nonces are drawn).
bool is_nonce(std::string_view word) noexcept;
// The answer a verifier gives a proof that held, for the prover's nonce:
// its own proof over both nonces, both ids and the role `challenge` (the
// text its CLUSTER PEERNONCE answered) said. The pure form takes the
// pair's key; the other derives it as `check` does.
std::string answer(std::string_view key, std::string_view challenge, std::string_view prover_nonce,
                   const NodeId& verifier, const NodeId& prover);
std::string answer(const ClusterState& state, std::string_view challenge, std::string_view prover_nonce,
                   const NodeId& prover);
// The verdict on CLUSTER PEERPROOF's words (prover id, verifier id, proof)
// given the connection's pending `nonce` (empty: none): the proven node, or
// the refusal's text (with its code word).
std::variant<NodeId, std::string> check(const ClusterState& state, std::string_view nonce,
                                        std::string_view prover_word, std::string_view verifier_word,
                                        std::string_view proof_word);

// ---- a connection's standing as another node's ------------------------------

// What a connection's client record says of it as another node's, copied
// out under the registry's lock (a leaf: the node table is read once that
// lock is released).
struct Standing {
  std::string node;         // the node it proved it is; empty: none
  uint64_t membership = 0;  // which entry of that node it proved it as
  bool older = false;       // a release that predates the proof (no bus secret)
};
Standing standing_of(const clients::ClientInfo& client);
// The membership a proof of `node` made now stands for: the serial of its
// entry, when it is in the table past its handshake.
std::optional<uint64_t> membership_of(const ClusterState& state, const NodeId& node);
// The node the connection proved it is, while that holds: the node is still
// the member it proved (the same entry: not forgotten or reset since). None
// otherwise, for an older release's connection too.
std::optional<NodeId> proven(const ClusterState& state, const Standing& standing);
// Whether the connection is another node's now: proven, or an older
// release's (which a node takes only without a bus secret).
bool is_a_node(const ClusterState& state, const Standing& standing);

}  // namespace velmor::cluster::peer_proof
