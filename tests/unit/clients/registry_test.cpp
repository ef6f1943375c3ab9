/*
 * Checks the table of connected clients and the admission of new connections in front of it. A
 * client is registered under an id, changed in place through update and set_blocked, and leaves by
 * unregister, kill or kill_matching; whichever path removes the record must also give back its
 * share of the process-wide counters. Its kill receiver tells the paths apart: a kill delivers a
 * value, a plain removal just closes the channel. Admission counts places separately from records
 * and returns a place when its Admission object is destroyed. Because counters and settings are
 * shared by the whole process, tests compare against values read at their start and restore what
 * they change.
 */
#include "clients/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "base/loglevel.h"
#include "stats/stats.h"

using namespace velmor;

namespace velmor::clients {
namespace {

using blocking::Unblock;

// A registry with helpers to register clients the way connection tasks do.
class RegistryTest : public testing::Test {
 protected:
  // What a connection task would keep: its id and the receiver that tells it to end.
  struct Client {
    uint64_t id;
    KillReceiver kill_rx;
  };

  // An id of 0 means the next one from the process-wide counter; a fixed id lets a test register
  // twice under one id or control the order.
  Client add(std::string addr = "127.0.0.1:40000", uint64_t id = 0) {
    if (id == 0) id = NEXT_CLIENT_ID.fetch_add(1);
    auto [info, kill_rx] = ClientInfo::create(id, std::move(addr));
    info.laddr = "127.0.0.1:6379";
    reg->register_client(std::move(info));
    return {id, std::move(kill_rx)};
  }

  // Takes the signal while looking, so a second call on the same receiver returns false even after
  // a kill.
  static bool fired(KillReceiver& rx) { return rx.try_take().state == Poll::kReady; }

