// The tracking table and the delivery of invalidations, with real client
// records and push queues standing in for connections.
#include "tracking/tracking.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "clients/registry.h"

using namespace velmor;

namespace {

// Drives the tracking table and a real client registry together: the tests register clients,
// record reads with remember or prefixes with set_broadcast, make changes, and compare the exact
// frames that come out. An invalidation reaches a client through its push queue, which drained
// empties, or, for the client's own writes, in the reply batch that tell_after_command fills.
// Broadcast keys are only gathered by invalidate and leave at flush_pending, so write makes both
// calls in that order. The receiving ends stay in the fixture's Client records, while the registry
// owns the sending side.
struct Client {
  uint64_t id = 0;
  clients::PushReceiver rx;
  clients::KillReceiver kill;
  std::shared_ptr<clients::Activity> activity;
};

class TrackingTest : public testing::Test {
 protected:
  // A registered client with tracking on (unless `on` is false).
  Client& add(uint8_t resp, bool on = true, std::size_t queue = 64) {
    // Ids come from a counter that outlives the test, so two tests in one process never share a
    // client id.
    const uint64_t id = clients::NEXT_CLIENT_ID.fetch_add(1);
    auto [info, kill_rx] = clients::ClientInfo::create(id, "127.0.0.1:1");
    auto [tx, rx] = clients::push_channel(queue);
    info.push = std::move(tx);
    info.resp = resp;
    info.tracking = on;
    // A std::map keeps references to its elements valid while others are inserted, so the Client&
    // from an earlier add stays usable after later ones.
    Client& c = clients_[id];
    c.id = id;
    c.rx = std::move(rx);
    c.kill = std::move(kill_rx);
    // Taken before info is moved into the registry on the next line; afterwards info no longer
    // holds it.
    c.activity = info.activity;
    reg->register_client(std::move(info));
    // Tracking is known in two places, the flag in the client's record and the table's own note,
    // and both must be set for a tracking client.
    if (on) table->note_on(id);
    return c;
  }
  template <class F>
  void change(const Client& c, F f) {
    // The record was moved into the registry by add, so later changes to its fields have to go
    // through the registry.
    reg->update(c.id, f);
  }
  // Every frame queued for the client, concatenated.
  static std::string drained(Client& c) {
    std::string out;
    for (;;) {
      clients::Received<std::string> got = c.rx.try_recv();
      // Any state but kReady ends the loop, so an empty string means that no frame was waiting.
      // Frames read here are gone, and a second call shows only what came since.
      if (got.state != clients::Poll::kReady) return out;
      out += *got.value;
    }
  }
  // Without a writer the change belongs to no client, so nobody's own-write rules apply to it.
  void write(std::string_view key, std::optional<uint64_t> writer = std::nullopt) {
    tracking::invalidate(*table, *reg, key, true, writer, writer);
    tracking::flush_pending(*table, *reg, writer);
  }

