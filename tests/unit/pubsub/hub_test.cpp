/*
 * Drives the pub/sub hub with in-memory subscribers in place of network connections. Subscriptions
 * turns command words into hub changes and returns the acknowledgements as RESP text, while
 * publishing puts tagged frames into a subscriber's queue. The tests then play the connection's
 * writer by passing a queued frame to accept, which sets the protocol header, gives back the
 * counted bytes, and refuses deliveries for names no longer held. The limit tests call hand_over
 * directly and set the counters by hand, so they need neither megabytes of data nor a minute of
 * waiting.
 */
#include "pubsub/hub.h"
#include "pubsub/subscriptions.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/loglevel.h"
#include "log_lines.h"

namespace velmor::pubsub {
namespace {

// A subscriber whose queue is a vector; `open` false makes it refuse frames.
struct Sink {
  std::vector<std::string> frames;
  bool open = true;
  int closes = 0;
  // Both callbacks keep a pointer to this Sink, so it must outlive the subscriber; the tests
  // declare the Sink before the subscription that uses it.
  std::shared_ptr<Subscriber> make(uint64_t id) {
    return std::make_shared<Subscriber>(
        id,
        [this](std::string f) {
          if (!open) return false;
          frames.push_back(std::move(f));
          return true;
        },
        [this] { ++closes; });
  }
};

// Builds a RESP bulk string, whose length counts bytes: news becomes $4, a line end, news and
// another line end.
std::string bulk(std::string_view s) { return "$" + std::to_string(s.size()) + "\r\n" + std::string(s) + "\r\n"; }

// Holds views, not copies. The tests pass string literals, which live as long as the program.
std::vector<std::string_view> words(std::initializer_list<std::string_view> w) { return w; }

using testing_support::LogLines;

TEST(PubSubHub, DeliversToChannelsThenPatternsAndWritersDropUnsubscribedNames) {
  PubSubHub hub = PubSubHub::create();
  Sink a, b;
  Subscriptions sa(hub, a.make(1)), sb(hub, b.make(2));
  // A repeated name is acknowledged each time it is given, but the count stays at 1 because it is
  // held only once.
  EXPECT_EQ(sa.handle(words({"SUBSCRIBE", "news", "news"}), 2, false),
            "*3\r\n" + bulk("subscribe") + bulk("news") + ":1\r\n" + "*3\r\n" + bulk("subscribe") + bulk("news") +
                ":1\r\n");
  // The count covers channels and patterns together, and protocol 3 turns the array header into a
  // push header.
  EXPECT_EQ(sa.handle(words({"psubscribe", "n*"}), 3, false), ">3\r\n" + bulk("psubscribe") + bulk("n*") + ":2\r\n");
  sb.handle(words({"SSUBSCRIBE", "news"}), 2, false);
  // news, n* and the sharded news make three: sharded names have a space of their own, and the
  // repeated news counts once.
  EXPECT_EQ(hub.subscriptions(), 3u);

  // One connection is counted twice because its channel and its pattern both match; the sharded
  // subscriber of the same name gets nothing.
  EXPECT_EQ(hub.publish_from("news", "hi", std::nullopt), 2u);
  EXPECT_EQ(hub.spublish_from("news", "s", std::nullopt), 1u);
  EXPECT_EQ(hub.publish_from("other", "x", std::nullopt), 0u);
  ASSERT_EQ(a.frames.size(), 2u);
  ASSERT_EQ(b.frames.size(), 1u);
  // The writer sets the protocol's header; RESP3 turns them into pushes.
  sa.subscriber()->protocol.store(3);
  // accept rewrites the string it is given, so it works on copies and the queue keeps the frames
  // as they were stored.
  std::string m = a.frames[0], p = a.frames[1];
  ASSERT_TRUE(sa.subscriber()->accept(m));
  ASSERT_TRUE(sa.subscriber()->accept(p));
  EXPECT_EQ(m, ">3\r\n" + bulk("message") + bulk("news") + bulk("hi"));
  EXPECT_EQ(p, ">4\r\n" + bulk("pmessage") + bulk("n*") + bulk("news") + bulk("hi"));
  std::string s = b.frames[0];
  ASSERT_TRUE(sb.subscriber()->accept(s));
  EXPECT_EQ(s, "*3\r\n" + bulk("smessage") + bulk("news") + bulk("s"));
  // Accepting both frames has given back all the bytes that were counted when they were queued.
  EXPECT_EQ(sa.subscriber()->pending_bytes.load(), 0u);

  // Queued before UNSUBSCRIBE, taken after it: not written.
  hub.publish_from("news", "late", std::nullopt);
  // Without names it drops all channels; the 1 that remains is the pattern.
  EXPECT_EQ(sa.handle(words({"UNSUBSCRIBE"}), 2, false), "*3\r\n" + bulk("unsubscribe") + bulk("news") + ":1\r\n");
  ASSERT_EQ(a.frames.size(), 4u);
  // The channel frame is queued before the pattern frame of the same publish, hence the indexes 2
  // and 3.
  std::string late = a.frames[2], late_pattern = a.frames[3];
  EXPECT_TRUE(sa.subscriber()->accept(late_pattern));  // the pattern is still held
  EXPECT_FALSE(sa.subscriber()->accept(late));
  // Frames that are not deliveries pass untouched.
  std::string other = "+MONITOR LINE\r\n";
  EXPECT_TRUE(sa.subscriber()->accept(other));
  EXPECT_EQ(other, "+MONITOR LINE\r\n");
}

TEST(PubSubHub, ReadersSortNamesAndCountSubscribers) {
  PubSubHub hub = PubSubHub::create();
  Sink a, b;
  // The optional lets the test end this connection's subscriptions halfway through with reset.
  std::optional<Subscriptions> sa;
  sa.emplace(hub, a.make(1));
  Subscriptions sb(hub, b.make(2));
  sa->handle(words({"SUBSCRIBE", "b", "a", "ab"}), 2, false);
  sb.handle(words({"SUBSCRIBE", "a"}), 2, false);
  sa->handle(words({"PSUBSCRIBE", "p*"}), 2, false);
  sb.handle(words({"PSUBSCRIBE", "p*"}), 2, false);
  // The names were subscribed as b, a, ab, so the order comes from the hub, and a is listed once
  // despite two subscribers.
  EXPECT_EQ(hub.names(CHANNELS, std::nullopt), (std::vector<std::string>{"a", "ab", "b"}));
  EXPECT_EQ(hub.names(CHANNELS, "a*"), (std::vector<std::string>{"a", "ab"}));
  EXPECT_EQ(hub.names(CHANNELS, "*"), (std::vector<std::string>{"a", "ab", "b"}));
  const std::vector<std::string_view> asked = {"a", "zz", "b"};
  // The answer keeps the order of the question and gives 0 for a name nobody holds.
  EXPECT_EQ(hub.counts(CHANNELS, asked),
            (std::vector<std::pair<std::string, uint64_t>>{{"a", 2}, {"zz", 0}, {"b", 1}}));
  // Two connections hold p*, but distinct patterns are counted, not subscribers.
  EXPECT_EQ(hub.numpat(), 1u);
  // Dropping a connection's subscriptions takes its names out of the hub.
  sa.reset();
  EXPECT_EQ(hub.names(CHANNELS, std::nullopt), (std::vector<std::string>{"a"}));
  EXPECT_EQ(hub.numpat(), 1u);
  // What is left is the second connection's channel a and its pattern p*.
  EXPECT_EQ(hub.subscriptions(), 2u);
}

TEST(PubSubHub, UnsubscribeFormsAcknowledgeEveryNameWithTheCountAfterTheChange) {
  PubSubHub hub = PubSubHub::create();
  Sink a;
  Subscriptions s(hub, a.make(1));
  // With nothing to drop there is still one acknowledgement, with a null name: $-1 in RESP2 and an
  // underscore in RESP3.
  EXPECT_EQ(s.handle(words({"UNSUBSCRIBE"}), 2, false), "*3\r\n" + bulk("unsubscribe") + "$-1\r\n:0\r\n");
  EXPECT_EQ(s.handle(words({"PUNSUBSCRIBE"}), 3, false), ">3\r\n" + bulk("punsubscribe") + "_\r\n:0\r\n");
  s.handle(words({"SUBSCRIBE", "x", "y", "z"}), 2, false);
  s.handle(words({"PSUBSCRIBE", "p"}), 2, false);
  // Four names were held, so the counts fall 3, 2, 1; the last one is the pattern p, which
  // UNSUBSCRIBE does not touch.
  EXPECT_EQ(s.handle(words({"UNSUBSCRIBE"}), 2, false),
            "*3\r\n" + bulk("unsubscribe") + bulk("x") + ":3\r\n" + "*3\r\n" + bulk("unsubscribe") + bulk("y") +
                ":2\r\n" + "*3\r\n" + bulk("unsubscribe") + bulk("z") + ":1\r\n");
  EXPECT_FALSE(s.empty());
  // A name that was not held is acknowledged too, with the count unchanged.
  EXPECT_EQ(s.handle(words({"PUNSUBSCRIBE", "q"}), 2, false), "*3\r\n" + bulk("punsubscribe") + bulk("q") + ":1\r\n");
  EXPECT_EQ(s.handle(words({"SUBSCRIBE"}), 2, false), "-ERR wrong number of arguments for 'subscribe' command\r\n");
  // The last argument reports that memory is used up. Subscribing is then refused, and the sizes
  // below show that m was not added.
  EXPECT_EQ(s.handle(words({"SUBSCRIBE", "m"}), 2, true),
            "-OOM command not allowed when used memory > 'maxmemory'.\r\n");
  EXPECT_EQ(s.sizes(), (std::array<std::size_t, 3>{0, 1, 0}));
  // An empty reply means that the command is not one for this handler.
  EXPECT_EQ(s.handle(words({"GET", "k"}), 2, false), "");
}

TEST(PubSubLimits, SoftAndHardLimitsAtTheirBoundaries) {
  LogLines log("pubsub_hub");
  Sink a;
  std::shared_ptr<Subscriber> sub = a.make(42);
  std::vector<std::shared_ptr<Subscriber>> condemned;
  // Exactly at the soft limit: within.
  EXPECT_TRUE(hand_over(sub, "f", SOFT_LIMIT, std::nullopt, condemned));
  EXPECT_EQ(sub->over_since.load(), 0u);
  // One byte more starts the period.
  EXPECT_TRUE(hand_over(sub, "f", 1, std::nullopt, condemned));
  EXPECT_NE(sub->over_since.load(), 0u);
  // Up to exactly the hard limit: still queued while the period allows.
  EXPECT_TRUE(hand_over(sub, "f", HARD_LIMIT - SOFT_LIMIT - 1, std::nullopt, condemned));
  EXPECT_TRUE(condemned.empty());
  // One byte more: closed at once, not counted, later deliveries dropped.
  EXPECT_FALSE(hand_over(sub, "f", 1, std::nullopt, condemned));
  ASSERT_EQ(condemned.size(), 1u);
  // A subscriber already condemned is refused without being listed again, so it is closed once.
  EXPECT_FALSE(hand_over(sub, "f", 1, std::nullopt, condemned));
  EXPECT_EQ(condemned.size(), 1u);
  close_condemned(condemned);
  EXPECT_EQ(a.closes, 1);
  // Only the three accepted frames were queued.
  EXPECT_EQ(a.frames.size(), 3u);
  // 33554433 is HARD_LIMIT plus the one byte that was refused.
  EXPECT_NE(log.text().find("Client id=42 closed: it is subscribed and 33554433 bytes behind, over the pub/sub "
                            "output buffer limit"),
            std::string::npos);
}

TEST(PubSubLimits, OverTheSoftLimitForTheWholePeriodCloses) {
  Sink a;
  std::shared_ptr<Subscriber> sub = a.make(7);
  std::vector<std::shared_ptr<Subscriber>> condemned;
  sub->pending_bytes.store(SOFT_LIMIT);
  const uint64_t now = uptime_secs() + 1;
  // 59 seconds over: still delivered.
  sub->over_since.store(now > 59 ? now - 59 : 1);
  if (now > 59) { EXPECT_TRUE(hand_over(sub, "f", 10, std::nullopt, condemned)); }
  // 60 seconds or more: closed.
  sub->over_since.store(now >= 61 ? now - 60 : 1);
  if (now >= 61) {
    EXPECT_FALSE(hand_over(sub, "f", 10, std::nullopt, condemned));
    EXPECT_EQ(condemned.size(), 1u);
  }
  // The writer catching up to the soft limit clears the period.
  Sink b;
  std::shared_ptr<Subscriber> s2 = b.make(8);
  // accept drops deliveries for names that are not held, so the channel has to be there first.
  ASSERT_TRUE(s2->insert(CHANNELS, "c"));
  s2->pending_bytes.store(SOFT_LIMIT + 50);
  s2->over_since.store(5);
  std::string f = std::string(1, FRAME_TAG) + "3\r\n" + bulk("message") + bulk("c") + bulk("x");
  ASSERT_TRUE(s2->accept(f));
  // One byte of channel name, one of payload and the fixed overhead are given back. The remainder
  // must be at most SOFT_LIMIT to clear the period, so this case needs an overhead of at least 48.
  EXPECT_EQ(s2->pending_bytes.load(), SOFT_LIMIT + 50 - (1 + 1 + DELIVERY_OVERHEAD));
  EXPECT_EQ(s2->over_since.load(), 0u);
}

TEST(PubSubLimits, AWatcherThatCannotStartIsReportedAndHandOversStillApplyTheLimits) {
  LogLines log("pubsub_hub");
  auto saved = START_WATCHER;
  // Throws the error std::thread gives when the system has no room for another thread.
  START_WATCHER = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  PubSubHub hub = PubSubHub::create();
  // The hook is global, so it is restored as soon as the hub exists; later tests then start the
  // real watcher.
  START_WATCHER = saved;
  ASSERT_TRUE(hub);
  EXPECT_NE(log.text().find("Could not start the velmor-pubsub-limit thread"), std::string::npos);
  Sink a;
  Subscriptions s(hub, a.make(3));
  s.handle(words({"SUBSCRIBE", "c"}), 2, false);
  // At exactly the hard limit any further delivery goes over, so the publish itself closes the
  // subscriber and counts no receiver, without help from the watcher.
  s.subscriber()->pending_bytes.store(HARD_LIMIT);
  EXPECT_EQ(hub.publish_from("c", "x", std::nullopt), 0u);
  EXPECT_EQ(a.closes, 1);
}

TEST(PubSubHub, OwnPublishHoldsTheDeliveryBehindTheReply) {
  PubSubHub hub = PubSubHub::create();
  Sink a;
  Subscriptions s(hub, a.make(9));
  s.handle(words({"SUBSCRIBE", "c"}), 3, false);
  s.subscriber()->hold.store(false);
  // The last argument is the publisher's id. 10 is another client, so subscriber 9 is not held
  // back; publishing as 9 sets the hold.
  hub.publish_from("c", "x", 10);
  EXPECT_FALSE(s.subscriber()->hold.load());
  hub.publish_from("c", "x", 9);
  EXPECT_TRUE(s.subscriber()->hold.load());
}

TEST(PubSubContext, Resp2SubscriberReplies) {
  // The second element is present even without an argument, as an empty string.
  EXPECT_EQ(subscribed_pong(words({"PING"})), "*2\r\n" + bulk("pong") + bulk(""));
  EXPECT_EQ(subscribed_pong(words({"PING", "hello"})), "*2\r\n" + bulk("pong") + bulk("hello"));
  EXPECT_EQ(refused_in_context("GET"),
            "-ERR Can't execute 'get': only (P|S)SUBSCRIBE / (P|S)UNSUBSCRIBE / PING / QUIT / RESET are allowed in "
            "this context\r\n");
  EXPECT_TRUE(is_subscription_command("SSUBSCRIBE"));
  // Names are matched in upper case only, so the caller has to convert them first; the refusal
  // text above shows the name in lower case.
  EXPECT_FALSE(is_subscription_command("subscribe"));
  EXPECT_FALSE(is_subscription_command("PUBLISH"));
}

}  // namespace
}  // namespace velmor::pubsub
