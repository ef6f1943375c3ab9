// The record queue, drains and batches, markers, the cut-back of a failed
// batch, heads and generations, new logs and the turn-over's file steps.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "persistence/aof/log_files.h"
#include "persistence/aof/writer.h"

using namespace velmor;
namespace aof = persistence::aof;

namespace aof_writer_test {

// A file that can't be opened gives "" just like an empty one, so comparing with "" does not prove
// that the file exists.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Truncates the file in place or creates it. The bytes go out when the stream closes on return, so
// a later open or size check sees them all.
void put(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every test runs in a fresh data directory with an empty queue and no log.
class AofFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's of this buffer, so it has to be a writable array. The tests use
    // relative names such as appendonly.aof, which is why the directory also becomes the working
    // one.
    char tmpl[] = "/tmp/velmor-aof-XXXXXX";
    dir = ::mkdtemp(tmpl);
    old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    // The queue and OPEN_LOG are process-wide and outlive a test. Records left queued by an
    // earlier test would otherwise end up in this one's log.
    while (aof::record_queue().pop()) {
    }
    // OPEN_LOG is touched only with LOG held. The descriptor is closed before reset() forgets its
    // number.
    base::MutexLock g(aof::LOG);
    if (aof::OPEN_LOG && aof::OPEN_LOG->fd >= 0) ::close(aof::OPEN_LOG->fd);
    aof::OPEN_LOG.reset();
  }
  void TearDown() override {
    {
      // The inner block gives LOG up before the directory is removed.
      base::MutexLock g(aof::LOG);
      if (aof::OPEN_LOG && aof::OPEN_LOG->fd >= 0) ::close(aof::OPEN_LOG->fd);
      aof::OPEN_LOG.reset();
    }
    // Step out of the directory before deleting it: the next SetUp asks for the current path,
    // which fails once that directory is gone.
    std::filesystem::current_path(old);
    std::filesystem::remove_all(dir);
  }
  // Opens without truncating, so bytes a test put in the log beforehand stay and new records
  // follow them. A failed ASSERT in here leaves only this helper, not the test that called it.
  void open_log() {
    const int fd = ::open("appendonly.aof", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(fd, 0);
    base::MutexLock g(aof::LOG);
    aof::install_open_log(fd);
  }
  // Runs one drain on the calling thread, so a test decides exactly when queued records reach the
  // file. A log must be installed first, since OPEN_LOG is dereferenced unchecked.
  aof::Drained drain() {
    base::MutexLock g(aof::LOG);
    return aof::write_queued(*aof::OPEN_LOG);
  }
  std::string dir;
  std::filesystem::path old;
};

// Stands in for a client waiting on a barrier. The flag is atomic because a writer thread may
// complete it while the test thread polls.
struct Released final : aof::BarrierWaiter {
  void complete() override { done = true; }
  std::atomic<bool> done{false};
};

// Each record is "producer:index", for example "2:17". Producers may interleave freely, but
// next[p] holds the index expected from producer p, so a lost, repeated or reordered record fails
// at once.
TEST(RecordQueue, ManyProducersOneOrderEachProducersOrderKept) {
  aof::RecordQueue q;
  constexpr int THREADS = 4, EACH = 20000;
  std::vector<std::thread> t;
  for (int p = 0; p < THREADS; ++p)
    t.emplace_back([&, p] {
      for (int i = 0; i < EACH; ++i) q.push(std::to_string(p) + ":" + std::to_string(i));
    });
  std::vector<int> next(THREADS, 0);
  int seen = 0;
  while (seen < THREADS * EACH) {
    std::optional<std::string> r = q.pop();
    // An empty pop only means that nothing is ready yet while producers still run; the count in
    // seen ends the loop.
    if (!r) continue;
    const auto colon = r->find(':');
    const int p = std::stoi(r->substr(0, colon)), i = std::stoi(r->substr(colon + 1));
    ASSERT_EQ(i, next[p]) << "producer " << p;
    ++next[p];
    ++seen;
  }
  for (auto& th : t) th.join();
  EXPECT_FALSE(q.pop().has_value());
}

// The two kinds have different lengths, 28 and 30 bytes, so neither can be taken for the other.
// One extra byte turns a marker into plain data.
TEST(Markers, OnlyExactLengthsWithThePrefixAreMarkers) {
  const std::string b = aof::barrier_marker(7);
  EXPECT_EQ(b.size(), 28u);
  EXPECT_EQ(aof::barrier_of(b), 7u);
  EXPECT_FALSE(aof::barrier_of(b + "x").has_value());
  const std::string t = aof::turn_over_marker(41);
  EXPECT_EQ(t.size(), 30u);
  EXPECT_EQ(aof::turn_over_of(t), 41u);
  EXPECT_FALSE(aof::turn_over_of(b).has_value());
}

TEST_F(AofFiles, DrainsWriteInQueueOrderAndReleaseBarriersAfterTheirRecords) {
  open_log();
  auto w = std::make_shared<Released>();
  // The waiter is registered before its marker is queued, because the marker carries the id that
  // registering returns.
  const uint64_t id = aof::add_barrier(w);
  aof::record_queue().push("*1\r\n$4\r\nPING\r\n");
  aof::record_queue().push(aof::barrier_marker(id));
  const std::string data29 = aof::barrier_marker(id) + "x";  // not a marker: written as data
  aof::record_queue().push(data29);
  // With always off, the drain itself releases the barrier; under always it would wait for a sync.
  // The old setting is put back because the flag is shared with other tests.
  const bool always = aof::FSYNC_ALWAYS.exchange(false);
  const aof::Drained d = drain();
  aof::FSYNC_ALWAYS = always;
  EXPECT_TRUE(d.wrote);
  EXPECT_TRUE(d.saw_barrier);
  EXPECT_TRUE(w->done.load());
  // The real marker leaves no bytes in the file, while the 29-byte lookalike is written whole.
  EXPECT_EQ(slurp("appendonly.aof"), "*1\r\n$4\r\nPING\r\n" + data29);
}

// Ten records of 1 MiB and one of 6 MiB make 16 MiB. A single drain has to write them all and
// leave the queue empty.
TEST_F(AofFiles, LargeQueuesGoOutInBatchesAndAHugeRecordWhole) {
  open_log();
  const std::string mib(1024 * 1024, 'a');
  for (int i = 0; i < 10; ++i) aof::record_queue().push(mib);
  aof::record_queue().push(std::string(6 * 1024 * 1024, 'b'));
  drain();
  EXPECT_EQ(std::filesystem::file_size("appendonly.aof"), 16u * 1024 * 1024);
  EXPECT_TRUE(aof::record_queue().empty());
}

TEST_F(AofFiles, ATurnOverMarkerSplitsTheLogExactlyThere) {
  put("appendonly.aof", "");
  open_log();
  // The new log must already lie under its temporary name when the drain meets the marker, as the
  // turn-over moves it into place.
  put("appendonly.aof.rewrite.tmp", aof::delta_head(5));
  // Register for the reply before queueing the marker, so that the drain finds someone to answer.
  auto wait = aof::expect_turn_over(5);
  aof::record_queue().push("A");
  aof::record_queue().push(aof::turn_over_marker(5));
  aof::record_queue().push("B");
  drain();
  aof::TurnOverReply reply = aof::wait_turn_over(wait);
  EXPECT_FALSE(reply.error.has_value());
  EXPECT_GE(reply.old_fd, 0);
  // The old log counts as unsynced under the reply's number until finish_turn_over, given the old
  // descriptor, has dealt with it. Zero then means none is outstanding.
  EXPECT_EQ(aof::OLD_LOG_UNSYNCED.load(), reply.number);
  EXPECT_FALSE(aof::finish_turn_over(reply.old_fd, reply.number).has_value());
  EXPECT_EQ(aof::OLD_LOG_UNSYNCED.load(), 0u);
  EXPECT_EQ(slurp("appendonly.aof.prev"), "A");
  EXPECT_EQ(slurp("appendonly.aof"), aof::delta_head(5) + "B");
  EXPECT_FALSE(std::filesystem::exists("appendonly.aof.rewrite.tmp"));
}

// With a .prev already there, the current log is added to it instead of replacing it. Its 16-byte
// head is left out, since a head in the middle of a file would not be a record: "OLD" and head +
// "NEW" give "OLDNEW".
TEST_F(AofFiles, ATurnOverOntoAnOldLogAppendsWithoutTheHead) {
  put("appendonly.aof.prev", "OLD");
  put("appendonly.aof", aof::delta_head(3) + "NEW");
  put("appendonly.aof.rewrite.tmp", aof::delta_head(4));
  aof::MovedAside moved;
  EXPECT_FALSE(aof::move_log_aside(moved).has_value());
  EXPECT_TRUE(moved.appended);
  EXPECT_EQ(slurp("appendonly.aof.prev"), "OLDNEW");
  EXPECT_EQ(slurp("appendonly.aof"), aof::delta_head(4));
  EXPECT_FALSE(std::filesystem::exists("appendonly.aof.prev.len"));
}

TEST_F(AofFiles, AnInterruptedAppendIsCutBackToTheRecordedLength) {
  put("appendonly.aof.prev", "OLDhalf-appended");
  // The length is 8 bytes, lowest first: here 3, so the 16 bytes of .prev are cut back to "OLD".
  // The temporary log still being present shows that the append never finished.
  put("appendonly.aof.prev.len", std::string("\x03\0\0\0\0\0\0\0", 8));
  put("appendonly.aof.rewrite.tmp", aof::delta_head(4));
  EXPECT_FALSE(aof::settle_turn_over().has_value());
  EXPECT_EQ(slurp("appendonly.aof.prev"), "OLD");
  EXPECT_FALSE(std::filesystem::exists("appendonly.aof.prev.len"));

  // The append had installed the new log already: only the length goes.
  put("appendonly.aof.prev.len", std::string("\x01\0\0\0\0\0\0\0", 8));
  // Without the temporary log, the recorded length of 1 must not be applied: cutting to it would
  // lose "LD", which belongs to a finished append.
  std::filesystem::remove("appendonly.aof.rewrite.tmp");
  EXPECT_FALSE(aof::settle_turn_over().has_value());
  EXPECT_EQ(slurp("appendonly.aof.prev"), "OLD");

  // Three bytes can't hold an 8-byte length, so settling reports damage rather than cutting at a
  // guessed place.
  put("appendonly.aof.prev.len", "abc");
  put("appendonly.aof.rewrite.tmp", "");
  EXPECT_EQ(aof::settle_turn_over(), "appendonly.aof.prev.len is damaged");
}

// A batch that hits the file-size limit leaves no torn record: the file is
// cut back, the batch and its reply are held, and the next drain after room
// came back writes it before anything queued later.
TEST_F(AofFiles, AFailedBatchIsCutBackAndRetriedFirst) {
  // By default this signal kills the process when a write passes the size limit; ignored, the
  // write fails with an error that the writer can handle.
  std::signal(SIGXFSZ, SIG_IGN);
  put("appendonly.aof", "0123456789");
  open_log();
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // The file holds 10 bytes, so only 54 of the batch's 100 fit under 64. Only the soft limit is
  // lowered, which lets the test raise it again.
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto w = std::make_shared<Released>();
  const uint64_t id = aof::add_barrier(w);
  const std::string big(100, 'x');
  aof::record_queue().push(big);
  aof::record_queue().push(aof::barrier_marker(id));
  const bool always = aof::FSYNC_ALWAYS.exchange(false);
  drain();
  EXPECT_EQ(slurp("appendonly.aof"), "0123456789");  // no hole, no half record
  EXPECT_FALSE(w->done.load());
  EXPECT_TRUE(aof::LAST_WRITE_FAILED.load());
  // Queued while the failed batch is still held, to show that the retry goes first and the order
  // is kept.
  aof::record_queue().push("later");
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  drain();
  aof::FSYNC_ALWAYS = always;
  EXPECT_EQ(slurp("appendonly.aof"), "0123456789" + big + "later");
  EXPECT_TRUE(w->done.load());
  EXPECT_FALSE(aof::LAST_WRITE_FAILED.load());
}

// A turn-on's new log acknowledges nothing until it counts: its barriers
// wait, as under always, and no sync raises the synced offset. Counting it
// lets them go after the next sync.
TEST_F(AofFiles, APendingLogAcknowledgesNothingUntilItCounts) {
  open_log();
  const bool always = aof::FSYNC_ALWAYS.exchange(false);
  const int fd = ::open("appendonly.aof.enabling", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  aof::open_pending_log(fd);
  auto w = std::make_shared<Released>();
  const uint64_t id = aof::add_barrier(w);
  // Counts the 4 bytes of "SET\n" as written by hand, since the test pushes the record straight
  // into the queue.
  aof::AOF_WRITTEN.fetch_add(4);
  aof::record_queue().push("SET\n");
  aof::record_queue().push(aof::barrier_marker(id));
  drain();
  // Taken after the drain, so an unchanged value shows that neither sync call below acknowledged
  // the record, although its bytes are in the file.
  const uint64_t synced = aof::AOF_FSYNCED.load();
  aof::do_fsync();
  aof::barrier_sync_step();
  EXPECT_EQ(slurp("appendonly.aof.enabling"), "SET\n");
  EXPECT_FALSE(w->done.load());
  EXPECT_EQ(aof::AOF_FSYNCED.load(), synced);
  // Counting the log releases nothing by itself here; the sync step after it does.
  EXPECT_FALSE(aof::count_pending_log().has_value());
  aof::barrier_sync_step();
  aof::FSYNC_ALWAYS = always;
  EXPECT_TRUE(w->done.load());
  EXPECT_GE(aof::AOF_FSYNCED.load(), aof::AOF_IN_FILE.load());
}

// The same with producers and a writer on threads of their own: every
// barrier queued while the new log is pending is released, and none before
// the log counts.
TEST_F(AofFiles, BarriersQueuedWhileALogIsPendingWaitForItFromEveryThread) {
  open_log();
  const bool always = aof::FSYNC_ALWAYS.exchange(false);
  const int fd = ::open("appendonly.aof.enabling", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  aof::open_pending_log(fd);
  constexpr int PRODUCERS = 3, EACH = 200;
  std::vector<std::shared_ptr<Released>> waiters(PRODUCERS * EACH);
  for (auto& w : waiters) w = std::make_shared<Released>();
  // The offset is process-wide and carries on from earlier tests, so progress is measured from
  // this starting value.
  const uint64_t in_file = aof::AOF_IN_FILE.load();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) {
      {
        // LOG covers only the drain; the sync steps run after it is released.
        base::MutexLock g(aof::LOG);
        if (aof::OPEN_LOG) (void)aof::write_queued(*aof::OPEN_LOG);
      }
      aof::barrier_sync_step();
      aof::do_fsync();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < EACH; ++i) {
        const uint64_t id = aof::add_barrier(waiters[static_cast<std::size_t>(p * EACH + i)]);
        aof::record_queue().push("PING\n");
        aof::record_queue().push(aof::barrier_marker(id));
      }
    });
  for (auto& t : producers) t.join();
  while (aof::AOF_IN_FILE.load() < in_file + PRODUCERS * EACH * 5) std::this_thread::yield();
  // By now all 3 * 200 * 5 = 3000 record bytes are in the file, so a waiter still held is waiting
  // for the log to count, not for its write.
  for (const auto& w : waiters) ASSERT_FALSE(w->done.load());
  EXPECT_FALSE(aof::count_pending_log().has_value());
  for (const auto& w : waiters)
    while (!w->done.load()) std::this_thread::yield();
  // The writer may stop only after the last waiter is done, because its sync steps are what
  // release them.
  stop.store(true);
  writer.join();
  aof::FSYNC_ALWAYS = always;
  EXPECT_EQ(std::filesystem::file_size("appendonly.aof.enabling"), static_cast<uintmax_t>(PRODUCERS * EACH * 5));
}

