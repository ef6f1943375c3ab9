// Bus frames: the array parser's limits and errors, the decoder's per-kind
// rules, the payload fields, and the reader's buffering rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "cluster/bus/codec.h"
#include "cluster/bus/fields.h"

namespace bus_codec_test {
namespace {

using namespace velmor::cluster;
using namespace velmor::cluster::bus::message;

const std::string A(40, 'a');
const std::string B(40, 'b');
const std::string UPPER_A(40, 'A');

// The length counts bytes, so the content may hold a CRLF or bytes that are not UTF-8. "hi" gives
// "$2\r\nhi\r\n".
std::string bulk(std::string_view s) { return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n"; }
// An array whose elements are given already encoded.
std::string raw_array(const std::vector<std::string>& encoded) {
  // Nothing is added to the elements, so a nested array or a deliberately broken piece can be
  // placed as it is. `frame` below is the everyday form, which first wraps each string as a bulk.
  std::string out = "*" + std::to_string(encoded.size()) + "\r\n";
  for (const auto& e : encoded) out += e;
  return out;
}
std::string frame(const std::vector<std::string>& bulks) {
  std::vector<std::string> enc;
  for (const auto& b : bulks) enc.push_back(bulk(b));
  return raw_array(enc);
}
// A PING frame with the given gossip and claim elements (already encoded).
std::string ping_frame(const std::string& gossip = "*0\r\n", const std::string& claims = "*0\r\n",
                       const std::string& master = "", const std::string& flags = "master") {
  // Seven elements: the kind, the sender's id, its address as ip:client port:cluster port:epoch,
  // the flag words, the master's id, the gossip, the claims. The last two are nested arrays and go
  // in unwrapped; a caller may pass a bulk instead to test that form.
  return raw_array({bulk("PING"), bulk(A), bulk("10.0.0.1:7000:17000:3"), bulk(flags), bulk(master), gossip, claims});
}

// Dereferences the parse result unchecked, so it takes only text known to be an id.
NodeId id_of(const std::string& s) { return *node::parse_node_id(s); }

Ping sample_ping() {
  Ping p;
  p.sender_id = id_of(A);
  p.sender_ip = "10.0.0.1";
  p.sender_client_port = 7000;
  p.sender_cluster_port = 17000;
  p.sender_config_epoch = 3;
  p.sender_flags = node::flags::REPLICA;
  p.sender_master_id = id_of(B);
  p.sender_hostname = "db-1";
  p.sender_announced_client_port = 7100;
  GossipEntry g;
  g.id = id_of(B);
  g.ip = "10.0.0.2";
  g.client_port = 7001;
  g.cluster_port = 17001;
  g.config_epoch = 9;
  g.flags = node::flags::MASTER | node::flags::PFAIL;
  g.hostname = "db-2";
  // Zero means no port is announced; the sender's 7100 above is the case where one is.
  g.announced_client_port = 0;
  // Two copies of one entry, of which only the second is then given a master and replica flags, so
  // the sample holds a gossiped master without a master id and a replica with one.
  p.gossip = {g, g};
  p.gossip[1].master_id = id_of(A);
  p.gossip[1].flags = node::flags::REPLICA | node::flags::FAIL;
  p.slot_claims = {{0, 100, 3}, {200, 16383, 3}};
  return p;
}

TEST(BusArrayParser, LimitsAndErrorsTable) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t depth;
    Status status;
    std::string error;
  };
  // The limit lies between these two: the innermost array of the first starts at depth 4 and is
  // refused, that of the second at depth 3 and is read.
  std::string nest4 = "*1\r\n*1\r\n*1\r\n*1\r\n*0\r\n";  // depths 0..4
  std::string nest3 = "*1\r\n*1\r\n*1\r\n*0\r\n";        // depths 0..3
  // NeedMore is kept for input that more bytes could still complete. A count of 20001 or a length
  // of 67108865 is refused on its header line, before the elements arrive. A bulk needs its
  // content and two bytes more: for `$2`, "hiX" has 3 of 4 and waits, "hiXY" has 4 and is read
  // without a look at what the two bytes are.
  const Case cases[] = {
      {"empty input waits", "", 0, Status::NeedMore, ""},
      {"depth 4 refused before any byte", "", 4, Status::Error, "bus message nests too deeply"},
      {"depth 3 accepted", "*0\r\n", 3, Status::Done, ""},
      {"nesting of 4 levels refused", nest4, 0, Status::Error, "bus message nests too deeply"},
      {"nesting of 3 levels accepted", nest3, 0, Status::Done, ""},
      {"letter instead of star", "x", 0, Status::Error, "expected '*', got 'x'"},
      {"quote is escaped", "'", 0, Status::Error, "expected '*', got '\\''"},
      {"CR is escaped", "\r\n", 0, Status::Error, "expected '*', got '\\r'"},
      {"NUL is escaped", std::string("\0", 1), 0, Status::Error, "expected '*', got '\\0'"},
      {"control byte as code", "\x01", 0, Status::Error, "expected '*', got '\\u{1}'"},
      {"DEL as code", "\x7f", 0, Status::Error, "expected '*', got '\\u{7f}'"},
      {"latin-1 letter printed", "\xe9", 0, Status::Error, "expected '*', got '\xc3\xa9'"},
      {"two bytes wait", "*1", 0, Status::NeedMore, ""},
      {"no CRLF yet waits", "*12", 0, Status::NeedMore, ""},
      {"count minus one", "*-1\r\n", 0, Status::Error, "array count parse"},
      {"count empty", "*\r\n", 0, Status::Error, "array count parse"},
      {"count lone plus", "*+\r\n", 0, Status::Error, "array count parse"},
      {"count overflow", "*18446744073709551616\r\n", 0, Status::Error, "array count parse"},
      {"count not utf8", "*\xff\r\n", 0, Status::Error, "array count utf8"},
      {"count 20001 refused at once", "*20001\r\n", 0, Status::Error, "array of 20001 elements exceeds the bus limit"},
      {"count 20000 waits", "*20000\r\n", 0, Status::NeedMore, ""},
      {"count with plus", "*+1\r\n$1\r\nx\r\n", 0, Status::Done, ""},
      {"null bulk refused", "*1\r\n$-1\r\n", 0, Status::Error, "bulk len parse"},
      {"bulk len not utf8", "*1\r\n$\xc3\r\n", 0, Status::Error, "bulk len utf8"},
      {"bulk 67108865 refused at once", "*1\r\n$67108865\r\n", 0, Status::Error,
       "bulk of 67108865 bytes exceeds the bus limit"},
      {"bulk 67108864 waits", "*1\r\n$67108864\r\n", 0, Status::NeedMore, ""},
      {"bulk len with plus", "*1\r\n$+5\r\nhello\r\n", 0, Status::Done, ""},
      {"terminator bytes not examined", "*1\r\n$2\r\nhiXY", 0, Status::Done, ""},
      {"content without terminator waits", "*1\r\n$2\r\nhiX", 0, Status::NeedMore, ""},
      {"integer element refused", "*1\r\n:1\r\n", 0, Status::Error, "expected '$' or '*' at element start, got ':'"},
      {"missing element waits", "*2\r\n$1\r\nx\r\n", 0, Status::NeedMore, ""},
      {"nested error passes up", "*1\r\n*1\r\n+x\r\n", 0, Status::Error,
       "expected '$' or '*' at element start, got '+'"},
  };
  for (const auto& c : cases) {
    ArrayParse a = parse_resp_array_at_depth(c.input, c.depth);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.status == Status::Error) {
      EXPECT_EQ(a.error, c.error) << c.name;
    }
  }
}

