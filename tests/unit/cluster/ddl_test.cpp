// Forwarding schema commands to the other masters: the reply reader, the
// already-in-place test, one master's exchange and the fan-out's message,
// against scripted masters.
#include "cluster/ddl.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cluster/peer_link.h"
#include "cluster/peer_proof.h"
#include "replication/state.h"
#include "scripted_peer.h"
#include "state_fixture.h"

namespace ddl_test {

using velmor::cluster::ClusterState;
using velmor::cluster::NodeId;
using velmor::cluster::peer_link::MemoryReader;
namespace ddl = velmor::cluster::ddl;
namespace flags = velmor::cluster::node::flags;
using Kind = ddl::ReplyRead::Kind;

constexpr std::string_view ME = "1111111111111111111111111111111111111111";

std::string nested(int arrays, std::string_view inner) {
  std::string s;
  for (int i = 0; i < arrays; ++i) s += "*1\r\n";
  return s + std::string(inner);
}

TEST(DdlReadReply, ReadsOneReplyOfEveryKind) {
  struct Case {
    std::string bytes;
    Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"+OK\r\n", Kind::plain, ""},
      {":12\r\n", Kind::plain, ""},
      {",1.5\r\n", Kind::plain, ""},
      {"#t\r\n", Kind::plain, ""},
      {"_\r\n", Kind::plain, ""},
      {"-ERR boom\r\n", Kind::peer_error, "ERR boom"},
      {"$3\r\nabc\r\n", Kind::plain, ""},
      {"$-1\r\n", Kind::plain, ""},
      {"*-1\r\n", Kind::plain, ""},
      {"*0\r\n", Kind::plain, ""},
      {"$x\r\n", Kind::transport, "bad reply"},
      {"$5\r\nab", Kind::transport, "connection closed"},
      {"*2\r\n-ERR first\r\n+OK\r\n", Kind::peer_error, "ERR first"},
      {"*2\r\n+OK\r\n", Kind::transport, "connection closed"},
      {"%1\r\n+a\r\n+b\r\n", Kind::plain, ""},
      {"~2\r\n:1\r\n:2\r\n", Kind::plain, ""},
      {"%-9223372036854775808\r\n", Kind::plain, ""},
      {"%4611686018427387904\r\n+a\r\n", Kind::transport, "connection closed"},
      {"*+\r\n", Kind::transport, "bad reply"},
      {"*-\r\n", Kind::transport, "bad reply"},
      {"*\r\n", Kind::transport, "bad reply"},
      {"*1x\r\n", Kind::transport, "bad reply"},
      {"*99999999999999999999\r\n", Kind::transport, "bad reply"},
      {"", Kind::transport, "connection closed"},
      {"\r\n", Kind::transport, "unexpected reply: "},
      {"=5\r\ntxt:x\r\n", Kind::transport, "unexpected reply: =5"},
      {"(123\r\n", Kind::transport, "unexpected reply: (123"},
      {">1\r\n", Kind::transport, "unexpected reply: >1"},
      {"+\xff\r\n", Kind::transport, "reply line is not valid UTF-8"},
      {nested(32, "-ERR deep\r\n"), Kind::peer_error, "ERR deep"},
      {nested(33, "+OK\r\n"), Kind::transport, "a reply nested too deep"},
  };
  for (const Case& c : cases) {
    MemoryReader reader(c.bytes);
    const ddl::ReplyRead r = ddl::read_reply(reader);
    EXPECT_EQ(r.kind, c.kind) << c.bytes;
    EXPECT_EQ(r.text, c.text) << c.bytes;
  }
}

TEST(DdlReadReply, ReadsExactlyOneReply) {
  MemoryReader reader("$3\r\nabc\r\n-ERR next\r\n");
  EXPECT_EQ(ddl::read_reply(reader).kind, Kind::plain);
  EXPECT_EQ(ddl::read_reply(reader).text, "ERR next");
}

