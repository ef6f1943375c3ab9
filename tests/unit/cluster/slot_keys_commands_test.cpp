// With keys kept by hash slot (cluster mode), every command that adds,
// removes, renames, moves, swaps or restores keys leaves CLUSTER
// COUNTKEYSINSLOT and GETKEYSINSLOT answering what a walk over the whole
// database finds, and SLOT-STATS counting the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cluster/slot.h"
#include "commands/cluster/cluster.h"
#include "commands/generics/generics.h"
#include "commands/lists/lists.h"
#include "commands/server/server.h"
#include "commands/strings/strings.h"
#include "family_harness.h"
#include "state_fixture.h"
#include "store/slot_keys.h"

namespace {

namespace cl = velmor::cluster;
namespace store = velmor::store;
using test_support::FamilyHarness;

const std::string SELF_ID(40, 'a');

// Entries carry the slot links only while keys are kept by slot: the switch
// is turned before the harness makes its store and back after it is gone.
struct KeptBySlot {
  KeptBySlot() { store::slot_keys::keep_keys_by_slot(true); }
  ~KeptBySlot() { store::slot_keys::keep_keys_by_slot(false); }
};

std::string integer(uint64_t n) { return ":" + std::to_string(n) + "\r\n"; }

// The keys of one database by slot, from a walk over every shard's table.
std::vector<std::multiset<std::string>> walk(const FamilyHarness& h, uint64_t db) {
  std::vector<std::multiset<std::string>> out(cl::SLOTS);
  for (const auto& shard : *store::db_of(h.services->store, db)) {
    store::ShardRead r = shard->read();
    r.map().for_each_entry([&](const store::entry::Entry& e) { out[cl::key_hash_slot(e.key())].insert(std::string(e.key())); });
  }
  return out;
}

// The keys of a GETKEYSINSLOT reply.
std::multiset<std::string> listed(const std::string& reply) {
  std::multiset<std::string> out;
  std::size_t at = reply.find("\r\n") + 2;
  while (at < reply.size()) {
    const std::size_t eol = reply.find("\r\n", at);
    const std::size_t len = std::stoul(reply.substr(at + 1, eol - at - 1));
    out.insert(reply.substr(eol + 2, len));
    at = eol + 2 + len + 2;
  }
  return out;
}

class SlotKeysCommands : public ::testing::Test {
 protected:
  KeptBySlot kept;
  FamilyHarness h{{&velmor::commands::cluster::handle, &velmor::commands::strings::handle,
                   &velmor::commands::generics::handle, &velmor::commands::lists::handle,
                   &velmor::commands::server::handle},
                  2};

  SlotKeysCommands() {
    h.services->cluster = cluster_fixture::state_with(SELF_ID, {{SELF_ID, cl::MYSELF | cl::MASTER, std::nullopt}});
    cluster_fixture::own(*h.services->cluster, 0, cl::SLOTS - 1, SELF_ID);
  }

  // Every slot of `keys` answers as the walk does, in both databases.
  void expect_answers_match_the_walk(const std::vector<std::string>& keys, const std::string& step) {
    const uint64_t selected = h.db;
    for (uint64_t db : {0, 1}) {
      h.db = db;
      const std::vector<std::multiset<std::string>> walked = walk(h, db);
      std::set<uint16_t> slots;
      for (const std::string& k : keys) slots.insert(cl::key_hash_slot(k));
      for (const uint16_t slot : slots) {
        const std::string s = std::to_string(slot);
        EXPECT_EQ(h.run({"CLUSTER", "COUNTKEYSINSLOT", s}), integer(walked[slot].size())) << step << " db " << db << " slot " << s;
        EXPECT_EQ(listed(h.run({"CLUSTER", "GETKEYSINSLOT", s, "100000"})), walked[slot]) << step << " db " << db << " slot " << s;
      }
      std::vector<uint64_t> counts(cl::SLOTS);
      for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = walked[i].size();
      EXPECT_EQ(store::slot_keys::counts(store::db_of(h.services->store, db)), counts) << step << " db " << db;
    }
    h.db = selected;
  }
};

TEST_F(SlotKeysCommands, EveryKindOfWriteKeepsTheCountsEqualToTheWalk) {
  // Keys of several slots, a few sharing one by their tag.
  const std::vector<std::string> keys = {"a", "b", "c", "{t}1", "{t}2", "{t}3", "user:1", "user:2", "list", "copy"};
  std::string dump;
  const std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
      {"set new keys", {"MSET", "a", "1", "b", "2", "{t}1", "x", "{t}2", "y", "user:1", "u"}},
      {"overwrite in place", {"SET", "a", "9"}},
      {"overwrite rebuilt", {"SET", "b", std::string(300, 'z')}},
      {"append", {"APPEND", "{t}1", "more"}},
      {"expiring set", {"SET", "c", "e", "EX", "100"}},
      {"persist", {"PERSIST", "c"}},
      {"expire in the past deletes", {"PEXPIREAT", "c", "1"}},
      {"delete", {"DEL", "{t}2", "nosuch"}},
      {"unlink", {"UNLINK", "user:1"}},
      {"rename across slots", {"RENAME", "a", "user:2"}},
      {"rename within a slot", {"RENAME", "{t}1", "{t}3"}},
      {"renamenx refused", {"RENAMENX", "user:2", "{t}3"}},
      {"copy across slots", {"COPY", "user:2", "copy"}},
      {"move to another database", {"MOVE", "copy", "1"}},
      {"list made", {"RPUSH", "list", "1", "2"}},
      {"list emptied", {"LPOP", "list", "2"}},
      {"swap databases", {"SWAPDB", "0", "1"}},
      {"swap back", {"SWAPDB", "1", "0"}},
      {"dump", {"DUMP", "user:2"}},
      {"restore", {"RESTORE", "a", "0", "<dump>"}},
      {"restore replace", {"RESTORE", "user:2", "0", "<dump>", "REPLACE"}},
      {"flush", {"FLUSHDB"}},
      {"after the flush", {"MSET", "a", "1", "{t}1", "2"}},
  };
  for (const auto& [step, words] : steps) {
    std::vector<std::string> argv = words;
    for (std::string& w : argv)
      if (w == "<dump>") w = dump;
    const std::string reply = h.run(argv);
    ASSERT_NE(reply, "<not ours>") << step;
    if (step == "dump") {
      const std::size_t eol = reply.find("\r\n");
      dump = reply.substr(eol + 2, std::stoul(reply.substr(1, eol - 1)));
    }
    expect_answers_match_the_walk(keys, step);
  }
  EXPECT_EQ(h.run({"CLUSTER", "COUNTKEYSINSLOT", std::to_string(cl::key_hash_slot("{t}"))}), integer(1));
}

}  // namespace