TEST(BusArrayParser, NestedElementIsItsWholeTextAndBulkIsItsContent) {
  std::string nested = raw_array({bulk("a"), raw_array({bulk("b")})});
  // The bulk holds a CRLF of its own, so a parser that searched for the line end instead of
  // counting 4 bytes would cut it short.
  std::string input = raw_array({bulk("x\r\ny"), nested}) + "tail";
  ArrayParse a = parse_resp_array_at_depth(input, 0);
  ASSERT_EQ(a.status, Status::Done);
  ASSERT_EQ(a.elements.size(), 2u);
  EXPECT_EQ(a.elements[0], "x\r\ny");
  // A nested array is handed over as raw text, header included, for parse_gossip or
  // parse_slot_claims to parse in turn.
  EXPECT_EQ(a.elements[1], nested);
  EXPECT_EQ(a.used, input.size() - 4);
}

TEST(BusDecode, ErrorsTable) {
  const std::string ep = "10.0.0.1:7000:17000:3";
  // `field`: the frame's form held and one field's value is refused, which
  // the readers count and log as a refused field.
  struct Case {
    const char* name;
    std::string input;
    std::string error;
    bool field = false;
  };
  // The counts in the texts include the kind word: frame({"PING"}) is 1 field. A wrong count or
  // kind leaves `field` false, while a right form with one bad value sets it, also when the value
  // sits inside the gossip or the claims.
  const Case cases[] = {
      {"empty array", "*0\r\n", "empty bus message"},
      {"kind not utf8", frame({"\xff"}), "bad msg type"},
      {"kind is case-sensitive", frame({"ping", A}), "unknown bus message type: ping"},
      {"kind nested array", raw_array({"*0\r\n"}), "unknown bus message type: *0\r\n"},
      {"PING of one element", frame({"PING"}), "PING expects 7 fields, got 1"},
      {"PONG of six", frame({"PONG", A, ep, "", "", "*0\r\n"}), "PONG expects 7 fields, got 6"},
      {"MEET of four", frame({"MEET", A, ep, "x"}), "MEET expects 3 fields, got 4"},
      {"AUTH_REQUEST of three", frame({"FAILOVER_AUTH_REQUEST", A, ep}),
       "FAILOVER_AUTH_REQUEST expects 4 or 5 fields, got 3"},
      {"AUTH_REQUEST of six", frame({"FAILOVER_AUTH_REQUEST", A, ep, B, "force", "x"}),
       "FAILOVER_AUTH_REQUEST expects 4 or 5 fields, got 6"},
      {"AUTH_ACK of two", frame({"FAILOVER_AUTH_ACK", A}), "FAILOVER_AUTH_ACK expects 3 fields, got 2"},
      {"FAIL of four", frame({"FAIL", A, B, B}), "FAIL expects 3 fields, got 4"},
      {"PUBLISH of four", frame({"PUBLISH", A, "ch", "m"}), "PUBLISH expects 5 fields, got 4"},
      {"MFSTART of three", frame({"MFSTART", A, "x"}), "MFSTART expects 2 fields, got 3"},
      {"MFACK of two", frame({"MFACK", A}), "MFACK expects 3 fields, got 2"},
      {"OFFSET of one", frame({"OFFSET"}), "OFFSET expects 2 fields, got 1"},
      {"OFFSET_ACK of two", frame({"OFFSET_ACK", A}), "OFFSET_ACK expects 3 fields, got 2"},
      {"sender id of 39", frame({"MFSTART", std::string(39, 'a')}), "bad sender id", true},
      {"sender id of 41", frame({"MFSTART", std::string(41, 'a')}), "bad sender id", true},
      {"sender id not hex", frame({"MFSTART", std::string(40, 'g')}), "bad sender id", true},
      {"endpoint not utf8", frame({"MEET", A, "\xff:1:2:3"}), "bad endpoint utf8", true},
      {"endpoint short", frame({"MEET", A, "10.0.0.1:7000:17000"}), "bad endpoint: 10.0.0.1:7000:17000", true},
      {"flags not utf8", ping_frame("*0\r\n", "*0\r\n", "", "\xff"), "bad flags utf8", true},
      {"master id bad", frame({"FAILOVER_AUTH_REQUEST", A, ep, "nope"}), "bad master id", true},
      {"epoch not utf8", frame({"FAILOVER_AUTH_ACK", A, "\xff"}), "bad epoch utf8", true},
      {"epoch negative", frame({"FAILOVER_AUTH_ACK", A, "-1"}), "bad epoch parse", true},
      {"failed id bad", frame({"FAIL", A, "x"}), "bad failed id", true},
      {"PUBLISH kind upper", frame({"PUBLISH", A, "ch", "m", "S"}), "bad PUBLISH kind", true},
      {"PUBLISH kind long", frame({"PUBLISH", A, "ch", "m", "cc"}), "bad PUBLISH kind", true},
      {"offset not utf8", frame({"MFACK", A, "\xff"}), "bad offset utf8", true},
      {"offset overflow", frame({"OFFSET_ACK", A, "18446744073709551616"}), "bad offset parse", true},
      {"gossip error wrapped", ping_frame(bulk("x")), "gossip array: expected '*', got 'x'", true},
      {"claims error passed", ping_frame("*0\r\n", raw_array({frame({"1", "2"})})), "slot_claim expects 3 fields, got 2", true},
      // An IPv6 address, which an endpoint cannot carry: cut at its first colon.
      {"an IPv6 address", frame({"MEET", A, "fd00::2:7500:17500:0"}), "bad client port: ", true},
      {"a bracketed IPv6 address", frame({"MEET", A, "[::1]:7500:17500:0"}), "bad client port: ", true},
      {"a gossiped IPv6 address", ping_frame(raw_array({frame({B, "::1:7001:17001:0", "", ""})})),
       "bad client port: ", true},
  };
  for (const auto& c : cases) {
    Decoded d = decode(c.input);
    EXPECT_EQ(d.status, Status::Error) << c.name;
    EXPECT_EQ(d.error, c.error) << c.name;
    EXPECT_EQ(d.refused_field, c.field) << c.name;
  }
}