TEST(DdlReadReply, ALineIsBoundedWhetherOrNotItEnds) {
  const std::size_t limit = velmor::cluster::peer_link::MAX_LINE;
  const std::string longest = "+" + std::string(limit - 3, 'a') + "\r\n";
  MemoryReader fits(longest);
  EXPECT_EQ(ddl::read_reply(fits).kind, Kind::plain);
  for (const std::string& bytes : {"+" + std::string(limit - 2, 'a') + "\r\n", "-" + std::string(4 * limit, 'a')}) {
    MemoryReader reader(bytes);
    const ddl::ReplyRead r = ddl::read_reply(reader);
    EXPECT_EQ(r.kind, Kind::transport);
    EXPECT_EQ(r.text, "reply line longer than 1048576 bytes");
  }
}

TEST(DdlNamesMissingIndex, ReadsTheCodeWordAloneNeverTheNameAfterIt) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SEARCH_INDEX_NOT_FOUND Index not found: idx", true},
      {"SEARCH_INDEX_NOT_FOUND", true},
      {"SEARCH_INDEX_NOT_FOUNDx Index not found: idx", false},
      {"search_index_not_found x", false},
      // A name the client chose, wherever it stands after the code word.
      {"ERR the index 'x no such index' covers other keys on this master", false},
      {"ERR no such index", false},
      {"NOPERM User app has no permissions to access the keys of the 'SEARCH_INDEX_NOT_FOUND x' index", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(ddl::names_missing_index(text), expected) << text;
}

constexpr std::string_view TARGET = "2222222222222222222222222222222222222222";
constexpr std::string_view NONCE = "0123456789abcdef0123456789abcdef01234567";
constexpr std::string_view SECRET = "s";

struct RunCase {
  std::string what;
  std::string password;
  std::string user;
  std::string opening;  // the replies to AUTH and CLIENT SETNAME
  std::string rest;     // the replies to the marks and the command
  std::optional<ddl::Failure> result;
  std::string reach = {};  // the mark sent with the command, when not empty
  // The replies to CLUSTER PEERNONCE and PEERPROOF: a node that proves it
  // is the target (its challenge, then its answer), unless said otherwise.
  std::string challenge = "+" + std::string(NONCE) + " master\r\n" + scripted::ANSWER;
  bool reaches_command = true;  // the marks and the command were sent
  // What its challenge said, which its answer binds.
  std::string said = std::string(NONCE) + " master";
};

ddl::Failure certain(std::string text) { return ddl::Failure{std::move(text), false}; }
ddl::Failure unknown(std::string text) { return ddl::Failure{std::move(text), true}; }

// A node that proves itself with the bus secret.
velmor::cluster::peer_proof::Prover prover_with_secret() {
  return velmor::cluster::peer_proof::Prover{NodeId::from_valid(ME), std::string(SECRET),
                                             std::make_shared<velmor::cluster::peer_proof::Doors>()};
}

// The proof sent for the target's challenge `nonce`, its prover nonce
// written as scripted::without_prover_nonces shows it.
std::string proof_sent(std::string_view key, std::string_view nonce = NONCE) {
  namespace pp = velmor::cluster::peer_proof;
  return scripted::command({"CLUSTER", "PEERPROOF", ME, TARGET,
                            pp::proof(key, nonce, NodeId::from_valid(ME), NodeId::from_valid(TARGET)),
                            std::string(40, 'x')});
}

std::string secret_key() {
  return velmor::cluster::peer_proof::door_key(SECRET, NodeId::from_valid(TARGET), NodeId::from_valid(ME));
}

