// List family behaviour the end-to-end tests cannot reach: RESP3 replies (no
// HELLO yet), what a move leaves in the store before the pipeline's settle
// step, and moves seen by concurrent readers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "commands/strings/strings.h"
#include "types/list.h"
#include "fixture.h"

namespace lists_test {
namespace {

TEST(Lists, Resp3ClientsGetTheResp2Nulls) {
  Lists f;
  f.protocol = 3;
  EXPECT_EQ(f.run({"LPOP", "none"}), NIL);
  EXPECT_EQ(f.run({"RPOP", "none", "2"}), "*-1\r\n");
  EXPECT_EQ(f.run({"LMPOP", "1", "none", "LEFT"}), "*-1\r\n");
  EXPECT_EQ(f.run({"LMOVE", "none", "d", "LEFT", "LEFT"}), NIL);
  EXPECT_EQ(f.run({"LMOVEM", "none", "d", "LEFT", "LEFT", "EXACTLY", "1", "OBO"}), "*-1\r\n");
  EXPECT_EQ(f.run({"RPUSH", "k", "a"}), integer(1));
  EXPECT_EQ(f.run({"LINDEX", "k", "5"}), NIL);
  EXPECT_EQ(f.run({"LPOS", "k", "zz"}), NIL);
}

TEST(Lists, MoveRemovesTheEmptiedSourceItself) {
  Lists f;
  f.run({"RPUSH", "src", "only"});
  EXPECT_EQ(f.run({"LMOVE", "src", "dst", "LEFT", "RIGHT"}), bulk("only"));
  EXPECT_FALSE(f.exists_raw("src"));  // no settle step ran: the move removed it
  EXPECT_EQ(f.run({"LRANGE", "dst", "0", "-1"}), array({"only"}));
  // A pop leaves its emptied list to the settle step.
  EXPECT_EQ(f.run({"LPOP", "dst"}), bulk("only"));
  EXPECT_TRUE(f.exists_raw("dst"));
}

TEST(Lists, MoveOntoAnotherKindChangesNothing) {
  Lists f;
  f.run({"RPUSH", "src", "a", "b"});
  f.strings_test::Family::run({"SET", "str", "v"});
  EXPECT_EQ(f.run({"LMOVE", "src", "str", "LEFT", "LEFT"}), WRONGTYPE);
  EXPECT_EQ(f.run({"LMOVEM", "src", "str", "LEFT", "LEFT", "COUNT", "2", "BULK"}), WRONGTYPE);
  EXPECT_EQ(f.run({"LRANGE", "src", "0", "-1"}), array({"a", "b"}));
}

// Elements shuttle between two lists in different shards while readers hold
// both shards at once: the total never changes, so no reader sees a moved
// element in neither list or in both.
TEST(ListsConcurrency, MovesAreAtomicToReaders) {
  Lists f;
  const auto& db = store::db_of(f.services->store, 0);
  const std::string a = "left-list";
  std::string b = "right-list";
  while (store::shard_of(a, db->size()) == store::shard_of(b, db->size())) b += "+";
  constexpr int TOTAL = 3;
  f.run({"RPUSH", a, "x", "y", "z"});
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> looks{0};
  auto len_of = [](const store::shard_map::ShardMap& map, std::string_view key) -> std::size_t {
    auto v = map.peek(key);
    if (!v) return 0;
    auto& o = v->value().object<types::ListInner>();
    types::ReadGuard g(o.lock);
    return o.value.items.size();
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      const std::string_view keys[] = {a, b};
      while (!stop.load()) {
        auto held = commands::strings::ReadShards::lock(db, keys);
        if (len_of(held.map(a), a) + len_of(held.map(b), b) != TOTAL) torn.fetch_add(1);
        looks.fetch_add(1);
      }
    });
  // One mover (the pipeline's key stripes keep writers of one key apart).
  for (int i = 0; i < 20000; ++i) {
    f.run({"RPOPLPUSH", a, b});
    f.run({"LMOVEM", b, a, "RIGHT", "LEFT", "COUNT", "2", "BULK"});
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_GT(looks.load(), 0);
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace lists_test