  ClientRegistry reg = new_client_registry();
  // The registry is new for each test but these two counters belong to the process, so tests check
  // the change from here and not absolute values.
  uint64_t timeouts_before = IN_TIMEOUT_TABLE.load();
  uint64_t tracking_before = clients::TRACKING_CLIENT_COUNT.load();
};

TEST_F(RegistryTest, IdsStartAtOneAndAreNeverReused) {
  // Other tests have taken ids; the counter only moves forward by one each time.
  uint64_t a = NEXT_CLIENT_ID.fetch_add(1);
  uint64_t b = NEXT_CLIENT_ID.fetch_add(1);
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
}

TEST_F(RegistryTest, AbsentIdsReadAsDefaults) {
  EXPECT_FALSE(reg->get(12345).has_value());
  EXPECT_EQ(reg->get_resp(12345), 2);
  EXPECT_FALSE(reg->get_asking(12345));
  EXPECT_FALSE(reg->get_readonly(12345));
  EXPECT_FALSE(reg->unblock(12345, Unblock::kTimeout));
  reg->kill(12345);
  reg->unregister(12345);
  EXPECT_EQ(reg->connected_clients(), 0u);
}

TEST_F(RegistryTest, UpdateChangesInPlaceAndReportsAbsence) {
  Client c = add();
  EXPECT_TRUE(reg->update(c.id, [](ClientInfo& r) {
    r.resp = 3;
    r.asking = true;
    r.readonly = true;
  }));
  EXPECT_EQ(reg->get_resp(c.id), 3);
  EXPECT_TRUE(reg->get_asking(c.id));  // reading does not clear it
  EXPECT_TRUE(reg->get_asking(c.id));
  EXPECT_TRUE(reg->get_readonly(c.id));

  // A change that returns a value hands it back in an optional, which keeps "was false" apart from
  // "no such client". std::exchange reads the old value and sets the new one in a single call.
  std::optional<bool> was = reg->update(c.id, [](ClientInfo& r) { return std::exchange(r.tracking, false); });
  EXPECT_EQ(was, std::optional<bool>(false));

  // Absent: the change does not run and what it holds is released.
  auto handed = std::make_shared<std::string>("lib");
  // The closure below owns the last shared pointer, so this weak pointer expires only if the
  // closure is destroyed although it never ran.
  std::weak_ptr<std::string> watch = handed;
  EXPECT_FALSE(reg->update(999999, [h = std::move(handed)](ClientInfo& r) { r.lib_name = *h; }));
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(reg->update(999999, [](ClientInfo& r) { return 1; }).has_value());
}

TEST_F(RegistryTest, SecondRegistrationUnderAnIdReplacesTheFirst) {
  Client first = add("1.1.1.1:1", 500);
  // The flag is set directly and IN_TIMEOUT_TABLE is not raised with it. If replacing a record
  // released its counts, the counter would end one below its start.
  reg->update(500, [](ClientInfo& r) { r.in_timeout = true; });  // a count the replaced record would own
  Client second = add("2.2.2.2:2", 500);
  std::optional<ClientInfo> got = reg->get(500);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->addr, "2.2.2.2:2");
  EXPECT_EQ(reg->connected_clients(), 1u);
  EXPECT_EQ(first.kill_rx.try_take().state, Poll::kClosed);  // its signal went with it
  EXPECT_EQ(IN_TIMEOUT_TABLE.load(), timeouts_before);      // no counter touched
}

TEST_F(RegistryTest, UnregisterReleasesTheRecordsCounts) {
  Client c = add();
  // An empty sender still marks the client as blocked, and the true adds it to the timeout count.
  reg->set_blocked(c.id, UnblockSender(), true);
  reg->update(c.id, [](ClientInfo& r) { r.tracking = true; });
  // The registry takes this count back when a tracking record is removed but does not add it when
  // the flag is set through update, so the test adds it by hand.
  clients::TRACKING_CLIENT_COUNT.fetch_add(1);  // as CLIENT TRACKING ON does
  EXPECT_EQ(IN_TIMEOUT_TABLE.load(), timeouts_before + 1);

  reg->unregister(c.id);
  EXPECT_FALSE(reg->get(c.id));
  EXPECT_EQ(IN_TIMEOUT_TABLE.load(), timeouts_before);
  EXPECT_EQ(clients::TRACKING_CLIENT_COUNT.load(), tracking_before);
  EXPECT_EQ(c.kill_rx.try_take().state, Poll::kClosed);  // closed, not fired
  reg->unregister(c.id);  // a second time finds nothing and changes nothing
  EXPECT_EQ(IN_TIMEOUT_TABLE.load(), timeouts_before);
}

// The steps build on each other: each starts from the state the one before left. The counter must
// follow transitions, not calls, so repeating "blocks with timeout" leaves it at 1.
TEST_F(RegistryTest, BlockedStateFollowsEachCall) {
  Client c = add();
  struct Step {
    const char* what;
    bool blocked;
    bool in_timeout;
    int64_t table_delta;  // IN_TIMEOUT_TABLE relative to the start
  };
  const std::vector<Step> steps = {
      {"blocks without timeout", true, false, 0},
      {"blocks with timeout", true, true, 1},
      {"same again does not count twice", true, true, 1},
      {"timeout dropped while blocked", true, false, 0},
      {"timeout again", true, true, 1},
      {"stops waiting", false, true, 0},
      {"stops again", false, false, 0},
  };
  for (const Step& s : steps) {
    std::optional<UnblockSender> blocked;
    // No sender at all means the wait is over, while an empty sender means blocked. When the wait
    // is over, the in_timeout argument is ignored, as in the row that passes true and expects 0.
    if (s.blocked) blocked.emplace();
    reg->set_blocked(c.id, std::move(blocked), s.in_timeout);
    std::optional<ClientInfo> r = reg->get(c.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->blocked, s.blocked) << s.what;
    EXPECT_EQ(r->in_timeout, s.blocked && s.in_timeout) << s.what;
    // The unsigned difference is converted to signed, so one release too many would read as -1 and
    // not as a huge number.
    EXPECT_EQ(static_cast<int64_t>(IN_TIMEOUT_TABLE.load() - timeouts_before), s.table_delta) << s.what;
  }
}

TEST_F(RegistryTest, NewBlockReleasesThePreviousUnblockSender) {
  Client c = add();
  auto [tx1, rx1] = one_shot<Unblock>();
  reg->set_blocked(c.id, std::move(tx1), false);
  EXPECT_EQ(rx1.try_take().state, Poll::kPending);
  // Storing the second sender destroys the first, which closes the old wait's channel so that its
  // waiter does not hang on a signal that can no longer come.
  auto [tx2, rx2] = one_shot<Unblock>();
  reg->set_blocked(c.id, std::move(tx2), false);
  EXPECT_EQ(rx1.try_take().state, Poll::kClosed);
  reg->set_blocked(c.id, std::nullopt, false);
  EXPECT_EQ(rx2.try_take().state, Poll::kClosed);

  // Absent id: the given sender is released at once.
  auto [tx3, rx3] = one_shot<Unblock>();
  reg->set_blocked(777777, std::move(tx3), true);
  EXPECT_EQ(rx3.try_take().state, Poll::kClosed);
  EXPECT_EQ(IN_TIMEOUT_TABLE.load(), timeouts_before);
}

TEST_F(RegistryTest, UnblockSendsOnceAndKeepsTheBlockedFlag) {
  Client c = add();
  EXPECT_FALSE(reg->unblock(c.id, Unblock::kTimeout));  // not blocked

  auto [tx, rx] = one_shot<Unblock>();
  reg->set_blocked(c.id, std::move(tx), true);
  // The first unblock uses up the stored sender, so a repeat for the same wait reports false. The
  // record stays blocked until the waiter itself calls set_blocked without a sender.
  EXPECT_TRUE(reg->unblock(c.id, Unblock::kError));
  Received<Unblock> got = rx.try_take();
  ASSERT_EQ(got.state, Poll::kReady);
  EXPECT_EQ(*got.value, Unblock::kError);
  EXPECT_FALSE(reg->unblock(c.id, Unblock::kError));  // the same wait again
  EXPECT_TRUE(reg->get(c.id)->blocked);

  // The waiter already gave up.
  auto [tx2, rx2] = one_shot<Unblock>();
  reg->set_blocked(c.id, std::move(tx2), true);
  { UnblockReceiver gone = std::move(rx2); }
  // The record still holds a sender, but its receiver is gone. The result tells whether a waiter
  // was reached, so it is false.
  EXPECT_FALSE(reg->unblock(c.id, Unblock::kTimeout));
  reg->set_blocked(c.id, std::nullopt, false);
}

TEST_F(RegistryTest, KillFiresRemovesAndReleasesCounts) {
  Client c = add();
  reg->set_blocked(c.id, UnblockSender(), true);
  reg->update(c.id, [](ClientInfo& r) { r.tracking = true; });
  clients::TRACKING_CLIENT_COUNT.fetch_add(1);

  // The signal has to be sent before the record goes: the sender lives in the record, and removal
  // alone would only close the channel.
  reg->kill(c.id);
  EXPECT_TRUE(fired(c.kill_rx));
  EXPECT_FALSE(reg->get(c.id));
  EXPECT_EQ(IN_TIMEOUT_TABLE.load(), timeouts_before);
  EXPECT_EQ(clients::TRACKING_CLIENT_COUNT.load(), tracking_before);
  reg->unregister(c.id);  // the connection's own later unregister finds nothing
  EXPECT_EQ(IN_TIMEOUT_TABLE.load(), timeouts_before);
}

TEST_F(RegistryTest, KillOfARecordWhoseSignalWasTakenDoesNothing) {
  Client caller = add();
  ClientFilter only_me;
  only_me.ids = std::vector<uint64_t>{caller.id};
  // The caller matches its own filter: its signal is fired and counted, yet its record is kept.
  // That leaves a registered client whose kill sender is used up.
  EXPECT_EQ(reg->kill_matching(only_me, caller.id), 1u);
  reg->kill(caller.id);
  // With no signal left to send, kill leaves the record for the connection's own unregister.
  EXPECT_TRUE(reg->get(caller.id).has_value());
  reg->unregister(caller.id);
}

TEST_F(RegistryTest, KillMatchingFiresEveryMatchAndKeepsTheCallersRecord) {
  Client caller = add("10.0.0.1:1");
  Client a = add("10.0.0.2:1");
  Client b = add("10.0.0.2:1");
  Client other = add("10.0.0.3:1");
  // One of the two victims is blocked with a timeout, so the counter check below also covers the
  // release done by kill_matching.
  reg->set_blocked(b.id, UnblockSender(), true);

  ClientFilter by_addr;
  by_addr.addr = "10.0.0.2:1";
  // The result is the number of signals fired, not the number of records removed; the two differ
  // further down.
  EXPECT_EQ(reg->kill_matching(by_addr, caller.id), 2u);
  EXPECT_TRUE(fired(a.kill_rx));
  EXPECT_TRUE(fired(b.kill_rx));
  EXPECT_FALSE(reg->get(a.id));
  EXPECT_FALSE(reg->get(b.id));
  EXPECT_EQ(IN_TIMEOUT_TABLE.load(), timeouts_before);
  EXPECT_EQ(other.kill_rx.try_take().state, Poll::kPending);

  // A filter matching only the caller: one signal, and the record stays so the
  // caller's reply can still be written; the connection ends after it.
  ClientFilter mine;
  mine.addr = "10.0.0.1:1";
  EXPECT_EQ(reg->kill_matching(mine, caller.id), 1u);
  EXPECT_TRUE(fired(caller.kill_rx));
  EXPECT_TRUE(reg->get(caller.id).has_value());

  // Matched again by someone else: removed, but no signal is left to count.
  EXPECT_EQ(reg->kill_matching(mine, other.id), 0u);
  EXPECT_FALSE(reg->get(caller.id).has_value());

  ClientFilter skip_me_only;
  // The two keys contradict each other: the list admits only this client and skipme excludes it,
  // so nothing matches.
  skip_me_only.skipme = true;
  skip_me_only.ids = std::vector<uint64_t>{other.id};
  EXPECT_EQ(reg->kill_matching(skip_me_only, other.id), 0u);
  EXPECT_TRUE(reg->get(other.id).has_value());
}

TEST_F(RegistryTest, ListLinesInAscendingIdOrder) {
  // Ids with wide gaps, registered in shuffled order, so an ascending listing cannot come from the
  // order of registration. The seed is fixed and the run repeats exactly.
  std::vector<uint64_t> ids;
  for (uint64_t i = 0; i < 64; ++i) ids.push_back(1'000'000 + i * 7919);
  std::vector<uint64_t> shuffled = ids;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937_64(3));
  std::vector<Client> clients;
  for (uint64_t id : shuffled) clients.push_back(add("127.0.0.1:1", id));

