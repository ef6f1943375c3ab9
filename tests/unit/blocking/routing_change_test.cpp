// The per-slot index of parked waits: a change reaches the listeners of the
// slots it names and no others, every listener when it names none, and a
// listener that left hears nothing.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "blocking/routing_change.h"

using namespace velmor::blocking;

namespace {

TEST(RoutingChange, ReachesTheListenersOfTheNamedSlotsOnly) {
  std::array<int, 4> heard{};
  auto listen = [&](uint16_t slot, int who) {
    return std::make_unique<routing_change::Listening>(slot, [&heard, who] { ++heard[who]; });
  };
  auto a = listen(4748, 0);
  auto b = listen(4748, 1);
  auto c = listen(4749, 2);
  std::optional<std::unique_ptr<routing_change::Listening>> d = listen(0, 3);

  const uint16_t one[] = {4748};
  routing_change::notify(one);
  EXPECT_EQ(heard, (std::array<int, 4>{1, 1, 0, 0}));

  const uint16_t none_listened[] = {1, 16383};
  routing_change::notify(none_listened);
  EXPECT_EQ(heard, (std::array<int, 4>{1, 1, 0, 0}));

  d.reset();
  routing_change::notify_all();
  EXPECT_EQ(heard, (std::array<int, 4>{2, 2, 1, 0}));

  b.reset();
  const uint16_t both[] = {4749, 4748};
  routing_change::notify(both);
  EXPECT_EQ(heard, (std::array<int, 4>{3, 2, 2, 0}));
}

}  // namespace
