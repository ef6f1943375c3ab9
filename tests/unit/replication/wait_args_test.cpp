/*
 * Checks how the words of a WAIT command become either a request or a ready-made error reply.
 * wait_args returns a variant: a string with the complete RESP error line, or a WaitRequest
 * holding the two parsed numbers. The refusal helper flattens that variant to one string so
 * replies can be compared literally, and the last test drives wait_integer directly at its limits.
 */
#include "replication/wait_args.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

using namespace velmor::replication;

namespace {

// An accepted request becomes "accepted", so a refusal that fails to happen shows as a readable
// mismatch.
std::string refusal(std::vector<std::string_view> args, bool replica = false) {
  auto r = wait_args(args, replica);
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("accepted");
}

TEST(WaitArgs, RefusalsInTheOrderTheyAreTested) {
  const std::string wrong = "-ERR wrong number of arguments for 'wait' command\r\n";
  EXPECT_EQ(refusal({"WAIT", "1"}), wrong);
  EXPECT_EQ(refusal({"WAIT", "1", "2", "3"}), wrong);
  EXPECT_EQ(refusal({"WAIT", "1"}, true), wrong);  // the count comes before the role
  EXPECT_EQ(refusal({"WAIT", "abc", "x"}, true).rfind("-ERR WAIT cannot be used with replica instances.", 0), 0u);
  EXPECT_EQ(refusal({"WAIT", "abc", "100"}), "-ERR value is not an integer or out of range\r\n");
  // Both arguments are bad here; the replica count's error wins over the negative timeout.
  EXPECT_EQ(refusal({"WAIT", "abc", "-5"}), "-ERR value is not an integer or out of range\r\n");
  EXPECT_EQ(refusal({"WAIT", "1", "abc"}), "-ERR timeout is not an integer or out of range\r\n");
  EXPECT_EQ(refusal({"WAIT", "1", "-5"}), "-ERR timeout is negative\r\n");
  // This is INT64_MAX + 1. It must be refused as out of range, not wrap to a negative number and
  // draw the "negative" reply.
  EXPECT_EQ(refusal({"WAIT", "1", "9223372036854775808"}), "-ERR timeout is not an integer or out of range\r\n");
}

TEST(WaitArgs, AcceptedValuesAreReturnedAsParsed) {
  struct Case {
    std::string_view n, t;
    // A negative replica count is accepted as it stands, unlike a negative timeout.
    int64_t want_n, want_t;
  } cases[] = {{"-1", "0", -1, 0}, {"+2", "+0", 2, 0}, {"0", "100", 0, 100}, {"3", "-0", 3, 0}};
  for (const Case& c : cases) {
    std::vector<std::string_view> args = {"WAIT", c.n, c.t};
    auto r = wait_args(args, false);
    ASSERT_TRUE(std::holds_alternative<WaitRequest>(r)) << c.n << " " << c.t;
    EXPECT_EQ(std::get<WaitRequest>(r).numreplicas, c.want_n);
    EXPECT_EQ(std::get<WaitRequest>(r).timeout_ms, c.want_t);
  }
}

TEST(WaitArgs, IntegerReader) {
  EXPECT_EQ(wait_integer("+5"), 5);
  for (std::string_view bad : {"5x", "", "-", "+", " 5", "9223372036854775808", "\xff"}) EXPECT_FALSE(wait_integer(bad)) << bad;
  EXPECT_EQ(wait_integer("-9223372036854775808"), INT64_MIN);
}

}  // namespace