  std::string text = reg->list_lines(ClientFilter(), 0);
  std::vector<uint64_t> listed;
  for (size_t pos = 0; pos < text.size();) {
    size_t end = text.find('\n', pos);
    ASSERT_NE(end, std::string::npos);
    ASSERT_EQ(text.compare(pos, 3, "id="), 0);
    // The number starts after the 3 bytes of "id=" and runs to the first space; its length is
    // therefore the position of the space minus pos minus 3.
    listed.push_back(std::stoull(text.substr(pos + 3, text.find(' ', pos) - pos - 3)));
    pos = end + 1;
  }
  EXPECT_EQ(listed, ids);

  ClientFilter none;
  none.user = "nobody";
  // When nothing matches the text is empty, without even a newline.
  EXPECT_EQ(reg->list_lines(none, 0), "");
}

TEST_F(RegistryTest, ClientInfoOfTheCallerShowsItsRunningCommandUncounted) {
  Client c = add();
  // The record returned by get is a copy, but its Activity is the registered one, so the stores
  // below show up in the listing.
  std::shared_ptr<Activity> act = reg->get(c.id)->activity;
  // What the connection task has done by the time CLIENT INFO runs: two
  // commands finished, the third (CLIENT INFO) started.
  act->record_command("client", "info");
  act->cmds.store(3);
  act->cmd_running.store(1);
  ClientFilter mine;
  mine.ids = std::vector<uint64_t>{c.id};
  std::string line = reg->list_lines(mine, c.id);
  EXPECT_NE(line.find(" cmd=client|info "), std::string::npos) << line;
  EXPECT_NE(line.find(" tot-cmds=2 "), std::string::npos) << line;
}