  clients::ClientRegistry reg = clients::new_client_registry();
  std::shared_ptr<tracking::TrackingTableInner> table = tracking::new_tracking_table();
  std::map<uint64_t, Client> clients_;
};

// The RESP3 push for the single key k: two elements, the 10-byte word invalidate and an array
// holding one 1-byte key.
const std::string K3 = ">2\r\n$10\r\ninvalidate\r\n*1\r\n$1\r\nk\r\n";

TEST(Invalidation, WireForms) {
  const std::vector<std::string> keys{"a", "bc"};
  EXPECT_EQ(tracking::invalidation(&keys, 3), ">2\r\n$10\r\ninvalidate\r\n*2\r\n$1\r\na\r\n$2\r\nbc\r\n");
  // A null key list stands for all keys and is written as a RESP3 null; RESP2 has no such type and
  // uses the null bulk string $-1 below.
  EXPECT_EQ(tracking::invalidation(nullptr, 3), ">2\r\n$10\r\ninvalidate\r\n_\r\n");
  EXPECT_EQ(tracking::invalidation(&keys, 2),
            "*3\r\n$7\r\nmessage\r\n$20\r\n__redis__:invalidate\r\n*2\r\n$1\r\na\r\n$2\r\nbc\r\n");
  EXPECT_EQ(tracking::invalidation(nullptr, 2), "*3\r\n$7\r\nmessage\r\n$20\r\n__redis__:invalidate\r\n$-1\r\n");
}

TEST_F(TrackingTest, ReaderIsToldOnceThenForgotten) {
  Client& reader = add(3);
  Client& writer = add(3);
  EXPECT_TRUE(table->remember(reader.id, "k").empty());
  EXPECT_TRUE(table->remember(writer.id, "other").empty());
  EXPECT_EQ(table->totals().keys, 2u);
  // keys counts distinct keys and items counts pairs of key and reader. They are equal here
  // because each key has one reader.
  EXPECT_EQ(table->totals().items, 2u);

  write("k", writer.id);
  EXPECT_EQ(drained(reader), K3);
  EXPECT_EQ(drained(writer), "");
  // The first write used up the entry for k, so this one finds nobody to tell. Only the entry for
  // "other" is left, hence totals of 1 and 1.
  write("k", writer.id);
  EXPECT_EQ(drained(reader), "");  // must read k again to hear of it
  EXPECT_EQ(table->totals().keys, 1u);
  EXPECT_EQ(table->totals().items, 1u);
}

TEST_F(TrackingTest, OwnWriteFollowsTheReplyUnlessNoloop) {
  Client& me = add(3);
  table->remember(me.id, "k");
  write("k", me.id);
  EXPECT_EQ(drained(me), "");  // not through the queue: after the reply
  // The batch starts with a reply already in it, so the comparison shows that the invalidation is
  // appended behind it.
  std::string batch = "+OK\r\n";
  tracking::tell_after_command(*table, *reg, me.id, *me.activity, batch);
  EXPECT_EQ(batch, "+OK\r\n" + K3);

  change(me, [](clients::ClientInfo& c) { c.noloop = true; });
  table->remember(me.id, "k");
  write("k", me.id);
  // Emptied so that whatever the batch holds afterwards can only come from the second call.
  batch.clear();
  tracking::tell_after_command(*table, *reg, me.id, *me.activity, batch);
  EXPECT_EQ(batch, "");
}

TEST_F(TrackingTest, Redirects) {
  Client& resp2 = add(2);
  // Both targets have tracking off: receiving redirected messages does not depend on it.
  Client& target3 = add(3, false);
  Client& target2 = add(2, false);

  // RESP2 without a redirect never hears anything.
  table->remember(resp2.id, "k");
  write("k");
  EXPECT_EQ(drained(resp2), "");

  // To a RESP3 target: the push.
  change(resp2, [&](clients::ClientInfo& c) { c.redirect = target3.id; });
  // Recorded again before the next write, since a write forgets the readers of its key.
  table->remember(resp2.id, "k");
  write("k");
  EXPECT_EQ(drained(target3), K3);

  // To a RESP2 target: only once it has some subscription, as a message.
  change(resp2, [&](clients::ClientInfo& c) { c.redirect = target2.id; });
  table->remember(resp2.id, "k");
  write("k");
  EXPECT_EQ(drained(target2), "");
  change(target2, [](clients::ClientInfo& c) { c.sub = 1; });
  table->remember(resp2.id, "k");
  write("k");
  // Exactly one message is expected, which also shows that the one sent before the subscription
  // was dropped and not kept for later.
  EXPECT_EQ(drained(target2), "*3\r\n$7\r\nmessage\r\n$20\r\n__redis__:invalidate\r\n*1\r\n$1\r\nk\r\n");
  EXPECT_EQ(drained(resp2), "");
}

TEST_F(TrackingTest, GoneRedirectTargetMarksTheRedirectBroken) {
  Client& me = add(3);
  // An id taken from the counter but never registered cannot belong to a live client.
  const uint64_t gone = clients::NEXT_CLIENT_ID.fetch_add(1);
  change(me, [&](clients::ClientInfo& c) { c.redirect = gone; });
  table->remember(me.id, "k");
  write("k");
  // The client itself is told, with the id of the missing target, in place of the invalidation; 21
  // is the length of tracking-redir-broken.
  EXPECT_EQ(drained(me), ">2\r\n$21\r\ntracking-redir-broken\r\n:" + std::to_string(gone) + "\r\n");
  EXPECT_TRUE(reg->get(me.id)->broken_redirect);
}

TEST_F(TrackingTest, BroadcastGathersOneMessagePerPrefix) {
  Client& b = add(3);
  Client& loop = add(3);
  table->set_broadcast(b.id, {"user:", "x"}, false);
  table->set_broadcast(loop.id, {""}, true);
  // Two prefixes from b and one from loop.
  EXPECT_EQ(table->totals().prefixes, 3u);
  tracking::invalidate(*table, *reg, "user:1", true, loop.id, loop.id);
  tracking::invalidate(*table, *reg, "user:2", true, loop.id, loop.id);
  // A repeated change to user:1 must not list the key twice: the one message for "user:" names
  // user:1 and user:2, and "other" falls under neither prefix of b.
  tracking::invalidate(*table, *reg, "user:1", true, loop.id, loop.id);
  tracking::invalidate(*table, *reg, "other", true, loop.id, loop.id);
  tracking::flush_pending(*table, *reg, loop.id);
  EXPECT_EQ(drained(b), ">2\r\n$10\r\ninvalidate\r\n*2\r\n$6\r\nuser:1\r\n$6\r\nuser:2\r\n");
  std::string batch;
  tracking::tell_after_command(*table, *reg, loop.id, *loop.activity, batch);
  EXPECT_EQ(batch, "");  // NOLOOP: its own writes are not reported

  // Another writer's change reaches the NOLOOP client too.
  write("zz");
  // Only zz is listed, so the client's own earlier keys were discarded and not held back for this
  // flush.
  EXPECT_EQ(drained(loop), ">2\r\n$10\r\ninvalidate\r\n*1\r\n$2\r\nzz\r\n");
}

TEST_F(TrackingTest, BroadcastKeysAreFilteredByTheReadersRights) {
  Client& b = add(3);
  table->set_broadcast(b.id, {"user:"}, false);
  // Stands in for the access check and refuses user:2 to every reader.
  table->attach_read_test([](std::string_view, uint64_t, std::string_view key) { return key != "user:2"; });
  write("user:1");
  write("user:2");
  tracking::invalidate(*table, *reg, "user:1", true, std::nullopt, std::nullopt);
  tracking::invalidate(*table, *reg, "user:2", true, std::nullopt, std::nullopt);
  tracking::flush_pending(*table, *reg, std::nullopt);
  const std::string one = ">2\r\n$10\r\ninvalidate\r\n*1\r\n$6\r\nuser:1\r\n";
  // The separate write of user:2 leaves no key to report and sends no frame at all. The later
  // batch of both keys shrinks to user:1, which gives two identical frames in total.
  EXPECT_EQ(drained(b), one + one);
}

TEST_F(TrackingTest, LimitEvictsOtherKeysAndTellsTheirReaders) {
  Client& r = add(3);
  table->set_max_keys(2);
  EXPECT_TRUE(table->remember(r.id, "a").empty());
  EXPECT_TRUE(table->remember(r.id, "b").empty());
  // remember does not notify anyone about the keys it evicts. It returns them with their readers,
  // and the caller has to pass them to tell_dropped.
  const tracking::Dropped dropped = table->remember(r.id, "c");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_NE(dropped[0].first, "c");
  tracking::tell_dropped(*reg, dropped, std::nullopt);
  // Either a or b may be the victim, so the expected frame is built from the reported key.
  EXPECT_EQ(drained(r), ">2\r\n$10\r\ninvalidate\r\n*1\r\n$1\r\n" + dropped[0].first + "\r\n");
  EXPECT_EQ(table->totals().keys, 2u);
  EXPECT_EQ(table->totals().items, 2u);

  // Lowering the limit evicts at once; 0 removes it.
  EXPECT_EQ(table->set_max_keys(1).size(), 1u);
  EXPECT_EQ(table->totals().items, 1u);
  table->set_max_keys(0);
  for (std::string k : {"d", "e", "f"}) EXPECT_TRUE(table->remember(r.id, k).empty());
  // One key survived the limit of 1, and d, e and f join it without evictions: 4.
  EXPECT_EQ(table->totals().keys, 4u);
}

TEST_F(TrackingTest, FlushTellsEveryTrackingClient) {
  Client& r3 = add(3);
  Client& r2 = add(2);
  Client& target = add(2, false);
  Client& off = add(3, false);
  change(r2, [&](clients::ClientInfo& c) { c.redirect = target.id; });
  change(target, [](clients::ClientInfo& c) { c.sub = 1; });
  table->remember(r3.id, "k");
  // r2 has recorded no read, yet its redirect target must hear of the flush: the message goes to
  // all tracking clients, not just to readers of known keys.
  tracking::flush_all(*table, *reg, std::nullopt);
  EXPECT_EQ(drained(r3), ">2\r\n$10\r\ninvalidate\r\n_\r\n");
  EXPECT_EQ(drained(target), "*3\r\n$7\r\nmessage\r\n$20\r\n__redis__:invalidate\r\n$-1\r\n");
  EXPECT_EQ(drained(off), "");
  EXPECT_EQ(table->totals().keys, 0u);
  EXPECT_EQ(table->totals().items, 0u);
}

TEST_F(TrackingTest, KeysTheServerRemovesAreToldAsOneDelOfThemAll) {
  Client& reader = add(3);
  Client& b = add(3);
  table->remember(reader.id, "k1");
  table->remember(reader.id, "kept");
  table->set_broadcast(b.id, {"k"}, false);
  const int store = 0;  // any address names a store
  const auto identity = reinterpret_cast<uintptr_t>(&store);
  // removed_in gets only an identity and keys, so this entry is how it finds the table and
  // registry to use.
  tracking::register_server(identity, table, reg);
  // The counter is process-wide, so the test takes back below what it adds here.
  clients::TRACKING_CLIENT_COUNT.fetch_add(1);
  const std::vector<std::string_view> keys{"k1", "k2", "x"};
  tracking::removed_in(identity, keys);
  tracking::removed_in(identity + 1, keys);  // another store's keys
  clients::TRACKING_CLIENT_COUNT.fetch_sub(1);
  // "kept" was not removed and stays in the table, which is the one key left at the end. The call
  // for the unregistered identity adds no second frame.
  EXPECT_EQ(drained(reader), ">2\r\n$10\r\ninvalidate\r\n*1\r\n$2\r\nk1\r\n");
  // The whole batch in one message, as a DEL of all its keys would send.
  EXPECT_EQ(drained(b), ">2\r\n$10\r\ninvalidate\r\n*2\r\n$2\r\nk1\r\n$2\r\nk2\r\n");
  EXPECT_EQ(table->totals().keys, 1u);
}

TEST_F(TrackingTest, UnregisterForgetsTheClientEverywhere) {
  Client& a = add(3);
  Client& b = add(3);
  table->remember(a.id, "k");
  table->remember(b.id, "k");
  table->remember(a.id, "only-a");
  table->set_broadcast(a.id, {"p"}, false);
  tracking::invalidate(*table, *reg, "p1", false, std::nullopt, std::nullopt);  // pending for a
  // Before this there are three items: k for both clients and only-a for a. Without a, one key
  // with one reader remains, and only-a disappears as it has no reader left. The pending p1 must
  // go too, or the flush below would still send it.
  table->unregister_client(a.id);
  EXPECT_EQ(table->totals().keys, 1u);
  EXPECT_EQ(table->totals().items, 1u);
  EXPECT_EQ(table->totals().prefixes, 0u);
  tracking::flush_pending(*table, *reg, std::nullopt);
  EXPECT_EQ(drained(a), "");
  tracking::flush_all(*table, *reg, std::nullopt);
  EXPECT_EQ(drained(a), "");  // no longer among the tracking clients
  EXPECT_EQ(drained(b), ">2\r\n$10\r\ninvalidate\r\n_\r\n");
}

TEST_F(TrackingTest, ClientThatDoesNotReadIsDisconnected) {
  Client& slow = add(3, true, 1);
  table->remember(slow.id, "a");
  table->remember(slow.id, "b");
  // The frame is left in the queue on purpose, so that it is full at the next write.
  write("a");
  EXPECT_TRUE(reg->get(slow.id).has_value());
  write("b");  // the queue holds one frame: this one does not fit
  EXPECT_FALSE(reg->get(slow.id).has_value());
  // Overflow costs the client its connection, not just the frame: it has left the registry and its
  // kill signal is waiting.
  EXPECT_EQ(slow.kill.try_take().state, clients::Poll::kReady);
}

TEST_F(TrackingTest, InvalidationsBeforeTheReplyPrecedeIt) {
  Client& me = add(3);
  table->remember(me.id, "k");
  // While this buffer exists, the client's own invalidation is collected in it instead of waiting
  // for tell_after_command.
  tracking::BEFORE_REPLY.emplace();
  tracking::invalidate(*table, *reg, "k", false, me.id, me.id);
  tracking::PENDING_BEFORE += *tracking::BEFORE_REPLY;
  // Removed again so that later invalidations on this thread of control take the usual path.
  tracking::BEFORE_REPLY.reset();
  EXPECT_EQ(tracking::preceded("+OK\r\n"), K3 + "+OK\r\n");
  // The first call consumed the pending bytes, so the next reply goes out unchanged.
  EXPECT_EQ(tracking::preceded("+OK\r\n"), "+OK\r\n");
}

}  // namespace