// The target's answer to a proof, as a node makes it: for the prover's
// nonce, bound to what its challenge `said`, with the pair's `key`.
scripted::Answer target_answers(std::string said, std::string key, std::string_view verifier = TARGET) {
  return [said = std::move(said), key = std::move(key), verifier = NodeId::from_valid(verifier)](
             const std::vector<std::string>& w) {
    return "+OK " + velmor::cluster::peer_proof::answer(key, said, w.at(5), verifier, NodeId::from_valid(ME)) +
           "\r\n";
  };
}
// The same of node `verifier` when it shares the bus secret.
scripted::Answer answers_with_the_secret(std::string_view verifier, std::string said = std::string(NONCE) + " master") {
  namespace pp = velmor::cluster::peer_proof;
  return target_answers(std::move(said), pp::door_key(SECRET, NodeId::from_valid(verifier), NodeId::from_valid(ME)),
                        verifier);
}

TEST(DdlRunOn, OneMastersRepliesDecideTheOutcome) {
  const std::string ok = "+OK\r\n";
  const std::string challenged = "+" + std::string(NONCE) + " master\r\n";
  const std::vector<RunCase> cases = {
      {"applied", "", "", ok, ok, std::nullopt},
      {"applied with AUTH", "pw", "", ok + ok, ok, std::nullopt},
      // The command's own answer decides; a refusal before it is why.
      {"AUTH refused", "pw", "u", "-WRONGPASS invalid username-password pair or user is disabled.\r\n" + ok,
       "-NOAUTH Authentication required.\r\n",
       certain("WRONGPASS invalid username-password pair or user is disabled.")},
      {"SETNAME refused, the command refused", "", "", "-ERR no names here\r\n", "-ERR boom\r\n",
       certain("ERR no names here")},
      // It ran all the same: never reported as not applied.
      {"SETNAME refused, the command applied", "", "", "-ERR no names here\r\n", ok, std::nullopt},
      {"a read-only replica", "", "", ok, "-READONLY You can't write against a read only replica.\r\n", std::nullopt},
      {"already there", "", "", ok, "+ALREADY IN PLACE\r\n", std::nullopt},
      {"refused", "", "", ok, "-ERR syntax error\r\n", certain("ERR syntax error")},
      // An error is a failure whatever its words: they may hold the names a
      // client chose ("x does not exist", "my unknown index"), and only the
      // master that ran the command knows what it came to.
      {"an error saying the index is there", "", "", ok, "-Index already exists\r\n", certain("Index already exists")},
      {"an error naming a missing index", "", "", ok, "-SEARCH_INDEX_NOT_FOUND Index not found: idx\r\n",
       certain("SEARCH_INDEX_NOT_FOUND Index not found: idx")},
      {"a refusal whose name holds a phrase", "", "", ok,
       "-ERR the index 'x does not exist' covers other keys on this master\r\n",
       certain("ERR the index 'x does not exist' covers other keys on this master")},
      {"a NOPERM naming an alias", "", "", ok,
       "-NOPERM User app has no permissions to access the keys of the 'Already Exists' index\r\n",
       certain("NOPERM User app has no permissions to access the keys of the 'Already Exists' index")},
      {"READONLY as a code word only", "", "", ok, "-READONLYNESS x\r\n", certain("READONLYNESS x")},
      // The whole request arrived: the master may run it yet.
      {"closed before the command's reply", "", "", ok, "", unknown("connection closed")},
      // The command was never sent: it cannot run there.
      {"closed before any reply", "", "", "", "", certain("connection closed"), {}, "", false},
      {"an array holding an error", "", "", ok, "*2\r\n-ERR first\r\n+OK\r\n", certain("ERR first")},
      {"a map of plain replies", "", "", ok, "%1\r\n+a\r\n+b\r\n", std::nullopt},
      {"a reply type it does not know", "", "", ok, "|1\r\n", unknown("unexpected reply: |1")},
      // The reach goes out as a mark of its own; a master that does not
      // know the marks refuses them and, lacking the reach, the DD too.
      {"marked", "", "", ok, ok + ok, std::nullopt, "0123abcd"},
      {"the marks unknown there", "", "", ok,
       "-ERR unknown subcommand 'PEERMARKS'. Try CLUSTER HELP.\r\n"
       "-ERR another master's FT.DROPINDEX ... DD must name the reach of the index it judged\r\n",
       certain("ERR unknown subcommand 'PEERMARKS'. Try CLUSTER HELP."), "0123abcd"},
      // Without the marks the command ran by the client's words alone, which
      // may stand for something else there: not taken as it ran here.
      {"the marks refused, the command applied", "", "", ok, "-ERR unknown peer mark 'INDEX'\r\n" + ok,
       certain("ERR unknown peer mark 'INDEX'"), "0123abcd"},
      // What answers there does not prove it is the target: it is sent
      // nothing more, and the command is not taken as applied there.
      {"an answer that does not hold", "", "", ok, "",
       certain("it did not prove it is node " + std::string(TARGET) + ": its answer to CLUSTER PEERPROOF does not hold"),
       "0123abcd", challenged + ok, false},
      {"an answer for another role", "", "", ok, "",
       certain("it did not prove it is node " + std::string(TARGET) + ": its answer to CLUSTER PEERPROOF does not hold"),
       "0123abcd", challenged + scripted::ANSWER, false, std::string(NONCE) + " replica " + std::string(ME)},
      // Every node sharing a secret proves itself.
      {"a node that predates the proof", "", "", ok, "",
       certain("it answers CLUSTER PEERNONCE as a node that predates the client-port proof, which no node sharing "
               "cluster-bus-secret runs: it is not node " + std::string(TARGET)),
       "0123abcd", scripted::OLDER, false},
      // A refused proof leaves a connection on which the command would be
      // a client's: nothing more is sent.
      {"the proof refused", "", "", ok, "",
       certain("ERR the proof of node 1111111111111111111111111111111111111111 does not hold"), "0123abcd",
       challenged + "-ERR the proof of node 1111111111111111111111111111111111111111 does not hold\r\n", false},
      {"the challenge refused", "", "", ok, "",
       certain("NOPERM User repl has no permissions to run the 'cluster|peernonce' command"), "",
       "-NOPERM User repl has no permissions to run the 'cluster|peernonce' command\r\n", false},
      {"AUTH refused, then the challenge", "pw", "u",
       "-WRONGPASS invalid username-password pair or user is disabled.\r\n" + ok, "",
       certain("WRONGPASS invalid username-password pair or user is disabled."), "",
       "-NOAUTH Authentication required.\r\n", false},
      // A replica by its own word takes its master's changes: it is sent
      // nothing to run.
      {"a replica by its own word", "", "", ok, "", std::nullopt, "0123abcd",
       "+" + std::string(NONCE) + " replica 9999999999999999999999999999999999999999\r\n" + scripted::ANSWER, false,
       std::string(NONCE) + " replica 9999999999999999999999999999999999999999"},
  };
  const std::vector<std::string> argv = {"ft.create", "idx", "SCHEMA", "f", "TEXT", "__velmor_reach", "TEXT"};
  for (const RunCase& c : cases) {
    scripted::Peer peer({c.opening + c.challenge + c.rest}, target_answers(c.said, secret_key()));
    velmor::clients::PeerMarks marks;
    marks.reach = c.reach;
    const ddl::Target target{"127.0.0.1", peer.port(), NodeId::from_valid(TARGET)};
    EXPECT_EQ(ddl::run_on(target, prover_with_secret(), c.user, c.password, marks, argv), c.result) << c.what;
    std::string expected;
    if (!c.password.empty()) expected += scripted::command({"AUTH", c.user.empty() ? "default" : c.user, c.password});
    expected += scripted::command({"CLIENT", "SETNAME", "velmor-cluster-ddl"}) + scripted::PEERNONCE;
    if (c.challenge.starts_with('+')) expected += proof_sent(secret_key());
    if (c.reaches_command) {
      if (!c.reach.empty()) expected += scripted::command({"CLUSTER", "PEERMARKS", "REACH", c.reach});
      // The command's words, every one the client's.
      expected += scripted::command({"ft.create", "idx", "SCHEMA", "f", "TEXT", "__velmor_reach", "TEXT"});
    }
    EXPECT_EQ(scripted::without_prover_nonces(peer.received(1).at(0)), expected) << c.what;
  }
}

