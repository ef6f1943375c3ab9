#include "replication/hub_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "replication/state.h"
#include "replication/wait.h"

using namespace velmor::replication;

namespace {

// A replica as a link would register it, with the receiving end of its queue.
struct TestReplica {
  ReplicaRegistration reg;
  ChunkReceiver rx;
  std::shared_ptr<ReplicaQueue> queue;

  explicit TestReplica(uint64_t id) {
    auto [tx, r] = channel::make<Chunk>();
    rx = std::move(r);
    queue = std::make_shared<ReplicaQueue>();
    reg.addr = "127.0.0.1:" + std::to_string(40000 + id);
    reg.ip = "127.0.0.1";
    reg.sender = std::move(tx);
    reg.queue = queue;
    reg.id = id;
    reg.port = static_cast<uint16_t>(7000 + id);
  }
  std::string drain() {
    std::string out;
    while (std::optional<Chunk> c = rx.try_recv()) {
      out += **c;
      queue->take_chunk((*c)->size());
    }
    return out;
  }
};

Chunk chunk(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

const std::string SET_K_V = "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n";

class HubTest : public ::testing::Test {
 protected:
  HubTest() : repl(std::make_shared<ReplState>()), hub(repl) {
    HubSettings s;
    s.backlog_size = 0;  // the 16384-byte floor
    s.ping_period_secs = 0;
    s.replica_max_backlog_bytes = 1000;
    s.replica_sync_max_backlog_bytes = 4000;
    hub.set_settings_for_tests(s);
  }
  // A write: the offset moves, then the chunk reaches the hub.
  void write(const std::string& bytes) {
    repl->master_offset.fetch_add(bytes.size());
    hub.handle(hub_msg::Bytes{chunk(bytes)});
  }
  // The registration travels to the hub (the test keeps no sender of its own).
  void at(TestReplica& r, uint64_t offset) { hub.handle(hub_msg::ChannelReplicaAt{std::move(r.reg), offset}); }
  // PSYNC: none when accepted, else the registration handed back.
  std::optional<std::optional<ReplicaRegistration>> psync(TestReplica& r, uint64_t last_held) {
    auto [tx, rx] = channel::one_shot<hub_msg::PsyncAnswer>();
    hub.handle(hub_msg::Psync{r.reg, last_held, std::move(tx)});
    EXPECT_TRUE(rx.ready());
    return rx.take();
  }

  std::shared_ptr<ReplState> repl;
  Hub hub;
};

TEST_F(HubTest, ChunksReachEveryReplicaAndTheBacklogInOrder) {
  TestReplica a(1), b(2);
  at(a, 0);
  write(SET_K_V);
  at(b, SET_K_V.size());
  write("*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(a.drain(), SET_K_V + "*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(b.drain(), "*1\r\n$4\r\nPING\r\n");  // only what follows its cut
  EXPECT_EQ(repl->replica(1)->sent_bytes.load(), SET_K_V.size() + 14);
  EXPECT_EQ(repl->replica(2)->sent_bytes.load(), 14u);
  EXPECT_EQ(repl->replica(2)->base_offset, SET_K_V.size());
  EXPECT_EQ(hub.backlog().end(), SET_K_V.size() + 14);
  EXPECT_EQ(a.queue->queued_bytes.load(), 0u);
  EXPECT_EQ(a.queue->memory_bytes.load(), 0u);
  EXPECT_TRUE(repl->backlog_active.load());
}

TEST_F(HubTest, QueueAccountingPerChunk) {
  TestReplica a(1);
  at(a, 0);
  write("12345");
  EXPECT_EQ(a.queue->queued_bytes.load(), 5u);
  EXPECT_EQ(a.queue->memory_bytes.load(), 40u);
  write(std::string(16, 'x'));
  EXPECT_EQ(a.queue->queued_bytes.load(), 21u);
  EXPECT_EQ(a.queue->memory_bytes.load(), 88u);
  hub.top_of_turn();
  EXPECT_EQ(repl->replica_queue_peak.load(), 88u);
}

TEST_F(HubTest, ACutAtAnotherOffsetStartsANewStream) {
  TestReplica a(1), b(2), c(3);
  at(a, 0);
  write(SET_K_V);
  const std::string id = repl->repl_id();
  at(b, SET_K_V.size());  // same offset: everyone stays
  EXPECT_EQ(hub.replica_count(), 2u);
  EXPECT_EQ(repl->repl_id(), id);
  at(c, 9999);  // not where the stream is: the others must resync in full
  EXPECT_EQ(hub.replica_count(), 1u);
  EXPECT_NE(repl->repl_id(), id);
  EXPECT_FALSE(repl->replica(1));
  EXPECT_FALSE(repl->replica(2));
  EXPECT_TRUE(repl->replica(3));
  EXPECT_EQ(hub.backlog().end(), 9999u);
}

TEST_F(HubTest, PsyncDecisions) {
  TestReplica full(1);
  // No backlog yet: refused, counted.
  TestReplica early(2);
  auto r = psync(early, 0);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((**r).id, 2u);
  EXPECT_EQ(repl->partial_syncs_err.load(), 1u);

  at(full, 0);
  write(SET_K_V);
  write(SET_K_V);
  // Caught up: accepted, nothing queued first.
  TestReplica up(3);
  r = psync(up, 2 * SET_K_V.size());
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(up.drain(), "");
  EXPECT_EQ(repl->replica(3)->link_state.load(), 2);
  // From the start: the whole backlog first.
  TestReplica start(4);
  r = psync(start, 0);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_EQ(start.drain(), SET_K_V + SET_K_V);
  EXPECT_EQ(repl->replica(4)->sent_bytes.load(), 2 * SET_K_V.size());
  // Inside a command: refused, the registration comes back.
  TestReplica mid(5);
  r = psync(mid, 3);
  ASSERT_TRUE(r && *r);
  // Beyond the end: refused.
  TestReplica beyond(6);
  r = psync(beyond, 2 * SET_K_V.size() + 1);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(repl->partial_syncs_ok.load(), 2u);
  EXPECT_EQ(repl->partial_syncs_err.load(), 3u);
  EXPECT_FALSE(repl->replica(5));
  // The continued replicas get the live stream too.
  write("*1\r\n$4\r\nPING\r\n");
  EXPECT_EQ(up.drain(), "*1\r\n$4\r\nPING\r\n");
}

TEST_F(HubTest, AcknowledgementsAreClampedToWhatWasSentAndNeverGoBack) {
  TestReplica a(1);
  at(a, 100);
  hub.handle(hub_msg::Ack{1, 1'000'000});  // nothing sent yet
  std::shared_ptr<ReplicaProgress> p = repl->replica(1);
  EXPECT_EQ(p->acked_offset.load(), 100u);
  EXPECT_EQ(p->link_state.load(), 2);
  repl->master_offset.store(100);
  write(SET_K_V);
  hub.handle(hub_msg::Ack{1, 110});
  EXPECT_EQ(p->acked_offset.load(), 110u);
  hub.handle(hub_msg::Ack{1, 105});  // lower than the last: ignored
  EXPECT_EQ(p->acked_offset.load(), 110u);
  hub.handle(hub_msg::Ack{1, 100 + SET_K_V.size()});
  EXPECT_EQ(p->acked_offset.load(), 100 + SET_K_V.size());
  hub.handle(hub_msg::Ack{99, 5});  // unknown: nothing happens
}

// The link's reader notes acknowledgements on its own thread: one that comes
// back the moment a chunk reaches the queue counts it, and two threads
// noting at once leave the highest in both tables.
TEST_F(HubTest, AcknowledgementsNotedBesideTheHub) {
  TestReplica a(1);
  at(a, 0);
  std::shared_ptr<ReplicaProgress> p = repl->replica(1);
  a.rx.set_waker([&] { repl->note_ack(1, p->base_offset + SET_K_V.size()); });
  write(SET_K_V);
  EXPECT_EQ(p->acked_offset.load(), SET_K_V.size());
  a.rx.set_waker(nullptr);

  for (int i = 1; i < 200; ++i) {
    write(SET_K_V);
    a.drain();  // the writer keeps the queue under its limit
  }
  const uint64_t end = 200 * SET_K_V.size();
  std::thread odd([&] {
    for (uint64_t o = 1; o <= end; o += 2) repl->note_ack(1, o);
  });
  for (uint64_t o = 0; o <= end; o += 2) hub.handle(hub_msg::Ack{1, o});
  odd.join();
  EXPECT_EQ(p->acked_offset.load(), end);
  EXPECT_EQ(repl->replica_offsets().at(1), end);
}

TEST_F(HubTest, WaitTargetsCountOnlyWhatEachReplicaWasSentBefore) {
  TestReplica a(1), b(2);
  at(a, 0);
  at(b, 0);
  write(SET_K_V);
  WaitTargets t;
  EXPECT_EQ(t.count(*repl), 0u);  // neither acknowledged (nor online)
  hub.handle(hub_msg::Ack{1, SET_K_V.size()});
  hub.handle(hub_msg::Ack{2, 10});
  EXPECT_EQ(t.count(*repl), 1u);
  write(SET_K_V);  // later writes do not move this WAIT's targets
  hub.handle(hub_msg::Ack{2, SET_K_V.size()});
  EXPECT_EQ(t.count(*repl), 2u);
  hub.handle(hub_msg::Gone{1});
  EXPECT_EQ(t.count(*repl), 1u);
  WaitTargets fresh;  // a new WAIT targets the second write too
  EXPECT_EQ(fresh.count(*repl), 0u);
}

TEST_F(HubTest, AReplicaOffTheMastersRecordCountsForNothingItPromises) {
  // The cluster layer's record: which proven node id it names.
  auto on_disk = std::make_shared<std::string>();
  ClusterLink link;
  link.replica_record = [on_disk](const std::string& node_id, bool) {
    return !node_id.empty() && *on_disk == node_id ? ReplicaRecord::on_disk : ReplicaRecord::missing;
  };
  ASSERT_TRUE(repl->cluster_link.install(std::move(link)));
  TestReplica a(1);
  a.reg.on_record = false;  // served before its record came
  const std::string node_id(40, 'b');
  a.reg.node_id = node_id;
  at(a, 0);
  write(SET_K_V);
  hub.handle(hub_msg::Ack{1, SET_K_V.size()});
  WaitTargets t;
  EXPECT_EQ(t.count(*repl), 0u) << "online and in step, but a crash here forgets it";
  EXPECT_EQ(repl->good_replica_count(10), 0u);

  const uint64_t seen = repl->change_count();
  *on_disk = node_id;
  repl->recheck_replica_records();
  EXPECT_GT(repl->change_count(), seen) << "parked WAITs count again";
  EXPECT_EQ(t.count(*repl), 1u);
  EXPECT_EQ(repl->good_replica_count(10), 1u);

  on_disk->clear();  // the record let go of it (its node went elsewhere)
  repl->recheck_replica_records();
  EXPECT_EQ(t.count(*repl), 0u);
  EXPECT_EQ(repl->good_replica_count(10), 0u);
}

TEST_F(HubTest, EvictionLimitsDuringAndAfterTheFullSync) {
  TestReplica a(1);
  at(a, 0);
  // In its full sync the larger limit applies (4000).
  write(std::string(2000, 'x'));
  EXPECT_EQ(hub.replica_count(), 1u);
  a.drain();
  hub.handle(hub_msg::Ack{1, 2000});
  write(std::string(10, 'y'));  // queue small and online: streaming now
  a.drain();
  write(std::string(1500, 'z'));  // over 1000 while streaming: evicted
  EXPECT_EQ(hub.replica_count(), 0u);
  EXPECT_TRUE(a.queue->evicted.load());
  EXPECT_FALSE(repl->replica(1));
}

TEST_F(HubTest, BarrierAnsweredInOrder) {
  auto [tx, rx] = channel::one_shot<bool>();
  hub.handle(hub_msg::Barrier{std::move(tx)});
  EXPECT_TRUE(rx.ready());
  EXPECT_TRUE(rx.take().has_value());
}

TEST_F(HubTest, BecomingAReplicaDropsEveryReplica) {
  TestReplica a(1);
  at(a, 0);
  hub.handle(hub_msg::BecameReplica{});
  EXPECT_EQ(hub.replica_count(), 0u);
  EXPECT_FALSE(repl->replica(1));
  EXPECT_TRUE(a.rx.senders_gone());
}

TEST_F(HubTest, BacklogReleasedAfterItsTimeToLive) {
  HubSettings s;
  s.backlog_ttl_secs = 3600;
  s.ping_period_secs = 0;
  hub.set_settings_for_tests(s);
  hub.handle(hub_msg::RestartBacklog{500});
  repl->backlog_active.store(true);
  const auto t0 = Hub::Clock::now();
  hub.tick(t0);
  hub.tick(t0 + std::chrono::seconds(3599));
  EXPECT_TRUE(hub.backlog().active());
  hub.tick(t0 + std::chrono::seconds(3600));
  EXPECT_FALSE(hub.backlog().active());
  EXPECT_FALSE(repl->backlog_active.load());
  EXPECT_EQ(repl->backlog_histlen.load(), 0u);
}

}  // namespace

namespace {

// The hub loop on a channel of the test's own: a burst of writes may be
// joined into fewer chunks, but every byte arrives in order, and a barrier
// sent after them is answered only once they are all queued.
TEST(HubLoop, BurstsKeepTheirOrderAndBarriersFollowThem) {
  auto repl = std::make_shared<ReplState>();
  auto [tx, rx] = channel::make<HubMsg>();
  std::thread loop([repl, rx = std::move(rx)]() mutable { run_hub(repl, std::move(rx)); });
  TestReplica a(1);
  tx.send(hub_msg::ChannelReplicaAt{std::move(a.reg), 0});
  std::string want;
  for (int i = 0; i < 1000; ++i) {
    std::string cmd = "*2\r\n$4\r\nINCR\r\n$" + std::to_string(std::to_string(i).size()) + "\r\n" + std::to_string(i) + "\r\n";
    want += cmd;
    tx.send(hub_msg::Bytes{chunk(cmd)});
  }
  auto [done_tx, done_rx] = channel::one_shot<bool>();
  tx.send(hub_msg::Barrier{std::move(done_tx)});
  ASSERT_TRUE(done_rx.wait_for(std::chrono::seconds(60)));
  std::string got;
  while (std::optional<Chunk> c = a.rx.try_recv()) got += **c;
  EXPECT_EQ(got, want);
  EXPECT_EQ(repl->replica(1)->sent_bytes.load(), want.size());
  { HubChannelSender gone = std::move(tx); }
  loop.join();
}

}  // namespace