TEST_F(RegistryTest, ReplicasAreCountedApartInClientsAndBuffers) {
  Client normal = add();
  Client replica = add();
  Client monitor = add();
  reg->update(replica.id, [](ClientInfo& r) { r.flags = "S"; });
  reg->update(monitor.id, [](ClientInfo& r) { r.flags = "O"; });
  // Each store packs two sizes that are added for the totals: 10 + 5 for the normal client and 1 +
  // 0 for the monitor make 16, while 100 + 50 for the replica make the separate 150. The monitor
  // counts as an ordinary client, which also gives 2 connected clients out of 3 records.
  reg->get(normal.id)->qbuf_figures->store((uint64_t{10} << 32) | 5);
  reg->get(replica.id)->qbuf_figures->store((uint64_t{100} << 32) | 50);
  reg->get(monitor.id)->qbuf_figures->store(uint64_t{1} << 32);
  EXPECT_EQ(reg->connected_clients(), 2u);
  EXPECT_EQ(reg->buffer_totals(), std::make_pair(uint64_t{16}, uint64_t{150}));
}

TEST_F(RegistryTest, MasterLinkIsARegisteredClientUntilDropped) {
  std::optional<MasterLink> link = MasterLink::register_client(reg, "10.1.1.1:6379", "10.1.1.2:50000");
  uint64_t id = link->id();
  std::optional<ClientInfo> r = reg->get(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->flags, "M");
  EXPECT_EQ(r->user, "(superuser)");
  EXPECT_EQ(r->laddr, "10.1.1.2:50000");
  EXPECT_EQ(r->client_type(), ClientType::kMaster);
  EXPECT_EQ(r->activity, link->activity());
  // The link draws its id from the same counter as other clients, so the two cannot collide.
  EXPECT_GT(NEXT_CLIENT_ID.load(), id);

  reg->kill(id);
  // The link owns the receiver, so the signal can still be read after the record has left the
  // table.
  EXPECT_EQ(link->kill_receiver().try_take().state, Poll::kReady);

  std::optional<MasterLink> again = MasterLink::register_client(reg, "10.1.1.1:6379", "");
  uint64_t id2 = again->id();
  EXPECT_GT(id2, id);
  // Destroying the link is what unregisters it; there is no separate call to make.
  again.reset();
  EXPECT_FALSE(reg->get(id2));
}