// Without a bus secret a node proves itself with the key its peer handed it
// over the bus: one its peer no longer takes (it restarted) is tried once
// more with the next the peer hands.
TEST(DdlRunOn, AHandedKeyRefusedIsTriedOnceMoreWithTheNextOne) {
  namespace pp = velmor::cluster::peer_proof;
  auto doors = std::make_shared<pp::Doors>();
  const std::string stale(64, 'a');
  const std::string fresh(64, 'b');
  doors->learn(NodeId::from_valid(TARGET), stale);
  const pp::Prover prover{NodeId::from_valid(ME), std::nullopt, doors};
  const std::string second_nonce(40, 'c');
  // The stale key's proof is refused; the fresh one's answered.
  const scripted::Answer fresh_answered = target_answers(second_nonce + " master", fresh);
  scripted::Peer peer({"+OK\r\n+" + std::string(NONCE) + " master\r\n" + scripted::ANSWER + "+" + second_nonce +
                       " master\r\n" + scripted::ANSWER + "+OK\r\n"},
                      [&](const std::vector<std::string>& w) {
                        return w.at(4) == pp::proof(stale, NONCE, NodeId::from_valid(ME), NodeId::from_valid(TARGET))
                                   ? std::string("-ERR the proof does not hold\r\n")
                                   : fresh_answered(w);
                      });
  std::thread handing([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    doors->learn(NodeId::from_valid(TARGET), fresh);
  });
  const std::vector<std::string> argv = {"FT.DICTADD", "d", "w"};
  const ddl::Target target{"127.0.0.1", peer.port(), NodeId::from_valid(TARGET)};
  EXPECT_EQ(ddl::run_on(target, prover, "", "", {}, argv), std::nullopt);
  handing.join();
  EXPECT_EQ(scripted::without_prover_nonces(peer.received(1).at(0)),
            scripted::command({"CLIENT", "SETNAME", "velmor-cluster-ddl"}) + scripted::PEERNONCE + proof_sent(stale) +
                scripted::PEERNONCE + proof_sent(fresh, second_nonce) + scripted::command({"FT.DICTADD", "d", "w"}));
}

