// The proof a node gives on another node's client port that a connection is
// its own: what the verifier refuses, what binds a proof to one connection
// and one pair of nodes, and the keys handed over the bus.
#include "cluster/peer_proof.h"

#include <gtest/gtest.h>

#include <chrono>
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

// What a prover makes of the challenge's reply before it proves anything.
TEST(PeerProofProve, ReadsTheChallengeBeforeItAnswersIt) {
  const pp::Prover prover{id(ME), std::string("secret"), std::make_shared<pp::Doors>()};
  struct Case {
    std::string line;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {"+" + std::string(NONCE) + " master", "proved master"},
      {"+" + std::string(NONCE) + " replica " + std::string(GREETING), "proved replica of " + std::string(GREETING)},
      {"-" + std::string(pp::OLDER_REFUSAL), "not spoken"},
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
      return pp::LineOrFailure{"+OK", std::nullopt};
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

}  // namespace peer_proof_test
