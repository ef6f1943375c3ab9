// The failpoint and replay-delay variables as the server reads them, and the
// marker a listed point waits on.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "persistence/failpoints/failpoints.h"

namespace velmor::persistence::failpoints {
namespace {

using Names = std::vector<std::string>;

TEST(FailpointNames, SplitAtCommasTrimmedAndEmptyPiecesDropped) {
  struct Case {
    std::optional<std::string_view> value;
    Names names;
  };
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {" , ,", {}},
      {" fsync ,, dump-installing ", {"fsync", "dump-installing"}},
      // Unicode blanks (no-break space, ideographic space) trim too.
      {"\u00a0checkpoint-cutting\u3000,new-log-removing", {"checkpoint-cutting", "new-log-removing"}},
      // Blanks inside a name stay; names are case-sensitive as written.
      {"Fsync,turn over", {"Fsync", "turn over"}},
      // Not UTF-8: no failpoints at all.
      {"fsync,\xff", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_failpoint_names(c.value), c.names) << (c.value ? std::string(*c.value) : "<unset>");
}

TEST(ReplayDelay, DecimalMillisecondsWithOptionalPlus) {
  using std::chrono::milliseconds;
  struct Case {
    std::optional<std::string_view> value;
    std::optional<milliseconds> delay;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {"", std::nullopt},        {"+", std::nullopt},
      {"-5", std::nullopt},         {"20ms", std::nullopt},    {" 20", std::nullopt},
      {"word", std::nullopt},       {"18446744073709551616", std::nullopt},
      {"0", milliseconds(0)},       {"20", milliseconds(20)},  {"+7", milliseconds(7)},
      {"18446744073709551615", milliseconds::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_replay_delay(c.value), c.delay) << std::string(c.value.value_or("<unset>"));
}

TEST(Failpoint, UnlistedPointsNeitherWaitNorLeaveMarkers) {
  // The test binary runs without VELMOR_TEST_FAILPOINTS.
  EXPECT_FALSE(failpoint_named("checkpoint-cutting"));
  failpoint("checkpoint-cutting");
  EXPECT_EQ(failpoint_marker("checkpoint-cutting", 2), "failpoint.checkpoint-cutting.2");
}

}  // namespace
}  // namespace velmor::persistence::failpoints