TEST(DdlRunOn, AClosedPortFailsWithTheSystemsText) {
  const ddl::Target target{"127.0.0.1", scripted::closed_port(), NodeId::from_valid(TARGET)};
  const std::optional<ddl::Failure> r = ddl::run_on(target, prover_with_secret(), "", "", {}, {});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->unknown);
  EXPECT_NE(r->text.find("refused"), std::string::npos) << r->text;
}

// A cluster whose other nodes listen on the given ports.
struct Node {
  std::string_view id;
  uint32_t flags;
  uint16_t port;
  std::string ip = "127.0.0.1";
};
std::shared_ptr<ClusterState> cluster_of(std::initializer_list<Node> others) {
  auto s = cluster_fixture::state_with(ME, {{ME, flags::MYSELF | flags::MASTER, std::nullopt, 0}});
  velmor::cluster::lock_order::Write w(s->nodes_lock);
  s->nodes.at(NodeId::from_valid(ME)).ip = "127.0.0.1";
  s->nodes.at(NodeId::from_valid(ME)).client_port = 1;
  for (const Node& n : others) {
    velmor::cluster::ClusterNode c;
    c.id = NodeId::from_valid(n.id);
    c.flags = n.flags;
    c.ip = n.ip;
    c.client_port = n.port;
    s->nodes.emplace(c.id, c);
  }
  return s;
}

