// The search fan-out: the reply reader and its limits, the shard answer
// layouts, the choice of masters and slots, and the fan-out with its failure
// report and the repair of a master that lacks the index, against scripted
// masters.
#include "cluster/search_fanout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "clients/client_info.h"
#include "cluster/bus/apply.h"
#include "cluster/peer_link.h"
#include "cluster/peer_proof.h"
#include "process/services.h"
#include "replication/state.h"
#include "scripted_peer.h"
#include "state_fixture.h"
#include "store/store.h"
#include "sync/write_gate.h"

namespace fanout_test {

using velmor::cluster::ClusterState;
using velmor::cluster::NodeId;
using velmor::cluster::peer_link::MemoryReader;
namespace search = velmor::cluster::search;
namespace flags = velmor::cluster::node::flags;
using search::Reply;

constexpr std::string_view ME = "1111111111111111111111111111111111111111";
// The master that cluster_of gives to ME when ME is flagged as a replica.
constexpr std::string_view MASTER_OF_ME = "9999999999999999999999999999999999999999";

// Parses one reply from memory, starting at nesting depth 0. The result is either the reply or the
// error text. The reader has nothing after the given bytes, so input cut short shows up as a
// closed connection.
std::variant<Reply, std::string> read(const std::string& bytes) {
  MemoryReader reader(bytes);
  return search::read_reply_within(reader, 0);
}

// Puts one-element array headers in front of a reply: nested(2, ":7\r\n") gives
// "*1\r\n*1\r\n:7\r\n". The function below builds the parsed counterpart.
std::string nested(int arrays, std::string_view inner) {
  std::string s;
  for (int i = 0; i < arrays; ++i) s += "*1\r\n";
  return s + std::string(inner);
}

Reply wrapped(int arrays, Reply inner) {
  for (int i = 0; i < arrays; ++i) inner = Reply::of_array({std::move(inner)});
  return inner;
}

TEST(SearchReadReply, ReadsEveryRespTwoKind) {
  // A bulk is read by its length, so "$3" takes the bytes a, CR and LF as content and then expects
  // the closing line end. The null bulk and the null array both become the same nil, while an
  // empty array stays an array. An error inside an array is an element and does not fail the whole
  // reply. The last case sits on the nesting limit, 32 arrays around an integer.
  const std::vector<std::pair<std::string, Reply>> cases = {
      {"+OK\r\n", Reply::of_simple("OK")},
      {"+ keeps blanks \r\n", Reply::of_simple(" keeps blanks ")},
      {"-ERR boom\r\n", Reply::of_error("ERR boom")},
      {":-42\r\n", Reply::of_integer(-42)},
      {"$3\r\na\r\n\r\n", Reply::of_bulk("a\r\n")},
      {"$0\r\n\r\n", Reply::of_bulk("")},
      {"$-1\r\n", Reply::nil_bulk()},
      {"*-1\r\n", Reply::nil_bulk()},
      {"*0\r\n", Reply::of_array({})},
      {"*3\r\n:1\r\n-ERR inside\r\n$-1\r\n",
       Reply::of_array({Reply::of_integer(1), Reply::of_error("ERR inside"), Reply::nil_bulk()})},
      {nested(32, ":7\r\n"), wrapped(32, Reply::of_integer(7))},
  };
  for (const auto& [bytes, expected] : cases) {
    const std::variant<Reply, std::string> got = read(bytes);
    // The kind is asserted before std::get, which would throw on the other alternative. The
    // message after it is built only if the assertion fails.
    ASSERT_TRUE(std::holds_alternative<Reply>(got)) << bytes << " -> " << std::get<std::string>(got);
    EXPECT_EQ(std::get<Reply>(got), expected) << bytes;
  }
}

TEST(SearchReadReply, RefusesWhatItCannotHold) {
  // Each limit is tried from its far side: 33 arrays where 32 are accepted, and a bulk of
  // 536870913 bytes, one above 512 MiB, which is refused from its header alone. A huge array count
  // is not an error in itself; that read fails because the stream ends after the first element.
  // The kinds that RESP3 added are refused by their first byte. In the last case 0xC3 opens a
  // two-byte UTF-8 sequence that the line end cuts off.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {nested(33, ":7\r\n"), "a reply nested too deep"},
      {"$536870913\r\n", "bad reply: $536870913"},
      // The largest bulk is read: here the stream ends inside it.
      {"$536870912\r\nabc", "connection closed"},
      {":1x\r\n", "bad reply: :1x"},
      {"$\r\n", "bad reply: $"},
      {"*two\r\n", "bad reply: *two"},
      {"%1\r\n+a\r\n+b\r\n", "unexpected reply: %1"},
      {"~1\r\n", "unexpected reply: ~1"},
      {"_\r\n", "unexpected reply: _"},
      {",1.5\r\n", "unexpected reply: ,1.5"},
      {"#t\r\n", "unexpected reply: #t"},
      {">2\r\n", "unexpected reply: >2"},
      {"\r\n", "unexpected reply: "},
      {"", "connection closed"},
      {"*3\r\n:1\r\n", "connection closed"},
      {"*1000000000\r\n:1\r\n", "connection closed"},
      {"$5\r\nab", "connection closed"},
      {"+caf\xc3\r\n", "reply line is not valid UTF-8"},
  };
  for (const auto& [bytes, expected] : cases) {
    const std::variant<Reply, std::string> got = read(bytes);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << bytes;
    EXPECT_EQ(std::get<std::string>(got), expected) << bytes;
  }
}

