// The record of the take-overs a source asked for: on disk before the request
// goes out, back whole after a restart with its slots held, gone once each
// outcome is known; and its writers never share a temporary file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cluster/takeover_record.h"

namespace takeover_record_test {
namespace {

using namespace velmor;
namespace mig = cluster::migration;
using cluster::NodeId;
using mig::OpenTakeover;
using mig::TakeoverRecord;

// Task ids here are 40 characters long: the parser test at the end shows a line with a shorter id
// being left out, so a shortened constant would break the restart tests too.
const std::string TASK_A(40, 'a');
const std::string TASK_B(40, 'b');
const NodeId DEST = NodeId::from_valid(std::string(40, 'd'));

// Owns one directory in the system's temporary path for the length of a test. The process id in
// its name keeps test processes running side by side apart, and the constructor clears whatever an
// earlier run left under the same name. Each test passes a name of its own.
struct Dir {
  std::filesystem::path path;
  explicit Dir(const std::string& name)
      : path(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
  }
  ~Dir() { std::filesystem::remove_all(path); }
  // The name here and the one others() filters on must stay equal; otherwise the record itself
  // would be counted as a leftover temporary file.
  std::string file() const { return (path / "nodes.conf.takeovers").string(); }
  // A missing file reads as empty text, so a test that must tell "no file" from "an empty file"
  // asks the filesystem instead.
  std::string read() const {
    std::ifstream in(file());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Every name in the directory but the record itself (temporary files left).
  std::vector<std::string> others() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(path))
      if (e.path().filename() != "nodes.conf.takeovers") out.push_back(e.path().filename().string());
    return out;
  }
};

// load() gives either the list or a text. The text fails the test without stopping it, and the
// empty list returned then lets the caller's comparison run on instead of throwing from std::get.
std::vector<OpenTakeover> loaded(TakeoverRecord& r) {
  std::variant<std::vector<OpenTakeover>, std::string> got = r.load();
  EXPECT_TRUE(std::holds_alternative<std::vector<OpenTakeover>>(got));
  return std::holds_alternative<std::vector<OpenTakeover>>(got) ? std::get<std::vector<OpenTakeover>>(got)
                                                                 : std::vector<OpenTakeover>();
}

TEST(TakeoverRecord, ARestartBringsBackWhatWasAskedWithItsSlotsHeldUntilSettled) {
  Dir dir("velmor_takeovers");
  // Both ends of a range belong to it: {7, 10} covers slots 7, 8, 9 and 10, and {100, 100} is a
  // single slot. Slot 16383 is the highest one there is.
  const OpenTakeover a{TASK_A, DEST, {{7, 10}}, std::nullopt};
  const OpenTakeover b{TASK_B, DEST, {{100, 100}, {16383, 16383}}, std::nullopt};
  {
    TakeoverRecord live;
    live.set_path(dir.file());
    ASSERT_EQ(live.open(a), std::nullopt);
    ASSERT_EQ(live.open(b), std::nullopt);
    // One line for each take-over, in the order they were opened: task id, destination, then the
    // ranges separated by spaces. The text is compared whole, so a change of format shows here
    // first.
    EXPECT_EQ(dir.read(), TASK_A + " " + std::string(DEST.view()) + " 7-10\n" + TASK_B + " " +
                              std::string(DEST.view()) + " 100-100 16383-16383\n");
    // The process that asked holds nothing itself: its pause holds the writes.
    EXPECT_FALSE(live.any_unsettled());
    EXPECT_TRUE(dir.others().empty()) << "no temporary file is left";
  }  // a crash

  // A new object on the same path plays the restarted process. Unlike the one that asked, it has
  // no pause to rely on, so what it loads counts as unsettled and holds its slots.
  TakeoverRecord back;
  back.set_path(dir.file());
  EXPECT_EQ(loaded(back), (std::vector<OpenTakeover>{a, b}));
  EXPECT_EQ(back.all(), (std::vector<OpenTakeover>{a, b}));
  ASSERT_TRUE(back.any_unsettled());
  struct Slot {
    uint16_t slot;
    bool held;
  };
  // The slots are picked at the edges: 6 and 11 lie just outside 7-10, 99 and 101 on either side
  // of 100, and 16382 just below the last range.
  for (const Slot s : {Slot{6, false}, Slot{7, true}, Slot{10, true}, Slot{11, false}, Slot{99, false},
                       Slot{100, true}, Slot{101, false}, Slot{16382, false}, Slot{16383, true}})
    EXPECT_EQ(back.unsettled(s.slot), s.held) << s.slot;

  // Settling frees the slots in memory and also rewrites the file, so the line of A is gone while
  // that of B stays as it was.
  back.settle(TASK_A);
  EXPECT_FALSE(back.unsettled(7));
  EXPECT_FALSE(back.unsettled(10));
  EXPECT_TRUE(back.unsettled(100));
  EXPECT_EQ(dir.read(), TASK_B + " " + std::string(DEST.view()) + " 100-100 16383-16383\n");

  // A second restart before the last outcome brings back the same state.
  {
    TakeoverRecord again;
    again.set_path(dir.file());
    EXPECT_EQ(loaded(again), (std::vector<OpenTakeover>{b}));
    EXPECT_TRUE(again.unsettled(16383));
    EXPECT_FALSE(again.unsettled(7));
  }

  // With the last take-over settled the file is removed, not left empty. Loading from the missing
  // path then has to give an empty list and not the error text, as on a node's first start.
  back.settle(TASK_B);
  EXPECT_FALSE(back.any_unsettled());
  EXPECT_FALSE(back.unsettled(100));
  EXPECT_FALSE(std::filesystem::exists(dir.file())) << "nothing open: no file";
  TakeoverRecord empty;
  empty.set_path(dir.file());
  EXPECT_TRUE(loaded(empty).empty());
  EXPECT_FALSE(empty.any_unsettled());
}

TEST(TakeoverRecord, AnInheritedTakeOverIsHeldAtOnceAndComesBackWithTheSourceItIsAskedFor) {
  Dir dir("velmor_takeovers_inherited");
  const NodeId former = NodeId::from_valid(std::string(40, 'e'));
  // The last field tells the two kinds apart: nullopt for a request of this node's own, or the id
  // of the source the take-over is asked for.
  const OpenTakeover own{TASK_A, DEST, {{7, 7}}, std::nullopt};
  const OpenTakeover inherited{TASK_B, DEST, {{100, 101}}, former};
  TakeoverRecord live;
  live.set_path(dir.file());
  ASSERT_EQ(live.open(own), std::nullopt);
  // hold() changes memory only: slots 100 and 101 are refused at once, while the file still has
  // just the first line until rewrite() is called.
  live.hold(inherited);
  // Held before anything is written: a write right after the promotion is
  // refused, by the text of the take-over that holds its slot.
  EXPECT_TRUE(live.unsettled(100));
  EXPECT_TRUE(live.unsettled(101));
  EXPECT_FALSE(live.unsettled(102));
  EXPECT_FALSE(live.unsettled(7)) << "the node's own request is held by its pause, not here";
  EXPECT_EQ(live.refusal(100), mig::TAKEOVER_INHERITED);
  EXPECT_EQ(dir.read(), TASK_A + " " + std::string(DEST.view()) + " 7-7\n");
  // rewrite() writes the whole set, the opened and the held take-overs together. The held one gets
  // a trailing "for=" with its source, which lets a later load tell it from the node's own.
  ASSERT_EQ(live.rewrite(), std::nullopt);
  EXPECT_EQ(dir.read(), TASK_A + " " + std::string(DEST.view()) + " 7-7\n" + TASK_B + " " + std::string(DEST.view()) +
                            " 100-101 for=" + std::string(former.view()) + "\n");

  TakeoverRecord back;
  back.set_path(dir.file());
  // After a load both take-overs hold their slots, and the refusal follows the kind: slot 100
  // gives the inherited text, slot 7 the unsettled one.
  EXPECT_EQ(loaded(back), (std::vector<OpenTakeover>{own, inherited}));
  EXPECT_EQ(back.refusal(100), mig::TAKEOVER_INHERITED);
  EXPECT_EQ(back.refusal(7), mig::TAKEOVER_UNSETTLED);
  live.settle(TASK_B);
  EXPECT_FALSE(live.unsettled(100));
  EXPECT_EQ(dir.read(), TASK_A + " " + std::string(DEST.view()) + " 7-7\n");
}

TEST(TakeoverRecord, ATakeOverThatCannotBeWrittenIsNotRecorded) {
  Dir dir("velmor_takeovers_gone");
  TakeoverRecord r;
  r.set_path(dir.file());
  ASSERT_EQ(r.open(OpenTakeover{TASK_A, DEST, {{1, 1}}, std::nullopt}), std::nullopt);
  // The directory is gone: nothing can reach the disk any more.
  std::filesystem::remove_all(dir.path);
  // A failed open() returns a text and must leave the set as it was before the call. Were B kept
  // in memory, all() would list a take-over that no restart could bring back.
  const std::optional<std::string> refused = r.open(OpenTakeover{TASK_B, DEST, {{2, 2}}, std::nullopt});
  ASSERT_TRUE(refused.has_value()) << "the request must not go out";
  EXPECT_EQ(r.all(), (std::vector<OpenTakeover>{OpenTakeover{TASK_A, DEST, {{1, 1}}, std::nullopt}}));
  std::filesystem::create_directories(dir.path);
}

TEST(TakeoverRecord, WritersAtOnceLeaveTheNewestSetAndNoTemporaryFile) {
  Dir dir("velmor_takeovers_many");
  TakeoverRecord r;
  r.set_path(dir.file());
  std::vector<std::thread> writers;
  // Eight threads share one record, each with an id and a slot of its own: thread 3 uses 39 times
  // 'a' followed by '3', and slot 3.
  for (int w = 0; w < 8; ++w)
    writers.emplace_back([&r, w] {
      const std::string id = std::string(39, 'a') + static_cast<char>('0' + w);
      for (int i = 0; i < 20; ++i) {
        // Each open has to succeed while other threads rewrite the same file. Two writers sharing
        // a temporary file could take it from under each other and fail here.
        EXPECT_EQ(r.open(OpenTakeover{id, DEST, {{static_cast<uint16_t>(w), static_cast<uint16_t>(w)}}, std::nullopt}),
                  std::nullopt);
        // The last round, i = 19, is left open, so every thread ends with exactly one take-over in
        // the record.
        if (i != 19) r.settle(id);
      }
    });
  for (std::thread& t : writers) t.join();
  TakeoverRecord back;
  back.set_path(dir.file());
  // Eight entries are expected from disk, not from memory. An older set landing on top of a newer
  // one would lack the id of a thread that finished late.
  EXPECT_EQ(loaded(back).size(), 8u) << dir.read();
  EXPECT_TRUE(dir.others().empty());
}

TEST(TakeoverRecord, LinesThatDoNotParseAreLeftOut) {
  const std::string d(DEST.view());
  // One fault spoils a whole line: a short id, the reversed range 5-4, a malformed node id, no
  // range at all, a malformed source, or a source without ranges. In "3-3 16384-16384" the good
  // first range does not save the line, since slots end at 16383. The last line, 9-9, counts
  // although no newline ends it.
  const std::vector<OpenTakeover> got = mig::parse_takeovers(
      TASK_A + " " + d + " 1-2\n" + "short " + d + " 1-2\n" + TASK_B + " " + d + " 5-4\n" + TASK_B + " nodeid 1-2\n" +
      TASK_B + " " + d + "\n" + TASK_B + " " + d + " 3-3 16384-16384\n" + TASK_B + " " + d + " 4-4 for=nodeid\n" +
      TASK_B + " " + d + " for=" + d + "\n" + TASK_B + " " + d + " 9-9");
  EXPECT_EQ(got, (std::vector<OpenTakeover>{OpenTakeover{TASK_A, DEST, {{1, 2}}, std::nullopt}, OpenTakeover{TASK_B, DEST, {{9, 9}}, std::nullopt}}));
  // Writing the parsed list back ends every line with a newline, including the one that was read
  // without it.
  EXPECT_EQ(mig::takeovers_text(got), TASK_A + " " + d + " 1-2\n" + TASK_B + " " + d + " 9-9\n");
}

}  // namespace
}  // namespace takeover_record_test