TEST(DdlTargets, EveryOtherMasterWithAnAddressIsSentTo) {
  auto s = cluster_of({
      {"2222222222222222222222222222222222222222", flags::MASTER, 7002},
      {"3333333333333333333333333333333333333333", flags::MASTER | flags::PFAIL | flags::NOADDR, 7003},
      {"4444444444444444444444444444444444444444", flags::MASTER | flags::FAIL, 7004},
      {"5555555555555555555555555555555555555555", flags::MASTER | flags::HANDSHAKE, 7005},
      {"6666666666666666666666666666666666666666", flags::REPLICA, 7006},
      {"7777777777777777777777777777777777777777", flags::MASTER, 7007, ""},
      {"8888888888888888888888888888888888888888", flags::MASTER, 0},
  });
  std::vector<uint16_t> ports;
  for (const ddl::Target& t : ddl::targets(*s)) ports.push_back(t.port);
  std::sort(ports.begin(), ports.end());
  // A master marked as failing is asked too: one that misses a change must
  // be named.
  EXPECT_EQ(ports, (std::vector<uint16_t>{7002, 7003, 7004}));
}

TEST(DdlForward, NothingIsSentWithoutAnotherMaster) {
  auto s = cluster_of({{"6666666666666666666666666666666666666666", flags::REPLICA, scripted::closed_port()}});
  velmor::replication::ReplState repl;
  const std::vector<std::string_view> argv = {"FT.CREATE", "idx"};
  EXPECT_EQ(ddl::Forward::start(*s, repl, argv), nullptr);
  EXPECT_EQ(ddl::forward(*s, repl, argv), std::nullopt);
}

TEST(DdlForward, FailedMastersAreNamedInTargetOrder) {
  scripted::Peer applied({"+OK\r\n" + scripted::OLDER + "+OK\r\n"});
  scripted::Peer refused({"+OK\r\n" + scripted::OLDER + "-ERR boom\r\n"});
  const uint16_t down = scripted::closed_port();
  auto s = cluster_of({{"2222222222222222222222222222222222222222", flags::MASTER, applied.port()},
                       {"3333333333333333333333333333333333333333", flags::MASTER, refused.port()},
                       {"4444444444444444444444444444444444444444", flags::MASTER | flags::PFAIL, down}});
  velmor::replication::ReplState repl;
  const std::vector<std::string_view> argv = {"ft.alter", "idx", "SCHEMA", "ADD", "g", "TAG"};
  const std::optional<std::string> message = ddl::forward(*s, repl, argv);
  ASSERT_TRUE(message);

  std::vector<std::string> failures;
  for (const ddl::Target& t : ddl::targets(*s)) {
    const std::string at = "127.0.0.1:" + std::to_string(t.port) + " (";
    if (t.port == refused.port()) failures.push_back(at + "ERR boom)");
    if (t.port == down) failures.push_back(at + "Connection refused)");
  }
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(*message, "ERR FT.ALTER was applied on this node but not on 2 of the other 3 master(s): " + failures[0] +
                          "; " + failures[1] +
                          ". Run it again once they are reachable; where it was applied, a repeat changes nothing");
  // The name goes out as the client wrote it.
  EXPECT_NE(applied.received(1).at(0).find("$8\r\nft.alter\r\n"), std::string::npos);
}

