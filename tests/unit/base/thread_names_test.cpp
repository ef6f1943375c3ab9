/*
 * Checks the table that maps a thread's full name to the form Linux can hold, the lookup in it,
 * and the name a running thread really gets. Linux allows 15 bytes and a terminating NUL.
 */
#include "base/thread_names.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <set>
#include <string>
#include <thread>

using namespace velmor;

namespace {

TEST(ThreadNames, EveryLinuxFormFitsAndIsUnique) {
  std::set<std::string_view> systems, linux_forms;
  for (const auto& n : base::thread_names::table()) {
    EXPECT_LE(n.linux_form.size(), base::thread_names::LINUX_MAX) << n.system;
    EXPECT_FALSE(n.linux_form.empty()) << n.system;
    EXPECT_TRUE(systems.insert(n.system).second) << "twice: " << n.system;
    EXPECT_TRUE(linux_forms.insert(n.linux_form).second) << "twice: " << n.linux_form;
    // A name that already fits must not be shortened.
    if (n.system.size() <= base::thread_names::LINUX_MAX) {
      EXPECT_EQ(n.linux_form, n.system);
    }
  }
}

// The table wins over cutting: velmor-backup-ttl gives velmor-bkup-ttl, not velmor-backup-t. An
// unlisted name is cut to its first 15 bytes.
TEST(ThreadNames, LinuxNameLooksUpOrTruncates) {
  struct Case {
    std::string_view system, linux_form;
  } cases[] = {
      {"velmor-lazyfree", "velmor-lazyfree"},
      {"velmor-bgrewrite", "velmor-bgrewrit"},
      {"velmor-backup-ttl", "velmor-bkup-ttl"},
      {"velmor-defrag", "velmor-defrag"},
      {"not-in-the-table-at-all", "not-in-the-tabl"},
      {"short", "short"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::thread_names::linux_name(c.system), c.linux_form);
}

TEST(ThreadNames, SetCurrentNamesTheThread) {
  for (std::string_view name : {"velmor-slot-migrate", "velmor-lazyfree", "a-name-nobody-registered"}) {
    std::string seen;
    // A thread of its own takes the name, so the test runner's thread keeps its own. Joining
    // before the comparison makes reading seen free of a race.
    std::thread t([&] {
      base::thread_names::set_current(name);
      char buf[32] = {};
      pthread_getname_np(pthread_self(), buf, sizeof buf);
      seen = buf;
    });
    t.join();
    EXPECT_EQ(seen, base::thread_names::linux_name(name));
  }
}

}  // namespace