TEST(BusDecode, LenientFieldsTable) {
  const std::string ep = "10.0.0.1:7000:17000:3";
  // PING of nine elements: the eighth is the receiver's key, the ninth a
  // newer peer's addition.
  Decoded nine = decode(raw_array({bulk("PING"), bulk(UPPER_A), bulk(ep), bulk("master"), bulk(std::string(39, 'b')),
                                   "*0\r\n", "*0\r\n", bulk("key"), bulk("extra")}));
  ASSERT_EQ(nine.status, Status::Done) << nine.error;
  const auto& p = std::get<Ping>(nine.message);
  EXPECT_EQ(p.sender_id.str(), A) << "upper-case id stored lower-cased";
  EXPECT_FALSE(p.sender_master_id.has_value()) << "an invalid master id means none";
  EXPECT_EQ(p.door, "key");
  // A PONG carries no key, whatever it holds there.
  Decoded pong = decode(raw_array({bulk("PONG"), bulk(A), bulk(ep), bulk("master"), bulk(""), "*0\r\n", "*0\r\n",
                                   bulk("key")}));
  ASSERT_EQ(pong.status, Status::Done) << pong.error;

  Decoded upper_force = decode(frame({"FAILOVER_AUTH_REQUEST", A, ep, B, "FORCE"}));
  ASSERT_EQ(upper_force.status, Status::Done);
  // The fifth element is compared exactly: another word there is not an error, it only leaves
  // `force` unset.
  EXPECT_FALSE(std::get<FailoverAuthRequest>(upper_force.message).force);
  Decoded force = decode(frame({"FAILOVER_AUTH_REQUEST", A, ep, B, "force"}));
  EXPECT_TRUE(std::get<FailoverAuthRequest>(force.message).force);

  // OFFSET and OFFSET_ACK pass over elements beyond the ones they know, unlike MFSTART, which
  // refuses a third.
  EXPECT_EQ(decode(frame({"OFFSET", A, "x", "y"})).status, Status::Done);
  EXPECT_EQ(decode(frame({"OFFSET_ACK", A, "+7", "y"})).status, Status::Done);
  EXPECT_EQ(std::get<OffsetAck>(decode(frame({"OFFSET_ACK", A, "+7"})).message).offset, 7u);

  // A payload that arrives as a bulk holding the same RESP text reads the same.
  std::string claims = raw_array({frame({"1", "2", "3"})});
  Decoded nested = decode(ping_frame("*0\r\n", claims));
  Decoded as_bulk = decode(ping_frame("*0\r\n", bulk(claims)));
  ASSERT_EQ(as_bulk.status, Status::Done) << as_bulk.error;
  // Equal messages show that decoding looks at the element's content only: the nested array's
  // whole text and the bulk's content are the same bytes.
  EXPECT_EQ(std::get<Ping>(nested.message), std::get<Ping>(as_bulk.message));
}

TEST(BusDecode, EveryKindRoundTrips) {
  NodeId a = id_of(A), b = id_of(B);
  FailoverAuthRequest req{a, "", 7000, 17000, 12, b, true};
  FailoverAuthRequest plain_req = req;
  plain_req.force = false;
  Pong pong;
  // The cast picks the Heartbeat part, which is what a Ping and a Pong have in common; the lines
  // below then fill fields the sample leaves at their defaults.
  static_cast<Heartbeat&>(pong) = sample_ping();
  pong.sender_standing = {8, EpochBasis::voted, true};
  pong.gossip[0].grant_epoch = 4;
  pong.gossip[0].epoch_basis = EpochBasis::took_over;
  pong.gossip[0].ranked = true;
  Ping with_handovers = sample_ping();
  with_handovers.slot_claims[0].handover_epoch = 2;
  // Decoding sets this flag when the flag text gives one epoch per claim, so the expected message
  // must carry it too.
  with_handovers.says_handover_epochs = true;
  Ping unknown_ip = sample_ping();
  // The heartbeat with the least in it: no known address, no gossip and no claims must survive the
  // wire as well.
  unknown_ip.sender_ip.clear();
  unknown_ip.gossip.clear();
  unknown_ip.slot_claims.clear();
  Ping with_key = sample_ping();
  with_key.door = std::string(64, 'c');
  // Several values sit at the edges of what the wire must hold: the largest 64-bit epoch, a
  // channel with a zero byte and a CRLF inside, 1000 bytes that are not UTF-8, empty texts and a
  // zero offset. Such an epoch is refused later by unfit_field, not by decode.
  const std::vector<BusMessage> messages = {
      Meet{a, "10.1.1.1", 7000, 17000, 4},
      sample_ping(),
      with_handovers,
      unknown_ip,
      with_key,
      pong,
      req,
      plain_req,
      FailoverAuthAck{a, UINT64_MAX},
      Fail{a, b},
      Publish{a, std::string("ch\0\r\n", 5), std::string(1000, '\xff'), false},
      Publish{a, "", "", true},
      MfStart{a},
      MfAck{a, 123456789},
      OffsetQuery{b},
      OffsetAck{b, 0},
  };
  for (const auto& m : messages) {
    std::string wire = encode(m);
    Decoded d = decode(wire + "*1\r\n");  // the start of a following frame stays behind
    ASSERT_EQ(d.status, Status::Done) << debug_string(m) << ": " << d.error;
    // `used` must stop at the end of this frame, or a reader would drop the start of the next.
    EXPECT_EQ(d.used, wire.size()) << debug_string(m);
    EXPECT_EQ(d.message, m) << debug_string(m);
    EXPECT_EQ(kind_word(d.message), kind_word(m));
  }
  // A key is never shown.
  EXPECT_EQ(debug_string(with_key).find(with_key.door), std::string::npos);
  // Exact bytes of the simple kinds.
  EXPECT_EQ(encode(MfAck{a, 0}), frame({"MFACK", A, "0"}));
  // The request was given no address, so its endpoint begins with the colon.
  EXPECT_EQ(encode(req), frame({"FAILOVER_AUTH_REQUEST", A, ":7000:17000:12", B, "force"}));
  EXPECT_EQ(encode(Publish{a, "c", "m", false}), frame({"PUBLISH", A, "c", "m", "c"}));
}

