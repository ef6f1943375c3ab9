// The table of results parked for a request's re-run: what a re-run
// collects, what another request of the client drops, and what a hold
// sweeps away.
#include "command_context/held_results.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "process/services.h"
#include "store/store.h"

namespace velmor::command_context {
namespace {

// Work that ends when the test says so.
struct Switch {
  // The flag sits behind a shared pointer so that all copies of a Switch see it: the test can end
  // the work after handing it to a table. The value is a plain member and has to be set before
  // that.
  std::shared_ptr<bool> done = std::make_shared<bool>(false);
  int value = 0;
  bool ready() const noexcept { return *done; }
  int take() { return value; }
};

// What collect() gives back while the work still runs. It differs from every result used below, so
// running, finished and not found (nullopt) stay distinguishable.
constexpr int HELD = -1;

struct Table : ::testing::Test {
  std::shared_ptr<Services> services = process::new_services(store::new_store(1, 1));
  uint64_t db = 0;
  Parking parking;

  // Database, services and parking place are the same for each context built here, so two of them
  // differ only in their words and their client.
  CommandContext on_worker(const std::vector<std::string_view>& argv, uint64_t client) {
    return CommandContext{.argv = argv, .db = db, .client_id = client, .services = *services, .parking = &parking};
  }
};

// Collecting needs the same client, the same words and a context with a parking place. The two
// calls that miss return nullopt and leave the entry alone, since its own request still gets 7
// afterwards. That collect removes the entry, so the next one finds nothing.
TEST_F(Table, TheSameRequestCollectsOnceTheWorkIsDoneAndOnlyOnce) {
  HeldResults<int, Switch> table;
  const std::vector<std::string_view> req{"CMD", "a"};
  Switch w{.value = 7};
  table.hold(on_worker(req, 1), w);
  EXPECT_EQ(table.collect(on_worker(req, 1), HELD), HELD);
  EXPECT_EQ(table.collect(on_worker(req, 2), HELD), std::nullopt);  // another client's request
  const std::vector<std::string_view> plain_thread{"CMD", "a"};
  EXPECT_EQ(table.collect(CommandContext{.argv = plain_thread, .db = db, .client_id = 1, .services = *services}, HELD),
            std::nullopt);
  *w.done = true;
  EXPECT_EQ(table.collect(on_worker(req, 1), HELD), 7);
  EXPECT_EQ(table.collect(on_worker(req, 1), HELD), std::nullopt);
  EXPECT_TRUE(table.empty());
}

TEST_F(Table, AnotherRequestOfTheClientDropsFinishedWorkOnly) {
  const std::vector<std::string_view> req{"CMD", "a"};
  const std::vector<std::string_view> other{"CMD", "b"};
  const std::vector<std::string> asked{"SHARD", "a"};
  const std::vector<std::string> asked_else{"SHARD", "b"};
  struct Case {
    const char* what;
    const std::vector<std::string_view>* second;
    const std::vector<std::string>* also;
    bool done_before;
    std::optional<int> then_same;  // what the original request collects afterwards
  };
  // The second request misses in all four cases; what differs is whether it drops the entry. With
  // done_before false the original request still finds its work running and gets HELD; with true
  // the result was thrown away and it gets nullopt.
  const Case cases[] = {
      {"a different request while the work runs keeps it", &other, &asked, false, HELD},
      {"a different request once the work is done drops it", &other, &asked, true, std::nullopt},
      {"the same request asking other words keeps running work", &req, &asked_else, false, HELD},
      {"the same request asking other words drops finished work", &req, &asked_else, true, std::nullopt},
  };
  for (const Case& c : cases) {
    HeldResults<int, Switch> table;
    Switch w{.value = 3};
    // The extra words are part of what identifies the entry: the same argv with {"SHARD", "b"}
    // counts as another request.
    table.hold(on_worker(req, 1), w, asked);
    *w.done = c.done_before;
    EXPECT_EQ(table.collect(on_worker(*c.second, 1), HELD, *c.also), std::nullopt) << c.what;
    EXPECT_EQ(table.collect(on_worker(req, 1), HELD, asked), c.then_same) << c.what;
  }
}

TEST_F(Table, ALookChangesNothingAndAForgetTakesTheResultOnlyWhenDone) {
  HeldResults<int, Switch> table;
  const std::vector<std::string_view> req{"CMD", "a"};
  const std::vector<std::string_view> other{"CMD", "b"};
  Switch w{.value = 5};
  table.hold(on_worker(req, 1), w);
  // done_for() has three answers: false while the work runs, true once it is done, nullopt when
  // the entry belongs to another request or client. Unlike collect(), a mismatch here does not
  // drop finished work.
  EXPECT_EQ(table.done_for(on_worker(req, 1)), false);
  EXPECT_EQ(table.done_for(on_worker(other, 1)), std::nullopt);
  EXPECT_EQ(table.done_for(on_worker(req, 2)), std::nullopt);
  *w.done = true;
  EXPECT_EQ(table.done_for(on_worker(other, 1)), std::nullopt);  // finished work stays for its own request
  EXPECT_EQ(table.done_for(on_worker(req, 1)), true);
  EXPECT_EQ(table.forget(on_worker(other, 1)), std::nullopt);
  // forget() on finished work hands out its result, here 5, and removes the entry.
  EXPECT_EQ(table.forget(on_worker(req, 1)), 5);
  EXPECT_TRUE(table.empty());

  Switch running{.value = 6};
  table.hold(on_worker(req, 1), running);
  // On running work there is no result to hand out, yet the entry is removed all the same.
  EXPECT_EQ(table.forget(on_worker(req, 1)), std::nullopt);
  EXPECT_TRUE(table.empty());
}

TEST_F(Table, AHoldSweepsFinishedWorkOfClientsThatLeft) {
  // With no second template argument the work is a shared future, which counts as done once its
  // promise has a value.
  HeldResults<int> table;
  const std::vector<std::string_view> req{"CMD"};
  std::promise<int> gone_answer, running_answer;
  gone_answer.set_value(1);
  table.hold(on_worker(req, 10), gone_answer.get_future().share());    // finished, client 10 unregistered
  table.hold(on_worker(req, 11), running_answer.get_future().share());  // still running
  std::promise<int> next;
  // This third hold does the sweeping. The test registers no client at all, so what spares the
  // entry of client 11 is that its future is not ready yet.
  table.hold(on_worker(req, 12), next.get_future().share());
  EXPECT_EQ(table.collect(on_worker(req, 10), HELD), std::nullopt);
  EXPECT_EQ(table.collect(on_worker(req, 11), HELD), HELD);
  running_answer.set_value(2);
  EXPECT_EQ(table.collect(on_worker(req, 11), HELD), 2);
}

}  // namespace
}  // namespace velmor::command_context
