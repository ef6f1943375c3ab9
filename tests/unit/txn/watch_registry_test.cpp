// The WATCH registry: registrations per key and per flag, the counters that
// let unwatched paths return at once, flushes' existence filter, and the
// lookups by store identity.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "txn/watch.h"

namespace velmor::txn::watch {
namespace {

// Registers flags for a key in a database, sends notifications, and reads the flags back to see
// which watchers were dirtied. Notifications only ever set a flag, so a test that wants to see a
// second one clears it by hand first. The WATCHES counter is shared by all registries in the
// process, so tests compare it with a value read earlier, and those that register flags remove
// them before they end.
bool is_set(const Flag& f) { return f->load(); }

TEST(WatchRegistry, KeyWatchedTwiceHoldsTwoRegistrationsAndOneUnwatchRemovesBoth) {
  WatchRegistryInner r;
  const uint64_t before = WATCHES.load();
  Flag f = new_flag();
  r.watch(0, "k", f);
  // The same flag on the same key is not merged with the first registration; count and WATCHES
  // both rise again.
  r.watch(0, "k", f);
  EXPECT_EQ(r.count(), 2u);
  EXPECT_EQ(WATCHES.load(), before + 2);
  // One reference per registration, so the same flag is listed twice.
  const std::vector<Flag> refs(2, f);
  r.unwatch_all(refs);
  EXPECT_EQ(r.count(), 0u);
  EXPECT_EQ(WATCHES.load(), before);
  EXPECT_FALSE(r.has_watchers());
  r.notify(0, "k");
  EXPECT_FALSE(is_set(f));
}

TEST(WatchRegistry, NotifyDirtiesEveryWatcherOfTheKeyOnlyInItsDatabase) {
  WatchRegistryInner r;
  Flag a = new_flag(), b = new_flag(), other_db = new_flag(), other_key = new_flag();
  r.watch(0, "k", a);
  r.watch(0, "k", b);
  r.watch(1, "k", other_db);
  r.watch(0, "j", other_key);
  r.notify(0, "k");
  EXPECT_TRUE(is_set(a));
  EXPECT_TRUE(is_set(b));
  EXPECT_FALSE(is_set(other_db));
  EXPECT_FALSE(is_set(other_key));
  // One connection leaving keeps the other's registration.
  const Flag ra[1] = {a};
  r.unwatch_all(ra);
  // The first notify already set b, so without this reset the next check would pass even if b had
  // been dropped along with a.
  b->store(false);
  r.notify(0, "k");
  EXPECT_TRUE(is_set(b));
  const Flag rest[3] = {b, other_db, other_key};
  r.unwatch_all(rest);
  EXPECT_EQ(r.count(), 0u);
}

TEST(WatchRegistry, UnwatchOfUnregisteredFlagsChangesNoCounter) {
  WatchRegistryInner r;
  Flag mine = new_flag(), stranger = new_flag();
  r.watch(0, "k", mine);
  const uint64_t global = WATCHES.load();
  // Three references against one registration: subtracting the length of the list instead of what
  // was found would take the count of 1 below zero.
  const Flag refs[3] = {stranger, stranger, stranger};
  r.unwatch_all(refs);
  EXPECT_EQ(r.count(), 1u);
  EXPECT_EQ(WATCHES.load(), global);
  const Flag m[1] = {mine};
  r.unwatch_all(m);
}

TEST(WatchRegistry, NotifyExistingFiltersByDatabaseAndExistence) {
  WatchRegistryInner r;
  Flag present = new_flag(), absent = new_flag(), elsewhere = new_flag();
  r.watch(0, "present", present);
  r.watch(0, "absent", absent);
  r.watch(1, "present", elsewhere);
  r.notify_existing(0, [](uint64_t, std::string_view key) { return key == "present"; });
  EXPECT_TRUE(is_set(present));
  EXPECT_FALSE(is_set(absent));
  EXPECT_FALSE(is_set(elsewhere));
  // No database given means every database, so the watcher of "present" in database 1 is now
  // reached as well.
  r.notify_existing(std::nullopt, [](uint64_t, std::string_view key) { return key == "present"; });
  EXPECT_TRUE(is_set(elsewhere));
  const Flag all[3] = {present, absent, elsewhere};
  r.unwatch_all(all);
}

TEST(WatchRegistry, StoreLookupsAndExpiryReachTheStoresRegistry) {
  store::Store s = store::new_store(2, 4);
  ForStore handle(s);
  // Nobody watches anywhere: no registry lookup at all.
  if (WATCHES.load() == 0) {
    EXPECT_EQ(handle.registry(), nullptr);
    EXPECT_FALSE(handle.has_watchers());
  }
  std::shared_ptr<WatchRegistryInner> r = registry_for(s);
  // Asking twice for the same store must give the same registry, or watchers and notifiers would
  // miss each other.
  EXPECT_EQ(registry_for(s), r);
  Flag f = new_flag();
  r->watch(1, "k", f);
  // The handle was made before anything was watched and still finds the registry once there is a
  // registration.
  EXPECT_EQ(handle.registry(), r);
  // The key matches but the database does not, so the flag must stay clear.
  expired_in(store::identity_of(s), 0, "k");
  EXPECT_FALSE(is_set(f));
  expired_in(store::identity_of(s), 1, "k");
  EXPECT_TRUE(is_set(f));
  f->store(false);
  handle.notify(1, "k");
  EXPECT_TRUE(is_set(f));
  const Flag refs[1] = {f};
  r->unwatch_all(refs);
}

TEST(WatchRegistry, UnchangedKeysAreRecordedPerDatabase) {
  // The record lives outside the test, so it is cleared before and after to keep other tests'
  // entries apart.
  UNCHANGED.clear();
  unchanged(3, "k");
  EXPECT_TRUE(is_unchanged(3, "k"));
  EXPECT_FALSE(is_unchanged(0, "k"));
  EXPECT_FALSE(is_unchanged(3, "j"));
  UNCHANGED.clear();
}

TEST(WatchRegistry, ConcurrentWatchersNotifiersAndUnwatchersLoseNoNotification) {
  WatchRegistryInner r;
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> missed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Flag f = new_flag();
      // Four threads share two keys: 0 and 2 use k0, 1 and 3 use k1. Registrations on one key
      // therefore come and go from two threads while the others notify it.
      const std::string key = "k" + std::to_string(t % 2);
      for (int i = 0; i < kRounds; ++i) {
        r.watch(0, key, f);
        r.notify(0, key);  // our own key: must be seen
        // Only this thread clears f, so once the notify for its own key has returned, the flag
        // must still be set here.
        if (!f->load()) missed.fetch_add(1);
        r.notify(0, "k" + std::to_string((t + 1) % 2));
        const Flag refs[1] = {f};
        r.unwatch_all(refs);
        // Cleared after unregistering; while still registered, another thread's notify could set
        // it again and the next round would start dirty.
        f->store(false);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(missed.load(), 0);
  EXPECT_EQ(r.count(), 0u);
}

}  // namespace
}  // namespace velmor::txn::watch