TEST(DdlForward, AMasterThatTookTheRequestWithoutAnsweringIsNamedApart) {
  scripted::Peer refused({"+OK\r\n" + scripted::OLDER + "-ERR boom\r\n"});
  // Named, then closed before the command's answer.
  scripted::Peer silent({"+OK\r\n" + scripted::OLDER});
  auto s = cluster_of({{"2222222222222222222222222222222222222222", flags::MASTER, refused.port()},
                       {"3333333333333333333333333333333333333333", flags::MASTER | flags::FAIL, silent.port()}});
  velmor::replication::ReplState repl;
  const std::vector<std::string_view> argv = {"FT.DROPINDEX", "idx"};
  const std::optional<std::string> message = ddl::forward(*s, repl, argv);
  ASSERT_TRUE(message);
  const std::string at_refused = "127.0.0.1:" + std::to_string(refused.port());
  const std::string at_silent = "127.0.0.1:" + std::to_string(silent.port());
  EXPECT_EQ(*message, "ERR FT.DROPINDEX was applied on this node but not on 1 of the other 2 master(s): " + at_refused +
                          " (ERR boom); whether it was applied on 1 of the other 2 master(s) is unknown, and they may "
                          "still apply it: " +
                          at_silent +
                          " (connection closed). Run it again once they are reachable; where it was applied, a "
                          "repeat changes nothing");

  scripted::Peer alone_silent({"+OK\r\n" + scripted::OLDER});
  auto t = cluster_of({{"2222222222222222222222222222222222222222", flags::MASTER, alone_silent.port()}});
  EXPECT_EQ(ddl::forward(*t, repl, argv),
            "ERR FT.DROPINDEX was applied on this node; whether it was applied on 1 of the other 1 master(s) is "
            "unknown, and they may still apply it: 127.0.0.1:" +
                std::to_string(alone_silent.port()) +
                " (connection closed). Run it again once they are reachable; where it was applied, a repeat changes "
                "nothing");
}

TEST(DdlForward, OnceEveryMasterAppliedItEachIsAskedWhetherItStillHolds) {
  const std::string applied = "+OK\r\n" + scripted::OLDER + "+OK\r\n";
  scripted::Peer holds({applied + "+ALREADY IN PLACE\r\n"});
  scripted::Peer changed({applied + "+CHANGED\r\n"});
  // A master that does not know the check is not named.
  scripted::Peer older({applied + "-ERR unknown subcommand 'SCHEMACHECK'. Try CLUSTER HELP.\r\n"});
  auto s = cluster_of({{"2222222222222222222222222222222222222222", flags::MASTER, holds.port()},
                       {"3333333333333333333333333333333333333333", flags::MASTER, changed.port()},
                       {"4444444444444444444444444444444444444444", flags::MASTER, older.port()}});
  velmor::replication::ReplState repl;
  const std::vector<std::string_view> argv = {"ft.aliasupdate", "al", "i1"};
  bool asked_here = false;
  const std::optional<std::string> message = ddl::forward(*s, repl, argv, {}, [&] {
    asked_here = true;
    return false;
  });
  EXPECT_TRUE(asked_here);
  EXPECT_EQ(message, "ERR FT.ALIASUPDATE was applied on every master, but a change from elsewhere to what it names "
                     "came in while it spread, and it no longer holds on 2 of the 4 masters: this node; 127.0.0.1:" +
                         std::to_string(changed.port()) + ". Run it again to make them alike");
  // Asked on the connection that carried the command.
  const std::vector<std::string> sent = holds.received(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], scripted::command({"CLIENT", "SETNAME", "velmor-cluster-ddl"}) + scripted::PEERNONCE +
                         scripted::command({"ft.aliasupdate", "al", "i1"}) +
                         scripted::command({"CLUSTER", "SCHEMACHECK", "ft.aliasupdate", "al", "i1"}));

  // Where it holds everywhere, the local reply stands.
  scripted::Peer again({applied + "+ALREADY IN PLACE\r\n"});
  auto t = cluster_of({{"2222222222222222222222222222222222222222", flags::MASTER, again.port()}});
  EXPECT_EQ(ddl::forward(*t, repl, argv, {}, [] { return true; }), std::nullopt);

  // A master that did not take it is named as such, and nothing is checked.
  scripted::Peer refused({"+OK\r\n" + scripted::OLDER + "-ERR boom\r\n"});
  auto u = cluster_of({{"2222222222222222222222222222222222222222", flags::MASTER, refused.port()}});
  asked_here = false;
  const std::optional<std::string> failed = ddl::forward(*u, repl, argv, {}, [&] {
    asked_here = true;
    return true;
  });
  ASSERT_TRUE(failed);
  EXPECT_NE(failed->find("but not on 1 of the other 1 master(s)"), std::string::npos) << *failed;
  EXPECT_FALSE(asked_here);
  EXPECT_EQ(refused.received(1).at(0).find("SCHEMACHECK"), std::string::npos);
}