// Restores the process-wide admission settings a test changes.
struct AdmissionSettings {
  // The old limit is saved in the initializer list, before the body overwrites it.
  AdmissionSettings(uint64_t max) : max_before(MAX_CLIENTS.load()) { MAX_CLIENTS.store(max); }
  ~AdmissionSettings() {
    MAX_CLIENTS.store(max_before);
    base::loglevel::LOG_LEVEL.store(level_before);
  }
  uint64_t max_before;
  // Read while the object is being built, so the settings object has to be declared before a test
  // changes the log level.
  uint8_t level_before = base::loglevel::LOG_LEVEL.load();
};

TEST_F(RegistryTest, AdmissionStopsAtTheLimitAndReopensWhenATaskEnds) {
  AdmissionSettings settings(3);
  uint64_t received = stats::TOTAL_CONNECTIONS_RECEIVED.load();
  uint64_t rejected = stats::REJECTED_CONNECTIONS.load();
  base::loglevel::LOG_LEVEL.store(0);

  std::vector<Admission> held;
  for (int i = 0; i < 3; ++i) {
    std::optional<Admission> a = admit(reg);
    ASSERT_TRUE(a) << i;
    // Moving an Admission carries its place along; the place is given back once, when the final
    // holder is destroyed.
    held.push_back(std::move(*a));
  }
  EXPECT_FALSE(admit(reg));  // the (maxclients + 1)-th
  EXPECT_EQ(reg->admitted(), 3u);
  held.pop_back();
  EXPECT_EQ(reg->admitted(), 2u);
  EXPECT_TRUE(admit(reg));  // admitted, and released again at once
  EXPECT_EQ(reg->admitted(), 2u);
  // Only admitted connections count as received: three held plus the one released at once make 4.
  // The refused one appears in the rejected counter alone.
  EXPECT_EQ(stats::TOTAL_CONNECTIONS_RECEIVED.load() - received, 4u);
  EXPECT_EQ(stats::REJECTED_CONNECTIONS.load() - rejected, 1u);

  // Admission is independent of registration.
  Client c = add();
  EXPECT_EQ(reg->admitted(), 2u);
  reg->unregister(c.id);

  // A limit of 0 refuses everybody, even when no place is taken.
  MAX_CLIENTS.store(0);
  held.clear();
  EXPECT_FALSE(admit(reg));
}