TEST(BusDecode, EveryCutOfAFrameWaitsForTheRest) {
  std::string wire = encode(sample_ping());
  // Starts at 0, so no bytes at all wait too, and ends one byte before the whole frame. A cut must
  // not read as an error, since a stream may deliver a frame in pieces of whatever size.
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    Decoded d = decode(std::string_view(wire).substr(0, cut));
    ASSERT_EQ(d.status, Status::NeedMore) << "cut at " << cut << ": " << d.error;
  }
  EXPECT_EQ(decode(wire).status, Status::Done);
}

TEST(BusDecode, TheDiagnosticFormIsOneLineWhateverThePeerSent) {
  const NodeId a = id_of(A);
  // The length 4 keeps the zero byte: a quote, m, CR and NUL. They come out escaped, so a name or
  // payload from a peer can neither break the line nor close its quotes.
  EXPECT_EQ(debug_string(Publish{a, "c\nh", std::string("\"m\r\0", 4), true}),
            "Publish { sender_id: \"" + A + "\", channel: \"c\\nh\", payload: \"\\\"m\\r\\0\", sharded: true }");
  EXPECT_EQ(debug_string(MfAck{a, 5}), "MfAck { sender_id: \"" + A + "\", target_offset: 5 }");
}

TEST(BusDecode, FlagsTheWireCannotCarryAreDropped) {
  Ping p = sample_ping();
  // MYSELF, HANDSHAKE and NOADDR have no word in the flag text, so they are lost in encoding and
  // MASTER alone comes back.
  p.sender_flags = node::flags::MYSELF | node::flags::MASTER | node::flags::HANDSHAKE | node::flags::NOADDR;
  Decoded d = decode(encode(p));
  ASSERT_EQ(d.status, Status::Done);
  EXPECT_EQ(std::get<Ping>(d.message).sender_flags, node::flags::MASTER);
}

// Random damage to valid frames: the decoder must never crash, and whatever
// it accepts must survive a second trip through the wire unchanged.
TEST(BusDecode, SeededRandomInputsDecodeConsistently) {
  // A fixed seed repeats the same run each time. The C++ standard defines the output of
  // mt19937_64, and the code takes remainders instead of using a distribution, whose results may
  // differ between libraries.
  std::mt19937_64 rng(20261215);
  std::vector<std::string> seeds;
  NodeId a = id_of(A), b = id_of(B);
  for (const BusMessage& m : std::vector<BusMessage>{sample_ping(), Fail{a, b}, MfAck{a, 5}, Publish{a, "x", "y", true},
                                                      FailoverAuthRequest{a, "1.2.3.4", 1, 2, 3, b, true}})
    seeds.push_back(encode(m));
  // Holds the marks, digits and hex letters of the protocol, so an edit can turn into a plausible
  // count, length or id and reach the deeper checks.
  const std::string alphabet = "*$:+-0123456789\r\n,=abcdefABCDEF ";
  std::size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    // An earlier edit may have erased the whole text, and the remainder by a size of zero below
    // would be undefined.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      std::size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0: s[at] = alphabet[rng() % alphabet.size()]; break;
        // Drops 1 to 3 bytes; erase stops at the end of the string when fewer are left.
        case 1: s.erase(at, 1 + rng() % 3); break;
        case 2: s.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        default: s[at] = static_cast<char>(rng() & 0xff); break;
      }
    }
    Decoded d = decode(s);
    if (d.status == Status::Error) {
      EXPECT_FALSE(d.error.empty());
      continue;
    }
    if (d.status == Status::NeedMore) continue;
    ++accepted;
    ASSERT_LE(d.used, s.size());
    // Messages are compared, not bytes: an input with `+5` or an upper-case id is accepted but
    // written back as `5` and in lower case. What must hold is that the second decoding finds the
    // same message.
    Decoded again = decode(encode(d.message));
    ASSERT_EQ(again.status, Status::Done) << again.error;
    EXPECT_EQ(again.message, d.message) << debug_string(d.message);
  }
  // Without this the loop could pass while accepting nothing and so checking no round trip.
  EXPECT_GT(accepted, 0u);
}

TEST(BusFields, EndpointTable) {
  struct Case {
    std::string text;
    std::variant<EndpointParts, std::string> want;
  };
  // The text is cut at its first three colons and the last part keeps the rest: `3:4` is refused
  // as one epoch. For `::1:7000:17000:3` the address is empty and so is the client port, hence the
  // error that names nothing. Ports end at 65535, so 70000 is refused rather than wrapped.
  const Case cases[] = {
      {"10.0.0.5:7000:17000:3", EndpointParts{"10.0.0.5", 7000, 17000, 3}},
      {":7000:17000:0", EndpointParts{"", 7000, 17000, 0}},
      {"h:+1:+2:+3", EndpointParts{"h", 1, 2, 3}},
      {"10.0.0.5:7000:17000", std::string("bad endpoint: 10.0.0.5:7000:17000")},
      {"10.0.0.5:70000:17000:3", std::string("bad client port: 70000")},
      {"10.0.0.5:7000:-1:3", std::string("bad cluster port: -1")},
      {"10.0.0.5:7000:17000:3:4", std::string("bad epoch: 3:4")},
      {"::1:7000:17000:3", std::string("bad client port: ")},
  };
  for (const auto& c : cases) EXPECT_EQ(velmor::cluster::bus::message::parse_endpoint(c.text), c.want) << c.text;
}