// A node another master still lists as a master but that says it is a
// replica (it follows a master since, and takes the change from it) is no
// master to ask: not counted among them, nor looked at afterwards.
TEST(DdlForward, ANodeThatSaysItIsAReplicaIsNotCountedAmongTheMasters) {
  // Each proves it is itself: they share the bus secret.
  const std::string proved = "+OK\r\n+" + std::string(NONCE) + " master\r\n" + scripted::ANSWER;
  scripted::Peer changed({proved + "+OK\r\n+CHANGED\r\n"},
                         answers_with_the_secret("3333333333333333333333333333333333333333"));
  const std::string its_master = "9999999999999999999999999999999999999999";
  const std::string said = std::string(NONCE) + " replica " + its_master;
  scripted::Peer says_replica({"+OK\r\n+" + said + "\r\n" + scripted::ANSWER}, target_answers(said, secret_key()));
  scripted::Peer read_only({proved + "-READONLY You can't write against a read only replica.\r\n"},
                           answers_with_the_secret("4444444444444444444444444444444444444444"));
  auto s = cluster_of({{"2222222222222222222222222222222222222222", flags::MASTER, says_replica.port()},
                       {"3333333333333333333333333333333333333333", flags::MASTER, changed.port()},
                       {"4444444444444444444444444444444444444444", flags::MASTER, read_only.port()}});
  ASSERT_TRUE(s->bus_secret.set(std::string(SECRET)));
  velmor::replication::ReplState repl;
  const std::vector<std::string_view> argv = {"FT.DICTADD", "d", "w"};
  EXPECT_EQ(ddl::forward(*s, repl, argv, {}, [] { return true; }),
            "ERR FT.DICTADD was applied on every master, but a change from elsewhere to what it names came in while "
            "it spread, and it no longer holds on 1 of the 2 masters: 127.0.0.1:" +
                std::to_string(changed.port()) + ". Run it again to make them alike");
  EXPECT_EQ(scripted::without_prover_nonces(says_replica.received(1).at(0)),
            scripted::command({"CLIENT", "SETNAME", "velmor-cluster-ddl"}) + scripted::PEERNONCE +
                proof_sent(secret_key()));
  EXPECT_EQ(read_only.received(1).at(0).find("SCHEMACHECK"), std::string::npos);
}

TEST(DdlForward, SendsTheMasterCredentials) {
  scripted::Peer peer({"+OK\r\n+OK\r\n" + scripted::OLDER + "+OK\r\n+ALREADY IN PLACE\r\n"});
  auto s = cluster_of({{"2222222222222222222222222222222222222222", flags::MASTER, peer.port()}});
  velmor::replication::ReplState repl;
  repl.set_master_user("ops");
  repl.set_master_auth("secret");
  const std::vector<std::string_view> argv = {"FT.DICTADD", "d", "w"};
  std::shared_ptr<ddl::Forward> f = ddl::Forward::start(*s, repl, argv);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->result([] { return true; }), std::nullopt);
  EXPECT_TRUE(f->done());
  EXPECT_TRUE(peer.received(1).at(0).starts_with(scripted::command({"AUTH", "ops", "secret"})));
}

TEST(PeerLink, EveryReadIsBoundedByTheTimeLimit) {
  // A master that accepts and never answers.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto opened = velmor::cluster::peer_link::Connection::open("127.0.0.1", ntohs(a.sin_port), 200);
  ASSERT_TRUE(std::holds_alternative<velmor::cluster::peer_link::Connection>(opened));
  auto& conn = std::get<velmor::cluster::peer_link::Connection>(opened);
  std::string line;
  EXPECT_EQ(conn.read_line(line), "read timed out");
  ::close(fd);
}

}  // namespace ddl_test