// A write that fails on a pending log gives the log up, whatever the fsync
// policy (under always a failed write of the log ends the process): the
// turn-on reports it, and closing the log lets its replies go unsynced.
TEST_F(AofFiles, AFailedWriteGivesAPendingLogUp) {
  std::signal(SIGXFSZ, SIG_IGN);
  // The policy under which a failed write is treated most strictly, to show that a pending log is
  // exempt from it.
  const bool always = aof::FSYNC_ALWAYS.exchange(true);
  const int fd = ::open("appendonly.aof.enabling", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  aof::open_pending_log(fd);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto w = std::make_shared<Released>();
  const uint64_t id = aof::add_barrier(w);
  aof::record_queue().push(std::string(100, 'x'));
  aof::record_queue().push(aof::barrier_marker(id));
  drain();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  aof::record_queue().push("later");
  const std::optional<std::string> failed = aof::pending_log_failure();
  ASSERT_TRUE(failed.has_value());
  EXPECT_NE(failed->find("a write to the new appendonly.aof failed"), std::string::npos) << *failed;
  // A log that was given up can't be counted afterwards: the call returns the same error again.
  EXPECT_EQ(aof::count_pending_log(), failed);
  EXPECT_EQ(slurp("appendonly.aof.enabling"), "");  // neither the torn batch nor what followed it
  const uint64_t synced = aof::AOF_FSYNCED.load();
  aof::close_pending_log();
  aof::barrier_sync_step();
  aof::FSYNC_ALWAYS = always;
  EXPECT_TRUE(w->done.load());
  // The waiter was let go without a sync, so the synced offset must not claim one.
  EXPECT_EQ(aof::AOF_FSYNCED.load(), synced);
  // Held to the end of the test body, which is before TearDown takes the same lock.
  base::MutexLock g(aof::LOG);
  EXPECT_FALSE(aof::OPEN_LOG.has_value());
  EXPECT_FALSE(aof::LOG_PENDING.load());
}

// The next number is one above the highest known, whether from a log's head or already handed out:
// a head with first + 41 gives first + 42. At UINT64_MAX it stays there, as wrapping to 0 would
// make new logs look older than every snapshot.
TEST_F(AofFiles, GenerationsComeFromEveryHeadAndTheRecord) {
  EXPECT_EQ(aof::read_head("missing"), "");
  put("five", "12345");
  EXPECT_EQ(aof::read_head("five"), "12345");
  const uint64_t first = aof::next_generation();
  EXPECT_GT(aof::next_generation(), first);  // handed out numbers are never reused
  put("appendonly.aof", aof::delta_head(first + 41));
  put("appendonly.aof.prev", "VELMDLT1");  // too short to carry one
  EXPECT_EQ(aof::next_generation(), first + 42);
  put("appendonly.aof", aof::delta_head(UINT64_MAX));
  EXPECT_EQ(aof::next_generation(), UINT64_MAX);
  EXPECT_EQ(aof::next_generation(), UINT64_MAX);
  // One byte short of a whole generation, so it reads as 0 and not as 7.
  put("dump.vmr.gen", std::string("\x07\0\0\0\0\0\0", 7));
  EXPECT_EQ(aof::read_generation(), 0u);
}

TEST_F(AofFiles, ANewLogNamesTheSnapshotItContinues) {
  // No snapshot, no record: generation 0, 16 bytes.
  aof::NewLog n = aof::write_new_log({});
  ASSERT_GE(n.fd, 0) << n.error;
  ::close(n.fd);
  EXPECT_EQ(slurp("appendonly.aof"), aof::delta_head(0));

  // A snapshot its record describes: that generation, record untouched.
  put("dump.vmr", "snapshot bytes");
  std::string err;
  // write_saved returns an error or nothing, so false here means that it worked.
  ASSERT_FALSE(aof::write_saved(9, *persistence::snapshot::file_fingerprint("dump.vmr", err), std::nullopt));
  n = aof::write_new_log("*1\r\n$4\r\nPING\r\n");
  ASSERT_GE(n.fd, 0);
  ::close(n.fd);
  EXPECT_EQ(slurp("appendonly.aof"), aof::delta_head(9) + "*1\r\n$4\r\nPING\r\n");
  // Still the size write_saved gave it without log details, in contrast to the longer record
  // written below.
  EXPECT_EQ(std::filesystem::file_size("dump.vmr.gen"), 25u);

  // A replaced snapshot: a fresh generation and a 73-byte record.
  put("dump.vmr", "another snapshot");
  // The record still describes the earlier dump.vmr, whose bytes no longer match. Reusing
  // generation 9 would tie the new log to the wrong snapshot.
  n = aof::write_new_log({});
  ASSERT_GE(n.fd, 0);
  ::close(n.fd);
  const uint64_t g = aof::read_generation();
  EXPECT_GT(g, 9u);
  EXPECT_EQ(slurp("appendonly.aof"), aof::delta_head(g));
  EXPECT_EQ(std::filesystem::file_size("dump.vmr.gen"), 73u);
  // A checkpoint counts as completed when the log's head carries the generation on record. A later
  // generation does not match, and a bare log carries none.
  EXPECT_TRUE(aof::checkpoint_completed(aof::delta_head(g)));
  EXPECT_FALSE(aof::checkpoint_completed(aof::delta_head(g + 1)));
  EXPECT_FALSE(aof::checkpoint_completed("*1\r\n"));
}

}  // namespace aof_writer_test