TEST(BusFields, FlagTextTable) {
  using namespace node::flags;
  EXPECT_EQ(flags_with_host(MASTER | PFAIL, "db-1", 7000), "master,pfail,host=db-1,cport=7000");
  EXPECT_EQ(flags_with_host(0, "", 0), "");
  EXPECT_EQ(flags_with_host(MYSELF | HANDSHAKE | NOADDR, "", 0), "");
  EXPECT_EQ(flags_with_host(REPLICA | FAIL, "", 1), "replica,fail,cport=1");
  // What ranks a master, and a master back without its data, in words an
  // older peer passes over.
  EXPECT_EQ(flags_with_host(MASTER, "h", 0, {5, EpochBasis::voted, true}), "master,host=h,grant=5,by=vote,nodata");
  // A Standing is the grant epoch, its basis, whether the master is back without its data, and
  // whether it is ranked. A grant epoch of 0 is still written when the standing is ranked.
  EXPECT_EQ(flags_with_host(MASTER, "", 0, {0, EpochBasis::moved, false}), "master,grant=0,by=move");
  EXPECT_EQ(flags_with_host(MASTER, "", 0, UNRANKED), "master") << "an older peer's word";
  for (const Standing& st : {Standing{5, EpochBasis::voted, true}, Standing{0, EpochBasis::handed_over, false},
                             Standing{7, EpochBasis::took_over, false}}) {
    // Each reader picks its own words from the one text and passes over the others, so adding a
    // word must not disturb the flags, the host or the port.
    const std::string text = flags_with_host(MASTER, "h", 7000, st);
    EXPECT_EQ(standing_of(text), st) << text;
    EXPECT_EQ(parse_flags(text), MASTER) << text;
    EXPECT_EQ(host_of(text), "h") << text;
    EXPECT_EQ(cport_of(text), 7000) << text;
  }
  EXPECT_EQ(standing_of("master,grant=7"), UNRANKED) << "no basis: an older peer's word";
  EXPECT_EQ(standing_of("master,grant=x,by=elsewhere"), UNRANKED) << "words that do not parse say nothing";
  EXPECT_EQ(standing_of("master,nodata"), (Standing{0, EpochBasis::moved, true, false}));
  struct Case {
    std::string text;
    uint32_t flags;
    std::string host;
    uint16_t cport;
  };
  // The first word of a kind decides, even if it is bad: `cport=abc,cport=7000` gives 0, not 7000,
  // and `host=a,host=b` gives a. Words are matched by case, `slave` is read as a replica and
  // `fail?` as PFAIL, and empty or unknown words are skipped, such as the `y` left over from
  // `host=x,y`.
  const Case cases[] = {
      {"slave,fail?", REPLICA | PFAIL, "", 0},
      {"MASTER,myself,handshake,noaddr", 0, "", 0},
      {"master,,fail", MASTER | FAIL, "", 0},
      {"host=,cport=0", 0, "", 0},
      {"cport=70000", 0, "", 0},
      {"cport=abc,cport=7000", 0, "", 0},
      {"host=a,host=b,cport=+7", 0, "a", 7},
      {"master,host=x,y,cport=5", MASTER, "x", 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_flags(c.text), c.flags) << c.text;
    EXPECT_EQ(host_of(c.text), c.host) << c.text;
    EXPECT_EQ(cport_of(c.text), c.cport) << c.text;
  }
}

TEST(BusFields, GossipAndClaimsTable) {
  const std::string ep = "10.0.0.2:7001:17001:9";
  struct Case {
    const char* name;
    std::string element;
    std::string error;  // empty: accepted
  };
  // The element comes from a frame that is already complete, so a cut array inside it is an error
  // and not a reason to wait. A gossip entry may have more than 4 fields; a claim below must have
  // exactly 3.
  const Case gossip[] = {
      {"empty list", "*0\r\n", ""},
      {"five fields, fifth ignored", raw_array({frame({B, ep, "master", "", "extra"})}), ""},
      {"master id of 39 means none", raw_array({frame({B, ep, "replica", std::string(39, 'a')})}), ""},
      {"three fields", raw_array({frame({B, ep, "master"})}), "gossip entry expects 4 fields, got 3"},
      {"bad id", raw_array({frame({"xyz", ep, "", ""})}), "bad gossip node id"},
      {"endpoint not utf8", raw_array({frame({B, "\xff", "", ""})}), "bad gossip endpoint utf8"},
      {"bad endpoint", raw_array({frame({B, "1:2", "", ""})}), "bad endpoint: 1:2"},
      {"flags not utf8", raw_array({frame({B, ep, "\xfe", ""})}), "bad flags utf8"},
      {"outer incomplete", "*1\r\n", "gossip array incomplete"},
      {"entry incomplete", raw_array({bulk("*2\r\n$1\r\nx\r\n")}), "gossip entry incomplete"},
      {"entry not an array", raw_array({bulk("hello")}), "gossip entry: expected '*', got 'h'"},
  };
  for (const auto& c : gossip) {
    auto r = parse_gossip(c.element);
    // gtest evaluates the streamed text only when the check fails, so std::get is not reached
    // while the variant holds a list.
    if (c.error.empty())
      EXPECT_TRUE(std::holds_alternative<std::vector<GossipEntry>>(r)) << c.name << ": " << std::get<std::string>(r);
    else
      EXPECT_EQ(std::get<std::string>(r), c.error) << c.name;
  }
  auto lenient = std::get<0>(parse_gossip(raw_array({frame({UPPER_A, ep, "replica", std::string(39, 'a')})})));
  EXPECT_EQ(lenient[0].id.str(), A);
  EXPECT_FALSE(lenient[0].master_id.has_value());

  // Slots are read as 16-bit numbers, so 65536 does not fit and -2 is refused. The order of start
  // and end is not judged here: 100 to 50 comes through as it is.
  const Case claims[] = {
      {"empty list", "*0\r\n", ""},
      {"start above end kept", raw_array({frame({"100", "50", "1"})}), ""},
      {"four fields", raw_array({frame({"1", "2", "3", "4"})}), "slot_claim expects 3 fields, got 4"},
      {"start not utf8", raw_array({frame({"\xff", "2", "3"})}), "slot_claim start utf8"},
      {"start 65536", raw_array({frame({"65536", "2", "3"})}), "slot_claim start parse"},
      {"end not utf8", raw_array({frame({"1", "\xff", "3"})}), "slot_claim end utf8"},
      {"end negative", raw_array({frame({"1", "-2", "3"})}), "slot_claim end parse"},
      {"epoch not utf8", raw_array({frame({"1", "2", "\xff"})}), "slot_claim epoch utf8"},
      {"epoch text", raw_array({frame({"1", "2", "e"})}), "slot_claim epoch parse"},
      {"outer broken", "x", "slot_claims array: expected '*', got 'x'"},
      {"outer incomplete", "*2\r\n", "slot_claims array incomplete"},
      {"entry incomplete", raw_array({bulk("*3\r\n")}), "slot_claim entry incomplete"},
  };
  for (const auto& c : claims) {
    auto r = parse_slot_claims(c.element);
    if (c.error.empty())
      EXPECT_TRUE(std::holds_alternative<std::vector<SlotClaim>>(r)) << c.name << ": " << std::get<std::string>(r);
    else
      EXPECT_EQ(std::get<std::string>(r), c.error) << c.name;
  }
  auto kept = std::get<0>(parse_slot_claims(raw_array({frame({"100", "50", "1"})})));
  EXPECT_EQ(kept[0], (SlotClaim{100, 50, 1}));
  // A host name with a comma goes out whole and comes back cut at the comma.
  GossipEntry g;
  g.id = id_of(B);
  g.hostname = "a,b";
  auto back = std::get<0>(parse_gossip(encode_gossip({g})));
  EXPECT_EQ(back[0].hostname, "a");
}