TEST_F(RegistryTest, MaxclientsWarningAtMostOncePerTenSeconds) {
  AdmissionSettings settings(0);
  base::loglevel::LOG_LEVEL.store(1);
  // ADMIT_LAST holds the second of the last warning. With 0 the last one lies far in the past, so
  // the first refusal below is free to warn.
  ADMIT_LAST.store(0);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(admit(reg));
  std::string log = testing::internal::GetCapturedStderr();
  const std::string warning = "0 clients connected (maxclients); closing new connections";
  size_t first = log.find(warning);
  ASSERT_NE(first, std::string::npos) << log;
  // Searching again from just past the first hit shows that five refusals wrote the warning once.
  EXPECT_EQ(log.find(warning, first + 1), std::string::npos) << log;
  uint64_t last = ADMIT_LAST.load();
  EXPECT_GT(last, 0u);

  // Setting the stored time back stands in for waiting, so the interval is tested without
  // sleeping.
  ADMIT_LAST.store(last - 9);  // 9 s ago: still quiet
  testing::internal::CaptureStderr();
  admit(reg);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ADMIT_LAST.store(last - 10);  // 10 s ago: warns again
  testing::internal::CaptureStderr();
  admit(reg);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(warning), std::string::npos);

  base::loglevel::LOG_LEVEL.store(0);  // below WARNING: counted, never logged
  ADMIT_LAST.store(0);
  admit(reg);
  // The time stays at 0, which shows that a refusal below the log level does not use up the next
  // warning either.
  EXPECT_EQ(ADMIT_LAST.load(), 0u);
}

TEST_F(RegistryTest, ConcurrentAcceptsNeverPassTheLimit) {
  constexpr uint64_t kCap = 4;
  AdmissionSettings settings(kCap);
  base::loglevel::LOG_LEVEL.store(0);
  // Connections come and go on many threads at once; at no moment may more
  // than kCap be held, and every one given back frees its place.
  std::atomic<uint64_t> holding{0};
  std::atomic<uint64_t> most{0};
  std::atomic<uint64_t> admitted_total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::optional<Admission> a = admit(reg);
        if (!a) continue;
        admitted_total.fetch_add(1);
        uint64_t h = holding.fetch_add(1) + 1;
        // Raises the recorded maximum to h. A failed exchange reloads m, so the loop ends as soon
        // as this thread has stored h or another has stored at least as much.
        for (uint64_t m = most.load(); h > m && !most.compare_exchange_weak(m, h);) {
        }
        // Has to come before the Admission is destroyed at the end of the round. In the other
        // order another thread could take the freed place and count itself first, and holding
        // would pass kCap although the limit was kept.
        holding.fetch_sub(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), kCap);
  // With kCap places in all, a larger total is possible only if places given back were handed out
  // again.
  EXPECT_GT(admitted_total.load(), kCap);  // places were reused
  EXPECT_EQ(reg->admitted(), 0u);
}

TEST(TurnAway, WritesTheWholeRefusalAndCloses) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  // turn_away takes over the descriptor and closes it, so only the other end is closed here.
  turn_away(sv[0]);
  std::string got;
  char buf[64];
  // The loop ends when read returns 0, which happens because the sending end was closed; the text
  // may arrive in any number of pieces.
  for (ssize_t n; (n = ::read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "-ERR max number of clients reached\r\n");
  EXPECT_EQ(got.size(), 36u);
  ::close(sv[1]);
}

TEST(TurnAway, IgnoresAPeerThatIsGone) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  ::close(sv[1]);
  // Writing to a socket whose peer has closed would by default raise SIGPIPE and end the whole
  // process, so reaching the next line is part of the check.
  turn_away(sv[0]);  // no SIGPIPE, no error
  // F_GETFD fails on a descriptor that is not open, which proves the close without touching any
  // data.
  EXPECT_EQ(::fcntl(sv[0], F_GETFD), -1);  // closed
}

