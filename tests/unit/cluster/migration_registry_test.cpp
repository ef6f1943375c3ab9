// Slot ranges, the single owner of an import's slots, the migration task
// registry (overlap refusal, the finished tasks it keeps, failover fences)
// a deletion run's choice of slots, and the record of imports under way.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <string_view>
#include <variant>
#include <vector>

#include "cluster/migration/flow.h"
#include "cluster/migration_records.h"
#include "cluster/state.h"
#include "state_fixture.h"

namespace migration_registry_test {
namespace {

using namespace velmor;
namespace mig = cluster::migration;
using cluster::MASTER;
using cluster::MYSELF;
using cluster::NodeId;
using cluster_fixture::own;
using mig::Range;

// Each id is 40 hexadecimal digits, the form NodeId::from_valid is given throughout. ME is the
// node whose state the tests build, and OTHER is the master that task() names as source unless
// told otherwise.
constexpr std::string_view ME = "1111111111111111111111111111111111111111";
constexpr std::string_view OTHER = "2222222222222222222222222222222222222222";
constexpr std::string_view THIRD = "3333333333333333333333333333333333333333";

// Lets a case pass a braced list of words. The views point at string literals, which outlive the
// call. The result holds either the ranges or the error text, so comparing it whole also catches
// an answer of the wrong kind.
std::variant<std::vector<Range>, std::string> parse(std::vector<std::string_view> words) {
  return mig::parse_ranges(words);
}

TEST(ParseRanges, ReadsPairsInOrderAndRefusesBadOnes) {
  struct Case {
    std::vector<std::string_view> words;
    std::variant<std::vector<Range>, std::string> want;
  };
  const std::string unpaired = "slot ranges are given as pairs: start-slot end-slot";
  const std::string invalid = "Invalid or out of range slot";
  // Both ends of a range belong to it: 9000 9000 is one slot, and 0-10 with 10-20 overlap because
  // they share slot 10. Ranges come back in the order given, 9000 before 0 here, yet an overlap is
  // found in either order, as 20-30 followed by 0-20 shows. The highest slot is 16383.
  const Case cases[] = {
      {{"0", "16383"}, std::vector<Range>{{0, 16383}}},
      {{"+5", "+6"}, std::vector<Range>{{5, 6}}},
      {{"9000", "9000", "0", "99"}, std::vector<Range>{{9000, 9000}, {0, 99}}},
      {{}, unpaired},
      {{"7"}, unpaired},
      {{"1", "2", "3"}, unpaired},
      {{"0", "16384"}, invalid},
      {{"-1", "5"}, invalid},
      {{" 1", "5"}, invalid},
      {{"1x", "5"}, invalid},
      {{"\xff", "5"}, invalid},
      {{"10", "5"}, std::string("start slot 10 is greater than end slot 5")},
      {{"0", "10", "10", "20"}, std::string("slot ranges overlap")},
      {{"20", "30", "0", "20"}, std::string("slot ranges overlap")},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.words), c.want) << testing::PrintToString(c.words);
}

TEST(SingleOwner, NamesTheOneOtherOwnerOrSaysWhyNot) {
  auto s = cluster_fixture::state_with(
      ME, {{ME, MYSELF | MASTER, std::nullopt}, {OTHER, MASTER, std::nullopt}, {THIRD, MASTER, std::nullopt}});
  // Slots 0-99, 100-199 and 200-299 have an owner each and the rest have none, which is what makes
  // 5000 an unassigned slot below.
  own(*s, 0, 99, OTHER);
  own(*s, 100, 199, THIRD);
  own(*s, 200, 299, ME);
  struct Case {
    std::vector<Range> ranges;
    std::variant<NodeId, std::string> want;
  };
  // Range 90-110 crosses the border between 99 and 100, so it has two owners. With 250-260 listed
  // before 210-220 the message names 250: the first own slot in the order given, not the lowest.
  // Range 10-5 is built by hand, as parse_ranges would refuse it; it covers no slot and so counts
  // as giving none.
  const Case cases[] = {
      {{{0, 99}}, NodeId::from_valid(OTHER)},
      {{{10, 20}, {50, 60}}, NodeId::from_valid(OTHER)},
      {{{90, 110}}, std::string("the slots are owned by more than one node; import each owner's slots separately")},
      {{{0, 10}, {250, 260}, {210, 220}}, std::string("I already own slot 250")},
      {{{5000, 5000}}, std::string("slot 5000 is not assigned to any node")},
      {{{10, 5}}, std::string("no slots given")},
  };
  for (const Case& c : cases) EXPECT_EQ(mig::single_owner(*s, c.ranges), c.want) << mig::ranges_text(c.ranges);
}

// The task runs from source to ME. Passing Migrate changes the operation alone, not source or
// dest, so the overlap tests using it depend on the ranges and the operation. The state keeps its
// default, which the registry treats as in progress until finish() is called.
mig::Task task(std::string id, std::vector<Range> ranges, mig::Operation op = mig::Operation::Import,
               std::string_view source = OTHER) {
  mig::Task t;
  t.id = std::move(id);
  t.ranges = std::move(ranges);
  t.operation = op;
  t.source = NodeId::from_valid(source);
  t.dest = NodeId::from_valid(ME);
  return t;
}

TEST(Registry, RefusesOverlapWithTasksInProgressOnly) {
  mig::Registry r;
  ASSERT_EQ(r.add(task("a", {{0, 99}})), std::nullopt);
  ASSERT_EQ(r.add(task("b", {{200, 299}}, mig::Operation::Migrate)), std::nullopt);
  const std::string busy = "a migration of some of these slots is already in progress";
  // The refused adds must leave no record behind: "c" is tried three times here, and the list of
  // ids at the end holds it once.
  EXPECT_EQ(r.add(task("c", {{99, 99}})), busy);          // touches one slot
  EXPECT_EQ(r.add(task("c", {{150, 200}})), busy);        // a migrate counts too
  EXPECT_EQ(r.add(task("c", {{100, 199}})), std::nullopt);  // between them
  r.finish("a", mig::TaskState::Failed, std::string("gone"));
  EXPECT_EQ(r.add(task("d", {{0, 50}})), std::nullopt);  // overlaps a finished task only
  // A second task under an id replaces every record of it.
  r.finish("d", mig::TaskState::Canceled, std::nullopt);
  EXPECT_EQ(r.add(task("d", {{60, 70}})), std::nullopt);
  std::vector<std::string> ids;
  for (const mig::Task& t : r.all()) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(Registry, KeepsSixtyFourFinishedTasksAndEveryTaskInProgress) {
  mig::Registry r;
  // This is the oldest record and it stays in progress, so trimming by age alone would drop it
  // first.
  ASSERT_EQ(r.add(task("running", {{16000, 16000}})), std::nullopt);
  for (int i = 0; i < 64; ++i) {
    const std::string id = "done" + std::to_string(i);
    // Each task takes a slot of its own, 0 to 63, apart from 16000 and 500, so no add can be
    // refused for overlap.
    ASSERT_EQ(r.add(task(id, {{static_cast<uint16_t>(i), static_cast<uint16_t>(i)}})), std::nullopt);
    r.finish(id, mig::TaskState::Completed, std::nullopt);
  }
  ASSERT_EQ(r.all().size(), 65u);
  ASSERT_EQ(r.add(task("new", {{500, 500}})), std::nullopt);
  const std::vector<mig::Task> all = r.all();
  // The add would have made 66 records. What stays is "running", done1 to done63 and "new", 1 + 63
  // + 1 = 65, so room is made when a task is added, at the cost of a finished one.
  ASSERT_EQ(all.size(), 65u);
  EXPECT_EQ(all.front().id, "running");
  EXPECT_EQ(all[1].id, "done1");  // done0, the oldest finished, went
  EXPECT_EQ(all.back().id, "new");
}

TEST(Registry, FinishChangesATaskInProgressOnce) {
  mig::Registry r;
  ASSERT_EQ(r.add(task("a", {{0, 9}})), std::nullopt);
  r.finish("a", mig::TaskState::Failed, std::string("first"));
  // A copy taken before the second finish(), to compare the end time with afterwards.
  const mig::Task first = *r.get("a");
  r.finish("a", mig::TaskState::Completed, std::string("second"));
  const mig::Task after = *r.get("a");
  EXPECT_EQ(after.state, mig::TaskState::Failed);
  EXPECT_EQ(after.last_error, "first");
  EXPECT_EQ(after.end_time, first.end_time);
  // Without this check, two end times that were both left at zero would pass as equal.
  EXPECT_NE(after.end_time, 0u);
}

TEST(Registry, CopiesShareTheFlagsWithTheRecord) {
  mig::Registry r;
  ASSERT_EQ(r.add(task("a", {{0, 9}})), std::nullopt);
  ASSERT_EQ(r.add(task("b", {{10, 19}})), std::nullopt);
  // The copy is taken before the cancel, yet it sees the flag rise, because cancel is held through
  // a pointer that copy and record share. Code working from a copy can thus learn of a cancel
  // without asking the registry again.
  const mig::Task copy = *r.get("a");
  // The result counts the tasks flagged. Flagging does not end a task: "a" counts again in the
  // next cancel, and "b" leaves the count only through finish().
  EXPECT_EQ(r.cancel(std::string_view("a")), 1u);
  EXPECT_TRUE(copy.cancel->load());
  EXPECT_FALSE(r.get("b")->cancel->load());
  EXPECT_EQ(r.cancel(std::nullopt), 2u);  // flagged again while still in progress
  r.finish("b", mig::TaskState::Canceled, std::nullopt);
  EXPECT_EQ(r.cancel(std::nullopt), 1u);
}

TEST(Registry, FencesFailoversThatWouldRaceAnImport) {
  const NodeId source = NodeId::from_valid(OTHER);
  {
    mig::Registry r;
    ASSERT_EQ(r.add(task("a", {{0, 99}, {5000, 5000}})), std::nullopt);
    // From here on the import can no longer be abandoned, so a failover of its source has to be
    // refused instead.
    r.update("a", std::nullopt, [](mig::Task& t) { t.taking_over = true; });
    const std::string taking = "this node is taking slots 0-99 5000-5000 over in an atomic slot migration";
    EXPECT_EQ(r.fence_imports(source, "why"), taking);
    // Without a named master the fence applies to the import whatever its source is.
    EXPECT_EQ(r.fence_imports(std::nullopt, "why"), taking);
    EXPECT_EQ(r.fence_imports(NodeId::from_valid(THIRD), "why"), std::nullopt);  // another master's failover
    // None of the three calls above may have abandoned the import: two were refused and one
    // concerned another master.
    EXPECT_FALSE(r.get("a")->abandoned->load());
  }
  {
    mig::Registry r;
    ASSERT_EQ(r.add(task("done", {{0, 9}})), std::nullopt);
    r.finish("done", mig::TaskState::Completed, std::nullopt);
    ASSERT_EQ(r.add(task("live", {{10, 19}})), std::nullopt);
    const std::optional<std::string> refused = r.fence_imports(source, "why");
    ASSERT_TRUE(refused.has_value());
    // A recently completed import refuses the failover too. The refusal comes before any
    // abandoning, so "live" is left untouched.
    EXPECT_TRUE(refused->starts_with("this node took slots 0-9 over from that master ")) << *refused;
    EXPECT_FALSE(r.get("live")->abandoned->load());
    // Three seconds later the same failover abandons the import in progress.
    r.update("done", std::nullopt, [](mig::Task& t) { *t.finished_at_us -= 3'000'000; });
    // Moving the finish time back by 3,000,000 microseconds stands for the wait, so the test need
    // not sleep. No value returned means the failover may go on, and its reason becomes the error
    // of the import it abandoned.
    EXPECT_EQ(r.fence_imports(source, "a replica is elected"), std::nullopt);
    EXPECT_TRUE(r.get("live")->abandoned->load());
    EXPECT_EQ(r.get("live")->last_error, "a replica is elected");
    EXPECT_EQ(r.fence_imports(source, "again"), std::nullopt);
    EXPECT_EQ(r.get("live")->last_error, "a replica is elected");  // only a new abandonment says why
  }
}

TEST(Registry, SlotsMigratedAwayAreHeldUntilTheirHandOverBegins) {
  mig::Registry r;
  const auto migrate = mig::Operation::Migrate;
  ASSERT_EQ(r.add(task("copying", {{0, 9}}, migrate)), std::nullopt);
  ASSERT_EQ(r.add(task("failed", {{10, 19}}, migrate)), std::nullopt);
  r.finish("failed", mig::TaskState::Failed, std::string("the destination claimed them"));
  ASSERT_EQ(r.add(task("handing", {{20, 29}}, migrate)), std::nullopt);
  // The flag alone releases the slots; the task itself is still in progress.
  r.update("handing", std::nullopt, [](mig::Task& t) { t.handing_over = true; });
  ASSERT_EQ(r.add(task("done", {{30, 39}}, migrate)), std::nullopt);
  r.finish("done", mig::TaskState::Completed, std::nullopt);
  // Slots 40-49 went away and came back by a later import, which decides.
  ASSERT_EQ(r.add(task("away", {{40, 49}}, migrate)), std::nullopt);
  r.finish("away", mig::TaskState::Failed, std::nullopt);
  ASSERT_EQ(r.add(task("back", {{40, 49}})), std::nullopt);
  r.finish("back", mig::TaskState::Failed, std::nullopt);
  // Slots 0 and 9 are still being copied, and 15 belongs to a migration that failed before its
  // hand-over, so these are held. 25 is being handed over, 35 was completed, 45 is decided by the
  // later import although that one failed, and 60 has no task.
  EXPECT_EQ(r.not_handed_over(std::vector<uint16_t>{0, 9, 15, 25, 35, 45, 60}), (std::vector<uint16_t>{0, 9, 15}));
  // Once every migration away has reached its hand-over or ended in it,
  // nothing is held.
  r.update("copying", std::nullopt, [](mig::Task& t) { t.handing_over = true; });
  // Unlike finish(), update() still changes a task that has already ended.
  r.update("failed", std::nullopt, [](mig::Task& t) { t.handing_over = true; });
  EXPECT_TRUE(r.not_handed_over(std::vector<uint16_t>{0, 15}).empty());
}

TEST(DeleteRun, TakesOnlySlotsNobodyHereClaims) {
  auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER, std::nullopt}, {OTHER, MASTER, std::nullopt}});
  own(*s, 0, 99, OTHER);
  own(*s, 100, 199, ME);
  ASSERT_EQ(s->registry.add(task("imp", {{50, 59}})), std::nullopt);
  // Slot 10 is given twice but must be reported once by still_deleting().
  const std::vector<uint16_t> slots{10, 10, 55, 150, 20};
  {
    // The inner block sets the lifetime of both runs: they hold their slots until it closes, and
    // the check after it relies on that.
    mig::DeleteRun run = mig::DeleteRun::begin(*s, slots, std::nullopt);
    EXPECT_TRUE(run.active(10));
    EXPECT_TRUE(run.active(20));
    EXPECT_FALSE(run.active(55));   // an import in progress covers it
    EXPECT_FALSE(run.active(150));  // owned here
    EXPECT_EQ(s->deletions->still_deleting(std::vector<uint16_t>{10, 20, 55}), (std::vector<uint16_t>{10, 20}));
    // The import passed over does not protect its own slots.
    mig::DeleteRun own_import = mig::DeleteRun::begin(*s, slots, std::string_view("imp"));
    // Naming "imp" leaves that import out of the claims, so slot 55, refused to the first run, is
    // active in this one.
    EXPECT_TRUE(own_import.active(55));

    // A slot given to this node again leaves the run at its next batch.
    s->deletions->raise_claims(std::vector<uint16_t>{20});
    const std::vector<std::string> keys{"{a}x", "{b}x"};  // slots 15495 and 3300: not in the run
    std::vector<std::string> in_run;
    // Looks for one key that hashes to slot 10 and then one for slot 20, in that order, because
    // the flags checked below follow the order of the keys. The bound keeps a failed search from
    // looping for ever, and the size check after it reports one.
    for (int i = 0; in_run.size() < 2 && i < 100000; ++i) {
      const std::string k = "k" + std::to_string(i);
      const uint16_t slot = cluster::key_hash_slot(k);
      if ((slot == 10 && in_run.empty()) || (slot == 20 && in_run.size() == 1)) in_run.push_back(k);
    }
    ASSERT_EQ(in_run.size(), 2u);
    std::vector<bool> flags;
    s->deletions->with([&](mig::DeletionCounts& c) { flags = run.still_to_delete(c, in_run); });
    // The key in slot 20 is spared because the claim was raised after the run began, and kept()
    // counts it.
    EXPECT_EQ(flags, (std::vector<bool>{true, false}));
    EXPECT_EQ(run.kept(), 1u);
    s->deletions->with([&](mig::DeletionCounts& c) { flags = run.still_to_delete(c, keys); });
    EXPECT_EQ(flags, (std::vector<bool>{false, false}));
  }
  EXPECT_TRUE(s->deletions->still_deleting(slots).empty());  // ended runs give their slots back
}

