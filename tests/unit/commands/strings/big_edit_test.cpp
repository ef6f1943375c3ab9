// Writes into big strings: in place where the key alone holds the bytes, a
// single copy where someone else holds them, room to grow for appends, and
// readers on other threads that never see half a write.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "commands/bitmap/bitmap.h"
#include "commands/hyperloglog/hyperloglog.h"
#include "fixture.h"
#include "store/entry.h"
#include "types/shared_bytes.h"

using namespace velmor;

namespace strings_test {
namespace {

// Runs a string, bitmap or HyperLogLog command.
std::string run_any(Family& f, std::vector<std::string_view> argv) {
  std::string name(argv[0]);
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  command_context::CommandContext ctx = f.context(argv);
  if (auto r = commands::bitmap::handle(ctx, name)) return *r;
  if (auto r = commands::hyperloglog::handle(ctx, name)) return *r;
  return f.run_views(argv);
}

// Where the key's bytes lie now.
const char* bytes_at(Family& f, std::string_view key) {
  auto r = store::shard_for(f.services->store, f.db, key).read();
  return r.map().peek(key)->as_str().view().data();
}
std::string value_of(Family& f, std::string_view key) {
  auto r = store::shard_for(f.services->store, f.db, key).read();
  auto v = r.map().peek(key);
  return v ? std::string(v->as_str().view()) : std::string("<absent>");
}
// The key's value equals `want`; a mismatch is told by its first differing
// byte, not by printing hundreds of kilobytes.
testing::AssertionResult holds(Family& f, std::string_view key, std::string_view want) {
  const std::string got = value_of(f, key);
  if (got == want) return testing::AssertionSuccess();
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return testing::AssertionFailure() << key << ": " << got.size() << " bytes, want " << want.size()
                                     << "; first difference at " << i;
}
std::size_t capacity_of(Family& f, std::string_view key) {
  auto r = store::shard_for(f.services->store, f.db, key).read();
  return types::shared_bytes::SharedBytes::capacity_raw(r.map().peek(key)->value().handle_address());
}

const std::size_t BIG = 200000;  // above the size copied under the lock

TEST(BigStringEdits, EveryEditWritesWhereTheBytesLieWhenTheKeyAloneHoldsThem) {
  struct Case {
    std::vector<std::string_view> command;
    std::string reply;
    std::size_t at;     // where the value changed
    std::string bytes;  // what it holds there now
  };
  const Case cases[] = {
      {{"SETRANGE", "k", "1000", "xyz"}, integer(BIG), 1000, "xyz"},
      {{"SETBIT", "k", "7", "0"}, integer(1), 0, "`"},  // 'a' is 0x61
      {{"SETBIT", "k", "7", "0"}, integer(0), 0, "`"},  // no change at all
      {{"BITFIELD", "k", "SET", "u8", "#2", "66", "INCRBY", "u8", "#3", "1"}, "*2\r\n:97\r\n:98\r\n", 2, "Bb"},
      {{"PFADD", "k", "x"}, err("WRONGTYPE Key is not a valid HyperLogLog string value."), 0, "`"},
  };
  Family f;
  ASSERT_EQ(f.run({"SET", "k", std::string(BIG, 'a')}), OK);
  const char* where = bytes_at(f, "k");
  std::string want(BIG, 'a');
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command[0]));
    EXPECT_EQ(run_any(f, c.command), c.reply);
    want.replace(c.at, c.bytes.size(), c.bytes);
    EXPECT_TRUE(holds(f, "k", want));
    EXPECT_EQ(bytes_at(f, "k"), where);
  }
}

