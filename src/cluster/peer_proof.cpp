/*
 * Carries out both sides of the PEERNONCE and PEERPROOF exchange. A prover's open_on() sends the
 * login and the challenge request together, then prove_on() wraps the connection as the request
 * and reply function that prove() drives: pick a key, send a proof, check the answer, retry at
 * most once. A verifier builds its challenge with challenge_text(), judges the proof with check()
 * and then makes its own with answer(); its caller keeps the nonce and challenge text between
 * those calls. Both sides compute digests through the same functions, so their field order is part
 * of the protocol. Doors is the state that the threads learning keys and the waiting provers
 * share.
 */
#include "cluster/peer_proof.h"

#include <string>
#include <utility>

#include "base/sha256.h"
#include "clients/client_info.h"
#include "cluster/state.h"
#include "resp/write.h"

namespace velmor::cluster::peer_proof {

namespace {

// Each digest starts with one of these words, so a proof can never pass for an answer made with
// the same key.
constexpr std::string_view DOOR_WORD = "door";
constexpr std::string_view PROOF_WORD = "proof";
constexpr std::string_view ANSWER_WORD = "answer";
constexpr std::size_t NONCE_DIGITS = node::ID_LEN;

// The text is kept whole beside its parsed parts because the verifier's answer covers these exact
// bytes, role included.
struct Challenge {
  std::string text;  // "<nonce> <role>", as the verifier said it
  std::string nonce;
  std::optional<NodeId> master;  // the verifier's, when it is a replica
};

// The challenge a reply line holds, an older node's refusal (none), or the
// failure text.
std::variant<std::optional<Challenge>, std::string> read_challenge(std::string_view line) {
  if (line.starts_with('-')) {
    // The whole text must match: a refusal worded in another way is an ordinary failure, not the
    // sign of an older node.
    if (line.substr(1) == OLDER_REFUSAL) return std::optional<Challenge>();
    return std::string(line.substr(1));
  }
  const std::size_t blank = line.find(' ');
  if (line.starts_with('+') && blank != std::string_view::npos) {
    // For "+", 40 digits and " master", the blank is at 41: the nonce is the 40 bytes from 1, the
    // role starts at 42. The "+" at 0 keeps `blank` at 1 or more, so the subtraction cannot wrap.
    const std::string_view nonce = line.substr(1, blank - 1);
    const std::string_view role = line.substr(blank + 1);
    if (is_nonce(nonce)) {
      const std::string text(line.substr(1));
      if (role == MASTER) return std::optional<Challenge>(Challenge{text, std::string(nonce), std::nullopt});
      // The size is tested before the index is read. A bare "replica", or one with a malformed id,
      // falls through to the unexpected-reply text.
      if (role.starts_with(REPLICA) && role.size() > REPLICA.size() && role[REPLICA.size()] == ' ')
        if (std::optional<NodeId> master = node::parse_written_node_id(role.substr(REPLICA.size() + 1)))
          return std::optional<Challenge>(Challenge{text, std::string(nonce), master});
    }
  }
  // Quotes at most 200 bytes, since a peer's line may be as long as the reader's limit of 1048576.
  return "unexpected reply to CLUSTER PEERNONCE: " + std::string(line.substr(0, 200));
}

}  // namespace

std::string proof_request(const Prover& p, const NodeId& verifier, std::string_view key, std::string_view nonce,
                          std::string_view prover_nonce) {
  const std::string mine = proof(key, nonce, p.me, verifier);
  // Without a nonce of its own the prover asks no proof back (an older
  // verifier's form, and a replica's link, whose master it already chose).
  if (prover_nonce.empty())
    return resp::write::encode_resp_command({"CLUSTER", "PEERPROOF", p.me.view(), verifier.view(), mine});
  return resp::write::encode_resp_command({"CLUSTER", "PEERPROOF", p.me.view(), verifier.view(), mine, prover_nonce});
}

namespace {

// Whether `line` is the verifier's "+OK <answer>" that holds for this
// exchange.
bool answered(std::string_view line, std::string_view key, const Challenge& challenge, std::string_view prover_nonce,
              const NodeId& verifier, const NodeId& prover) {
  constexpr std::string_view OK = "+OK ";
  // The trailing blank is required, so a bare "+OK", which proves nothing, is false here.
  if (!line.starts_with(OK)) return false;
  // The time taken does not tell how many leading digits of a wrong answer were right.
  return base::same_in_constant_time(answer(key, challenge.text, prover_nonce, verifier, prover),
                                     line.substr(OK.size()));
}

// The outcome of a challenge answered with OLDER_REFUSAL.
std::variant<Proved, std::string> older_node(const Prover& prover, const NodeId& verifier) {
  const std::string lead = "it answers CLUSTER PEERNONCE as a node that predates the client-port proof, ";
  if (prover.secret)
    return lead + "which no node sharing cluster-bus-secret runs: it is not node " + verifier.str();
  // A zero wait only asks whether any key is already held; it does not give a PING time to arrive.
  if (prover.doors->handed_by(verifier, {}, std::chrono::milliseconds(0)))
    return lead + "but node " + verifier.str() + " handed this node a key over the bus: it is not that node";
  return Proved{false, false, NodeId()};
}

}  // namespace

std::variant<std::optional<std::string>, std::string> challenge_nonce(std::string_view line) {
  std::variant<std::optional<Challenge>, std::string> read = read_challenge(line);
  if (std::string* failure = std::get_if<std::string>(&read)) return std::move(*failure);
  const std::optional<Challenge>& challenge = std::get<std::optional<Challenge>>(read);
  if (!challenge) return std::optional<std::string>();
  return std::optional<std::string>(challenge->nonce);
}

std::optional<std::string> key_for(const Prover& prover, const NodeId& verifier, std::string_view tried,
                                   std::chrono::milliseconds wait) {
  if (prover.secret) {
    std::string derived = door_key(*prover.secret, verifier, prover.me);
    // A derived key does not change with time, so once it was tried there is nothing to wait for:
    // none is returned at once and `wait` plays no part.
    if (!tried.empty() && derived == tried) return std::nullopt;
    return derived;
  }
  return prover.doors->handed_by(verifier, tried, wait);
}

std::string door_key(std::string_view root, const NodeId& verifier, const NodeId& prover) {
  // The verifier's id comes first, so the key has a direction: A proving itself to B uses another
  // key than B to A. Both sides must pass the ids in this order to reach the same key.
  return base::hex_lower(base::hmac_sha256_of_fields(root, LABEL, {DOOR_WORD, verifier.view(), prover.view()}));
}

std::string proof(std::string_view key, std::string_view nonce, const NodeId& prover, const NodeId& verifier) {
  // Here the prover comes before the verifier, the reverse of door_key() and answer(). Changing
  // the order on one node alone would make its proofs fail on the others.
  return base::hex_lower(base::hmac_sha256_of_fields(key, LABEL, {PROOF_WORD, nonce, prover.view(), verifier.view()}));
}

// 64 digits are the 32 bytes of a SHA-256 digest in hex.
bool is_key(std::string_view text) noexcept { return base::is_hex_lower(text, 64); }

// ---- Doors ----------------------------------------------------------------------

Doors::Doors() : own_(node::generate_node_id().str()) {}

void Doors::learn(const NodeId& peer, std::string key) {
  {
    base::MutexLock l(mu_);
    std::string& kept = handed_[peer];
    // A key handed again unchanged wakes nobody. A first key meets the empty string just inserted,
    // and differs from it because a key is never empty.
    if (kept == key) return;
    kept = std::move(key);
  }
  // Sent after the lock is released, so that a woken thread need not wait for it. All are woken,
  // as each may be waiting for a different peer.
  learned_.notify_all();
}

std::optional<std::string> Doors::handed_by(const NodeId& peer, std::string_view tried,
                                            std::chrono::milliseconds wait) {
  // Fixed once, so that wake-ups for other peers' keys do not lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  base::MutexLock l(mu_);
  for (;;) {
    // With an empty `tried`, every kept key differs from it and the first one found will do. The
    // key is returned as a copy, since learn() may replace the entry once the lock is released.
    if (auto it = handed_.find(peer); it != handed_.end() && it->second != tried) return it->second;
    if (!learned_.wait_until(mu_, deadline)) {
      // One last look after the time ran out: a key may have been stored before this thread held
      // the lock again.
      if (auto it = handed_.find(peer); it != handed_.end() && it->second != tried) return it->second;
      return std::nullopt;
    }
  }
}

Prover Prover::of(const ClusterState& state) {
  Prover p;
  p.me = state.my_node_id();
  // A snapshot: a secret changed in the state later does not reach this prover. The doors are
  // shared instead, so keys learned later do.
  if (const std::string* secret = state.bus_secret.get()) p.secret = *secret;
  p.doors = state.doors;
  return p;
}

// ---- the prover ----------------------------------------------------------------

std::string nonce_request() { return resp::write::encode_resp_command({"CLUSTER", "PEERNONCE"}); }

std::variant<Proved, std::string> prove(const Prover& prover, const NodeId& verifier, std::string_view challenge_line,
                                        const Exchange& exchange) {
  std::variant<std::optional<Challenge>, std::string> first = read_challenge(challenge_line);
  if (std::string* failure = std::get_if<std::string>(&first)) return std::move(*failure);
  std::optional<Challenge> challenge = std::move(std::get<std::optional<Challenge>>(first));
  if (!challenge) return older_node(prover, verifier);
  const auto no_key = [&] {
    return "no key from " + verifier.str() + " yet (a node without cluster-bus-secret hands it in its PINGs)";
  };
  std::string key;
  if (prover.secret) {
    key = door_key(*prover.secret, verifier, prover.me);
  } else if (std::optional<std::string> handed = prover.doors->handed_by(verifier, {}, HANDED_WAIT)) {
    key = std::move(*handed);
  } else {
    return no_key();
  }
  // Two rounds at most, the second only with a handed key. Waiting for keys can thus take up to 4
  // s before the first round and 4 s before the second, besides the exchanges themselves.
  for (int attempt = 0;; ++attempt) {
    // Fresh for each proof: the verifier's answer must be made now, for
    // this connection.
    const std::string mine = node::generate_node_id().str();
    LineOrFailure reply = exchange(proof_request(prover, verifier, key, challenge->nonce, mine));
    if (reply.failure) return std::move(*reply.failure);
    if (answered(reply.line, key, *challenge, mine, verifier, prover.me))
      return Proved{true, challenge->master.has_value(), challenge->master.value_or(NodeId())};
    // A "+" line without a valid answer is no refusal of the key, so another key is not tried.
    if (reply.line.starts_with('+'))
      return "it did not prove it is node " + verifier.str() + ": its answer to CLUSTER PEERPROOF does not hold";
    std::string refusal = reply.line.starts_with('-') ? reply.line.substr(1)
                                                      : "unexpected reply to CLUSTER PEERPROOF: " + reply.line;
    // A derived key is the same next time; a handed one may be stale (the
    // verifier restarted since it handed it): one more try with the next.
    if (prover.secret || attempt > 0) return refusal;
    // Passing the refused key as `tried` makes this wait for a different one instead of returning
    // the same key at once.
    std::optional<std::string> fresh = prover.doors->handed_by(verifier, key, HANDED_WAIT);
    // The verifier's own refusal is reported here, since it says more than that no newer key came.
    if (!fresh) return refusal;
    key = std::move(*fresh);
    LineOrFailure again = exchange(nonce_request());
    if (again.failure) return std::move(*again.failure);
    std::variant<std::optional<Challenge>, std::string> next = read_challenge(again.line);
    if (std::string* failure = std::get_if<std::string>(&next)) return std::move(*failure);
    // The challenge is replaced whole, so the second proof uses the new nonce and answered()
    // checks against the text, and role, said last.
    challenge = std::move(std::get<std::optional<Challenge>>(next));
    // The loop reads `challenge` without testing it, so an empty one must not get past this line.
    if (!challenge) return refusal;
  }
}

std::variant<Proved, std::string> prove_on(peer_link::Connection& conn, const Prover& prover, const NodeId& verifier) {
  // read_line() keeps the line ending, but roles and digests are compared exactly: a CR left on
  // the line would make a valid answer fail.
  const auto next_line = [&conn](std::string& line) -> std::optional<std::string> {
    if (std::optional<std::string> failure = conn.read_line(line)) return failure;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return std::nullopt;
  };
  std::string first;
  if (std::optional<std::string> failure = next_line(first)) return std::move(*failure);
  // The function holds references to locals here, which is sound because prove() calls it only
  // before returning. After a failed write no reply is read.
  return prove(prover, verifier, first, [&](std::string_view request) {
    LineOrFailure out;
    if (std::optional<std::string> failure = conn.write_all(request)) {
      out.failure = std::move(failure);
    } else {
      out.failure = next_line(out.line);
    }
    return out;
  });
}

Opened open_on(peer_link::Connection& conn, const Prover& prover, const NodeId& verifier, const Opening& opening) {
  std::string out;
  // Counts the replies due ahead of the challenge: one for CLIENT SETNAME, plus one each for AUTH
  // and SELECT when sent, so 3 with a password and a database. If it differs from what was
  // written, prove_on() reads the wrong line as the challenge.
  std::size_t before = 1;
  if (!opening.password.empty()) {
    out += resp::write::encode_resp_command(
        {"AUTH", opening.user.empty() ? std::string_view("default") : opening.user, opening.password});
    ++before;
  }
  out += resp::write::encode_resp_command({"CLIENT", "SETNAME", opening.client_name});
  if (opening.db != 0) {
    out += resp::write::encode_resp_command({"SELECT", std::to_string(opening.db)});
    ++before;
  }
  out += nonce_request();
  Opened r;
  if (std::optional<std::string> failure = conn.write_all(out)) {
    r.proved = std::move(*failure);
    r.cut_before = true;
    return r;
  }
  std::string line;
  for (std::size_t i = 0; i < before; ++i) {
    if (std::optional<std::string> failure = conn.read_line(line)) {
      r.proved = std::move(*failure);
      r.cut_before = true;
      return r;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // A refusal does not stop the loop: the remaining replies are still on the connection and must
    // be read to reach the challenge. Later refusals are not kept.
    if (line.starts_with('-') && !r.refused_before) r.refused_before = line.substr(1);
  }
  // A connection lost from here on is reported in `proved` alone; `cut_before` stays false.
  r.proved = prove_on(conn, prover, verifier);
  return r;
}

// ---- the verifier ----------------------------------------------------------------

std::string challenge_text(std::string_view nonce, const std::optional<NodeId>& master) {
  std::string out(nonce);
  out += ' ';
  if (!master) {
    out += MASTER;
    return out;
  }
  out += REPLICA;
  out += ' ';
  out += master->view();
  return out;
}

// The result points into `challenge` and lives no longer than its bytes. Without a blank, it is
// the whole text.
std::string_view nonce_of(std::string_view challenge) { return challenge.substr(0, challenge.find(' ')); }

bool is_nonce(std::string_view word) noexcept { return base::is_hex_lower(word, NONCE_DIGITS); }

std::string answer(std::string_view key, std::string_view challenge, std::string_view prover_nonce,
                   const NodeId& verifier, const NodeId& prover) {
  // The challenge goes in whole, so changing its role from "replica" to "master" on the way makes
  // the answer fail.
  return base::hex_lower(base::hmac_sha256_of_fields(key, LABEL, {ANSWER_WORD, challenge, prover_nonce,
                                                                  verifier.view(), prover.view()}));
}

namespace {

// The key this node checks `prover`'s proofs with, and answers it with.
std::string key_for(const ClusterState& state, const NodeId& me, const NodeId& prover) {
  const std::string* secret = state.bus_secret.get();
  // This node is the verifier, so `me` goes first, matching the order the prover uses. Without a
  // secret the key is computed from this node's own door secret, so unlike the prover's side
  // nothing is looked up or waited for.
  return secret != nullptr ? door_key(*secret, me, prover) : state.doors->handed_to(me, prover);
}

}  // namespace

std::string answer(const ClusterState& state, std::string_view challenge, std::string_view prover_nonce,
                   const NodeId& prover) {
  // Does not judge the proof: call it only once check() has returned `prover`.
  const NodeId me = state.my_node_id();
  return answer(key_for(state, me, prover), challenge, prover_nonce, me, prover);
}

std::variant<NodeId, std::string> check(const ClusterState& state, std::string_view nonce,
                                        std::string_view prover_word, std::string_view verifier_word,
                                        std::string_view proof_word) {
  if (nonce.empty())
    return std::string("ERR no challenge is pending on this connection: CLUSTER PEERNONCE comes first");
  const std::optional<NodeId> prover = node::parse_written_node_id(prover_word);
  if (!prover) return std::string("ERR CLUSTER PEERPROOF names no node id as its prover");
  const NodeId me = state.my_node_id();
  if (verifier_word != me.view())
    return "ERR this node is " + me.str() + ": a proof made for another node does not hold here";
  bool known = false;
  {
    // The lock covers only the table lookup; the key and the digest are computed after it is
    // released.
    lock_order::Read n(state.nodes_lock);
    const auto it = state.nodes.find(*prover);
    // This node's own id is refused, and so is an entry still in its handshake, even if the proof
    // would hold.
    known = *prover != me && it != state.nodes.end() && !it->second.has(HANDSHAKE);
  }
  if (!known) return "ERR node " + prover->str() + " is not a node of this cluster here";
  // The key is the one for the id the prover claims, so a proof made with another node's key does
  // not hold.
  if (!base::same_in_constant_time(proof(key_for(state, me, *prover), nonce, *prover, me), proof_word))
    return "ERR the proof of node " + prover->str() + " does not hold";
  return *prover;
}

// ---- a connection's standing -----------------------------------------------------

Standing standing_of(const clients::ClientInfo& client) {
  return Standing{client.peer_node, client.peer_membership, client.peer_older};
}

std::optional<uint64_t> membership_of(const ClusterState& state, const NodeId& node) {
  lock_order::Read n(state.nodes_lock);
  const auto it = state.nodes.find(node);
  if (it == state.nodes.end() || it->second.has(HANDSHAKE)) return std::nullopt;
  return it->second.membership;
}

std::optional<NodeId> proven(const ClusterState& state, const Standing& standing) {
  if (standing.node.empty()) return std::nullopt;
  const std::optional<NodeId> node = node::parse_written_node_id(standing.node);
  // No membership differs from every number, so a forgotten node fails even when the standing
  // holds 0. A connection proved for entry 7 also fails once the node is back in the table as
  // entry 9.
  if (!node || membership_of(state, *node) != standing.membership) return std::nullopt;
  return node;
}

bool is_a_node(const ClusterState& state, const Standing& standing) {
  // Looked up at each call, so an older release's connection stops counting as a node's as soon as
  // the state holds a bus secret.
  if (standing.older) return state.bus_secret.get() == nullptr;
  return proven(state, standing).has_value();
}

}  // namespace velmor::cluster::peer_proof
