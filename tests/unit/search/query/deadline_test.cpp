// A query's time budget as a deadline, and the policy for late queries.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "search/query/deadline.h"
#include "search/settings/settings.h"

namespace deadline_test {
namespace {

namespace q = velmor::search::query;
namespace st = velmor::search::settings;

TEST(SearchDeadline, BudgetFromTheQueryOrTheSetting) {
  st::reset_for_tests();
  EXPECT_EQ(q::search_deadline(std::nullopt), std::nullopt);  // the setting's default is 0
  ASSERT_TRUE(st::set_config("TIMEOUT", "500"));
  EXPECT_EQ(q::search_deadline(0), std::nullopt);  // the query's own 0 wins
  EXPECT_TRUE(q::search_deadline(std::nullopt).has_value());
  st::reset_for_tests();

  const int64_t now = 1'000'000;
  const int64_t max = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(q::deadline_after(now, 1500), now + 1'500'000);  // 1 s and 500 ms later
  EXPECT_EQ(q::deadline_after(now, 0), std::nullopt);
  EXPECT_EQ(q::deadline_after(now, UINT64_MAX), std::nullopt);  // beyond the clock
  EXPECT_EQ(q::deadline_after(max - 10, 1), std::nullopt);
}

TEST(OnTimeoutFails, FailAndReturnStrictInAnyCase) {
  const struct {
    const char* value;
    bool fails;
  } cases[] = {{"FAIL", true}, {"Return_Strict", true}, {"fail", true}, {"RETURN", false}, {"return", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(st::set_config("ON_TIMEOUT", c.value)) << c.value;
    EXPECT_EQ(q::on_timeout_fails(), c.fails) << c.value;
  }
  st::reset_for_tests();
  EXPECT_FALSE(q::on_timeout_fails());
}

}  // namespace
}  // namespace deadline_test