TEST(BigStringEdits, AppendsCopyAFewTimesAsTheRoomGrowsByHalf) {
  Family f;
  const std::string chunk(1024, 'c');
  std::set<const char*> places;
  std::size_t copies = 0;
  const char* last = nullptr;
  for (int i = 0; i < 8192; ++i) {
    ASSERT_EQ(f.run({"APPEND", "log", chunk}), integer(1024LL * (i + 1)));
    const char* now = bytes_at(f, "log");
    if (now != last) ++copies;
    last = now;
    if (i >= 8) {
      EXPECT_LE(1024u * (i + 1), capacity_of(f, "log"));
    }
  }
  // 8 MB from 4 KB by half as much again each time: some twenty copies, not
  // one per append.
  EXPECT_LE(copies, 30u);
  EXPECT_TRUE(holds(f, "log", std::string(8u << 20, 'c')));
  EXPECT_EQ(f.run({"STRLEN", "log"}), integer(8 << 20));
  const std::size_t room = capacity_of(f, "log");
  EXPECT_GE(room, 8u << 20);
  EXPECT_LE(room, (8u << 20) + (8u << 20) / 2);
  // SETRANGE past the end grows the same way.
  EXPECT_EQ(f.run({"SETRANGE", "log", std::to_string(room), "!"}), integer(static_cast<long long>(room) + 1));
  EXPECT_GE(capacity_of(f, "log"), room + room / 2);
}

TEST(BigStringEdits, AHeldValueIsCopiedOnceAndKeepsWhatItHeld) {
  Family f;
  ASSERT_EQ(f.run({"SET", "k", std::string(BIG, 'a')}), OK);
  const char* first = bytes_at(f, "k");
  std::optional<store::entry::EntryRef> snapshot;
  types::shared_bytes::SharedBytes borrowed;
  {
    auto r = store::shard_for(f.services->store, f.db, "k").read();
    snapshot.emplace(r.map().entry_of("k"));  // as a save's cut holds it
  }
  EXPECT_EQ(run_any(f, {"SETBIT", "k", "0", "1"}), integer(0));
  const char* second = bytes_at(f, "k");
  EXPECT_NE(second, first);
  EXPECT_EQ(run_any(f, {"SETRANGE", "k", "1", "bc"}), integer(BIG));
  EXPECT_EQ(f.run({"APPEND", "k", ""}), integer(BIG));
  EXPECT_EQ(bytes_at(f, "k"), second);  // the copy is the key's alone: written in place
  EXPECT_TRUE((*snapshot)->view().as_str().view() == std::string(BIG, 'a'));
  {
    auto r = store::shard_for(f.services->store, f.db, "k").read();
    borrowed = r.map().peek("k")->as_str().to_shared();  // as a reader keeps it past its lock
  }
  EXPECT_EQ(run_any(f, {"SETRANGE", "k", "0", "Z"}), integer(BIG));
  EXPECT_NE(bytes_at(f, "k"), second);
  EXPECT_TRUE(borrowed.view() == std::string("\xE1" "bc").append(BIG - 3, 'a'));
  EXPECT_TRUE(holds(f, "k", std::string("Zbc").append(BIG - 3, 'a')));
}

TEST(BigStringEdits, AValueSharedByTwoKeysIsCopiedByTheOneWritten) {
  Family f;
  ASSERT_EQ(f.run({"SET", "src", std::string(BIG, 's')}), OK);
  {
    // What COPY leaves: two keys holding one string.
    types::VelmorValue shared;
    {
      auto r = store::shard_for(f.services->store, f.db, "src").read();
      shared = r.map().peek("src")->to_value();
    }
    auto w = store::shard_for(f.services->store, f.db, "dst").write();
    w.map().insert("dst", std::move(shared));
  }
  EXPECT_EQ(f.run({"APPEND", "src", "!"}), integer(BIG + 1));
  EXPECT_TRUE(holds(f, "dst", std::string(BIG, 's')));
  EXPECT_EQ(run_any(f, {"SETBIT", "dst", "1", "0"}), integer(1));
  EXPECT_TRUE(holds(f, "src", std::string(BIG, 's').append("!")));
  EXPECT_TRUE(holds(f, "dst", std::string("3").append(BIG - 1, 's')));
}

TEST(BigStringEdits, AKeyWithADeadlineKeepsItThroughCopiesAndEditsInPlace) {
  Family f;
  ASSERT_EQ(f.run({"SET", "k", std::string(BIG, 'a'), "EX", "1000"}), OK);
  const auto deadline = f.deadline("k");
  ASSERT_TRUE(deadline.has_value());
  EXPECT_EQ(f.run({"APPEND", "k", "b"}), integer(BIG + 1));  // grows: a copy
  EXPECT_EQ(f.run({"SETRANGE", "k", "0", "c"}), integer(BIG + 1));  // in place
  EXPECT_EQ(f.deadline("k"), deadline);
}

