// A connection's input state: framing across reads, growth while a request
// arrives, compaction, query-buffer figures and the maintenance timer.
#include "resp/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "resp_test_util.h"

using namespace velmor;

namespace {

using namespace resp::input;
using resp::parse::Outcome;
using resp::parse::Request;
using resp_test::Parsed;
using resp_test::complete;
using resp_test::fail;
using resp_test::need_more;

constexpr int64_t MS = 1000;
constexpr uint64_t IDLE_MS = 2000;

// What a read loop sees: the requests completed by each batch and the outcome
// that ended the stream (an error, or NeedMore when the input ran out).
std::vector<Parsed> run(InputState& in, const std::vector<std::string>& reads, bool authenticated,
                        int64_t now = 0) {
  std::vector<Parsed> seen;
  Request r;
  for (const std::string& bytes : reads) {
    in.after_read(bytes, now);
    for (;;) {
      Outcome o = in.next(r, authenticated);
      if (o.is_complete()) {
        seen.push_back(complete(r.consumed, std::vector<std::string>(r.args.begin(), r.args.end())));
        continue;
      }
      if (o.is_error()) {
        seen.push_back(resp_test::fail(o.error));
        return seen;
      }
      break;
    }
    in.end_of_batch(now);
  }
  seen.push_back(need_more());
  return seen;
}

std::vector<Parsed> run_whole(const std::string& stream, bool authenticated) {
  InputState in(IDLE_MS, 0);
  return run(in, {stream}, authenticated);
}

std::string big_set(std::size_t n) {
  return "*3\r\n$3\r\nSET\r\n$1\r\nb\r\n$" + std::to_string(n) + "\r\n" + std::string(n, 'v') + "\r\n";
}

const std::string kStream =
    "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\nhello\r\n"
    "PING\r\n"
    "SET k \"a b\\x41\" 'c d'\r\n"
    "*0\r\n"
    "\r\n"
    "*-1\r\n"
    "  GET\tk \n"
    "*2\r\n$0\r\n\r\n$-0\r\n\r\n";

// However the reads cut the stream, the same requests come out in the same
// order, and the same error ends it.
TEST(Framing, SplitAtEveryByteMatchesWhole) {
  for (bool authenticated : {true, false}) {
    for (const std::string& stream : {kStream, kStream + "*1\r\n:x\r\n" + kStream, kStream + "SET \"x\n"}) {
      const std::vector<Parsed> whole = run_whole(stream, authenticated);
      ASSERT_GE(whole.size(), 9u);
      for (std::size_t k = 1; k < stream.size(); ++k) {
        InputState in(IDLE_MS, 0);
        EXPECT_EQ(run(in, {stream.substr(0, k), stream.substr(k)}, authenticated), whole)
            << "split at " << k << (authenticated ? "" : " before login");
      }
    }
  }
}

// A request of many arguments cut twice is taken up where each read left it,
// its earlier arguments kept while the buffer moves under them: every pair of
// cuts gives the whole stream's requests and its error.
TEST(Framing, TwoCutsMatchWhole) {
  const std::string stream =
      "*6\r\n$4\r\nVADD\r\n$1\r\nk\r\n$6\r\nVALUES\r\n$3\r\n1.5\r\n$2\r\n-2\r\n$10\r\nelement:17\r\n"
      "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"
      "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n:x\r\n";
  for (bool authenticated : {true, false}) {
    const std::vector<Parsed> whole = run_whole(stream, authenticated);
    ASSERT_EQ(whole.size(), 3u);
    for (std::size_t k1 = 1; k1 < stream.size(); ++k1) {
      for (std::size_t k2 = k1 + 1; k2 < stream.size(); ++k2) {
        InputState in(IDLE_MS, 0);
        EXPECT_EQ(run(in, {stream.substr(0, k1), stream.substr(k1, k2 - k1), stream.substr(k2)}, authenticated), whole)
            << "cuts at " << k1 << " and " << k2 << (authenticated ? "" : " before login");
      }
    }
  }
}

TEST(Framing, ByteByByteMatchesWhole) {
  const std::string stream = kStream + big_set(16000) + big_set(40000) + "PING\r\n";
  for (bool authenticated : {true, false}) {
    std::vector<std::string> reads;
    for (char c : stream) reads.emplace_back(1, c);
    InputState in(IDLE_MS, 0);
    std::vector<Parsed> got = run(in, reads, authenticated);
    std::vector<Parsed> whole = run_whole(stream, authenticated);
    EXPECT_EQ(got, whole);
    if (authenticated) {
      EXPECT_EQ(got.size(), 12u);
    } else {
      // A stranger's 40000-byte argument is refused.
      EXPECT_EQ(got.back(), fail("unauthenticated bulk length"));
    }
  }
}

TEST(Framing, LimitsBeforeLogin) {
  const std::string bulk16384 = "*1\r\n$16384\r\n" + std::string(16384, 'x') + "\r\n";
  const std::string bulk16385 = "*1\r\n$16385\r\n" + std::string(16385, 'x') + "\r\n";
  EXPECT_EQ(run_whole("*11\r\n", false).back(), fail("unauthenticated multibulk length"));
  EXPECT_EQ(run_whole("*10\r\n", false).back(), need_more());
  EXPECT_EQ(run_whole(bulk16384, false).front().args.at(0).size(), 16384u);
  EXPECT_EQ(run_whole(bulk16385, false).back(), fail("unauthenticated bulk length"));
  EXPECT_EQ(run_whole(bulk16385, true).front().args.at(0).size(), 16385u);
}

// A count line without CR is waited for up to the limit, then refused.
TEST(Framing, CountLineWithoutEnd) {
  for (bool authenticated : {true, false}) {
    InputState in(IDLE_MS, 0);
    std::string digits(65535, '1');
    EXPECT_EQ(run(in, {std::string("*") + digits.substr(0, 30000), digits.substr(30000)}, authenticated).back(), need_more());
    EXPECT_EQ(run(in, {"1"}, authenticated).back(), fail("too big mbulk count string"));
  }
}

class InputBuffer : public ::testing::Test {
 protected:
  InputState in{IDLE_MS, 0};
  std::vector<Parsed> feed(const std::string& bytes, int64_t now) { return run(in, {bytes}, true, now); }
};

TEST_F(InputBuffer, FreshState) {
  EXPECT_EQ(in.capacity(), INITIAL_CAPACITY);
  EXPECT_EQ(in.figures(), 0u);
  EXPECT_FALSE(in.watching());
  EXPECT_FALSE(in.timer_armed());
}

TEST_F(InputBuffer, CompactsWhenMoreThanHalfIsConsumed) {
  auto got = feed("PING\r\nPING\r\nPI", 0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(in.buffered(), 2u);
  EXPECT_EQ(in.parse_position(), 0u);
  EXPECT_EQ(in.unconsumed(), 2u);
  EXPECT_EQ(feed("NG\r\n", 0).front(), complete(6, {"PING"}));
}

TEST_F(InputBuffer, KeepsBytesInPlaceWhenLittleIsConsumed) {
  feed("PING\r\n*1\r\n$20\r\n0123456789", 0);
  EXPECT_EQ(in.buffered(), 25u);
  EXPECT_EQ(in.parse_position(), 6u);
  EXPECT_EQ(in.unconsumed(), 19u);
  EXPECT_EQ(in.figures() >> 32, 19u);
  EXPECT_EQ(feed("0123456789\r\n", 0).front().args.at(0), "01234567890123456789");
}

TEST_F(InputBuffer, PartialRequestGrowsTheBufferAndIsWatched) {
  feed("*2\r\n$3\r\nGET\r\n$3\r\nk", 5 * MS);
  EXPECT_GE(in.capacity(), PARTIAL_CAPACITY);
  EXPECT_TRUE(in.watching());
  EXPECT_EQ(in.last_read_us(), 5 * MS);
  EXPECT_EQ(in.figures(), pack_figures(in.unconsumed(), in.capacity() - in.buffered()));
  EXPECT_TRUE(in.timer_armed());
}

TEST_F(InputBuffer, AnnouncedBigArgumentGrowsBeforeItsPayload) {
  feed("*2\r\n$3\r\nSET\r\n$100000\r\n", 0);
  EXPECT_GE(in.capacity(), 100002u);
  EXPECT_GE(in.peak(), 100002u);
  EXPECT_EQ(in.progress().grow_to, 0u);  // one-shot
  EXPECT_EQ(in.progress().grow_peak, 100002u);
}

TEST_F(InputBuffer, AnnouncedHugeArgumentReservesOnlyAStepAheadOfItsBytes) {
  feed("*2\r\n$3\r\nSET\r\n$536870912\r\n", 0);
  EXPECT_LE(in.capacity(), 2 * GROWTH_STEP);  // not the announced 512 MiB
  EXPECT_EQ(in.progress().grow_peak, 536870914u);
  // As the bytes come, the room grows with them, never far ahead.
  const std::string chunk(256 * 1024, 'x');
  for (int i = 0; i < 16; ++i) feed(chunk, 0);
  EXPECT_GE(in.capacity(), in.buffered());
  EXPECT_LE(in.capacity(), 2 * in.buffered() + GROWTH_STEP);
}

TEST_F(InputBuffer, CompleteBigArgumentPutsTheBufferUnderWatch) {
  feed(big_set(40000), 0);
  EXPECT_TRUE(in.watching());
  EXPECT_EQ(in.unconsumed(), 0u);
}

TEST_F(InputBuffer, IdleBufferIsReleased) {
  feed("*1\r\n$4\r\nPI", 0);
  feed("NG\r\n", 1000 * MS);
  ASSERT_TRUE(in.timer_armed());
  ASSERT_LT(in.capacity(), PEAK_RULE_CAPACITY);
  EXPECT_EQ(in.last_read_us(), 1000 * MS);
  const int64_t deadline = (1000 + IDLE_MS + 10) * MS;
  EXPECT_EQ(in.maintenance_deadline(), deadline);

  // Idle for exactly the interval is not idle yet.
  in.on_timer((1000 + IDLE_MS) * MS);
  EXPECT_GT(in.capacity(), 0u);
  EXPECT_EQ(in.last_check_us(), (1000 + IDLE_MS) * MS);

  std::atomic<uint64_t> word{123};
  in.attach_figures(&word);
  in.on_timer(deadline);
  EXPECT_EQ(in.capacity(), 0u);
  EXPECT_FALSE(in.watching());
  EXPECT_FALSE(in.timer_armed());
  EXPECT_EQ(word.load(), 0u);

  // A released buffer comes back on the next read.
  EXPECT_EQ(feed("PING\r\n", deadline).front(), complete(6, {"PING"}));
  EXPECT_GE(in.capacity(), INITIAL_CAPACITY);
}

TEST_F(InputBuffer, IdleBufferWithPendingBytesShrinksToThem) {
  feed("PING\r\n*1\r\n$10\r\nab", 0);
  ASSERT_TRUE(in.watching());
  const std::size_t pending = in.unconsumed();
  in.on_timer(in.maintenance_deadline());
  EXPECT_EQ(in.capacity(), pending);
  EXPECT_EQ(in.buffered(), pending);
  EXPECT_TRUE(in.watching());
  EXPECT_FALSE(in.timer_armed());  // no free room left to watch over
  EXPECT_EQ(feed("cdefghij\r\n", 5000 * MS).front().args.at(0), "abcdefghij");
}

TEST_F(InputBuffer, PeakRuleShrinksABigBufferAfterAQuietCheck) {
  InputState big(3'600'000, 0);  // idle rule out of the way
  run(big, {big_set(100000) + "*1\r\n$10\r\nab"}, true, 0);
  ASSERT_GE(big.capacity(), PEAK_RULE_CAPACITY);
  ASSERT_TRUE(big.timer_armed());
  const std::size_t cap = big.capacity();
  EXPECT_EQ(big.maintenance_deadline(), 100 * MS);

  // The first check still sees the big request in its peak.
  big.on_timer(100 * MS);
  EXPECT_EQ(big.capacity(), cap);
  EXPECT_EQ(big.peak(), big.unconsumed());
  EXPECT_EQ(big.maintenance_deadline(), 200 * MS);

  big.on_timer(200 * MS);
  EXPECT_EQ(big.capacity(), big.unconsumed());
  EXPECT_EQ(big.unconsumed(), 11u);
  EXPECT_TRUE(big.watching());
  EXPECT_EQ(run(big, {"cdefghij\r\n"}, true, 300 * MS).front().args.at(0), "abcdefghij");
}

TEST(InputFigures, Clamped) {
  EXPECT_EQ(pack_figures(5, 7), (5ull << 32) | 7);
  EXPECT_EQ(pack_figures(1ull << 40, 1ull << 33), ~0ull);
}

}  // namespace
