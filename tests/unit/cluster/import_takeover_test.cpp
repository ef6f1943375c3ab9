// The destination's take-over of an import's slots, as its log and its
// record show it: whoever sees the import completed finds the line that says
// the slots were imported already in the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/loglevel.h"
#include "cluster/migration/flow.h"
#include "cluster/migration_records.h"
#include "cluster/state.h"
#include "state_fixture.h"

namespace import_takeover_test {
namespace {

using namespace velmor;
namespace mig = cluster::migration;
namespace loglevel = base::loglevel;
using cluster::MASTER;
using cluster::MYSELF;
using cluster::NodeId;

constexpr std::string_view ME = "1111111111111111111111111111111111111111";
constexpr std::string_view SOURCE = "2222222222222222222222222222222222222222";
constexpr std::string_view TASK = "abababababababababababababababababababab";
constexpr std::string_view TOKEN = "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd";

std::string syscall_file(pid_t tid) { return "/proc/self/task/" + std::to_string(tid) + "/syscall"; }

// Whether thread `tid` of this process is inside write(2) on `fd` now. The
// kernel shows the call a blocked thread sleeps in, with its arguments.
bool writing_to(pid_t tid, int fd) {
  std::ifstream f(syscall_file(tid));
  long number = -1;
  std::string first_argument;
  if (!(f >> number >> first_argument)) return false;  // "running"
  return number == SYS_write && std::stol(first_argument, nullptr, 16) == fd;
}

// The server's log as a pipe that is full when the logger gets it: the first
// line written holds its writer inside write(2) until the test reads, so the
// test can look at everything else the writer has done by then.
class StalledLog {
 public:
  StalledLog() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    read_ = fds[0];
    write_ = fds[1];
    ::fcntl(write_, F_SETPIPE_SZ, 4096);  // less to fill, when the kernel allows it
    const std::string block(4096, '.');
    while (::write(write_, block.data(), block.size()) > 0) filled_ += block.size();
    while (::write(write_, ".", 1) > 0) ++filled_;
    EXPECT_EQ(errno, EAGAIN);
    // The logger's writes wait for room; the test's reads never wait.
    EXPECT_EQ(::fcntl(write_, F_SETFL, 0), 0);
    level_ = loglevel::LOG_LEVEL.exchange(loglevel::INFO);
    loglevel::set_log_file(write_);
  }
  ~StalledLog() {
    loglevel::LOG_LEVEL.store(level_);
    loglevel::set_log_file(-1);  // closes the write end, which the logger owns
    ::close(read_);
  }
  StalledLog(const StalledLog&) = delete;
  StalledLog& operator=(const StalledLog&) = delete;

  int fd() const { return write_; }
  // Reads what the pipe holds now, which lets a held writer go on; the lines
  // written so far, without the filler.
  std::string drain() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(read_, buf, sizeof buf)) > 0) seen_.append(buf, static_cast<std::size_t>(n));
    return seen_.size() > filled_ ? seen_.substr(filled_) : std::string();
  }

 private:
  int read_ = -1;
  int write_ = -1;
  std::size_t filled_ = 0;
  std::string seen_;
  uint8_t level_ = 0;
};

// This node importing slots 0-99 from SOURCE, which owns them, in an
// attempt whose token is `token`.
std::shared_ptr<cluster::ClusterState> importing(std::string_view token) {
  auto s = cluster_fixture::state_with(ME, {{ME, MYSELF | MASTER, std::nullopt, 1}, {SOURCE, MASTER, std::nullopt, 2}});
  cluster_fixture::own(*s, 0, 99, SOURCE);
  mig::Task task;
  task.id = std::string(TASK);
  task.ranges = {{0, 99}};
  task.source = NodeId::from_valid(SOURCE);
  task.dest = NodeId::from_valid(ME);
  task.token = std::string(token);
  EXPECT_EQ(s->registry.add(task), std::nullopt);
  return s;
}

TEST(TakeOver, TheImportShowsCompletedOnlyOnceItsLineIsInTheLog) {
  {
    // A thread reading its own entry sees the read it is making.
    std::ifstream own(syscall_file(static_cast<pid_t>(::gettid())));
    long number = -1;
    if (!(own >> number) || number != SYS_read) GTEST_SKIP() << "the kernel does not show a thread's system call";
  }
  auto s = importing(TOKEN);
  auto state = [&] { return s->registry.get(TASK)->state; };

  StalledLog log;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> done{false};
  mig::Outcome outcome;
  std::thread taker([&] {
    tid.store(static_cast<pid_t>(::gettid()));
    outcome = mig::take_over_now(*s, TASK, 1, TOKEN);
    done.store(true);
  });
  // Held at its first line, the take-over must not show completed yet: that
  // line is the imported one (or, on a slow machine, the slow take-over's).
  while (!done.load() && !(tid.load() != 0 && writing_to(tid.load(), log.fd()))) std::this_thread::yield();
  const bool held = !done.load();
  EXPECT_TRUE(held) << "the take-over wrote no line";
  if (held) {
    EXPECT_EQ(state(), mig::TaskState::InProgress) << "completed before the line went out";
  }
  log.drain();
  taker.join();
  EXPECT_EQ(outcome, std::nullopt);
  EXPECT_EQ(state(), mig::TaskState::Completed);
  const std::string lines = log.drain();
  EXPECT_NE(lines.find("Cluster: Slots 0-99 imported from " + std::string(SOURCE) + " (taken over in "),
            std::string::npos)
      << lines;
}

