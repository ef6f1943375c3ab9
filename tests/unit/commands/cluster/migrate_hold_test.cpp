/*
 * Checks what delete_moved does with a key after its copy went to another node, and the wording of
 * the error that names the keys kept here. A table gives the copy sent, what is stored now and
 * whether a hold was in force; each row is stored, dumped into an Outgoing and handed to
 * delete_moved. The returned count and the two name lists are then compared with the expected
 * outcome, and the store is read to see whether the key survived. Rows share one store, so each
 * works on its own key.
 */
#include "commands/cluster/migrate_hold.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "persistence/payload/payload.h"
#include "process/services.h"
#include "store/store.h"
#include "types/hash.h"
#include "types/shared_bytes.h"
#include "types/value.h"

using namespace velmor;
using commands::cluster::Outgoing;

namespace {

// The deadline is an absolute time in Unix milliseconds, on the same clock as the `now` of the
// test; nullopt means that the field does not expire.
struct Field {
  std::string name;
  std::string value;
  std::optional<uint64_t> deadline;
};

types::VelmorValue str(std::string_view s) {
  return types::VelmorValue::from_string(types::shared_bytes::SharedBytes::make(s));
}

// Deadlines sit in a map beside the fields, so a field without one has no entry there. Both sides
// of a comparison are built this way, even when no field expires.
types::VelmorValue hash(const std::vector<Field>& fields) {
  types::HashInner h;
  for (const Field& f : fields) {
    h.fields.insert(f.name, types::ElemBytes(f.value));
    if (f.deadline) h.expiries.insert(f.name, *f.deadline);
  }
  return types::VelmorValue::from_expiring_hash(std::move(h));
}

// A value with its key deadline (0: none).
struct Stored {
  types::VelmorValue value;
  uint64_t deadline = 0;
};

// `deleted` is counted, `changed` and `vanished` are reported by key name, and `nothing` is
// neither counted nor named.
enum class Left { deleted, changed, vanished, nothing };

struct Case {
  std::string name;
  Stored sent;                 // the copy the target accepted
  std::optional<Stored> here;  // what is stored when the deletion runs
  bool held;                   // a move hold was in force
  Left expect;
};

class DeleteMoved : public ::testing::Test {
 protected:
  std::shared_ptr<command_context::Services> services = process::new_services(store::new_store(1, 8));
  uint64_t db = 0;

