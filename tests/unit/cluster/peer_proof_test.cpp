// The proof a node gives on another node's client port that a connection is
// its own: what the verifier refuses, what binds a proof to one connection
// and one pair of nodes, and the keys handed over the bus.
#include "cluster/peer_proof.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "state_fixture.h"

namespace peer_proof_test {

using velmor::cluster::NodeId;
namespace pp = velmor::cluster::peer_proof;
namespace flags = velmor::cluster::node::flags;

constexpr std::string_view ME = "1111111111111111111111111111111111111111";
constexpr std::string_view PEER = "2222222222222222222222222222222222222222";
constexpr std::string_view OTHER = "5555555555555555555555555555555555555555";
constexpr std::string_view GREETING = "3333333333333333333333333333333333333333";  // met, not yet past its handshake
constexpr std::string_view NONCE = "0123456789abcdef0123456789abcdef01234567";

NodeId id(std::string_view text) { return NodeId::from_valid(text); }

std::shared_ptr<velmor::cluster::ClusterState> verifier() {
  return cluster_fixture::state_with(ME, {{ME, flags::MYSELF | flags::MASTER},
                                          {PEER, flags::MASTER},
                                          {OTHER, flags::REPLICA, PEER},
                                          {GREETING, flags::MASTER | flags::HANDSHAKE}});
}

std::string refusal(const std::variant<NodeId, std::string>& verdict) {
  const std::string* text = std::get_if<std::string>(&verdict);
  return text != nullptr ? *text : "proved " + std::get<NodeId>(verdict).str();
}

TEST(PeerProofCheck, OnlyTheKeyOfThisPairOverThisConnectionsNonceProves) {
  auto s = verifier();
  ASSERT_TRUE(s->bus_secret.set("secret"));
  const std::string key = pp::door_key("secret", id(ME), id(PEER));
  const std::string good = pp::proof(key, NONCE, id(PEER), id(ME));
  const std::string other_nonce(40, 'e');
  struct Case {
    std::string what;
    std::string nonce;  // the connection's pending one
    std::string prover, verifier, proof;
    std::string verdict;
  };
  const std::string not_holding = "ERR the proof of node " + std::string(PEER) + " does not hold";
  const std::vector<Case> cases = {
      {"the proof", std::string(NONCE), std::string(PEER), std::string(ME), good, "proved " + std::string(PEER)},
      {"no challenge asked for", "", std::string(PEER), std::string(ME), good,
       "ERR no challenge is pending on this connection: CLUSTER PEERNONCE comes first"},
      // A proof recorded on another connection, replayed.
      {"another connection's nonce", other_nonce, std::string(PEER), std::string(ME), good, not_holding},
      {"made for another node", std::string(NONCE), std::string(PEER), std::string(GREETING),
       pp::proof(pp::door_key("secret", id(GREETING), id(PEER)), NONCE, id(PEER), id(GREETING)),
       "ERR this node is " + std::string(ME) + ": a proof made for another node does not hold here"},
      // Each pair has its key: PEER's proof does not speak for another node.
      {"another prover's key", std::string(NONCE), std::string(OTHER), std::string(ME),
       pp::proof(key, NONCE, id(OTHER), id(ME)), "ERR the proof of node " + std::string(OTHER) + " does not hold"},
      {"a node in its handshake", std::string(NONCE), std::string(GREETING), std::string(ME),
       pp::proof(pp::door_key("secret", id(ME), id(GREETING)), NONCE, id(GREETING), id(ME)),
       "ERR node " + std::string(GREETING) + " is not a node of this cluster here"},
      {"a proof of a secret not shared", std::string(NONCE), std::string(PEER), std::string(ME),
       pp::proof(pp::door_key("other", id(ME), id(PEER)), NONCE, id(PEER), id(ME)), not_holding},
      {"one character off", std::string(NONCE), std::string(PEER), std::string(ME),
       good.substr(0, 63) + (good.back() == '0' ? "1" : "0"), not_holding},
      {"one character short", std::string(NONCE), std::string(PEER), std::string(ME), good.substr(0, 63), not_holding},
      {"an unknown node", std::string(NONCE), "4444444444444444444444444444444444444444", std::string(ME), good,
       "ERR node 4444444444444444444444444444444444444444 is not a node of this cluster here"},
      {"this node itself", std::string(NONCE), std::string(ME), std::string(ME), pp::proof(key, NONCE, id(ME), id(ME)),
       "ERR node " + std::string(ME) + " is not a node of this cluster here"},
      // The proof covers the id's text: one text only stands for it.
      {"the id in upper case", std::string(NONCE), std::string(40, 'A'), std::string(ME), good,
       "ERR CLUSTER PEERPROOF names no node id as its prover"},
      {"no id", std::string(NONCE), "velmor-cluster-ddl", std::string(ME), good,
       "ERR CLUSTER PEERPROOF names no node id as its prover"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(refusal(pp::check(*s, c.nonce, c.prover, c.verifier, c.proof)), c.verdict) << c.what;
}

// Without a bus secret the verifier's own door secret is the root: the key
// it hands a peer over the bus is the one it checks that peer with, and no
// key derived from any secret stands for it.
TEST(PeerProofCheck, WithoutASecretTheKeyIsTheOneTheVerifierHanded) {
  auto s = verifier();
  const std::string handed = s->doors->handed_to(id(ME), id(PEER));
  ASSERT_TRUE(pp::is_key(handed));
  EXPECT_EQ(refusal(pp::check(*s, NONCE, PEER, ME, pp::proof(handed, NONCE, id(PEER), id(ME)))),
            "proved " + std::string(PEER));
  EXPECT_EQ(refusal(pp::check(*s, NONCE, PEER, ME,
                              pp::proof(pp::door_key("", id(ME), id(PEER)), NONCE, id(PEER), id(ME)))),
            "ERR the proof of node " + std::string(PEER) + " does not hold");
  // Another process draws another door secret.
  pp::Doors other;
  EXPECT_NE(other.handed_to(id(ME), id(PEER)), handed);
}

TEST(PeerProofDoors, AWaitEndsWithAKeyNotTriedYet) {
  pp::Doors doors;
  EXPECT_EQ(doors.handed_by(id(PEER), "", std::chrono::milliseconds(0)), std::nullopt);
  const std::string first(64, 'a');
  const std::string second(64, 'b');
  doors.learn(id(PEER), first);
  EXPECT_EQ(doors.handed_by(id(PEER), "", std::chrono::milliseconds(0)), first);
  // The same key again is no new one.
  doors.learn(id(PEER), first);
  EXPECT_EQ(doors.handed_by(id(PEER), first, std::chrono::milliseconds(50)), std::nullopt);
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    doors.learn(id(PEER), second);
  });
  EXPECT_EQ(doors.handed_by(id(PEER), first, std::chrono::seconds(10)), second);
  later.join();
  EXPECT_EQ(doors.handed_by(id(GREETING), "", std::chrono::milliseconds(0)), std::nullopt);
}

TEST(PeerProofChallenge, SaysTheVerifiersRole) {
  EXPECT_EQ(pp::challenge_text(NONCE, std::nullopt), std::string(NONCE) + " master");
  EXPECT_EQ(pp::challenge_text(NONCE, id(PEER)), std::string(NONCE) + " replica " + std::string(PEER));
}

// The words of an encoded request (a RESP array of bulk strings).
std::vector<std::string> words_of(std::string_view request) {
  std::vector<std::string> out;
  std::size_t at = request.find("\r\n") + 2;
  while (at < request.size()) {
    const std::size_t len_end = request.find("\r\n", at);
    const std::size_t len = std::stoul(std::string(request.substr(at + 1, len_end - at - 1)));
    out.emplace_back(request.substr(len_end + 2, len));
    at = len_end + 2 + len + 2;
  }
  return out;
}

// A verifier as a node is one: it answers a PEERPROOF with its own proof
// over the prover's nonce, keyed by the pair's key.
pp::LineOrFailure genuine_answer(std::string_view request, std::string_view challenge_line) {
  const std::vector<std::string> w = words_of(request);
  const std::string key = pp::door_key("secret", id(PEER), id(ME));
  return {"+OK " + pp::answer(key, challenge_line.substr(1), w.back(), id(PEER), id(ME)), std::nullopt};
}

// What a prover makes of the challenge's reply before it proves anything.
TEST(PeerProofProve, ReadsTheChallengeBeforeItAnswersIt) {
  const pp::Prover prover{id(ME), std::string("secret"), std::make_shared<pp::Doors>()};
  struct Case {
    std::string line;
    std::string outcome;
  };
  const std::string older = "it answers CLUSTER PEERNONCE as a node that predates the client-port proof, ";
  const std::vector<Case> cases = {
      {"+" + std::string(NONCE) + " master", "proved master"},
      {"+" + std::string(NONCE) + " replica " + std::string(GREETING), "proved replica of " + std::string(GREETING)},
      // Every node sharing a secret proves itself: whatever answers so is
      // not the node meant.
      {"-" + std::string(pp::OLDER_REFUSAL),
       older + "which no node sharing cluster-bus-secret runs: it is not node " + std::string(PEER)},
      {"-NOPERM User u has no permissions to run the 'cluster|peernonce' command",
       "NOPERM User u has no permissions to run the 'cluster|peernonce' command"},
      {"+" + std::string(NONCE) + " leader",
       "unexpected reply to CLUSTER PEERNONCE: +" + std::string(NONCE) + " leader"},
      {"+" + std::string(NONCE) + " replica",
       "unexpected reply to CLUSTER PEERNONCE: +" + std::string(NONCE) + " replica"},
      {"+abc master", "unexpected reply to CLUSTER PEERNONCE: +abc master"},
      {"+OK", "unexpected reply to CLUSTER PEERNONCE: +OK"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> sent;
    const auto exchange = [&](std::string_view request) {
      sent.emplace_back(request);
      return genuine_answer(request, c.line);
    };
    const std::variant<pp::Proved, std::string> got = pp::prove(prover, id(PEER), c.line, exchange);
    std::string outcome;
    if (const std::string* failure = std::get_if<std::string>(&got)) {
      outcome = *failure;
      EXPECT_TRUE(sent.empty()) << c.line;
    } else if (const pp::Proved& p = std::get<pp::Proved>(got); !p.spoken) {
      outcome = "not spoken";
      EXPECT_TRUE(sent.empty()) << c.line;
    } else {
      outcome = p.replica ? "proved replica of " + p.master.str() : "proved master";
      ASSERT_EQ(sent.size(), 1u) << c.line;
    }
    EXPECT_EQ(outcome, c.outcome) << c.line;
  }
}

// What listens at a node's port once the node is gone cannot answer for it:
// the prover believes the challenge's role, and goes on, only once the
// verifier's own answer to its proof holds for this exchange.
TEST(PeerProofProve, BelievesOnlyAnAnswerTheVerifierMadeForThisExchange) {
  const pp::Prover prover{id(ME), std::string("secret"), std::make_shared<pp::Doors>()};
  const std::string key = pp::door_key("secret", id(PEER), id(ME));
  const std::string replica_line = "+" + std::string(NONCE) + " replica " + std::string(ME);
  const std::string not_proved =
      "it did not prove it is node " + std::string(PEER) + ": its answer to CLUSTER PEERPROOF does not hold";
  struct Case {
    std::string what;
    std::string challenge;
    std::function<std::string(const std::vector<std::string>& request)> reply;
    std::string outcome;
  };
  const std::string other_nonce(40, 'c');
  const std::vector<Case> cases = {
      {"the verifier's answer", replica_line,
       [&](const auto& w) { return "+OK " + pp::answer(key, replica_line.substr(1), w.back(), id(PEER), id(ME)); },
       "proved replica of " + std::string(ME)},
      // A process at a dead master's port says it is a replica of the asker,
      // or takes anything.
      {"a bare OK", replica_line, [](const auto&) { return std::string("+OK"); }, not_proved},
      {"an answer of no key", replica_line, [](const auto&) { return "+OK " + std::string(64, 'a'); }, not_proved},
      {"an answer for another prover nonce", replica_line,
       [&](const auto&) { return "+OK " + pp::answer(key, replica_line.substr(1), other_nonce, id(PEER), id(ME)); },
       not_proved},
      // An answer recorded when the verifier said another role.
      {"an answer for another role", replica_line,
       [&](const auto& w) {
         return "+OK " + pp::answer(key, std::string(NONCE) + " master", w.back(), id(PEER), id(ME));
       },
       not_proved},
      {"an answer of another node", replica_line,
       [&](const auto& w) {
         return "+OK " + pp::answer(pp::door_key("secret", id(OTHER), id(ME)), replica_line.substr(1), w.back(),
                                    id(OTHER), id(ME));
       },
       not_proved},
      // The prover's own proof sent back as the answer.
      {"the proof reflected", replica_line, [](const auto& w) { return "+OK " + w[4]; }, not_proved},
      {"an answer in upper case", replica_line,
       [&](const auto& w) {
         std::string a = pp::answer(key, replica_line.substr(1), w.back(), id(PEER), id(ME));
         for (char& ch : a) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return "+OK " + a;
       },
       not_proved},
  };
  for (const Case& c : cases) {
    std::vector<std::string> sent;
    const auto exchange = [&](std::string_view request) {
      sent.emplace_back(request);
      return pp::LineOrFailure{c.reply(words_of(request)), std::nullopt};
    };
    const std::variant<pp::Proved, std::string> got = pp::prove(prover, id(PEER), c.challenge, exchange);
    std::string outcome;
    if (const std::string* failure = std::get_if<std::string>(&got))
      outcome = *failure;
    else
      outcome = std::get<pp::Proved>(got).replica ? "proved replica of " + std::get<pp::Proved>(got).master.str()
                                                  : "proved master";
    EXPECT_EQ(outcome, c.outcome) << c.what;
    // One proof went out, with a fresh nonce of the prover's.
    ASSERT_EQ(sent.size(), 1u) << c.what;
    const std::vector<std::string> w = words_of(sent[0]);
    ASSERT_EQ(w.size(), 6u) << c.what;
    EXPECT_TRUE(pp::is_nonce(w[5])) << c.what;
  }
  // Two proofs never share the prover's nonce.
  std::vector<std::string> nonces;
  for (int i = 0; i < 2; ++i)
    (void)pp::prove(prover, id(PEER), replica_line, [&](std::string_view request) {
      nonces.push_back(words_of(request).back());
      return pp::LineOrFailure{"+OK", std::nullopt};
    });
  ASSERT_EQ(nonces.size(), 2u);
  EXPECT_NE(nonces[0], nonces[1]);
}

// Without a bus secret a node that predates the proof is gone on with, as it
// reads names, unless the node meant handed this one a key over the bus:
// then it does not predate the proof, and whatever answers so is not it.
TEST(PeerProofProve, WithoutASecretAnOlderNodeIsOneThatHandedNoKey) {
  const pp::Prover prover{id(ME), std::nullopt, std::make_shared<pp::Doors>()};
  const std::string older_line = "-" + std::string(pp::OLDER_REFUSAL);
  const auto never = [](std::string_view) { return pp::LineOrFailure{"+OK", std::nullopt}; };
  const std::variant<pp::Proved, std::string> older = pp::prove(prover, id(PEER), older_line, never);
  ASSERT_TRUE(std::holds_alternative<pp::Proved>(older));
  EXPECT_FALSE(std::get<pp::Proved>(older).spoken);
  prover.doors->learn(id(PEER), std::string(64, 'a'));
  EXPECT_EQ(std::get<std::string>(pp::prove(prover, id(PEER), older_line, never)),
            "it answers CLUSTER PEERNONCE as a node that predates the client-port proof, but node " + std::string(PEER) +
                " handed this node a key over the bus: it is not that node");
  // Another node, which handed nothing, is still an older one.
  EXPECT_FALSE(std::get<pp::Proved>(pp::prove(prover, id(OTHER), older_line, never)).spoken);
}

// The verifier's side: an answer binds its challenge, both nonces and both
// ids.
TEST(PeerProofAnswer, BindsTheChallengeBothNoncesAndBothIds) {
  const std::string key = pp::door_key("secret", id(PEER), id(ME));
  const std::string challenge = std::string(NONCE) + " master";
  const std::string mine(40, 'd');
  const std::string a = pp::answer(key, challenge, mine, id(PEER), id(ME));
  EXPECT_TRUE(pp::is_key(a));
  EXPECT_NE(a, pp::answer(key, std::string(NONCE) + " replica " + std::string(ME), mine, id(PEER), id(ME)));
  EXPECT_NE(a, pp::answer(key, challenge, std::string(40, 'e'), id(PEER), id(ME)));
  EXPECT_NE(a, pp::answer(key, challenge, mine, id(ME), id(PEER)));
  EXPECT_NE(a, pp::answer(pp::door_key("secret", id(ME), id(PEER)), challenge, mine, id(PEER), id(ME)));
  // Not the proof of the same exchange: a proof cannot pass for an answer.
  EXPECT_NE(a, pp::proof(key, NONCE, id(ME), id(PEER)));
  // The state's form derives the pair's key as the check does.
  auto s = verifier();
  ASSERT_TRUE(s->bus_secret.set("secret"));
  EXPECT_EQ(pp::answer(*s, challenge, mine, id(PEER)),
            pp::answer(pp::door_key("secret", id(ME), id(PEER)), challenge, mine, id(ME), id(PEER)));
  EXPECT_EQ(pp::nonce_of(challenge), NONCE);
  EXPECT_FALSE(pp::is_nonce(std::string(40, 'A')));
  EXPECT_FALSE(pp::is_nonce(std::string(39, 'a')));
}

}  // namespace peer_proof_test