TEST(SearchReply, TextOfEachKind) {
  EXPECT_EQ(Reply::of_integer(-3).text(), "-3");
  // A bulk may hold any bytes, while its text is valid UTF-8: the byte 0xFF is replaced by U+FFFD,
  // which is EF BF BD.
  EXPECT_EQ(Reply::of_bulk("ab\xff").text(), "ab\xef\xbf\xbd");
  EXPECT_EQ(Reply::of_simple("s").text(), "s");
  // Nil, errors and arrays have no text at all. That differs from an empty text, and row decoding
  // depends on it to drop such names and values.
  EXPECT_EQ(Reply::nil_bulk().text(), std::nullopt);
  EXPECT_EQ(Reply::of_error("ERR x").text(), std::nullopt);
  EXPECT_EQ(Reply::of_array({Reply::of_simple("s")}).text(), std::nullopt);
}

TEST(SearchAnswers, SearchPairCarriesThePageUnchanged) {
  // The page is put as it stands into a two-element array, followed by the flag as 1 or 0. It is
  // not parsed, so even an error page passes through as the first element.
  EXPECT_EQ(search::encode_search("*1\r\n:0\r\n", true), "*2\r\n*1\r\n:0\r\n:1\r\n");
  EXPECT_EQ(search::encode_search("-ERR x\r\n", false), "*2\r\n-ERR x\r\n:0\r\n");
}

