// The proofs both ends of a bus connection give of the secret, the frames
// that carry them, and the seal of the frames after the handshake.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cluster/bus/auth.h"
#include "cluster/bus/codec.h"

namespace bus_auth_test {
namespace {

using namespace velmor::cluster::bus::auth;
using velmor::cluster::NodeId;
namespace message = velmor::cluster::bus::message;

const std::string SECRET = "s3cret";
// Each nonce is 32 lower-case hex digits, the form check_dial asks for. The two hold the same
// digits in another order, so swapping them changes the bytes without changing any length.
const std::string ANONCE = "0123456789abcdef0123456789abcdef";
const std::string DNONCE = "fedcba9876543210fedcba9876543210";
const std::string A_ID(40, 'a');  // accepts
const std::string B_ID(40, 'b');  // dials
const std::string C_ID(40, 'c');
const NodeId A = NodeId::from_valid(A_ID);
const NodeId B = NodeId::from_valid(B_ID);
const NodeId C = NodeId::from_valid(C_ID);

std::string id(const NodeId& n) { return n.str(); }

// The values of a frame as the other side parses them.
std::vector<std::string> values_of(const std::string& frame, std::string_view name, std::size_t count) {
  // The checks are EXPECT because gtest's ASSERT macros return without a value, which a function
  // returning a vector cannot do. `count` is the number of elements after the frame's word: 4 for
  // BUSDIAL, 2 for BUSACCEPT.
  Handshake h = parse_handshake(frame, name, count);
  EXPECT_EQ(h.status, Handshake::Status::Done) << h.error;
  EXPECT_EQ(h.used, frame.size());
  return h.values;
}

std::string refusal(const std::variant<Dial, std::string>& v) {
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "";
}
std::string refusal(const std::variant<NodeId, std::string>& v) {
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "";
}

TEST(BusProof, LabelAndGoldenValues) {
  // Every node of a cluster must compute the same bytes: these values pin the
  // label and the construction (HMAC-SHA256 over the label and the fields,
  // each after its length in four big-endian bytes).
  EXPECT_EQ(BUS_PROOF_LABEL, "velmor cluster bus v2");
  // Binding lists the acceptor's nonce, the dialer's nonce, the prover and the peer. Here B proves
  // itself to A, so B_ID comes first; in the acceptor's value below the ids trade places while the
  // nonces stay.
  EXPECT_EQ(proof(SECRET, Side::Dialer, Binding{ANONCE, DNONCE, B_ID, A_ID}),
            "8de8946f26f1f3818654d0c629708db04ef547be6e9eb99a460d80ca5c88e380");
  EXPECT_EQ(proof(SECRET, Side::Acceptor, Binding{ANONCE, DNONCE, A_ID, B_ID}),
            "fc373e828c04e0a4d5d10785b233bdb51f462496941a4cc466f5f55a9869ede6");
  const std::string empty_key = proof("", Side::Dialer, Binding{});
  EXPECT_EQ(empty_key.size(), 64u);
  EXPECT_EQ(empty_key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A key longer than a SHA-256 block stands for its digest.
  const std::string long_key(65, 'k');
  // These are the raw 32 bytes, not their hex text. None of them is zero, so building the string
  // from a plain literal does not cut it short.
  const std::string digest =
      "\xf3\x9c\xdc\x25\x84\x75\x8c\x99\xcf\x81\xc1\xf4\x1d\x25\x72\xf5\x4e\x17\x06\x6a\xff\xfc\x9d\x18\x7a\xea\xfe\x5f"
      "\x7c\xbe\x21\x22";
  // HMAC first hashes a key longer than the 64-byte block, so the 65-byte key and its digest must
  // give the same proof. A 64-byte key would not reach this rule.
  EXPECT_EQ(proof(long_key, Side::Dialer, Binding{ANONCE, DNONCE, B_ID, ""}),
            proof(digest, Side::Dialer, Binding{ANONCE, DNONCE, B_ID, ""}));
}

TEST(BusProof, EveryPartOfTheBindingChangesTheProof) {
  // The binding's fields as owned text (a Binding only views them).
  struct Case {
    const char* name;
    std::string secret;
    Side side;
    std::string acceptor_nonce, dialer_nonce, prover, peer;
  };
  const Case base{"base", SECRET, Side::Dialer, ANONCE, DNONCE, B_ID, A_ID};
  const auto with = [&base](const char* name, auto change) {
    Case c = base;
    c.name = name;
    change(c);
    return c;
  };
  const Case cases[] = {
      with("the other direction", [](Case& c) { c.side = Side::Acceptor; }),
      with("the ids swapped (the other side's proof)", [](Case& c) { std::swap(c.prover, c.peer); }),
      with("another secret", [](Case& c) { c.secret = "s3creT"; }),
      with("another acceptor nonce (another connection)", [](Case& c) { c.acceptor_nonce = DNONCE; }),
      with("another dialer nonce", [](Case& c) { c.dialer_nonce = ANONCE; }),
      with("the nonces swapped", [](Case& c) { std::swap(c.acceptor_nonce, c.dialer_nonce); }),
      with("the nonce in upper case", [](Case& c) { c.acceptor_nonce = "0123456789ABCDEF0123456789ABCDEF"; }),
      with("another prover", [](Case& c) { c.prover = C_ID; }),
      with("another node to reach", [](Case& c) { c.peer = C_ID; }),
      with("no node to reach", [](Case& c) { c.peer.clear(); }),
      // The same bytes cut elsewhere between two fields.
      with("a byte moved between fields", [](Case& c) {
        // Prover and peer become 41 and 39 characters, yet joined they are the same 80 bytes as in
        // the base. Only the length written before each field keeps the two proofs apart.
        c.prover += c.peer.substr(0, 1);
        c.peer.erase(0, 1);
      }),
  };
  const auto proof_of = [](const Case& c) {
    return proof(c.secret, c.side, Binding{c.acceptor_nonce, c.dialer_nonce, c.prover, c.peer});
  };
  // Each new proof is compared with the base and with the cases before it, then added. The 11
  // cases make 12 proofs, so two different changes that led to the same proof would show as well.
  std::vector<std::string> seen{proof_of(base)};
  for (const Case& c : cases) {
    const std::string p = proof_of(c);
    for (const std::string& s : seen) EXPECT_NE(p, s) << c.name;
    seen.push_back(p);
  }
}

TEST(BusProof, HexAndComparisonTable) {
  // The explicit length keeps the leading zero byte: built from the literal alone, the string
  // would end there and be empty.
  EXPECT_EQ(hex(std::string("\x00\xff", 2)), "00ff");
  EXPECT_EQ(hex("\x0a"), "0a");
  EXPECT_EQ(hex(""), "");
  const std::string nonce = fresh_nonce();
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_EQ(nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(nonce, fresh_nonce());

  const std::string right = proof(SECRET, Side::Dialer, Binding{ANONCE, DNONCE, B_ID, A_ID});
  std::string last_differs = right;
  // Picks a digit that surely differs from the one there. The golden value above for the same
  // inputs ends in 0, so here it becomes 1 and the other 63 characters stay right.
  last_differs.back() = last_differs.back() == '0' ? '1' : '0';
  std::string upper = right;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string received;
    bool ok;
  };
  const Case cases[] = {
      {"equal", right, true},
      {"last character differs", last_differs, false},
      {"one character short", right.substr(0, 63), false},
      {"one character long", right + "0", false},
      {"upper-case hex", upper, false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(proof_matches(right, c.received), c.ok) << c.name;
}

// The accepting side's judgement of a BUSDIAL: what it lets in, and the text
// of each refusal.
TEST(BusHandshake, TheAcceptorLetsInOnlyADialerThatMeantIt) {
  const auto dial = [](std::string_view secret, const NodeId& from, const std::optional<NodeId>& target,
                       std::string_view anonce) {
    // The four values come back in wire order: the dialer's nonce, its id, the target, the proof.
    // The edits below rely on these indices, 0 to 3.
    return values_of(dial_frame(secret, from, target, anonce, DNONCE), "BUSDIAL", 4);
  };
  // Everything but the proof stays as B sends it. In its place goes index 1 of A's BUSACCEPT, made
  // with the same nonces and secret, so only the side and the order of the ids tell the two proofs
  // apart.
  std::vector<std::string> reflected = dial(SECRET, B, A, ANONCE);
  // A's own answer to B, handed back to A as if B had made it.
  reflected[3] = values_of(accept_frame(SECRET, A, Dial{DNONCE, B, true}, ANONCE), "BUSACCEPT", 2)[1];
  std::vector<std::string> upper_nonce = dial(SECRET, B, A, ANONCE);
  // The nonce is edited after the proof was made, so the proof no longer fits either. The table
  // still expects the text about the nonce's form: the form is judged before the proof.
  upper_nonce[0] = "FEDCBA9876543210FEDCBA9876543210";
  std::vector<std::string> upper_id = dial(SECRET, B, A, ANONCE);
  upper_id[1] = std::string(40, 'B');
  std::vector<std::string> bad_target = dial(SECRET, B, A, ANONCE);
  bad_target[2] = "not-an-id";
  struct Case {
    const char* name;
    std::vector<std::string> values;
    std::string refusal;
    bool named = true;
  };
  // A relayed dial is refused by its target, not as a wrong secret: its proof holds for the target
  // the frame names, C, which is not this node. The wrong secret, the wrong nonce and the
  // reflected proof share one text, since a failed proof does not tell which input differed.
  const Case cases[] = {
      {"meant for this node", dial(SECRET, B, A, ANONCE), ""},
      {"a MEET by address names no node", dial(SECRET, B, std::nullopt, ANONCE), "", false},
      {"meant for another node (relayed)", dial(SECRET, B, C, ANONCE),
       "the proof of cluster-bus-secret by " + id(B) + " was made to reach " + id(C) +
           ", not this node (relayed from another node's address?)"},
      {"another secret", dial("other", B, A, ANONCE), "wrong cluster-bus-secret"},
      {"made for another connection's nonce", dial(SECRET, B, A, DNONCE), "wrong cluster-bus-secret"},
      {"the acceptor's proof reflected", reflected, "wrong cluster-bus-secret"},
      {"a nonce in upper case", upper_nonce, "bad BUSDIAL: the nonce is not 32 lower-case hex digits"},
      {"an id in upper case", upper_id, "bad BUSDIAL: the dialer's id is not a node id"},
      {"a target that is no id", bad_target, "bad BUSDIAL: the target is not a node id"},
  };
  for (const Case& c : cases) {
    std::variant<Dial, std::string> got = check_dial(SECRET, A, ANONCE, c.values);
    EXPECT_EQ(refusal(got), c.refusal) << c.name;
    if (const auto* d = std::get_if<Dial>(&got)) {
      EXPECT_EQ(d->dialer, B) << c.name;
      EXPECT_EQ(d->nonce, DNONCE) << c.name;
      EXPECT_EQ(d->named_target, c.named) << c.name;
    }
  }
}

// The dialing side's judgement of a BUSACCEPT.
TEST(BusHandshake, TheDialerBelievesOnlyTheNodeItMeant) {
  const auto accept = [](std::string_view secret, const NodeId& from, const NodeId& dialer, std::string_view dnonce) {
    return values_of(accept_frame(secret, from, Dial{std::string(dnonce), dialer, true}, ANONCE), "BUSACCEPT", 2);
  };
  std::vector<std::string> reflected = accept(SECRET, A, B, DNONCE);
  reflected[1] = values_of(dial_frame(SECRET, B, A, ANONCE, DNONCE), "BUSDIAL", 4)[3];
  struct Case {
    const char* name;
    std::optional<NodeId> target;
    std::vector<std::string> values;
    std::string refusal;
  };
  // With a target, the proof and the id must both fit: A's valid proof is refused when C was
  // meant. Without one, the proven node is taken whoever it is, and its id is what check_accept
  // returns.
  const Case cases[] = {
      {"the node it meant", A, accept(SECRET, A, B, DNONCE), ""},
      {"any node for a MEET by address", std::nullopt, accept(SECRET, A, B, DNONCE), ""},
      {"another node that knows the secret", C, accept(SECRET, A, B, DNONCE),
       "it proved to be " + id(A) + ", not " + id(C) + " that this node meant to reach"},
      {"a made-up proof", A, {id(A), std::string(64, '0')}, "its proof of cluster-bus-secret is wrong"},
      {"another secret", A, accept("other", A, B, DNONCE), "its proof of cluster-bus-secret is wrong"},
      {"an answer to another dialer", A, accept(SECRET, A, C, DNONCE), "its proof of cluster-bus-secret is wrong"},
      {"an answer to another connection", A, accept(SECRET, A, B, ANONCE), "its proof of cluster-bus-secret is wrong"},
      {"the dialer's own proof reflected", A, reflected, "its proof of cluster-bus-secret is wrong"},
      {"no id", A, {"x", std::string(64, '0')}, "bad BUSACCEPT: the acceptor's id is not a node id"},
  };
  for (const Case& c : cases) {
    std::variant<NodeId, std::string> got = check_accept(SECRET, B, c.target, ANONCE, DNONCE, c.values);
    EXPECT_EQ(refusal(got), c.refusal) << c.name;
    if (const auto* acceptor = std::get_if<NodeId>(&got)) {
      EXPECT_EQ(*acceptor, A) << c.name;
    }
  }
}

TEST(BusHandshake, FramesAndReaderTable) {
  const std::string challenge = challenge_frame(ANONCE);
  EXPECT_EQ(challenge, "*2\r\n$8\r\nBUSNONCE\r\n$32\r\n" + ANONCE + "\r\n");
  // The first 30 bytes are fixed by the format: 4 for the count, 4 and 9 for the word, 5 for the
  // nonce's length, then 8 of the nonce. The count is 5 even without a target, so the target's
  // place is kept.
  EXPECT_EQ(dial_frame(SECRET, B, std::nullopt, ANONCE, DNONCE).substr(0, 30),
            "*5\r\n$7\r\nBUSDIAL\r\n$32\r\n" + DNONCE.substr(0, 8));

  using S = Handshake::Status;
  struct Case {
    const char* name;
    std::string buffer;
    S status;
    std::string error;
  };
  // The limit of 4096 bytes counts the header too. The header here is 25 bytes, so 4080 more make
  // 4105 and are refused, while 4096 - 25 more make exactly 4096 and wait. The announced 5000 is
  // not refused by itself.
  const Case cases[] = {
      {"complete", challenge, S::Done, ""},
      {"cut", challenge.substr(0, 20), S::NeedMore, ""},
      {"other word", handshake_frame("BUSDIAL", {"x"}), S::Error, "expected BUSNONCE first"},
      {"the older version's answer", handshake_frame("BUSAUTH", {std::string(64, '0')}), S::Error,
       std::string(OLD_HANDSHAKE)},
      {"three elements", "*3\r\n$8\r\nBUSNONCE\r\n$1\r\nx\r\n$1\r\ny\r\n", S::Error, "expected BUSNONCE first"},
      {"a bus message", "*2\r\n$7\r\nMFSTART\r\n$1\r\nx\r\n", S::Error, "expected BUSNONCE first"},
      {"not an array", "+OK\r\n", S::Error, "expected BUSNONCE first: expected '*', got '+'"},
      {"over 4096 bytes incomplete", "*2\r\n$8\r\nBUSNONCE\r\n$5000\r\n" + std::string(4080, 'x'), S::Error,
       "oversized BUSNONCE"},
      {"4096 bytes incomplete wait", "*2\r\n$8\r\nBUSNONCE\r\n$5000\r\n" + std::string(4096 - 25, 'x'), S::NeedMore,
       ""},
  };
  for (const auto& c : cases) {
    Handshake h = parse_handshake(c.buffer, "BUSNONCE", 1);
    EXPECT_EQ(h.status, c.status) << c.name;
    EXPECT_EQ(h.error, c.error) << c.name;
  }
  // Bytes behind the frame (a first message written in the same write) stay
  // for the message loop.
  Handshake h = parse_handshake(challenge + "*1\r\n", "BUSNONCE", 1);
  ASSERT_EQ(h.status, S::Done);
  EXPECT_EQ(h.values, std::vector<std::string>{ANONCE});
  EXPECT_EQ(h.used, challenge.size());
}

// Both ends of one proven connection, B dialling A.
struct Ends {
  // Both ends are given the same nonces and ids in the same order, dialer B then acceptor A; only
  // the Side tells a Session which end it is, and so whose seals it writes and expects.
  Session dialer{SECRET, Side::Dialer, ANONCE, DNONCE, B, A};
  Session acceptor{SECRET, Side::Acceptor, ANONCE, DNONCE, B, A};
};

// What `reader` makes of `bytes`: the refusal, "" for a frame let through,
// "more" while it waits.
std::string opened(Session& reader, const std::string& bytes) {
  // The frame is decoded before its seal is looked at: open takes the raw bytes together with the
  // decoded message. A case must therefore start with a whole, well-formed frame, even where the
  // seal is cut or missing.
  message::Decoded d = message::decode(bytes);
  EXPECT_EQ(d.status, message::Status::Done) << d.error;
  Session::Opened o = reader.open(bytes, d);
  if (o.status == message::Status::NeedMore) return "more";
  if (o.status == message::Status::Error) return o.refusal;
  EXPECT_EQ(o.used, bytes.size());
  return "";
}

std::string frame_from(const NodeId& sender) { return message::encode(message::MfStart{sender}); }

TEST(BusSeal, AFrameIsLetThroughOnlyAsItsProvenWriterSealedIt) {
  const std::string mismatch =
      "the seal of a MFSTART frame does not match: it was not written by the node that proved the secret, or not in "
      "this order";
  Ends e;
  // Frames go both ways, each direction numbered on its own.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(opened(e.acceptor, e.dialer.seal(frame_from(B))), "") << i;
    EXPECT_EQ(opened(e.dialer, e.acceptor.seal(frame_from(A))), "") << i;
  }
  EXPECT_EQ(e.acceptor.peer(), B);
  EXPECT_EQ(e.dialer.peer(), A);

  Ends other_connection;
  // The ids and the secret stay the same and only the nonces trade places, so a refusal here comes
  // from the connection and not from the peer.
  other_connection.dialer = Session{SECRET, Side::Dialer, DNONCE, ANONCE, B, A};
  struct Case {
    const char* name;
    std::string (*bytes)(Ends&, Ends&);
    std::string refusal;
  };
  // The mismatch text covers several causes alike. A missing seal is told apart because another
  // word stands where BUSMAC is expected, and a foreign sender because its seal holds but the name
  // is not that of the proven peer.
  const Case cases[] = {
      {"the seal is still on its way",
       [](Ends& e, Ends&) { return e.dialer.seal(frame_from(B)).substr(0, frame_from(B).size() + 20); }, "more"},
      {"no seal", [](Ends&, Ends&) { return frame_from(B) + frame_from(B); },
       "a MFSTART frame is not followed by its seal: expected BUSMAC first"},
      {"a made-up seal",
       [](Ends&, Ends&) { return frame_from(B) + handshake_frame("BUSMAC", {std::string(64, 'a')}); }, mismatch},
      {"the acceptor's own frame reflected back to it", [](Ends& e, Ends&) { return e.acceptor.seal(frame_from(B)); },
       mismatch},
      {"sealed on another connection", [](Ends&, Ends& o) { return o.dialer.seal(frame_from(B)); }, mismatch},
      {"a frame skipped (out of order)",
       [](Ends& e, Ends&) {
         (void)e.dialer.seal(frame_from(B));
         // The first seal is made and thrown away, so this one is the second while the reader
         // still waits for the first.
         return e.dialer.seal(frame_from(B));
       },
       mismatch},
      {"altered on the way",
       [](Ends& e, Ends&) {
         std::string s = e.dialer.seal(message::encode(message::MfAck{B, 1}));
         // The match begins at the `$` of the offset's bulk, and 4 bytes on stands its digit.
         // Turning 1 into 9 keeps the length, so the frame still decodes and only the seal can
         // tell.
         s[s.find("$1\r\n1") + 4] = '9';
         return s;
       },
       "the seal of a MFACK frame does not match: it was not written by the node that proved the secret, or not in "
       "this order"},
      {"the proven node writing in another's name", [](Ends& e, Ends&) { return e.dialer.seal(frame_from(C)); },
       "MFSTART names " + id(C) + " as its sender, but the connection was proved by " + id(B)},
  };
  for (const Case& c : cases) {
    // Each case starts with new sessions, as sealing and opening move their counts on and one case
    // would disturb the next.
    Ends fresh;
    EXPECT_EQ(opened(fresh.acceptor, c.bytes(fresh, other_connection)), c.refusal) << c.name;
  }
  // A frame let through once is not let through again.
  Ends replay;
  const std::string sealed = replay.dialer.seal(frame_from(B));
  EXPECT_EQ(opened(replay.acceptor, sealed), "");
  EXPECT_EQ(opened(replay.acceptor, sealed), mismatch);
}

}  // namespace
}  // namespace bus_auth_test
