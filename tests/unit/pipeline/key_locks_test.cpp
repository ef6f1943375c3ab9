// Which write-order key locks a command takes, and how.
#include <gtest/gtest.h>

#include <algorithm>

#include "pipeline/key_locks.h"
#include "fixture.h"
#include "sync/write_order.h"

using namespace velmor;

namespace pipeline_test {
namespace {

// The modes a row can expect for its keys: no lock at all, a hold that other writers may share, or
// a claim of the key for one writer.
enum class Mode { none, shared, exclusive };

// How the key is held by this thread's guard, seen from outside.
Mode mode_of(uint64_t db, std::string_view key) {
  // A claim is tested before the shared count, so a claimed key reports exclusive whatever that
  // count is.
  const sync::write_order::KeyHold h = sync::write_order::hold_of(db, key);
  if (h.claimed) return Mode::exclusive;
  return h.shared > 0 ? Mode::shared : Mode::none;
}

// No command is executed here. Each row calls key_stripes directly and compares the held ids, the
// mode of each key and the thread's HELD state.
TEST_F(PipelineTest, WritesTakeTheirKeysStripesSharedOnlyWhileNobodyObserves) {
  struct Case {
    std::vector<std::string> args;
    bool observed;
    bool index_exists;
    std::vector<std::pair<uint64_t, std::string>> keys;  // (database, key) held
    Mode mode;
  };
  // An observer turns the shared writes SET, VADD and MSET exclusive, and an existing index does
  // the same to HSET. COPY a b db 5 is expected to hold both names in both databases, while MOVE k
  // 0 stays in database 0 and holds a single key.
  const std::vector<Case> cases = {
      {{"GET", "k"}, false, false, {}, Mode::none},
      {{"SET", "k", "v"}, false, false, {{0, "k"}}, Mode::shared},
      {{"SET", "k", "v"}, true, false, {{0, "k"}}, Mode::exclusive},
      {{"INCR", "k"}, false, false, {{0, "k"}}, Mode::shared},
      {{"VADD", "v", "VALUES", "1", "1", "e"}, false, false, {{0, "v"}}, Mode::shared},
      {{"VADD", "v", "VALUES", "1", "1", "e"}, true, false, {{0, "v"}}, Mode::exclusive},
      {{"VREM", "v", "e"}, false, false, {{0, "v"}}, Mode::exclusive},
      {{"HSET", "h", "f", "v"}, false, false, {{0, "h"}}, Mode::shared},
      {{"HSET", "h", "f", "v"}, false, true, {{0, "h"}}, Mode::exclusive},
      {{"MSET", "a", "1", "b", "2"}, false, false, {{0, "a"}, {0, "b"}}, Mode::shared},
      {{"MSET", "a", "1", "b", "2"}, true, false, {{0, "a"}, {0, "b"}}, Mode::exclusive},
      {{"DEL", "a", "b", "a"}, false, false, {{0, "a"}, {0, "b"}}, Mode::exclusive},
      {{"MOVE", "k", "3"}, false, false, {{0, "k"}, {3, "k"}}, Mode::exclusive},
      {{"MOVE", "k", "0"}, false, false, {{0, "k"}}, Mode::exclusive},
      {{"COPY", "a", "b", "db", "5"}, false, false, {{0, "a"}, {0, "b"}, {5, "a"}, {5, "b"}}, Mode::exclusive},
  };
  for (const Case& c : cases) {
    services->search->any_index = c.index_exists;
    std::vector<std::string_view> argv(c.args.begin(), c.args.end());
    uint64_t db = 0;
    command_context::CommandContext ctx = bare_context(argv, db, *services);
    const bool is_write = c.args[0] != "GET";
    // The guard lives for one pass. Its locks have to be gone before the next row, whose hold_of
    // checks would otherwise see them.
    sync::write_order::OrderGuard g = pipeline::key_stripes(ctx, c.args[0], is_write, c.observed);

    std::vector<uint64_t> want;
    for (const auto& [d, k] : c.keys) want.push_back(sync::write_order::key_id(d, k));
    // The lists are compared element by element, so the expected ids are sorted and repeated ids
    // dropped, as two pairs that give the same id are held once.
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    const sync::write_order::KeyList held = g.held();
    EXPECT_EQ(std::vector<uint64_t>(held.begin(), held.end()), want) << c.args[0];
    for (const auto& [d, k] : c.keys) EXPECT_EQ(mode_of(d, k), c.mode) << c.args[0];
    EXPECT_EQ(sync::write_order::HELD, want.empty() ? sync::write_order::HELD_NONE : sync::write_order::HELD_STRIPES) << c.args[0];
  }
  services->search->any_index = false;
  // The last guard has been destroyed by now, so the thread must hold nothing.
  EXPECT_EQ(sync::write_order::HELD, sync::write_order::HELD_NONE);
}

}  // namespace
}  // namespace pipeline_test