// Open-file limits that accept soft limits up to `settable`.
class FakeLimits : public OpenFileLimits {
 public:
  // soft and hard are the limits reported, and settable is the highest soft limit that the fake
  // system grants. Setting it below hard imitates a system that refuses values the hard limit
  // would allow.
  FakeLimits(int64_t soft, int64_t hard, int64_t settable) : soft_(soft), hard_(hard), settable_(settable) {}
  std::error_code read(int64_t& soft, int64_t& hard) override {
    if (fail_) return std::make_error_code(std::errc::operation_not_permitted);
    soft = soft_;
    hard = hard_;
    return {};
  }
  bool try_set_soft(int64_t soft, int64_t hard) override {
    // The caller may change the soft limit only, so it must pass the hard limit back exactly as it
    // read it.
    EXPECT_EQ(hard, hard_);
    if (soft > settable_ || soft > hard_) return false;
    // Stays true once set, so a soft limit lowered and raised again would still be noticed.
    lowered_ |= soft < soft_;
    soft_ = soft;
    return true;
  }
  int64_t soft_, hard_, settable_;
  bool fail_ = false;
  bool lowered_ = false;
};

TEST(ClientsThatFit, RaisesTheSoftLimitAsFarAsAllowed) {
  constexpr int64_t kInf = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* what;
    int64_t soft, hard, settable;
    uint64_t maxclients;
    uint64_t clients;
    int64_t soft_after;
  };
  // The wanted soft limit is maxclients + 32, and the answer is what the soft limit reached leaves
  // after those 32, at most maxclients. For 10000 clients 10032 is wanted; with a hard limit of
  // 1056 it stops there and 1024 fit, and with 5000 granted it is 4968. A soft limit of 20 lies
  // under the reserve and gives 0, not a negative or wrapped number.
  const std::vector<Case> cases = {
      {"nothing left beyond the reserve", 32, 32, 32, 10000, 0, 32},
      {"soft limit below the reserve cannot be raised", 20, 1000, 20, 10000, 0, 20},
      {"hard limit 1056", 1024, 1056, 1056, 10000, 1024, 1056},
      {"raised to maxclients + 32", 1024, 1'000'000, 1'000'000, 10000, 10000, 10032},
      {"raising stops where the system refuses", 1024, 1'000'000, 5000, 10000, 4968, 5000},
      {"a higher soft limit is never lowered", 20000, 1'000'000, 1'000'000, 100, 100, 20000},
      {"one descriptor over the reserve", 33, 33, 33, 10, 1, 33},
      {"unlimited hard limit", 1024, kInf, kInf, 10000, 10000, 10032},
      {"maxclients 0", 1024, 4096, 4096, 0, 0, 1024},
  };
  for (const Case& c : cases) {
    FakeLimits limits(c.soft, c.hard, c.settable);
    ClientsThatFit fit = clients_that_fit(c.maxclients, limits);
    EXPECT_FALSE(fit.error) << c.what;
    EXPECT_EQ(fit.clients, c.clients) << c.what;
    EXPECT_EQ(limits.soft_, c.soft_after) << c.what;
    EXPECT_FALSE(limits.lowered_) << c.what;
  }
}

TEST(ClientsThatFit, ReportsALimitThatCannotBeRead) {
  FakeLimits limits(1024, 4096, 4096);
  limits.fail_ = true;
  ClientsThatFit fit = clients_that_fit(100, limits);
  // Only the error is checked here; when it is set, the client count carries no promise.
  EXPECT_EQ(fit.error, std::errc::operation_not_permitted);
}

