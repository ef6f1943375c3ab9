/*
 * Checks value digests, the SET and DELEX conditions that compare them, and LCS by matching
 * encoded replies byte for byte. Scenario tables go through run_scenarios, which gives each
 * scenario a fresh Family, so a step depends on the steps before it in its own scenario but not on
 * other scenarios. Expected IDX replies are assembled from index ranges by two small helpers. The
 * last test drives a Family directly with large values.
 */
#include <gtest/gtest.h>

#include <string>

#include "scenarios.h"

using namespace velmor;

namespace strings_test {
namespace {

using commands::strings::digest_matches;
using commands::strings::value_digest;

// XXH3-64 (seed 0) of the empty input, a published test value.
constexpr const char* EMPTY_DIGEST = "2d06800538d394c2";

TEST(StringsDigest, DigestTextAndMatching) {
  // This fixed value pins the hash and its text form; the checks below compare the implementation
  // with its own output and would pass for a different hash.
  EXPECT_EQ(value_digest(""), EMPTY_DIGEST);
  const std::string d = value_digest("hello");
  EXPECT_EQ(d.size(), 16u);
  std::string upper = d;
  // The cast to unsigned char is needed because toupper has undefined behaviour for a negative
  // char other than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(digest_matches("hello", d));
  EXPECT_TRUE(digest_matches("hello", upper));
  // Dropping the first digit leaves 15 characters, so a digest of the wrong length must count as a
  // mismatch.
  EXPECT_FALSE(digest_matches("hello", d.substr(1)));
  EXPECT_FALSE(digest_matches("hellO", d));
}

TEST(StringsDigest, DigestDelexAndConditionalSet) {
  const std::string dv = value_digest("v");
  std::string dv_up = dv;
  for (char& c : dv_up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // SET replaces k with w once dv_up matches the digest of v, so the same digest in lower case
  // then fails IFDEQ and passes IFDNE. In DELEX, a missing key answers 0 before the condition word
  // is looked at, while FOO on an existing string is an error. Without a condition DELEX removes a
  // list too, but with one it demands a string.
  run_scenarios({
      {"DIGEST",
       {{{"DIGEST", "k"}, NIL}, {{"SET", "e", ""}, OK}, {{"DIGEST", "e"}, bulk(EMPTY_DIGEST)},
        {{"DIGEST", "l"}, WRONGTYPE}, {{"DIGEST"}, err("ERR wrong number of arguments for 'digest' command")}},
       list_at_l},
      {"SET with digest conditions",
       {{{"SET", "k", "v"}, OK}, {{"SET", "k", "w", "IFDEQ", dv_up}, OK}, {{"SET", "k", "x", "IFDEQ", dv}, NIL},
        {{"SET", "k", "x", "IFDNE", dv}, OK}, {{"GET", "k"}, bulk("x")}}},
      {"DELEX",
       {{{"DELEX", "l", "IFEQ", "x"}, err("ERR Key should be of string type if conditions are specified")},
        {{"DELEX", "l"}, integer(1)}, {{"DELEX", "nope", "FOO", "x"}, integer(0)}, {{"SET", "k", "v"}, OK},
        {{"DELEX", "k", "FOO", "x"}, err("ERR Invalid condition. Use IFEQ, IFNE, IFDEQ, or IFDNE")},
        {{"DELEX", "k", "IFEQ", "V"}, integer(0)}, {{"DELEX", "k", "IFDEQ", "abc"},
                                                     err("ERR must be exactly 16 hexadecimal characters")},
        {{"DELEX", "k", "IFDEQ", dv_up}, integer(1)}, {{"SET", "k", "v"}, OK},
        {{"DELEX", "k", "IFDNE", "zzzzzzzzzzzzzzzz"}, integer(1)}, {{"SET", "k", "v"}, OK},
        {{"DELEX", "k", "ifne", "v"}, integer(0)}, {{"DELEX", "k", "ifeq", "v"}, integer(1)},
        {{"DELEX", "k", "IFEQ"}, err("ERR wrong number of arguments for 'delex' command")}},
       list_at_l},
  });
}

// Ranges are inclusive and zero-based: match(4, 7, 5, 8) stands for four bytes, 4 to 7 of the
// first value against 5 to 8 of the second.
std::string match(int a0, int a1, int b0, int b1) {
  return "*2\r\n*2\r\n" + integer(a0) + integer(a1) + "*2\r\n" + integer(b0) + integer(b1);
}
std::string match_len(int a0, int a1, int b0, int b1, int len) {
  return "*3\r\n*2\r\n" + integer(a0) + integer(a1) + "*2\r\n" + integer(b0) + integer(b1) + integer(len);
}

TEST(StringsLcs, FormsAndOptions) {
  // An IDX reply has four elements: the word matches, the array of ranges, the word len and the
  // total length.
  const std::string idx_head = "*4\r\n" + bulk("matches");
  // For ohmytext and mynewtext the common parts are my and text, 2 + 4 = 6 bytes, and IDX lists
  // the later part first. MINMATCHLEN 4 hides my but leaves len at 6. For the size bound, 600 x
  // 500 = 300000 is refused, while 1000 x 200 = 200000 is answered although one input is longer
  // than 512 bytes.
  run_scenarios({
      {"plain, LEN and IDX",
       {{{"MSET", "a", "ohmytext", "b", "mynewtext"}, OK}, {{"LCS", "a", "b"}, bulk("mytext")},
        {{"LCS", "a", "b", "LEN"}, integer(6)},
        {{"LCS", "a", "b", "IDX"}, idx_head + "*2\r\n" + match(4, 7, 5, 8) + match(2, 3, 0, 1) + bulk("len") + integer(6)},
        {{"LCS", "a", "b", "IDX", "MINMATCHLEN", "4"}, idx_head + "*1\r\n" + match(4, 7, 5, 8) + bulk("len") + integer(6)},
        {{"LCS", "a", "b", "IDX", "WITHMATCHLEN"},
         idx_head + "*2\r\n" + match_len(4, 7, 5, 8, 4) + match_len(2, 3, 0, 1, 2) + bulk("len") + integer(6)},
        {{"LCS", "a", "b", "LEN", "IDX"}, idx_head + "*2\r\n" + match(4, 7, 5, 8) + match(2, 3, 0, 1) + bulk("len") + integer(6)},
        {{"LCS", "a", "b", "FOO"}, bulk("mytext")},
        {{"LCS", "a", "b", "MINMATCHLEN"}, err("ERR MINMATCHLEN requires an integer")},
        {{"LCS", "a", "b", "MINMATCHLEN", "-1"}, err("ERR MINMATCHLEN requires an integer")},
        {{"LCS", "a"}, err("ERR wrong number of arguments for 'lcs' command")}}},
      {"missing key and wrong kind",
       {{{"SET", "a", "abc"}, OK}, {{"LCS", "a", "zz"}, bulk("")}, {{"LCS", "a", "zz", "LEN"}, integer(0)},
        {{"LCS", "a", "zz", "IDX"}, "*4\r\n" + bulk("matches") + "*0\r\n" + bulk("len") + integer(0)},
        {{"LCS", "l", "a"}, WRONGTYPE}, {{"LCS", "a", "l"}, WRONGTYPE}},
       list_at_l},
      {"IDX bound is on the product (600 x 500 refused, 1000 x 200 answered)",
       {{{"MSET", "a", std::string(600, 'x'), "b", std::string(500, 'x'), "c", std::string(1000, 'x'), "d",
          std::string(200, 'x')},
         OK},
        {{"LCS", "a", "b", "IDX"}, err("ERR LCS IDX inputs too large (>512 bytes each)")},
        {{"LCS", "c", "d", "IDX", "MINMATCHLEN", "300"},
         "*4\r\n" + bulk("matches") + "*0\r\n" + bulk("len") + integer(200)}}},
  });
}

TEST(StringsLcs, LongInputsAreBoundedNotExhausting) {
  // Two 100 KB values would need a 40 GB table for the subsequence form.
  Family f;
  EXPECT_EQ(f.run({"MSET", "a", std::string(100000, 'a'), "b", std::string(100000, 'a')}), OK);
  const std::string reply = f.run({"LCS", "a", "b"});
  // rfind with position 0 can match just at the start, so this is a prefix test; the message is
  // cut to 80 bytes to keep a failure readable.
  EXPECT_EQ(reply.rfind("-ERR LCS inputs too large", 0), 0u) << reply.substr(0, 80);
  EXPECT_EQ(f.run({"MSET", "c", std::string(3000, 'c'), "d", std::string(2000, 'c')}), OK);
  // With a single repeated letter the shorter value is itself the longest common subsequence, so
  // 3000 against 2000 bytes gives 2000.
  EXPECT_EQ(f.run({"LCS", "c", "d"}), bulk(std::string(2000, 'c')));
}

}  // namespace
}  // namespace strings_test