TEST(BusFields, AnAddressIsAnIpLiteralOrAHostName) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"10.0.0.1", true},
      {"db-1.example", true},
      {"::1", true},
      {"fe80::1:2", true},
      {"::ffff:10.0.0.1", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {"[::1]", false},
      {"10.0.0.1 x", false},
      {"10.0.0.1\nx", false},
      {"a,b", false},
      {"a@b", false},
      {"host_1", false},
      {"10.0.0.1:7000", false},
      {std::string("::1\0x", 5), false},
      {"caf\xc3\xa9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(valid_address(c.text), c.valid) << c.text;
}

// What a node may take as its own address from a bus connection: only a
// form every peer reads and can reach.
TEST(BusFields, AnOwnAddressIsLearnedOnlyInAFormPeersRead) {
  struct Case {
    std::string text;
    std::optional<std::string> learned;
  };
  const Case cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      // What a socket bound to :: says of an IPv4 connection.
      {"::ffff:10.0.0.5", "10.0.0.5"},
      {"::FFFF:10.0.0.5", "10.0.0.5"},
      {"::ffff:127.0.0.1", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.8.9.1", std::nullopt},
      {"0.0.0.0", std::nullopt},
      {"::ffff:0.0.0.0", std::nullopt},
      // An IPv6 address cannot travel in an endpoint.
      {"fd00::2", std::nullopt},
      {"2001:db8::1", std::nullopt},
      {"::1", std::nullopt},
      {"::", std::nullopt},
      {"::ffff:a00:5:1", std::nullopt},
      {"db-1.example", std::nullopt},
      {"", std::nullopt},
      {std::string("10.0.0.5\0x", 10), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(learnable_own_address(c.text), c.learned) << c.text;
  // ipv4_form only rewrites and does not judge: loopback is kept here although
  // learnable_own_address refuses it.
  EXPECT_EQ(ipv4_form("::ffff:127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(ipv4_form("fd00::2"), std::nullopt);
}

TEST(BusFields, AMessageGivingAFieldTheNodeWouldNotKeepIsNamedWithIt) {
  const std::string ep = "10.0.0.2:7001:17001:9";
  const auto ping_from = [&](const std::string& ip, const std::string& flags, const std::string& gossip) {
    // Only the address, the flag words and the gossip vary; ports, epoch, empty master id and
    // claims stay valid, so a refusal can come from nothing else.
    return raw_array({bulk("PING"), bulk(A), bulk(ip + ":7000:17000:3"), bulk(flags), bulk(""), gossip, "*0\r\n"});
  };
  const std::string gossip_ok = raw_array({frame({B, ep, "master,host=db-2", ""})});
  struct Case {
    const char* name;
    std::string frame;
    std::string refusal;  // empty: kept
  };
  // These frames all decode; it is unfit_field that names the value the node would not keep. An
  // empty address is accepted. Line breaks are escaped so the refusal stays one line, and of a
  // 300-byte name just the first 64 bytes are shown, with the full length.
  const Case cases[] = {
      {"a MEET of an address", frame({"MEET", A, "10.0.0.1:7000:17000:0"}), ""},
      {"a MEET of no address", frame({"MEET", A, ":7000:17000:0"}), ""},
      {"a MEET of a line break", frame({"MEET", A, "10.9.9.9 x\nyy:7000:17000:0"}),
       "a MEET from " + A + " gives its address as \"10.9.9.9 x\\nyy\", which is neither an IP address nor a host name"},
      {"a PING of a host name and gossip", ping_from("10.0.0.1", "master,host=db-1", gossip_ok), ""},
      {"a PING's address", ping_from("a@b", "master", "*0\r\n"),
       "a PING from " + A + " gives its address as \"a@b\", which is neither an IP address nor a host name"},
      {"a PING's host name", ping_from("10.0.0.1", "master,host=x\ny", "*0\r\n"),
       "a PING from " + A + " gives its host name as \"x\\ny\", which is not 255 bytes at most of letters, "
                            "digits, '-' and '.'"},
      {"a host name cut at a comma", ping_from("10.0.0.1", "master,host=db,1", "*0\r\n"), ""},
      {"a gossiped address", ping_from("10.0.0.1", "master", raw_array({frame({B, "a b:1:2:0", "", ""})})),
       "a PING from " + A + " gives " + B + "'s address as \"a b\", which is neither an IP address nor a host name"},
      {"a gossiped host name", ping_from("10.0.0.1", "", raw_array({frame({B, ep, "host=db_2", ""})})),
       "a PING from " + A + " gives " + B + "'s host name as \"db_2\", which is not 255 bytes at most of letters, "
                                            "digits, '-' and '.'"},
      {"a long host name shown in part", ping_from("10.0.0.1", "host=" + std::string(300, 'h'), "*0\r\n"),
       "a PING from " + A + " gives its host name as \"" + std::string(64, 'h') +
           "\"... (300 bytes), which is not 255 bytes at most of letters, digits, '-' and '.'"},
      // Bytes the node hands on but keeps nowhere.
      {"a PUBLISH of any bytes", frame({"PUBLISH", A, "c\nh", "m \r\n", "c"}), ""},
  };
  for (const Case& c : cases) {
    Decoded d = decode(c.frame);
    ASSERT_EQ(d.status, Status::Done) << c.name << ": " << d.error;
    EXPECT_EQ(unfit_field(d.message).value_or(""), c.refusal) << c.name;
  }
  // A PONG is judged as a PING is.
  Pong pong;
  static_cast<Heartbeat&>(pong) = sample_ping();
  EXPECT_EQ(unfit_field(pong), std::nullopt);
  // The second gossiped entry is edited, so the search must go past a fit first entry; a lone CR
  // is enough to refuse it.
  pong.gossip[1].ip = "10.0.0.2\r";
  EXPECT_NE(unfit_field(pong).value_or("").find(B + "'s address as \"10.0.0.2\\r\""), std::string::npos);
}

TEST(BusFields, TheClaimsWhoseHandOverIsWithheldAreNamedByPosition) {
  const auto claims = [] {
    // Each claim is its first slot, last slot, epoch and hand-over epoch; the field
    // handover_announced is left at its default, true.
    return std::vector<SlotClaim>{{0, 9, 3, 3}, {20, 29, 3, 5}, {40, 49, 3, 0}};
  };
  // Written only when some hand-over is withheld, and read back.
  std::vector<SlotClaim> written = claims();
  std::string text = "master";
  append_handover_epochs(text, written);
  EXPECT_EQ(text, "master,handover=3/5/0");
  // Positions count from 0, so withholding the second and third claim gives `withheld=1/2`. An
  // epoch is still written for them in handover=.
  written[1].handover_announced = false;
  written[2].handover_announced = false;
  text = "master";
  append_handover_epochs(text, written);
  EXPECT_EQ(text, "master,handover=3/5/0,withheld=1/2");
  std::vector<SlotClaim> read = claims();
  EXPECT_TRUE(read_handover_epochs(text, read));
  EXPECT_EQ(read, written);
  // A word that does not name the claims in order says nothing.
  for (const std::string bad : {"withheld=3", "withheld=1/1", "withheld=2/1", "withheld=x", "withheld=1/"}) {
    // With three claims the positions run from 0 to 2, so 3 is out of range; a repeated or falling
    // position and an empty one are refused as well. The bad word is dropped as a whole while the
    // epochs of handover= still stand, hence the true result and all claims announced.
    std::vector<SlotClaim> got = claims();
    EXPECT_TRUE(read_handover_epochs("master,handover=3/5/0," + bad, got)) << bad;
    EXPECT_EQ(got, claims()) << bad;
  }
}

TEST(BusFields, TheSlotsMigrateBroughtAreSaidAsAscendingRanges) {
  using Ranges = std::vector<std::pair<uint16_t, uint16_t>>;
  std::string text = "master";
  append_moved_in(text, {});
  EXPECT_EQ(text, "master");
  // A single slot is written as one number and a longer run as first-last; the empty list above
  // adds no word at all.
  append_moved_in(text, {{7, 7}, {100, 102}, {16383, 16383}});
  EXPECT_EQ(text, "master,movedin=7/100-102/16383");
  EXPECT_EQ(moved_in_of(text + ",nodata"), (Ranges{{7, 7}, {100, 102}, {16383, 16383}}));
  // One bad range voids the word: `7/3` falls back and gives nothing, not even slot 7. `5/5`
  // repeats a slot, `9-3` runs backwards and 16384 is past the last slot, 16383.
  for (const std::string bad : {"movedin=", "movedin=9-3", "movedin=16384", "movedin=5/5", "movedin=7/3",
                                "movedin=x", "movedin=1/"})
    EXPECT_EQ(moved_in_of("master," + bad), Ranges{}) << bad;
  // A heartbeat carries them through the wire and back.
  Ping ping = sample_ping();
  ping.moved_in = {{7, 9}};
  Decoded d = decode(encode(ping));
  ASSERT_EQ(d.status, Status::Done) << d.error;
  EXPECT_EQ(std::get<Ping>(d.message), ping);
}

TEST(BusFields, TheTakeOversAMasterAskedForGoToItsReplicasOneWordEach) {
  using velmor::cluster::migration::OpenTakeover;
  const std::string task(40, 'a');
  const velmor::cluster::NodeId dest = velmor::cluster::NodeId::from_valid(std::string(40, 'd'));
  const velmor::cluster::NodeId former = velmor::cluster::NodeId::from_valid(std::string(40, 'e'));
  // The first has no fourth part and the second names `former`, so both lengths of the word are
  // written.
  const std::vector<OpenTakeover> asked{OpenTakeover{task, dest, {{7, 7}, {100, 102}}, std::nullopt},
                                        OpenTakeover{std::string(40, 'b'), dest, {{16383, 16383}}, former}};
  std::string text = "master";
  append_asked(text, {});
  EXPECT_EQ(text, "master");
  append_asked(text, asked);
  const std::string d(dest.view());
  // A word is the task, the destination, the ranges and, if given, one more id, joined by colons.
  // Ranges here write both ends even for one slot, `7-7`, unlike movedin=, and a lone `5` is
  // refused below.
  EXPECT_EQ(text, "master,asked=" + task + ":" + d + ":7-7/100-102,asked=" + std::string(40, 'b') + ":" + d +
                      ":16383-16383:" + std::string(former.view()));
  EXPECT_EQ(asked_of(text + ",nodata"), asked);
  // A word that does not read as one take-over says nothing; the others stand.
  for (const std::string& bad : std::vector<std::string>{"asked=", "asked=" + task, "asked=" + task + ":" + d, "asked=" + task + ":" + d + ":",
                                "asked=x:" + d + ":1-1", "asked=" + task + ":x:1-1", "asked=" + task + ":" + d + ":5",
                                "asked=" + task + ":" + d + ":9-3", "asked=" + task + ":" + d + ":1-16384",
                                "asked=" + task + ":" + d + ":1-1:x", "asked=" + task + ":" + d + ":1-1:" + d + ":1"})
    EXPECT_EQ(asked_of("master," + bad + ",asked=" + task + ":" + d + ":3-3"),
              (std::vector<OpenTakeover>{OpenTakeover{task, dest, {{3, 3}}, std::nullopt}}))
        << bad;
  Ping ping = sample_ping();
  ping.asked = asked;
  Decoded decoded = decode(encode(ping));
  ASSERT_EQ(decoded.status, Status::Done) << decoded.error;
  EXPECT_EQ(std::get<Ping>(decoded.message), ping);
}

TEST(BusFields, AnEpochThatCannotBeRaisedIsRefusedWhereverAMessageGivesIt) {
  // Each epoch a message gives, at 2^64-1 (refused: nothing could follow it)
  // and at 2^64-2 (the last that can be raised: kept).
  const auto cases = [](const std::string& e) {
    // `own` is the sender's config epoch. A case puts the tested epoch in one place and small ones
    // elsewhere, so the refusal shows that this very place was looked at.
    const auto ping = [&](const std::string& own, const std::string& flags, const std::string& gossip,
                          const std::string& claims) {
      return raw_array({bulk("PING"), bulk(A), bulk("10.0.0.1:7000:17000:" + own), bulk(flags), bulk(""), gossip,
                        claims});
    };
    const std::string none = "*0\r\n";
    // The claim the hand-over case needs: handover= counts only with one epoch per claim, so with
    // no claims its epoch would be ignored.
    const std::string claim = raw_array({frame({"0", "9", "3"})});
    // Pairs of a frame and the start of the refusal it earns, which the first loop completes with
    // the number and the second loop uses only as a label.
    return std::vector<std::pair<std::string, std::string>>{
        {frame({"MEET", A, "10.0.0.1:7000:17000:" + e}), "a MEET from " + A + " gives its config epoch"},
        {ping(e, "master", none, none), "a PING from " + A + " gives its config epoch"},
        {ping("3", "master,grant=" + e + ",by=vote", none, none), "a PING from " + A + " gives its grant epoch"},
        {ping("3", "master", none, raw_array({frame({"0", "9", e})})),
         "a PING from " + A + " gives the epoch of its claim of slots 0-9"},
        {ping("3", "master,handover=" + e, none, claim),
         "a PING from " + A + " gives the hand-over epoch of slots 0-9"},
        {ping("3", "master", raw_array({frame({B, "10.0.0.2:7001:17001:" + e, "master", ""})}), none),
         "a PING from " + A + " gives " + B + "'s config epoch"},
        {ping("3", "master", raw_array({frame({B, "10.0.0.2:7001:17001:2", "master,grant=" + e + ",by=vote", ""})}),
              none),
         "a PING from " + A + " gives " + B + "'s grant epoch"},
        {frame({"FAILOVER_AUTH_REQUEST", A, "10.0.0.1:7000:17000:" + e, B}),
         "a FAILOVER_AUTH_REQUEST from " + A + " gives the epoch of its election"},
        {frame({"FAILOVER_AUTH_ACK", A, e}), "a FAILOVER_AUTH_ACK from " + A + " gives the epoch of its vote"},
    };
  };
  for (const auto& [f, what] : cases("18446744073709551615")) {
    Decoded d = decode(f);
    // The largest number is well formed and decodes; refusing it is left to unfit_field.
    ASSERT_EQ(d.status, Status::Done) << what << ": " << d.error;
    EXPECT_EQ(unfit_field(d.message).value_or(""), what + " as 18446744073709551615, which no epoch can follow");
  }
  for (const auto& [f, what] : cases("18446744073709551614")) {
    Decoded d = decode(f);
    ASSERT_EQ(d.status, Status::Done) << what << ": " << d.error;
    EXPECT_EQ(unfit_field(d.message), std::nullopt) << what;
  }
}

TEST(BusDecode, HandoverEpochsAreReadOnlyWhenTheyFitTheClaims) {
  // The flag text's handover= word: one epoch per claim. Anything else there
  // is not this version's word: the claims then carry none, as an older
  // peer's.
  const std::string two = raw_array({frame({"0", "9", "3"}), frame({"20", "29", "3"})});
  struct Case {
    const char* name;
    std::string flags;
    std::string claims;
    bool said;
    uint64_t second;  // the second claim's hand-over epoch
  };
  // The count must match the claims: two claims take `0/5`, none take an empty word. The first
  // handover= word settles it, and a second one is not looked at.
  const Case cases[] = {
      {"an older peer's text", "master,grant=0,by=vote", two, false, 0},
      {"one epoch per claim", "master,grant=0,by=vote,handover=0/5", two, true, 5},
      {"a leading plus, as every number of the wire", "master,handover=0/+5", two, true, 5},
      {"no claim, no epoch", "master,handover=", "*0\r\n", true, 0},
      {"only the first handover= word counts", "master,handover=0/5,handover=1", two, true, 5},
      {"fewer epochs than claims", "master,handover=5", two, false, 0},
      {"more epochs than claims", "master,handover=0/5/6", two, false, 0},
      {"an empty epoch", "master,handover=0/", two, false, 0},
      {"an epoch that is not a number, after one that is", "master,handover=7/x", two, false, 0},
  };
  for (const auto& c : cases) {
    Decoded d = decode(ping_frame("*0\r\n", c.claims, "", c.flags));
    ASSERT_EQ(d.status, Status::Done) << c.name << ": " << d.error;
    const auto& p = std::get<Ping>(d.message);
    EXPECT_EQ(p.says_handover_epochs, c.said) << c.name;
    if (p.slot_claims.size() != 2) continue;
    // Stays 0 also for `7/x`: a word that fails partway must not leave its first number behind.
    EXPECT_EQ(p.slot_claims[0].handover_epoch, 0u) << c.name;
    EXPECT_EQ(p.slot_claims[1].handover_epoch, c.second) << c.name;
  }
  // This version says them last, after every other word of its own.
  Ping p = sample_ping();
  // The sample is a replica with a master, so both are changed to make the sender a master whose
  // flag text can be spelled out in full below.
  p.sender_flags = node::flags::MASTER;
  p.sender_master_id.reset();
  p.sender_standing = {2, EpochBasis::handed_over, false, true};
  p.slot_claims[1].handover_epoch = 7;
  p.says_handover_epochs = true;
  Decoded d = decode(encode(p));
  ASSERT_EQ(d.status, Status::Done) << d.error;
  EXPECT_EQ(std::get<Ping>(d.message), p);
  // Searching for the text as a bulk pins its length too, so nothing may follow `handover=0/7`. It
  // gives one epoch per claim: 0 for the first, 7 for the second.
  EXPECT_NE(encode(p).find(bulk("master,host=db-1,cport=7100,grant=2,by=handover,handover=0/7")), std::string::npos)
      << encode(p);
}

TEST(BusReader, SizeLimitTable) {
  struct Case {
    const char* name;
    std::string buffered;
    bool refused;
  };
  // The first line feed must lie within the first 64 bytes. At 64 bytes without one the reader
  // still waits, and the 65th settles it, even if that byte is the line feed itself.
  const Case cases[] = {
      {"64 bytes without LF wait", std::string(64, 'x'), false},
      {"65 bytes without LF refused", std::string(65, 'x'), true},
      {"LF at byte 64 (index 63)", std::string(63, 'x') + "\n" + std::string(100, 'x'), false},
      {"LF only at index 64", std::string(64, 'x') + "\n", true},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(exceeds_size_limit(c.buffered), c.refused) << c.name;
  std::string big(MAX_BUFFERED, 'x');
  // An early line feed satisfies the rule above, so only the total size decides here: MAX_BUFFERED
  // bytes pass and one more is refused.
  big[3] = '\n';
  EXPECT_FALSE(exceeds_size_limit(big));
  big.push_back('x');
  EXPECT_TRUE(exceeds_size_limit(big));
}

}  // namespace
}  // namespace bus_codec_test