TEST(TakeOver, OnlyTheTokenOfTheCurrentAttemptTakesTheSlots) {
  auto s = importing("");
  const std::string refused(mig::TAKEOVER_NOT_FROM_THE_SOURCE);
  // Before an attempt has drawn a token, nothing matches, not even none.
  EXPECT_EQ(mig::take_over_now(*s, TASK, 1, ""), refused);
  s->registry.update(TASK, std::nullopt, [](mig::Task& t) { t.token = std::string(TOKEN); });
  for (const std::string_view wrong : {std::string_view(), std::string_view("cd"), TASK, TOKEN.substr(1)}) {
    EXPECT_EQ(mig::take_over_now(*s, TASK, 1, wrong), refused) << wrong;
    // A refused take-over leaves the attempt as it was, to its source.
    const mig::Task now = *s->registry.get(TASK);
    EXPECT_EQ(now.state, mig::TaskState::InProgress);
    EXPECT_FALSE(now.taking_over);
    EXPECT_FALSE(now.abandoned->load());
    EXPECT_EQ(s->owner_of(0), NodeId::from_valid(SOURCE));
  }
  EXPECT_EQ(mig::take_over_now(*s, TASK, 1, TOKEN), std::nullopt);
  EXPECT_EQ(s->registry.get(TASK)->state, mig::TaskState::Completed);
  EXPECT_EQ(s->owner_of(0), NodeId::from_valid(ME));
}

TEST(TakeOver, AClaimItsReplicasDidNotHearGoesBackToTheSourceOnce) {
  auto s = importing(TOKEN);
  ASSERT_EQ(mig::claim_for_import(*s, TASK, 1, TOKEN), std::nullopt);
  const uint64_t claimed = *s->my_config_epoch();
  // Claimed and waiting: this node owns the slots, the import is taking
  // them over and still in progress.
  mig::Task waiting = *s->registry.get(TASK);
  EXPECT_EQ(s->owner_of(99), NodeId::from_valid(ME));
  EXPECT_TRUE(waiting.in_progress());
  EXPECT_TRUE(waiting.taking_over);
  EXPECT_EQ(waiting.claimed_at, claimed);
  // A second TAKEOVER of the attempt claims nothing more.
  EXPECT_EQ(mig::take_over_now(*s, TASK, 1, TOKEN), std::string("the slots are being taken over"));

  const mig::TakeOverEnd end = mig::settle_take_over(*s, TASK, false, "not heard");
  EXPECT_EQ(end.kind, mig::TakeOverEnd::Kind::given_back);
  EXPECT_EQ(end.epoch, claimed);
  for (const uint16_t slot : {0, 50, 99}) EXPECT_EQ(s->owner_of(slot), NodeId::from_valid(SOURCE)) << slot;
  const mig::Task given = *s->registry.get(TASK);
  EXPECT_TRUE(given.in_progress());  // the import thread starts it over
  EXPECT_FALSE(given.taking_over);
  EXPECT_TRUE(given.abandoned->load());
  EXPECT_EQ(given.given_back_at, claimed);
  EXPECT_EQ(given.last_error, "not heard");
  // Settled once: neither a late word of the replicas nor a second deadline
  // changes it.
  EXPECT_EQ(mig::settle_take_over(*s, TASK, true, {}).kind, mig::TakeOverEnd::Kind::settled_before);
  EXPECT_EQ(s->owner_of(0), NodeId::from_valid(SOURCE));
  EXPECT_TRUE(s->registry.get(TASK)->in_progress());
}

TEST(TakeOver, TheSourceClaimsGivenBackSlotsAboveTheDestinationsClaim) {
  // The source, told its slots were claimed at 9 and given back, claims them
  // again above that epoch and every one it knows.
  auto s = cluster_fixture::state_with(SOURCE, {{SOURCE, MYSELF | MASTER, std::nullopt, 2}, {ME, MASTER, std::nullopt, 1}},
                                       {.current_epoch = 3});
  cluster_fixture::own(*s, 0, 99, SOURCE);
  const mig::Range range{0, 99};
  ASSERT_EQ(s->claim_back_above({&range, 1}, 9), std::nullopt);
  EXPECT_EQ(s->my_config_epoch(), 10u);
  EXPECT_EQ(s->owner_of(0), NodeId::from_valid(SOURCE));
  // As handed back to it: a view that heard the claim at 9 gives way.
  const std::vector<cluster::SlotClaim> claims = s->my_slot_claims();
  ASSERT_FALSE(claims.empty());
  EXPECT_EQ(claims.front().handover_epoch, 10u);
}

}  // namespace
}  // namespace import_takeover_test