  // Writes straight to the shard, so a deadline already past can be stored too. The 0 of Stored
  // has to become nullopt here, or it would be passed on as a real deadline at the epoch.
  void put(std::string_view key, const Stored& s) {
    auto w = store::shard_for(services->store, 0, key).write();
    std::optional<uint64_t> d;
    if (s.deadline != 0) d = s.deadline;
    w.map().insert_expiring(key, s.value, d);
  }
  bool present(std::string_view key) {
    auto r = store::shard_for(services->store, 0, key).read();
    return r.map().peek_expiring(key).has_value();
  }
};

TEST_F(DeleteMoved, KeepsAndNamesWhatDiffersFromTheCopySent) {
  // One reading of the clock serves the whole table. `far` is an hour ahead so that it cannot pass
  // while the rows run.
  const uint64_t now = base::clock::real_ms();
  const uint64_t far = now + 3'600'000;
  const uint64_t past = now - 1'000;
  std::vector<Case> cases;
  cases.push_back({"an unchanged key is deleted", {str("v")}, Stored{str("v")}, true, Left::deleted});
  cases.push_back({"an unchanged key with its deadline is deleted", {str("v"), far}, Stored{str("v"), far}, true,
                   Left::deleted});
  cases.push_back({"a new value is kept", {str("v")}, Stored{str("w")}, true, Left::changed});
  // The values are equal; the deadline alone, absent from the copy and present here, is enough to
  // count as a change.
  cases.push_back({"a deadline set meanwhile is kept", {str("v")}, Stored{str("v"), far}, true, Left::changed});
  cases.push_back({"a key gone whose copy has no deadline is named", {str("v")}, std::nullopt, true, Left::vanished});
  cases.push_back({"a key gone whose copy is still alive is named", {str("v"), far}, std::nullopt, true,
                   Left::vanished});
  // The copy's deadline passed a second ago, so the key being gone here agrees with the copy and
  // there is nothing to report.
  cases.push_back({"a key gone whose copy has expired too is left alone", {str("v"), past}, std::nullopt, true,
                   Left::nothing});
  // The copy holds a and f, the store only a. Field f was a second overdue, so it is set aside and
  // the remaining a=x matches.
  cases.push_back({"a hash that lost only expired fields under a hold is deleted",
                   {hash({{"a", "x", std::nullopt}, {"f", "y", past}})},
                   Stored{hash({{"a", "x", std::nullopt}})}, true, Left::deleted});
  // Field f falls due one millisecond after `now`, which may still lie ahead when delete_moved
  // runs, so this row needs the slack.
  cases.push_back({"a field due within the slack counts as expired",
                   {hash({{"a", "x", std::nullopt}, {"f", "y", now + 1}})},
                   Stored{hash({{"a", "x", std::nullopt}})}, true, Left::deleted});
  // The same two hashes as two rows above with only `held` turned off: the missing field now
  // counts as a change.
  cases.push_back({"without a hold the same hash is kept",
                   {hash({{"a", "x", std::nullopt}, {"f", "y", past}})},
                   Stored{hash({{"a", "x", std::nullopt}})}, false, Left::changed});
  cases.push_back({"a live field changed under a hold is kept",
                   {hash({{"a", "x", std::nullopt}, {"f", "y", past}})},
                   Stored{hash({{"a", "z", std::nullopt}})}, true, Left::changed});
  // One millisecond of difference in a live field's deadline is a change; the slack for expiring
  // fields does not loosen this comparison.
  cases.push_back({"a live field's deadline changed under a hold is kept",
                   {hash({{"a", "x", far}, {"f", "y", past}})},
                   Stored{hash({{"a", "x", far + 1}})}, true, Left::changed});

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string key = "k" + std::to_string(i);
    if (c.here) put(key, *c.here);
    // The dump is made from the value alone, so the key's own deadline travels beside it.
    const Outgoing sent{persistence::payload::dump_payload(c.sent.value), key, c.sent.deadline};
    command_context::CommandContext ctx{.argv = {}, .db = db, .services = *services};
    commands::cluster::NotDeleted left = commands::cluster::delete_moved(ctx, db, {&sent, 1}, c.held);
    const std::vector<std::string> just_key{key};
    const std::vector<std::string> none;
    // All three results are checked in each row, so `nothing` demands a count of zero and two
    // empty lists.
    EXPECT_EQ(left.deleted, c.expect == Left::deleted ? 1u : 0u);
    EXPECT_EQ(left.changed, c.expect == Left::changed ? just_key : none);
    EXPECT_EQ(left.vanished, c.expect == Left::vanished ? just_key : none);
    EXPECT_EQ(present(key), c.expect == Left::changed);
  }
}

TEST(WrittenWhileMoving, NamesFiveKeysAndCountsTheRest) {
  struct Row {
    std::vector<std::string> keys;
    bool taken_back;
    std::string want;
  };
  // Seven keys show the cut: five are quoted and 7 - 5 = 2 are counted. The byte 0xFF is not valid
  // UTF-8 and comes out as U+FFFD, the bytes EF BF BD. When the copies were taken back, the advice
  // drops REPLACE, since nothing is left there to overwrite.
  const std::vector<Row> rows = {
      {{"k"}, false,
       "TRYAGAIN a key was written while being migrated, and kept here: 'k'. The copy sent to h:7 may be older; "
       "MIGRATE them again with REPLACE"},
      {{"a", "b"}, true,
       "TRYAGAIN keys were written while being migrated, and kept here: 'a', 'b'. The copies sent to h:7 were "
       "deleted there; MIGRATE them again"},
      {{"1", "2", "3", "4", "5", "6", "7"}, false,
       "TRYAGAIN keys were written while being migrated, and kept here: '1', '2', '3', '4', '5' and 2 more. The "
       "copy sent to h:7 may be older; MIGRATE them again with REPLACE"},
      {{std::string("x\xff", 2)}, false,
       "TRYAGAIN a key was written while being migrated, and kept here: 'x\xEF\xBF\xBD'. The copy sent to h:7 may "
       "be older; MIGRATE them again with REPLACE"},
  };
  for (const Row& r : rows) EXPECT_EQ(commands::cluster::written_while_moving(r.keys, "h:7", r.taken_back), r.want);
}

}  // namespace
