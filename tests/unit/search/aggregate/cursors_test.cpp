// The cursor table on a clock the test moves: batches and the read that
// empties a cursor, COUNT for one read, the index and owner checks, idle expiry, the
// cap, and a whole run from rows to cursor replies.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "reply_fixture.h"
#include "rows_fixture.h"
#include "search/aggregate/cursors.h"
#include "search/aggregate/output.h"
#include "search/aggregate/pipeline.h"

namespace aggregate_cursors_test {
namespace {

namespace a = velmor::search::aggregate;
using aggregate_fixture::Words;
using aggregate_reply::parse;
using aggregate_reply::Reply;

int64_t NOW_US = 1'000'000;
// The login that opens the cursors of these tests.
const a::CursorOwner ME{"app", 7};
int64_t fake_clock() { return NOW_US; }

std::vector<a::PairList> numbered(int n) {
  std::vector<a::PairList> out;
  for (int i = 0; i < n; ++i) out.push_back({{"n", std::to_string(i)}});
  return out;
}

// The cursor reply's parts: the row values of field n, and the id.
struct Batch {
  std::vector<std::string> values;
  uint64_t id = 0;
};

Batch batch_of(const std::string& frame) {
  const Reply r = parse(frame);
  EXPECT_EQ(r.items.size(), 2u) << frame;
  Batch b;
  const Reply& result = r.items.at(0);
  EXPECT_EQ(result.items.at(0).integer, static_cast<int64_t>(result.items.size() - 1)) << "total is the batch's rows";
  for (std::size_t i = 1; i < result.items.size(); ++i) b.values.push_back(result.items[i].items.at(1).text);
  b.id = static_cast<uint64_t>(r.items.at(1).integer);
  return b;
}

class AggregateCursors : public ::testing::Test {
 protected:
  void SetUp() override { NOW_US = 1'000'000; }
  a::CursorTable table{&fake_clock};
};

TEST_F(AggregateCursors, BatchesUntilTheReadThatEmptiesIt) {
  struct Case {
    int rows;
    uint64_t batch;
    std::vector<std::size_t> sizes;  // the first reply's rows, then each READ's
  } cases[] = {
      {10, 10, {10}},          // fits: id 0 at once, no cursor
      {0, 10, {0}},
      {25, 10, {10, 10, 5}},
      {20, 10, {10, 10}},      // the read that empties it ends it
      {3, 0, {1, 1, 1}},       // a batch of 0 still drains
  };
  for (const Case& c : cases) {
    Batch b = batch_of(table.open(2, {"idx", 1}, ME, numbered(c.rows), c.batch, 1000, false));
    std::vector<std::size_t> sizes{b.values.size()};
    const uint64_t id = b.id;
    while (b.id != 0) {
      EXPECT_EQ(b.id, id);
      b = batch_of(table.read(2, {"idx", 1}, ME, id, {}));
      sizes.push_back(b.values.size());
    }
    EXPECT_EQ(sizes, c.sizes) << c.rows << " rows";
    EXPECT_EQ(table.size(), 0u);
    if (id != 0) {
      EXPECT_EQ(table.read(2, {"idx", 1}, ME, id, {}), "-Cursor not found\r\n");
    }
  }
}

TEST_F(AggregateCursors, CountAppliesToOneRead) {
  const Batch first = batch_of(table.open(2, {"idx", 1}, ME, numbered(30), 10, 1000, false));
  EXPECT_EQ(batch_of(table.read(2, {"idx", 1}, ME, first.id, {.count = 3, .error = ""})).values,
            (std::vector<std::string>{"10", "11", "12"}));
  EXPECT_EQ(batch_of(table.read(2, {"idx", 1}, ME, first.id, {})).values.size(), 10u);
  // A bad COUNT on a cursor that exists is answered and changes nothing.
  EXPECT_EQ(table.read(2, {"idx", 1}, ME, first.id, {.count = std::nullopt, .error = "Bad arguments for COUNT: Expected a positive integer"}),
            "-Bad arguments for COUNT: Expected a positive integer\r\n");
  EXPECT_EQ(batch_of(table.read(2, {"idx", 1}, ME, first.id, {})).values.front(), "23");
}

TEST_F(AggregateCursors, OtherIndexOrOwnerNeitherReadsNorDeletes) {
  const Batch b = batch_of(table.open(2, {"idx", 1}, ME, numbered(3), 1, 1000, false));
  struct Case {
    a::CursorIndex index;
    a::CursorOwner owner;
  } strangers[] = {
      {{"other", 1}, ME},
      // The same name made again is another index: its rows are not the old one's.
      {{"idx", 2}, ME},
      // A cursor is its owner's: another user, or a user made again under
      // the name, finds nothing there.
      {{"idx", 1}, {"admin", 7}},
      {{"idx", 1}, {"app", 8}},
  };
  for (const Case& c : strangers) {
    EXPECT_EQ(table.read(2, c.index, c.owner, b.id, {}), "-Cursor not found\r\n") << c.owner.user;
    EXPECT_EQ(table.del(c.index, c.owner, b.id), "-Cursor does not exist\r\n") << c.owner.user;
  }
  EXPECT_EQ(table.read(2, {"idx", 1}, ME, 0, {}), "-Cursor not found\r\n");
  // Its rows are all still there for the owner.
  EXPECT_EQ(batch_of(table.read(2, {"idx", 1}, ME, b.id, {})).values, (std::vector<std::string>{"1"}));
  EXPECT_EQ(table.del({"idx", 1}, ME, b.id), "+OK\r\n");
  EXPECT_EQ(table.del({"idx", 1}, ME, b.id), "-Cursor does not exist\r\n");
}

TEST_F(AggregateCursors, IdleCursorsGoAtTheNextOperation) {
  const Batch quick = batch_of(table.open(2, {"idx", 1}, ME, numbered(3), 1, 100, false));
  const Batch slow = batch_of(table.open(2, {"idx", 1}, ME, numbered(3), 1, 5000, false));
  NOW_US += 100'000;  // exactly the limit: still there
  EXPECT_EQ(table.collect(), 0u);
  NOW_US += 1;
  EXPECT_EQ(table.collect(), 1u);
  EXPECT_EQ(table.read(2, {"idx", 1}, ME, quick.id, {}), "-Cursor not found\r\n");
  EXPECT_EQ(batch_of(table.read(2, {"idx", 1}, ME, slow.id, {})).id, slow.id);  // a read renews its last use
  NOW_US += 4'000'000;
  EXPECT_EQ(table.collect(), 0u);
  NOW_US -= 60'000'000;  // the clock went back: nothing is idle
  EXPECT_EQ(table.collect(), 0u);
  EXPECT_EQ(table.size(), 1u);
  // The largest idle limit does not wrap into a small one.
  const Batch forever = batch_of(table.open(2, {"idx", 1}, ME, numbered(3), 1, UINT64_MAX, false));
  NOW_US += int64_t{1} << 60;
  EXPECT_EQ(table.collect(), 1u);  // the 5-second cursor
  EXPECT_EQ(batch_of(table.read(2, {"idx", 1}, ME, forever.id, {})).id, forever.id);
}

TEST_F(AggregateCursors, CappedAt1024) {
  for (std::size_t i = 0; i < a::MAX_CURSORS; ++i) table.open(2, {"other", 1}, ME, numbered(2), 1, 1000, false);
  EXPECT_EQ(table.size(), a::MAX_CURSORS);
  EXPECT_EQ(table.open(2, {"idx", 1}, ME, numbered(2), 1, 1000, false), "-Too many cursors allocated for index\r\n");
  // Rows that fit in one batch need no cursor.
  EXPECT_EQ(batch_of(table.open(2, {"idx", 1}, ME, numbered(2), 5, 1000, false)).id, 0u);
  table.forget_index("other");
  EXPECT_EQ(table.size(), 0u);
}

TEST_F(AggregateCursors, TimedOutFlagIsRepeated) {
  const Reply first = parse(table.open(3, {"idx", 1}, ME, numbered(3), 1, 1000, true));
  ASSERT_EQ(first.items.size(), 2u);
  const std::string next = table.read(3, {"idx", 1}, ME, static_cast<uint64_t>(first.items[1].integer), {});
  EXPECT_NE(next.find("$7\r\nwarning\r\n*1\r\n$25\r\nTimeout limit was reached\r\n"), std::string::npos);
}

// Clients on several threads share the table: each gets back exactly the
// rows of its own cursors, in order, and every cursor ends.
TEST_F(AggregateCursors, ThreadsReadOnlyTheirOwnRows) {
  constexpr int THREADS = 4;
  constexpr int CURSORS = 40;
  std::vector<std::thread> clients;
  std::vector<int> wrong(THREADS, 0);
  for (int t = 0; t < THREADS; ++t) {
    clients.emplace_back([&, t] {
      const std::string index = "idx" + std::to_string(t);
      for (int c = 0; c < CURSORS; ++c) {
        std::vector<a::PairList> lists;
        for (int r = 0; r < 7; ++r) lists.push_back({{"n", index + ":" + std::to_string(c) + ":" + std::to_string(r)}});
        Batch b = batch_of(table.open(2, {index, 1}, ME, lists, 3, 1000, false));
        std::vector<std::string> got = b.values;
        while (b.id != 0) {
          if (c % 5 == 0) {  // some are dropped half read
            if (table.del({index, 1}, ME, b.id) != "+OK\r\n") ++wrong[t];
            break;
          }
          b = batch_of(table.read(2, {index, 1}, ME, b.id, {}));
          got.insert(got.end(), b.values.begin(), b.values.end());
        }
        if (c % 5 != 0 && got.size() != lists.size()) ++wrong[t];
        for (std::size_t r = 0; r < got.size(); ++r)
          if (got[r] != lists[r][0].second) ++wrong[t];
        table.collect();
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(wrong, std::vector<int>(THREADS, 0));
  EXPECT_EQ(table.size(), 0u);
}

// Rows priced 10, 20 and 5 sorted ascending, two per batch: [2 rows, id],
// then [1 row, 0], then the cursor is gone.
TEST_F(AggregateCursors, SortedRowsThroughACursor) {
  a::Rows rows;
  for (const char* p : {"10", "20", "5"}) rows.push_back({{"price", p}, {"__key", std::string("doc:") + p}});
  const Words w("FT.AGGREGATE idx * SORTBY 2 @price ASC WITHCURSOR COUNT 2");
  a::RunResult run = a::run_within(std::move(rows), w.args(), 3, std::nullopt);
  std::vector<a::PairList> lists = a::pair_lists(std::move(run.rows), a::output_fields(w.args(), false));
  const std::string first = table.open(2, {"idx", 1}, ME, std::move(lists), 2, 1000, run.timed_out);
  const Batch b = batch_of(first);
  EXPECT_EQ(b.values, (std::vector<std::string>{"5", "10"}));
  EXPECT_NE(b.id, 0u);
  EXPECT_EQ(table.read(2, {"idx", 1}, ME, b.id, {}), "*2\r\n*2\r\n:1\r\n*2\r\n$5\r\nprice\r\n$2\r\n20\r\n:0\r\n");
  EXPECT_EQ(table.read(2, {"idx", 1}, ME, b.id, {}), "-Cursor not found\r\n");
}

}  // namespace
}  // namespace aggregate_cursors_test