// A file that is missing or cannot be opened gives an empty string, which the writers' test counts
// as a broken record.
std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(ImportsRecord, WritersInTurnLeaveTheNewestSetWhole) {
  // Imports begin and end on several threads at once, each rewriting the
  // record after its change. Right after a writer's rewrite the record holds
  // whole lines, among them its own import (still in progress): no writer
  // renamed another's half-written file away, nor an older set over it.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "imports_record_test";
  // Clears what an interrupted earlier run may have left, so that no old record can be read as a
  // new one.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "nodes.conf.imports";
  auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER, std::nullopt}, {OTHER, MASTER, std::nullopt}},
                                       {.config_file = (dir / "nodes.conf").string()});
  constexpr int THREADS = 6;
  constexpr int ROUNDS = 150;
  // Each thread writes to its own list, so no lock is needed, and the main thread reads them after
  // the joins.
  std::vector<std::string> broken[THREADS];
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        // Gives every import its own slot: thread 2 in round 7 takes 2 * 150 + 7 = 307, and the
        // highest is 899. Since none overlap, any refusal is an error.
        const auto slot = static_cast<uint16_t>(t * ROUNDS + i);
        if (s->registry.add(task(id, {{slot, slot}}))) {
          broken[t].push_back("refused " + id);
          continue;
        }
        mig::save_imports(*s);
        // Another thread may have replaced the file since this one's rewrite. The check still
        // holds, because this import is in progress until finish() below and any newer set must
        // include it.
        const std::string text = file_text(file);
        const std::string mine = id + " " + std::to_string(slot) + "-" + std::to_string(slot) + "\n";
        // Emptiness is tested first, since back() needs a character. The line must follow a
        // newline or open the file, so that a match inside a longer line does not count.
        if (text.empty() || text.back() != '\n' || (text.find("\n" + mine) == std::string::npos &&
                                                     text.rfind(mine, 0) != 0))
          broken[t].push_back(id + " after its own rewrite: " + text);
        // Every other import ends, so the sets keep changing both ways.
        if (i % 2 == 1) {
          s->registry.finish(id, mig::TaskState::Completed, std::nullopt);
          mig::save_imports(*s);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // The message is built only when the check fails, so front() is not called on an empty list.
  for (int t = 0; t < THREADS; ++t) EXPECT_TRUE(broken[t].empty()) << broken[t].front();
  // The last rewrite read the registry last: the record is its set exactly.
  std::string want;
  // Even rounds leave their import in progress, 75 for each thread, so 450 lines are expected, in
  // the order all() gives them.
  for (const mig::Task& t : s->registry.all())
    if (t.in_progress()) want += t.id + " " + mig::ranges_text(t.ranges) + "\n";
  EXPECT_EQ(file_text(file), want);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace migration_registry_test