TEST(BigStringEdits, HyperLogLogWritesChangeADenseSketchInPlace) {
  Family f;
  EXPECT_EQ(run_any(f, {"PFADD", "h", "a", "b", "c"}), integer(1));
  const char* where = bytes_at(f, "h");
  EXPECT_EQ(run_any(f, {"PFADD", "h", "d", "e"}), integer(1));
  EXPECT_EQ(run_any(f, {"PFADD", "h", "a"}), integer(0));
  EXPECT_EQ(run_any(f, {"PFCOUNT", "h"}), integer(5));
  EXPECT_EQ(run_any(f, {"PFADD", "g", "x", "y"}), integer(1));
  EXPECT_EQ(run_any(f, {"PFMERGE", "h", "g"}), OK);
  EXPECT_EQ(run_any(f, {"PFCOUNT", "h"}), integer(7));
  EXPECT_EQ(bytes_at(f, "h"), where);
  // The cached count was written into the sketch: the next count reads it.
  const std::string v = value_of(f, "h");
  EXPECT_EQ(static_cast<unsigned char>(v[8]), 7);
  EXPECT_EQ(static_cast<unsigned char>(v[15]) & 0x80, 0);
}

// Readers on other threads never see half a write, whether the writer changes
// the bytes in place, copies them because a reader borrowed them, or grows
// them; a holder of the entry (a save) sees them as they were when it took it.
// Run under ThreadSanitizer too.
TEST(BigStringEdits, ReadersNeverSeeATornValue) {
  Family f;
  const std::size_t block = 4096;
  ASSERT_EQ(f.run({"SET", "big", std::string(BIG, 'a')}), OK);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  auto uniform = [](std::string_view s) { return s.find_first_not_of(s.empty() ? '\0' : s[0]) == std::string_view::npos; };
  std::vector<std::thread> writers;
  for (int t = 0; t < 2; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 1500; ++i) {
        const std::string fill(block, static_cast<char>('a' + (i * 2 + t) % 26));
        run_any(f, {"SETRANGE", "big", "0", fill});
        if (i % 10 == 0) f.run({"APPEND", "big", "+"});
        if (i % 7 == 0) run_any(f, {"SETBIT", "big", std::to_string(8 * 100000 + i % 64), std::to_string(i % 2)});
        if (i % 11 == 0) run_any(f, {"BITFIELD", "big", "INCRBY", "u16", "#60000", "1"});
      }
    });
  std::vector<std::thread> readers;
  readers.emplace_back([&] {
    while (!stop.load()) {
      const std::string reply = f.run({"GETRANGE", "big", "0", std::to_string(block - 1)});
      if (!uniform(std::string_view(reply).substr(reply.find("\r\n") + 2, block))) torn.fetch_add(1);
    }
  });
  readers.emplace_back([&] {
    while (!stop.load()) {
      const std::string reply = f.run({"GET", "big"});
      if (!uniform(std::string_view(reply).substr(reply.find("\r\n") + 2, block))) torn.fetch_add(1);
    }
  });
  readers.emplace_back([&] {
    // Borrows the bytes past the lock: every writer meanwhile copies them.
    while (!stop.load()) {
      const std::string reply = run_any(f, {"BITCOUNT", "big", "0", std::to_string(block - 1)});
      const long long n = std::stoll(reply.substr(1));
      if (n % block != 0) torn.fetch_add(1);
    }
  });
  readers.emplace_back([&] {
    // Holds the entry as a save does, reading it with no lock.
    while (!stop.load()) {
      std::optional<store::entry::EntryRef> held;
      {
        auto r = store::shard_for(f.services->store, f.db, "big").read();
        held.emplace(r.map().entry_of("big"));
      }
      const std::string before((*held)->view().as_str().view().substr(0, block));
      std::this_thread::yield();
      const std::string_view after = (*held)->view().as_str().view().substr(0, block);
      if (!uniform(before) || after != before) torn.fetch_add(1);
    }
  });
  for (auto& t : writers) t.join();
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(f.run({"STRLEN", "big"}), integer(BIG + 2 * 150));
}

}  // namespace
}  // namespace strings_test
