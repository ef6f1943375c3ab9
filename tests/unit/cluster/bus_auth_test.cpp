// The bus secret's proof and the handshake frames that carry it.
#include <gtest/gtest.h>

#include <string>

#include "cluster/bus/auth.h"

namespace bus_auth_test {
namespace {

using namespace velmor::cluster::bus::auth;

const std::string NONCE = "0123456789abcdef0123456789abcdef";

TEST(BusProof, LabelAndGoldenValues) {
  // Every node of a cluster must compute the same bytes: these values pin the
  // label and the construction (HMAC-SHA256 over label + nonce text).
  EXPECT_EQ(BUS_PROOF_LABEL, "velmor cluster bus v1");
  EXPECT_EQ(proof("s3cret", NONCE), "f8d56401e577c562b455a115ef9806285149d948fc0e88a94423ed024c6364cc");
  EXPECT_EQ(proof("", ""), "7deb234a99b1d7a2157e7803a1fdf9be4b8878d3a27f5b401304330773bc6d8f");
}

TEST(BusProof, KeyAndNonceRules) {
  std::string empty_key = proof("", NONCE);
  EXPECT_EQ(empty_key.size(), 64u);
  EXPECT_EQ(empty_key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(proof("s3cret", NONCE), proof("s3creT", NONCE));
  std::string upper = NONCE;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NE(proof("s3cret", NONCE), proof("s3cret", upper)) << "the nonce text is hashed, not its bytes";
  // A key longer than a SHA-256 block stands for its digest.
  std::string long_key(65, 'k');
  std::string digest =
      "\xf3\x9c\xdc\x25\x84\x75\x8c\x99\xcf\x81\xc1\xf4\x1d\x25\x72\xf5\x4e\x17\x06\x6a\xff\xfc\x9d\x18\x7a\xea\xfe\x5f"
      "\x7c\xbe\x21\x22";
  EXPECT_EQ(proof(long_key, "00ff"), proof(digest, "00ff"));
  EXPECT_EQ(proof(long_key, "00ff"), "a6d247a030c6b53133a20933e95b9bf03e321cdae559e113776752cbeba24931");
}

TEST(BusProof, HexAndComparisonTable) {
  EXPECT_EQ(hex(std::string("\x00\xff", 2)), "00ff");
  EXPECT_EQ(hex("\x0a"), "0a");
  EXPECT_EQ(hex(""), "");
  EXPECT_EQ(hex(std::string(16, '\x5a')).size(), 32u);

  std::string right = proof("s3cret", NONCE);
  std::string last_differs = right;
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

TEST(BusHandshake, FramesAndReaderTable) {
  std::string challenge = handshake_frame("BUSNONCE", NONCE);
  EXPECT_EQ(challenge, "*2\r\n$8\r\nBUSNONCE\r\n$32\r\n" + NONCE + "\r\n");

  using S = Handshake::Status;
  struct Case {
    const char* name;
    std::string buffer;
    S status;
    std::string error;
  };
  const Case cases[] = {
      {"complete", challenge, S::Done, ""},
      {"cut", challenge.substr(0, 20), S::NeedMore, ""},
      {"other word", handshake_frame("BUSAUTH", "x"), S::Error, "expected BUSNONCE first"},
      {"three elements", "*3\r\n$8\r\nBUSNONCE\r\n$1\r\nx\r\n$1\r\ny\r\n", S::Error, "expected BUSNONCE first"},
      {"a bus message", "*2\r\n$7\r\nMFSTART\r\n$1\r\nx\r\n", S::Error, "expected BUSNONCE first"},
      {"not an array", "+OK\r\n", S::Error, "expected BUSNONCE first: expected '*', got '+'"},
      {"over 4096 bytes incomplete", "*2\r\n$8\r\nBUSNONCE\r\n$5000\r\n" + std::string(4080, 'x'), S::Error,
       "oversized BUSNONCE"},
      {"4096 bytes incomplete wait", "*2\r\n$8\r\nBUSNONCE\r\n$5000\r\n" + std::string(4096 - 25, 'x'), S::NeedMore,
       ""},
  };
  for (const auto& c : cases) {
    Handshake h = parse_handshake(c.buffer, "BUSNONCE");
    EXPECT_EQ(h.status, c.status) << c.name;
    EXPECT_EQ(h.error, c.error) << c.name;
  }
  // Bytes behind the frame (a first message written in the same write) stay
  // for the message loop.
  Handshake h = parse_handshake(challenge + "*1\r\n", "BUSNONCE");
  ASSERT_EQ(h.status, S::Done);
  EXPECT_EQ(h.value, NONCE);
  EXPECT_EQ(h.used, challenge.size());
}

}  // namespace
}  // namespace bus_auth_test