TEST(ClientsThatFit, ProcessLimitIsRaisedTowardsTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // The test needs 1000 + 32 descriptors, which a lower hard limit could not give.
  if (before.rlim_max < 1100) GTEST_SKIP() << "hard open-file limit below 1100";
  // Start from a low soft limit (an unprivileged process may lower it and raise
  // it again up to the hard limit), and put the original back afterwards.
  rlimit low{256, before.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  ClientsThatFit small = clients_that_fit(100);  // 256 already fits 100 + 32
  ASSERT_FALSE(small.error);
  EXPECT_EQ(small.clients, 100u);
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, 256u);  // never lowered

  ClientsThatFit more = clients_that_fit(1000);
  ASSERT_FALSE(more.error);
  EXPECT_EQ(more.clients, 1000u);
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  // 1000 clients plus the 32 kept in reserve; the hard limit must come out unchanged.
  EXPECT_EQ(now.rlim_cur, 1032u);
  EXPECT_EQ(now.rlim_max, before.rlim_max);

  if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 10'000'000) {
    // Asks for as many clients as the hard limit has descriptors, so the wanted value lies 32
    // above it. The soft limit ends at the hard one, and 32 fewer clients fit.
    ClientsThatFit all = clients_that_fit(before.rlim_max);  // more than the hard limit allows
    ASSERT_FALSE(all.error);
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, before.rlim_max);
    EXPECT_EQ(all.clients, before.rlim_max - 32);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// Many connection tasks registering, updating and leaving while others list,
// filter and kill: the table stays consistent and every count comes back.
TEST_F(RegistryTest, ConcurrentClientsListAndKill) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> killed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        uint64_t id = NEXT_CLIENT_ID.fetch_add(1);
        auto [info, kill_rx] = ClientInfo::create(id, "10.0.0." + std::to_string(t) + ":1");
        // Taken before the record is moved into the registry, so this thread can go on updating
        // the figures without looking the client up.
        std::shared_ptr<Activity> act = info.activity;
        reg->register_client(std::move(info));
        // The connection task's lock-free updates, racing with list_lines readers.
        act->record_command(i % 2 ? "CLIENT" : "GET", "LIST");
        Activity::bump(act->cmds, 1);
        Activity::bump(act->net_in, 100);
        // Every third round makes the client a subscriber, which is what the killer thread
        // selects. The record may therefore vanish at any point after this, and the calls below
        // must cope with an absent id.
        reg->update(id, [&](ClientInfo& r) { r.sub = (i % 3 == 0) ? 1 : 0; });
        auto [unblock_tx, unblock_rx] = one_shot<Unblock>();
        reg->set_blocked(id, std::move(unblock_tx), i % 2 == 0);
        if (i % 5 == 0) reg->unblock(id, Unblock::kTimeout);
        reg->set_blocked(id, std::nullopt, false);
        if (i % 7 == 0) {
          reg->set_blocked(id, UnblockSender(), true);  // leaves while blocked
        }
        // Holds whether or not the killer was faster: the record still has its default of 2, and
        // an absent id reads as 2 as well.
        if (reg->get_resp(id) != 2) ADD_FAILURE() << "resp";
        reg->unregister(id);
        if (kill_rx.try_take().state == Poll::kReady) killed.fetch_add(1);
      }
    });
  }
  std::thread lister([&] {
    ClientFilter flt;
    while (!stop.load()) {
      std::string text = reg->list_lines(flt, 0);
      // A listing is either empty or ends with a complete line, whatever is changed while it is
      // built.
      if (!text.empty() && text.back() != '\n') ADD_FAILURE() << "torn listing";
      reg->connected_clients();
      reg->buffer_totals();
    }
  });
  std::thread killer([&] {
    // The killer passes 0 as the caller, an id the counter does not hand out, so no matched record
    // is kept back as the caller's own.
    ClientFilter pubsub;
    pubsub.client_type = ClientType::kPubsub;
    while (!stop.load()) reg->kill_matching(pubsub, 0);
  });
  for (auto& th : threads) th.join();
  // Set only after the workers have finished, so listing and killing go on for as long as clients
  // come and go.
  stop.store(true);
  lister.join();
  killer.join();
  EXPECT_EQ(reg->list_lines(ClientFilter(), 0), "");
  EXPECT_EQ(reg->connected_clients(), 0u);
  // Records that left while blocked with a timeout may have been removed by the killer or by their
  // own thread. The counter returns to its start only if each was released exactly once.
  EXPECT_EQ(IN_TIMEOUT_TABLE.load(), timeouts_before);
}

}  // namespace
}  // namespace velmor::clients