TEST(SearchAnswers, RowsRoundTripWithAndWithoutTheFlag) {
  // The second row is empty and must survive as "*0", or later rows would shift. The third has an
  // empty name and a line end as its value, which works only because lengths, not separators, mark
  // where a string ends.
  const std::vector<search::Row> rows = {{{"name", "ann"}, {"age", "7"}}, {}, {{"", "\r\n"}}};
  EXPECT_EQ(search::encode_rows(rows, std::nullopt),
            "*3\r\n*4\r\n$4\r\nname\r\n$3\r\nann\r\n$3\r\nage\r\n$1\r\n7\r\n*0\r\n*2\r\n$0\r\n\r\n$2\r\n\r\n\r\n");
  // Decoding must give the same rows whether or not the flag was sent. A shard that sends none
  // counts as not timed out.
  for (const std::optional<bool> flag :
       {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
    const std::variant<Reply, std::string> r = read(search::encode_rows(rows, flag));
    ASSERT_TRUE(std::holds_alternative<Reply>(r));
    const search::Rows back = search::decode_rows(std::get<Reply>(r));
    EXPECT_EQ(back.rows, rows);
    EXPECT_EQ(back.timed_out, flag.value_or(false));
  }
}

TEST(SearchAnswers, DecodingSkipsWhatIsNotARowField) {
  // The first element is no array and yields no row. In the second, b is dropped for its nil value
  // and x for its nil name, the integers 5 and 6 turn into text, the later a = 2 replaces a = 1,
  // and "lone" has no value to pair with. In the third the error cannot be a name, but the row
  // itself stays, empty.
  const Reply shard = Reply::of_array({
      Reply::of_simple("not a row"),
      Reply::of_array({Reply::of_bulk("a"), Reply::of_bulk("1"), Reply::of_simple("b"), Reply::nil_bulk(),
                       Reply::of_integer(5), Reply::of_integer(6), Reply::nil_bulk(), Reply::of_bulk("x"),
                       Reply::of_bulk("a"), Reply::of_bulk("2"), Reply::of_bulk("lone")}),
      Reply::of_array({Reply::of_error("ERR e"), Reply::of_bulk("v")}),
  });
  const search::Rows got = search::decode_rows(shard);
  EXPECT_FALSE(got.timed_out);
  EXPECT_EQ(got.rows, (std::vector<search::Row>{{{"a", "2"}, {"5", "6"}}, {}}));
  // A reply that is no array at all decodes to no rows and raises no error.
  EXPECT_TRUE(search::decode_rows(Reply::of_simple("OK")).rows.empty());
}

// The cluster seen from ME, with other nodes at the given ports.
struct Node {
  std::string_view id;
  uint32_t flags;
  // A port of 0 leaves the node without a client port to connect to.
  uint16_t port;
  std::optional<std::string_view> master = std::nullopt;
};
// Fills the node table by hand under its write lock. ME gets an address too, so nothing but its id
// tells it apart from the others when targets are chosen. A replica flag on ME also sets its
// master to MASTER_OF_ME, which a test must list itself if that master is to be in the table.
std::shared_ptr<ClusterState> cluster_of(uint32_t my_flags, std::initializer_list<Node> others) {
  auto s = cluster_fixture::state_with(ME, {});
  velmor::cluster::lock_order::Write w(s->nodes_lock);
  velmor::cluster::ClusterNode me;
  me.id = NodeId::from_valid(ME);
  me.flags = my_flags;
  me.ip = "127.0.0.1";
  me.client_port = 1;
  if (my_flags & flags::REPLICA) me.master_id = NodeId::from_valid(MASTER_OF_ME);
  s->nodes.emplace(me.id, me);
  for (const Node& n : others) {
    velmor::cluster::ClusterNode c;
    c.id = NodeId::from_valid(n.id);
    c.flags = n.flags;
    c.ip = "127.0.0.1";
    c.client_port = n.port;
    s->nodes.emplace(c.id, c);
  }
  return s;
}

// Sorted, so that a test does not depend on the order in which the node table is walked.
std::vector<uint16_t> ports_of(const std::vector<search::Target>& targets) {
  std::vector<uint16_t> ports;
  for (const search::Target& t : targets) ports.push_back(t.port);
  std::sort(ports.begin(), ports.end());
  return ports;
}

TEST(SearchTargets, AReplicaAsksEveryMasterButItsOwn) {
  auto s = cluster_of(flags::MYSELF | flags::REPLICA,
                      {{MASTER_OF_ME, flags::MASTER, 7009},
                       {"2222222222222222222222222222222222222222", flags::MASTER | flags::FAIL, 7002},
                       {"3333333333333333333333333333333333333333", flags::MASTER | flags::HANDSHAKE, 7003},
                       {"4444444444444444444444444444444444444444", flags::REPLICA, 7004},
                       {"5555555555555555555555555555555555555555", flags::MASTER, 0}});
  // Only 7002 is left. ME answers for its own master's documents, 7003 is still in its handshake,
  // 7004 is a replica and the last node has no client port. The master marked as failing stays in:
  // leaving it out would silently lose its slots from the result.
  EXPECT_EQ(ports_of(search::others(*s)), (std::vector<uint16_t>{7002}));

  cluster_fixture::own(*s, 0, 99, MASTER_OF_ME);
  cluster_fixture::own(*s, 100, 16383, "2222222222222222222222222222222222222222");
  // A replica serves the slots its master owns, here 0 to 99. The set is kept in 64-bit words, so
  // slots 63 and 64 test both sides of a word boundary, and 99 and 100 both sides of the range.
  const search::SlotSet served = search::served_slots(*s);
  for (const uint16_t slot : {0, 63, 64, 99}) EXPECT_TRUE(search::has_slot(served, slot)) << slot;
  for (const uint16_t slot : {100, 16383}) EXPECT_FALSE(search::has_slot(served, slot)) << slot;
}

TEST(SearchTargets, AMasterServesItsOwnSlotsOnly) {
  auto s =
      cluster_of(flags::MYSELF | flags::MASTER, {{"2222222222222222222222222222222222222222", flags::MASTER, 7002}});
  cluster_fixture::own(*s, 5, 5, ME);
  cluster_fixture::own(*s, 16383, 16383, ME);
  cluster_fixture::own(*s, 6, 16382, "2222222222222222222222222222222222222222");
  const search::SlotSet served = search::served_slots(*s);
  uint64_t count = 0;
  // Counting the bits over all words shows that no third slot is in the set, which checking slots
  // 5 and 16383 alone would not.
  for (uint64_t w : served) count += static_cast<uint64_t>(__builtin_popcountll(w));
  EXPECT_EQ(count, 2u);
  EXPECT_TRUE(search::has_slot(served, 5));
  EXPECT_TRUE(search::has_slot(served, 16383));
}

// Services around a cluster state, and a context of client `id`.
struct Coordinator {
  // Each coordinator has services of its own, so clients registered in one test cannot be seen by
  // another.
  std::shared_ptr<velmor::command_context::Services> services =
      velmor::process::new_services(velmor::store::new_store(16, 8));
  uint64_t db = 0;
  // Contexts hold a pointer to this, so the coordinator must outlive them. It also has to be the
  // same object from one call to the next for a held fan-out to be collected.
  velmor::command_context::Parking parking;

  explicit Coordinator(std::shared_ptr<ClusterState> cluster) { services->cluster = std::move(cluster); }
  // A client named `name`, which proved it is node `proved`'s (none: it
  // proved nothing).
  void name_client(uint64_t id, std::string name, std::string proved = {}) {
    // Name and proof are set before the record is moved into the registry, so the client is never
    // listed half filled.
    auto [info, kill] = velmor::clients::ClientInfo::create(id, "127.0.0.1:1");
    info.name = std::move(name);
    info.peer_node = std::move(proved);
    services->registry->register_client(std::move(info));
  }
  // The worker flag decides whether the context carries a parking place. With one, a fan-out can
  // be held and collected by a later call; without one, the call itself has to bring back the
  // answers.
  velmor::command_context::CommandContext context(velmor::command_context::Argv argv, uint64_t id, bool worker) {
    return velmor::command_context::CommandContext{.argv = argv,
                                                   .db = db,
                                                   .client_id = id,
                                                   .user = "default",
                                                   .peer_addr = "",
                                                   .services = *services,
                                                   .parking = worker ? &parking : nullptr};
  }
};

// A proof holds as long as the membership it proved: once the node is
// forgotten, the connection is no coordinator's, and stays none when the
// node is met again (another entry); a proof of the new entry holds.
TEST(SearchDecisions, AProofHoldsAsLongAsTheMembershipItProved) {
  constexpr std::string_view PEER = "2222222222222222222222222222222222222222";
  Coordinator with_peer(cluster_of(flags::MYSELF | flags::MASTER, {{PEER, flags::MASTER, 7002}}));
  // No membership is given to this client, nor to the table entry that cluster_of made, so both
  // have the default one and the proof matches.
  with_peer.name_client(10, "velmor-cluster-search", std::string(PEER));
  const std::vector<std::string_view> argv = {"FT.SEARCH", "i", "*"};
  ClusterState& s = *with_peer.services->cluster;
  EXPECT_TRUE(search::is_forwarded(with_peer.context(argv, 10, true)));
  {
    velmor::cluster::lock_order::Write n(s.nodes_lock);
    s.nodes.erase(NodeId::from_valid(PEER));
  }
  EXPECT_FALSE(search::is_forwarded(with_peer.context(argv, 10, true)));
  // The same id and address are added again, yet the old connection stays refused: its proof is
  // compared with the membership of the entry, not with the node id alone.
  velmor::cluster::bus::upsert_node(s, NodeId::from_valid(PEER), "127.0.0.1", 7002, 17002, 0, flags::MASTER,
                                    std::nullopt, true);
  EXPECT_FALSE(search::is_forwarded(with_peer.context(argv, 10, true)));
  const std::optional<uint64_t> membership = velmor::cluster::peer_proof::membership_of(s, NodeId::from_valid(PEER));
  ASSERT_TRUE(membership.has_value());
  with_peer.name_client(14, "velmor-cluster-search", std::string(PEER));
  // Client 14 is given the membership of the new entry. Without this step it would fail just as
  // client 10 does, although name and node id are right.
  with_peer.services->registry->update(14, [&](velmor::clients::ClientInfo& c) { c.peer_membership = *membership; });
  EXPECT_TRUE(search::is_forwarded(with_peer.context(argv, 14, true)));
  // A node in its handshake is nobody's membership.
  cluster_fixture::set_flags(s, PEER, flags::MASTER | flags::HANDSHAKE);
  EXPECT_FALSE(search::is_forwarded(with_peer.context(argv, 14, true)));
}

TEST(SearchDecisions, CoordinatesOnlyAnOrdinaryCallerWithOtherMasters) {
  Coordinator with_peer(
      cluster_of(flags::MYSELF | flags::MASTER, {{"2222222222222222222222222222222222222222", flags::MASTER, 7002}}));
  // The three clients differ in what they bring: 10 has the name and a proven node, 11 is an
  // ordinary application, and 13 has the name without a proof.
  with_peer.name_client(10, "velmor-cluster-search", "2222222222222222222222222222222222222222");
  with_peer.name_client(11, "app");
  // The name alone makes no coordinator.
  with_peer.name_client(13, "velmor-cluster-search");
  const std::vector<std::string_view> argv = {"FT.SEARCH", "i", "*"};
  // A forwarded search must be answered from this node alone. If it were coordinated again, each
  // master would ask the others in turn and the search would never settle.
  EXPECT_FALSE(search::coordinates(with_peer.context(argv, 10, true)));
  EXPECT_TRUE(search::is_forwarded(with_peer.context(argv, 10, true)));
  EXPECT_TRUE(search::coordinates(with_peer.context(argv, 11, true)));
  EXPECT_FALSE(search::is_forwarded(with_peer.context(argv, 11, true)));
  // Client 13 is treated like any application and gets the whole cluster's answer. Taking its word
  // for being forwarded would give it one node's part as if it were the full result.
  EXPECT_TRUE(search::coordinates(with_peer.context(argv, 13, true)));
  EXPECT_FALSE(search::is_forwarded(with_peer.context(argv, 13, true)));
  // A client id without a record is an ordinary caller.
  EXPECT_TRUE(search::coordinates(with_peer.context(argv, 12, true)));
  EXPECT_FALSE(search::is_forwarded(with_peer.context(argv, 12, true)));
  {
    // While the write gate is held, even an ordinary caller is answered locally. The guard lasts
    // until the end of the block.
    velmor::sync::write_gate::WriteGuard inside = velmor::sync::write_gate::enter();
    EXPECT_FALSE(search::coordinates(with_peer.context(argv, 11, true)));
  }

  Coordinator alone(
      cluster_of(flags::MYSELF | flags::MASTER, {{"4444444444444444444444444444444444444444", flags::REPLICA, 7004}}));
  // The one other node is a replica, so there is no other master to ask and the search stays
  // local.
  EXPECT_FALSE(search::coordinates(alone.context(argv, 11, true)));

  // With cluster mode off a proven coordinator name means nothing: the caller is neither forwarded
  // nor a reason to fan out, and a fan-out called anyway returns no replies.
  Coordinator off(velmor::cluster::ClusterState::new_disabled());
  off.name_client(10, "velmor-cluster-search", "2222222222222222222222222222222222222222");
  EXPECT_FALSE(search::coordinates(off.context(argv, 10, true)));
  EXPECT_FALSE(search::is_forwarded(off.context(argv, 10, true)));
  EXPECT_TRUE(search::fan_out(off.context(argv, 10, false), std::vector<std::string>{"FT.SEARCH"}).replies.empty());
}

TEST(SearchAskOnce, SendsCredentialsNameDatabaseThenTheCommand) {
  // One conversation with a master: its replies are scripted in the order opening, challenge,
  // rest, and the bytes it receives are checked in the same order. Keeping the parts separate lets
  // a case stop at any stage by leaving the later ones empty.
  struct Case {
    search::Credentials credentials;
    uint64_t db;
    std::vector<std::string> argv;
    std::string opening;  // the replies to AUTH, CLIENT SETNAME and SELECT
    std::string rest;     // the replies to the marks and the command
    search::Answer expected;
    std::string sent_opening;  // AUTH, CLIENT SETNAME and SELECT as sent
    std::string sent_rest;     // the marks and the command as sent
    velmor::clients::PeerMarks marks = {};
    // The replies to CLUSTER PEERNONCE and PEERPROOF: a node that proves it
    // is the target.
    std::string challenge = "+" + std::string(40, 'e') + " master\r\n" + scripted::ANSWER;
  };
  const std::string ok = "+OK\r\n";
  const std::string name = scripted::command({"CLIENT", "SETNAME", "velmor-cluster-search"});
  velmor::clients::PeerMarks marked;
  // All three marks are set here, and the flags go out as 1 and 0. A mark that is not set is not
  // sent: the fan-out tests further down see REACH alone.
  marked.reach = "0123abcd";
  marked.timeout_flag = true;
  marked.scores_matter = false;
  const std::string marks_sent =
      scripted::command({"CLUSTER", "PEERMARKS", "REACH", "0123abcd", "TIMEOUT-FLAG", "1", "SCORES-MATTER", "0"});
  // Read a case by counting replies. The first has no password and database 1, so its opening is
  // two OKs, for the name and for SELECT; after the proof come an OK for the marks and ":1" for
  // the command, which is the answer. Database 0 sends no SELECT, a password with an empty user
  // logs in as "default", and an error reply ends up as the text alternative of the answer.
  const std::vector<Case> cases = {
      // The marks go out as a request of their own, after the database and
      // before the command's words, which stay the client's.
      {{},
       1,
       {"FT.SEARCH", "i", "*", "PARAMS", "2", "__velmor_reach", "x"},
       ok + ok,
       ok + ":1\r\n",
       Reply::of_integer(1),
       name + scripted::command({"SELECT", "1"}),
       marks_sent + scripted::command({"FT.SEARCH", "i", "*", "PARAMS", "2", "__velmor_reach", "x"}),
       marked},
      // A master that does not know the marks refuses them: the search fails.
      {{},
       0,
       {"FT.INFO", "i"},
       ok,
       "-ERR unknown subcommand 'PEERMARKS'. Try CLUSTER HELP.\r\n*0\r\n",
       std::string("ERR unknown subcommand 'PEERMARKS'. Try CLUSTER HELP."),
       name,
       marks_sent + scripted::command({"FT.INFO", "i"}),
       marked},
      {{},
       0,
       {"FT.INFO", "i"},
       ok,
       "*2\r\n$8\r\nnum_docs\r\n:3\r\n",
       Reply::of_array({Reply::of_bulk("num_docs"), Reply::of_integer(3)}),
       name,
       scripted::command({"FT.INFO", "i"})},
      {{"", "pw"},
       3,
       {"FT.TAGVALS", "i", "t"},
       ok + ok + ok,
       "*0\r\n",
       Reply::of_array({}),
       scripted::command({"AUTH", "default", "pw"}) + name + scripted::command({"SELECT", "3"}),
       scripted::command({"FT.TAGVALS", "i", "t"})},
      {{}, 0, {}, ok, ":1\r\n", Reply::of_integer(1), name, "*0\r\n"},
      // A refusal before the challenge fails the ask; nothing more is sent.
      {{"u", "pw"},
       0,
       {"FT.INFO", "i"},
       "-WRONGPASS invalid username-password pair or user is disabled.\r\n" + ok,
       "",
       std::string("WRONGPASS invalid username-password pair or user is disabled."),
       scripted::command({"AUTH", "u", "pw"}) + name,
       ""},
      {{},
       2,
       {"FT.INFO", "i"},
       ok + "-ERR DB index is out of range\r\n",
       "",
       std::string("ERR DB index is out of range"),
       name + scripted::command({"SELECT", "2"}),
       ""},
      {{},
       0,
       {"FT.INFO", "i"},
       ok,
       "-SEARCH_INDEX_NOT_FOUND Index not found: i\r\n",
       std::string("SEARCH_INDEX_NOT_FOUND Index not found: i"),
       name,
       scripted::command({"FT.INFO", "i"})},
      {{}, 0, {"FT.INFO", "i"}, ok, "", std::string("connection closed"), name, scripted::command({"FT.INFO", "i"})},
      // A node that does not prove it is the target, or refuses the proof,
      // is asked nothing.
      {{},
       0,
       {"FT.INFO", "i"},
       ok,
       "",
       std::string("it did not prove it is node 2222222222222222222222222222222222222222: its answer to CLUSTER "
                   "PEERPROOF does not hold"),
       name,
       "",
       {},
       "+" + std::string(40, 'e') + " master\r\n+OK\r\n"},
      {{},
       0,
       {"FT.INFO", "i"},
       ok,
       "",
       std::string("it answers CLUSTER PEERNONCE as a node that predates the client-port proof, which no node sharing "
                   "cluster-bus-secret runs: it is not node 2222222222222222222222222222222222222222"),
       name,
       "",
       {},
       scripted::OLDER},
      {{},
       0,
       {"FT.INFO", "i"},
       ok,
       "",
       std::string("ERR the proof of node 1111111111111111111111111111111111111111 does not hold"),
       name,
       "",
       {},
       "+" + std::string(40, 'e') + " master\r\n-ERR the proof of node 1111111111111111111111111111111111111111 does "
                                    "not hold\r\n"},
  };
  namespace pp = velmor::cluster::peer_proof;
  const NodeId me = NodeId::from_valid(ME);
  const NodeId target = NodeId::from_valid("2222222222222222222222222222222222222222");
  // The prover holds the secret "s". The door key is derived from that secret and the pair of node
  // ids, with the target first, and the test has to use the same order on both sides.
  const pp::Prover prover{me, std::string("s"), std::make_shared<pp::Doors>()};
  // The proof covers the challenge nonce of 40 e's and both ids. The last word is the nonce that
  // ask_once makes for itself; it cannot be known beforehand, so without_prover_nonces writes 40
  // x's over it in the received bytes.
  const std::string proof = scripted::command(
      {"CLUSTER", "PEERPROOF", me.view(), target.view(),
       pp::proof(pp::door_key("s", target, me), std::string(40, 'e'), me, target), std::string(40, 'x')});
  // The target's answer depends on the caller's nonce, so it is computed when the request arrives.
  // The words are CLUSTER, PEERPROOF, the caller, the target, the proof and the nonce, which puts
  // the nonce at index 5. The announced role is part of what is proven.
  const scripted::Answer answered = [&](const std::vector<std::string>& w) {
    return "+OK " + pp::answer(pp::door_key("s", target, me), std::string(40, 'e') + " master", w.at(5), target, me) +
           "\r\n";
  };
  for (const Case& c : cases) {
    scripted::Peer peer({c.opening + c.challenge + c.rest}, answered);
    EXPECT_EQ(search::ask_once({"127.0.0.1", peer.port(), target}, prover, c.credentials, c.db, c.marks, c.argv),
              c.expected)
        << c.opening << c.rest;
    // The challenge goes out with the opening requests, in one write.
    std::string sent = c.sent_opening + scripted::PEERNONCE;
    // A proof is expected whenever the challenge was answered with a nonce. That includes the
    // cases with a refused AUTH or SELECT, where the challenge is the default one; what they leave
    // out is the marks and the command.
    if (c.challenge.starts_with('+')) sent += proof;
    sent += c.sent_rest;
    EXPECT_EQ(scripted::without_prover_nonces(peer.received(1).at(0)), sent) << c.opening << c.rest;
  }
}

// A node another master still lists as a master but that says it is a
// replica answers its master's documents: asked while its master's part is
// answered already (by the coordinator, its master, or its master asked too),
// it would answer them twice. One whose master is neither is asked.
TEST(SearchAskOnce, AReplicaWhoseMastersPartIsAnsweredIsAskedNothing) {
  namespace pp = velmor::cluster::peer_proof;
  const NodeId me = NodeId::from_valid(ME);
  const NodeId target = NodeId::from_valid("2222222222222222222222222222222222222222");
  const NodeId answered = NodeId::from_valid("3333333333333333333333333333333333333333");
  const NodeId unknown = NodeId::from_valid("4444444444444444444444444444444444444444");
  const pp::Prover prover{me, std::string("s"), std::make_shared<pp::Doors>()};
  const std::string nonce(40, 'e');
  const std::string proof =
      scripted::command({"CLUSTER", "PEERPROOF", me.view(), target.view(),
                         pp::proof(pp::door_key("s", target, me), nonce, me, target), std::string(40, 'x')});
  const std::string name = scripted::command({"CLIENT", "SETNAME", "velmor-cluster-search"});
  // The nodes whose documents are already accounted for: the coordinator itself and one other
  // master.
  const std::vector<NodeId> answering = {me, answered};
  for (const auto& [master, asked] : {std::pair{me, false}, std::pair{answered, false}, std::pair{unknown, true}}) {
    // The role and the master's id are in the text that the answer proves, so the claim of being a
    // replica is covered by the proof too.
    const std::string said = nonce + " replica " + master.str();
    scripted::Peer peer({"+OK\r\n+" + said + "\r\n" + scripted::ANSWER + ":3\r\n"},
                        [&](const std::vector<std::string>& w) {
                          return "+OK " + pp::answer(pp::door_key("s", target, me), said, w.at(5), target, me) +
                                 "\r\n";
                        });
    const search::Answer got = search::ask_once({"127.0.0.1", peer.port(), target}, prover, {}, 0, {},
                                                std::vector<std::string>{"FT.INFO", "i"}, answering);
    // AnsweredElsewhere is neither a reply nor an error, so such a node can be left out without
    // making the whole search fail.
    EXPECT_EQ(got, asked ? search::Answer(Reply::of_integer(3)) : search::Answer(search::AnsweredElsewhere{}))
        << master.str();
    // The name, the challenge and the proof are exchanged in all three cases. Only the command
    // depends on the role, because the role is not known before the challenge is answered.
    EXPECT_EQ(scripted::without_prover_nonces(peer.received(1).at(0)),
              name + scripted::PEERNONCE + proof + (asked ? scripted::command({"FT.INFO", "i"}) : std::string()))
        << master.str();
  }
}

// An empty fixture: it gives the tests below a common suite name for TEST_F and prepares nothing.
struct SearchFanOut : ::testing::Test {};

TEST_F(SearchFanOut, OneFailedMasterFailsTheWholeSearch) {
  // Both peers answer the challenge as OLDER. The fan-out goes on to ask them here, whereas the
  // prover with a secret in the ask_once test refuses such a node.
  scripted::Peer answers({"+OK\r\n" + scripted::OLDER + ":5\r\n"});
  scripted::Peer refuses({"+OK\r\n" + scripted::OLDER + "-ERR Syntax error at offset 3\r\n"});
  Coordinator setup(
      cluster_of(flags::MYSELF | flags::MASTER,
                 {{"2222222222222222222222222222222222222222", flags::MASTER, answers.port()},
                  {"3333333333333333333333333333333333333333", flags::MASTER | flags::FAIL, refuses.port()}}));
  const std::vector<std::string_view> request = {"FT.SEARCH", "idx", "@f:("};
  const search::FanOut out =
      search::fan_out(setup.context(request, 1, false), std::vector<std::string>{"FT.SEARCH", "idx", "@f:("});
  EXPECT_FALSE(out.held);
  // The good reply of 5 is thrown away. A partial result would look complete to the caller, so one
  // failure leaves just the error, which counts the failed masters and names each by address and
  // reason.
  EXPECT_TRUE(out.replies.empty());
  EXPECT_EQ(out.error, "ERR the search could not be answered by 1 of the cluster's masters: 127.0.0.1:" +
                           std::to_string(refuses.port()) + " (ERR Syntax error at offset 3)");
}

TEST_F(SearchFanOut, AMasterWithoutTheIndexIsGivenTheJudgedDefinition) {
  // Named, challenged (a node that predates the proof), then marked (when
  // judged), then the command.
  const std::string named = "+OK\r\n" + scripted::OLDER;
  // The OK before the error answers the marks, which are sent because an index was judged. The
  // variant below has none, since without a judged index no marks go out, and an extra OK would be
  // taken for the answer to the command.
  const std::string not_found = named + "+OK\r\n-SEARCH_INDEX_NOT_FOUND Index not found: idx\r\n";
  const std::string unmarked_not_found = named + "-SEARCH_INDEX_NOT_FOUND Index not found: idx\r\n";
  // This is the connection that carries the definition. It sends no marks, so the OK after the
  // challenge answers FT.CREATE.
  const std::string defined = named + "+OK\r\n";
  const std::string answered = named + "+OK\r\n:5\r\n";
  const search::JudgedIndex judged{{"FT.CREATE", "idx", "SCHEMA", "f", "TEXT"}, "0123abcd"};
  struct Case {
    std::string what;
    std::string name;  // the index or alias the search names
    const search::JudgedIndex* judged;
    // One script for each connection, in the order the connections are made.
    std::vector<std::string> scripts;
    std::variant<Reply, std::string> outcome;  // the reply, or the master's failure text
  };
  // A repair takes three connections: the search that finds no index, the definition, and the
  // search again. It is tried once, so an index still missing afterwards becomes the failure. A
  // refused definition ends it after two, with that refusal as the reason given. The alias case
  // shows that what is created is the judged index, not the name used in the search. Without a
  // judged index there is nothing to give, and the first error stands.
  const std::vector<Case> cases = {
      {"given and asked again", "idx", &judged, {not_found, defined, answered}, Reply::of_integer(5)},
      {"through an alias",
       "alias",
       &judged,
       {not_found, defined, answered},
       Reply::of_integer(5)},
      {"still missing",
       "idx",
       &judged,
       {not_found, defined, not_found},
       std::string("SEARCH_INDEX_NOT_FOUND Index not found: idx")},
      {"the definition refused", "idx", &judged, {not_found, named + "-ERR no room\r\n"}, std::string("ERR no room")},
      {"nothing judged",
       "other",
       nullptr,
       {unmarked_not_found},
       std::string("SEARCH_INDEX_NOT_FOUND Index not found: idx")},
  };
  for (const Case& c : cases) {
    scripted::Peer peer(c.scripts);
    Coordinator setup(cluster_of(flags::MYSELF | flags::MASTER,
                                 {{"2222222222222222222222222222222222222222", flags::MASTER, peer.port()}}));
    const std::vector<std::string> argv = {"FT.AGGREGATE", c.name, "*"};
    const std::vector<std::string_view> request = {"FT.AGGREGATE", c.name, "*"};
    const search::FanOut out = search::fan_out(setup.context(request, 1, false), argv, c.judged);
    if (const Reply* r = std::get_if<Reply>(&c.outcome)) {
      EXPECT_EQ(out.error, std::nullopt) << c.what;
      EXPECT_EQ(out.replies, std::vector<Reply>{*r}) << c.what;
    } else {
      EXPECT_EQ(out.error, "ERR the search could not be answered by 1 of the cluster's masters: 127.0.0.1:" +
                               std::to_string(peer.port()) + " (" + std::get<std::string>(c.outcome) + ")")
          << c.what;
    }
    const std::vector<std::string> sent = peer.received(c.scripts.size());
    // The number of connections is part of the expectation: 3 for a repair, 2 when the definition
    // is refused, and 1 when nothing was judged.
    ASSERT_EQ(sent.size(), c.scripts.size()) << c.what;
    // Every master is told the reach of the index judged here as a mark,
    // apart from the command's own words.
    std::string search_sent = scripted::command({"CLIENT", "SETNAME", "velmor-cluster-search"}) + scripted::PEERNONCE;
    if (c.judged != nullptr) search_sent += scripted::command({"CLUSTER", "PEERMARKS", "REACH", c.judged->reach});
    search_sent += search::encode(argv);
    EXPECT_EQ(sent[0], search_sent) << c.what;
    if (sent.size() >= 2) {
      // The definition goes out under a different client name from the searches, on a connection
      // of its own.
      EXPECT_EQ(sent[1], scripted::command({"CLIENT", "SETNAME", "velmor-cluster-ddl"}) + scripted::PEERNONCE +
                             scripted::command({"FT.CREATE", "idx", "SCHEMA", "f", "TEXT"}))
          << c.what;
    }
    if (sent.size() >= 3) {
      // The second search repeats the first byte for byte, with the mark included, so the repaired
      // master judges it by the same reach.
      EXPECT_EQ(sent[2], search_sent) << c.what;
    }
  }
}

TEST_F(SearchFanOut, OnAWorkerTheFanOutIsHeldAndCollectedByTheRerun) {
  // Each peer has a script for just one connection, so the reruns have to collect the answers of
  // the first call and not ask again.
  scripted::Peer first({"+OK\r\n" + scripted::OLDER + "$1\r\na\r\n"});
  scripted::Peer second({"+OK\r\n" + scripted::OLDER + "$1\r\nb\r\n"});
  Coordinator setup(cluster_of(flags::MYSELF | flags::MASTER,
                               {{"2222222222222222222222222222222222222222", flags::MASTER, first.port()},
                                {"3333333333333333333333333333333333333333", flags::MASTER, second.port()}}));
  const std::vector<std::string_view> request = {"FT.TAGVALS", "idx", "t"};
  const std::vector<std::string> argv = {"FT.TAGVALS", "idx", "t"};
  // With a parking place the first call starts the requests and returns at once as held, so the
  // worker is not blocked while the masters answer.
  search::FanOut out = search::fan_out(setup.context(request, 1, true), argv);
  EXPECT_TRUE(out.held);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Stands in for the rerun of a parked command by calling again with the same words and the same
  // coordinator until the result is there. The deadline of 20 seconds turns a fan-out that never
  // finishes into a failed assertion instead of a hanging test.
  while (out.held && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    out = search::fan_out(setup.context(request, 1, true), argv);
  }
  ASSERT_FALSE(out.held);
  EXPECT_EQ(out.error, std::nullopt);
  std::vector<std::string> texts;
  for (const Reply& r : out.replies) texts.push_back(*r.text());
  // Replies are compared as a set, since the order in which the two masters appear is not part of
  // the contract tested here.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));
}

}  // namespace fanout_test
