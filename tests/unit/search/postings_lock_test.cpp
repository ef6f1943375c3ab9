// The postings lock: writes queued behind searches and applied by the next
// holder in order, the queue bound, the tidier's start (one thread at a
// time, named, ending by itself, a failed start given back), and writers,
// searches and the tidier together against a model.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "search/postings/postings_lock.h"
#include "search/text/text_index.h"
#include "search/text/text_write.h"

namespace postings_lock_test {
namespace {

namespace p = velmor::search::postings;
namespace s = velmor::search;
namespace t = velmor::search::text;

template <class Pred>
bool eventually(Pred pred, std::chrono::seconds bound = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<s::SchemaField> schema() {
  std::vector<s::SchemaField> f(2);
  f[0].identifier = "tag";
  f[0].type = s::FieldType::Tag;
  f[1].identifier = "n";
  f[1].type = s::FieldType::Numeric;
  return f;
}

// The number of this process's threads whose name is `name`.
int threads_named(const std::string& name) {
  int n = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  closedir(dir);
  return n;
}

// Waits for the index's tidier (if any) to finish, so that a test ends with
// no thread of its own left.
void settle(const p::SharedPostings& lock) {
  ASSERT_TRUE(eventually([&] { return !lock->tidying(); }));
}

TEST(PostingsLock, ASearchSeesNoWriteQueuedAfterItAndTheNextOneSeesAll) {
  auto lock = p::PostingsLock::make(schema());
  const p::FieldValue v[] = {{"tag", "a"}};
  {
    p::PostingsLock::ReadGuard search = lock->read();
    lock->submit_write("k1", v, true);  // the lock is busy: queued
    EXPECT_TRUE(lock->queued());
    EXPECT_EQ(lock->queue_length(), 1u);
    EXPECT_FALSE(search->key_ids().get("k1"));
  }
  p::PostingsLock::ReadGuard next = lock->read();
  EXPECT_TRUE(next->key_ids().get("k1").has_value());
  EXPECT_FALSE(lock->queued());
}

TEST(PostingsLock, ChangesOfOneKeyApplyInTheOrderMade) {
  auto lock = p::PostingsLock::make(schema());
  auto text = t::make_text_index();
  std::vector<std::string> order;
  {
    p::PostingsLock::ReadGuard search = lock->read();
    const p::FieldValue a[] = {{"tag", "a"}};
    lock->submit_write("k", a, true, [&](uint32_t id) { order.push_back("write a as " + std::to_string(id)); });
    // A queued removal after the queued write removes what the write made.
    lock->submit_remove("k", [&](uint32_t id) { order.push_back("remove " + std::to_string(id)); });
  }
  // With the lock free, a write applies the older queued changes first.
  const p::FieldValue b[] = {{"tag", "b"}};
  lock->submit_write("k", b, true, [&](uint32_t id) { order.push_back("write b as " + std::to_string(id)); });
  EXPECT_EQ(order, (std::vector<std::string>{"write a as 0", "remove 0", "write b as 0"}));
  p::PostingsLock::ReadGuard r = lock->read();
  EXPECT_EQ(r->tag_docs("tag", "a"), 0u);
  EXPECT_EQ(r->tag_docs("tag", "b"), 1u);
}

TEST(PostingsLock, OnlyTheWriteThatFillsTheQueueWaits) {
  auto lock = p::PostingsLock::make(schema());
  std::optional<p::PostingsLock::ReadGuard> search(lock->read());
  for (std::size_t i = 0; i + 1 < p::QUEUE_BOUND; ++i) lock->submit_remove("nobody");
  EXPECT_EQ(lock->queue_length(), p::QUEUE_BOUND - 1);
  EXPECT_EQ(lock->bound_waits(), 0u);
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    const p::FieldValue v[] = {{"n", "1"}};
    lock->submit_write("last", v, true);
    returned = true;
  });
  ASSERT_TRUE(eventually([&] { return lock->bound_waits() == 1; }));
  EXPECT_FALSE(returned.load());
  search.reset();
  writer.join();
  EXPECT_EQ(lock->queue_length(), 0u);
  EXPECT_TRUE(lock->read()->key_ids().get("last").has_value());
}

TEST(PostingsLock, OnlyOneTidierIsClaimed) {
  p::testing::REFUSE_THREAD_START = true;
  auto lock = p::PostingsLock::make(schema());
  {
    p::PostingsLock::WriteGuard w = lock->write();
    for (int i = 0; i < 600; ++i) w->ensure("k" + std::to_string(i));
    EXPECT_TRUE(lock->wants_tidy(w));
    EXPECT_FALSE(lock->wants_tidy(w));
    EXPECT_TRUE(lock->tidying());
    w.release();
    // A thread that cannot be started gives the claim back.
    p::tidy(lock);
    EXPECT_FALSE(lock->tidying());
  }
  p::testing::REFUSE_THREAD_START = false;
  EXPECT_EQ(lock->tidy_stats().threads_started, 0u);
  // The next write that finds upkeep due starts one.
  lock->submit_write("one more", {}, true);
  EXPECT_EQ(lock->tidy_stats().threads_started, 1u);
  settle(lock);
}

TEST(PostingsLock, TheTidierRunsOnItsOwnNamedThreadAndEnds) {
  auto lock = p::PostingsLock::make(schema());
  // A tidier of an earlier test may still be leaving (its flag is cleared
  // before its thread ends): start from none, so only this test's is counted.
  ASSERT_TRUE(eventually([] { return threads_named("velmor-postings") == 0; }));
  {
    // Queued behind a search, the 600 writes land together at the next read.
    p::PostingsLock::ReadGuard search = lock->read_plain();
    for (int i = 0; i < 600; ++i) {
      const std::string n = std::to_string(i % 37);
      const std::string tag = "t" + n;  // the values are views: they must outlive the call
      const p::FieldValue v[] = {{"tag", tag}, {"n", n}};
      lock->submit_write("doc:" + std::to_string(i), v, true);
    }
  }
  EXPECT_FALSE(lock->tidying());
  lock->read();
  EXPECT_TRUE(lock->tidying());
  EXPECT_EQ(lock->tidy_stats().threads_started, 1u);
  ASSERT_TRUE(eventually([&] { return !lock->tidying(); }));
  ASSERT_TRUE(eventually([] { return threads_named("velmor-postings") == 0; }));
  p::PostingsLock::ReadGuard r = lock->read();
  EXPECT_TRUE(r->settled());
  EXPECT_EQ(r->key_order().main.size(), 600u);
  EXPECT_EQ(r->fields()[1].numeric()->sorted().size(), 600u);
  EXPECT_GE(lock->tidy_stats().passes, 1u);
}

TEST(PostingsLock, NamesItsThread) {
  auto lock = p::PostingsLock::make(schema());
  // Hold the lock so the tidier waits in its first pass, where it can be seen.
  std::optional<p::PostingsLock::ReadGuard> hold;
  {
    p::PostingsLock::WriteGuard w = lock->write();
    for (int i = 0; i < 512; ++i) w->ensure("k" + std::to_string(i));
    ASSERT_TRUE(lock->wants_tidy(w));
  }
  hold.emplace(lock->read_plain());
  p::tidy(lock);
  EXPECT_TRUE(eventually([&] { return threads_named("velmor-postings") >= 1; }));
  hold.reset();
  settle(lock);
}

// Writers, removers and searches at once, with the tidier running: every
// search sees a consistent index, and the end state is the last change of
// each key. Each write also writes the document's text under its id, as the
// indexing hooks do.
TEST(PostingsLock, WritersSearchesAndTheTidierTogether) {
  auto lock = p::PostingsLock::make(schema());
  auto text = t::make_text_index();
  constexpr int WRITERS = 4, KEYS_PER_WRITER = 700, OPS = 6000;
  std::vector<std::map<std::string, int>> last(WRITERS);  // key -> value, -1 removed
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread searcher([&] {
    while (!stop.load()) {
      p::PostingsLock::ReadGuard r = lock->read();
      uint64_t live = r->live().count();
      if (live != r->key_count()) ++bad;
      for (uint32_t id : r->live().ids()) {
        if (r->key_ids().get(p::key_of(r->keys(), id)) != id) ++bad;
      }
      velmor::types::ReadGuard g(text->lock);
      if (text->index.text_docs() > r->key_count()) ++bad;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < WRITERS; ++w) {
    writers.emplace_back([&, w] {
      std::mt19937 rng(w);
      for (int op = 0; op < OPS; ++op) {
        const std::string key = "w" + std::to_string(w) + ":" + std::to_string(rng() % KEYS_PER_WRITER);
        if (rng() % 5 == 0) {
          lock->submit_remove(key, t::TextRemoval{{1}, text});
          last[w][key] = -1;
        } else {
          const int value = static_cast<int>(rng() % 1000);
          const std::string n = std::to_string(value);
          const std::string tag = "v" + std::to_string(value % 7);
          const p::FieldValue v[] = {{"tag", tag}, {"n", n}};
          t::TextWrite words{{}, {{0, {"word" + std::to_string(value % 13)}}}, {1}, text};
          lock->submit_write(key, v, true, std::move(words));
          last[w][key] = value;
        }
      }
    });
  }
  for (auto& th : writers) th.join();
  stop = true;
  searcher.join();
  EXPECT_EQ(bad.load(), 0);
  settle(lock);
  p::PostingsLock::ReadGuard r = lock->read();
  std::size_t present = 0;
  for (const auto& per_writer : last) {
    for (const auto& [key, value] : per_writer) {
      const auto id = r->key_ids().get(key);
      if (value < 0) {
        EXPECT_FALSE(id.has_value()) << key;
        continue;
      }
      ++present;
      ASSERT_TRUE(id.has_value()) << key;
      EXPECT_EQ(r->fields()[1].numeric()->value(*id), value) << key;
      velmor::types::ReadGuard g(text->lock);
      const auto rec = text->index.record(*id);
      ASSERT_EQ(rec.size(), 2u) << key;
      EXPECT_EQ(text->index.terms()[rec[1]].word, "word" + std::to_string(value % 13));
    }
  }
  EXPECT_EQ(r->key_count(), present);
  velmor::types::ReadGuard g(text->lock);
  EXPECT_EQ(text->index.text_docs(), present);
}

}  // namespace
}  // namespace postings_lock_test
