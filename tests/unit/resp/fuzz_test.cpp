// Randomised input to the request parsers: arbitrary bytes and mutated valid
// requests. Nothing may crash or hang, argument views stay inside the input,
// and the framing gives the same requests however the reads cut the bytes.
// Seeded and bounded, so a failure reproduces.
#include <gtest/gtest.h>

#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "resp/input.h"
#include "resp/parse.h"
#include "resp/write.h"
#include "resp_test_util.h"

using namespace velmor;

namespace {

using namespace resp::parse;
using resp_test::Parsed;

// Each test adds its own small number to the seed, so the three draw different sequences that are
// the same on each run.
constexpr uint64_t SEED = 0x5eed'1234'abcdULL;
constexpr int ROUNDS = 20000;

// All choices come from one engine, so the order of calls is part of what a seed reproduces: one
// added or removed draw changes every input after it.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}
  std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }
  bool chance(unsigned percent) { return below(100) < percent; }

  // Bytes drawn mostly from the protocol's own alphabet, so the parsers get
  // past their first checks often.
  std::string noise(std::size_t max_len) {
    // The length is given explicitly because the text contains a zero byte, which would end a C
    // string early. CR and LF are listed twice, so each is drawn twice as often as the other
    // characters.
    static const std::string alphabet("*$\r\n\r\n0123456789-:+ \t'\"\\x\0aZ", 28);
    std::string s(below(max_len + 1), '\0');
    for (char& c : s) c = chance(85) ? alphabet[below(alphabet.size())] : static_cast<char>(rng_());
    return s;
  }

  std::string valid_request() {
    std::vector<std::string> args(1 + below(5));
    for (std::string& a : args) a = chance(20) ? noise(12) : std::string(below(20), 'a' + static_cast<char>(below(26)));
    // Cases 2 and 3 share the default, so about half of the requests are RESP arrays and the rest
    // are inline lines.
    switch (below(4)) {
      case 0: {
        std::string line;
        // An inline word must not hold spaces or quotes, so each argument is replaced by one
        // letter picked from its length: length 3 gives d, and an empty one gives x.
        for (const std::string& a : args) line += (a.empty() ? "x" : std::string(1, 'a' + a.size() % 26)) + " ";
        return line + (chance(50) ? "\r\n" : "\n");
      }
      case 1:
        // The digit completes the escape \x41, while the g leaves \x4g, which is not a hex pair.
        return "SET k \"a\\x4" + std::string(1, "1g"[below(2)]) + " b\" 'it\\'s'\r\n";
      default:
        return resp::write::encode_resp_command(args);
    }
  }

  std::string mutate(std::string s) {
    const std::size_t edits = 1 + below(4);
    for (std::size_t i = 0; i < edits; ++i) {
      // The position may equal the size. An insertion then appends and the other edits do nothing,
      // so a mutated request can still be valid.
      const std::size_t at = below(s.size() + 1);
      switch (below(4)) {
        case 0:
          if (at < s.size()) s[at] = static_cast<char>(rng_());
          break;
        case 1:
          s.insert(at, noise(3));
          break;
        case 2:
          if (at < s.size()) s.erase(at, 1 + below(3));
          break;
        default:
          if (at < s.size()) s[at] = "*$\r\n-0"[below(6)];
          break;
      }
    }
    return s;
  }

  std::string stream() {
    std::string s;
    const std::size_t parts = 1 + below(6);
    for (std::size_t i = 0; i < parts; ++i) {
      std::string r = valid_request();
      if (chance(30)) r = mutate(std::move(r));
      if (chance(10)) r = noise(40);
      s += r;
    }
    return s;
  }

  std::vector<std::string> cut(const std::string& s) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (at < s.size()) {
      // Short pieces of 1 to 4 bytes split headers and line ends, longer ones up to 40 bytes can
      // span whole requests. substr shortens the last piece, so joining the pieces gives the input
      // back.
      const std::size_t n = 1 + below(chance(50) ? 4 : 40);
      pieces.push_back(s.substr(at, n));
      at += n;
    }
    return pieces;
  }

 private:
  std::mt19937_64 rng_;
};

// Feeds the reads one by one and lists each complete request, followed by one closing entry: the
// error, or need_more. Two ways of cutting the same bytes can then be compared as plain lists.
std::vector<Parsed> frame_all(const std::vector<std::string>& reads, bool authenticated) {
  resp::input::InputState in(1000, 0);
  std::vector<Parsed> seen;
  Request r;
  std::size_t total = 0;
  for (const std::string& bytes : reads) total += bytes.size();
  std::size_t steps = 0;
  for (const std::string& bytes : reads) {
    in.after_read(bytes, 0);
    for (;;) {
      // Each complete request consumes at least one byte.
      if (++steps > total + reads.size() + 1) {
        ADD_FAILURE() << "no progress";
        return seen;
      }
      Outcome o = in.next(r, authenticated);
      if (o.is_complete()) {
        if (r.consumed == 0) ADD_FAILURE() << "complete request consumed nothing";
        // The arguments are copied because r is filled again by the next call.
        seen.push_back(resp_test::complete(r.consumed, std::vector<std::string>(r.args.begin(), r.args.end())));
        continue;
      }
      if (o.is_error()) {
        seen.push_back(resp_test::fail(o.error));
        // Framing ends at the first error and later reads are not fed, so the result does not
        // depend on how many were left.
        return seen;
      }
      break;
    }
    in.end_of_batch(0);
  }
  seen.push_back(resp_test::need_more());
  return seen;
}

void check_parsers(const std::string& input) {
  Request r;
  Outcome o = parse_request(input, r);
  Parsed p = resp_test::capture(o, r, input);
  if (o.is_complete()) {
    ASSERT_LE(r.consumed, input.size());
    for (const std::string& a : p.args) ASSERT_NE(a, "<outside the input>");
  }

  // next_request works on its own buffer, so its views are checked against buf and not against
  // input.
  std::vector<char> buf(input.begin(), input.end());
  o = next_request(buf, 0, r);
  p = resp_test::capture(o, r, std::string_view(buf.data(), buf.size()));
  if (o.is_complete()) {
    ASSERT_LE(r.consumed, buf.size());
    for (const std::string& a : p.args) ASSERT_NE(a, "<outside the input>");
  }

  if (parse_resp_command(input, r)) {
    ASSERT_LE(r.consumed, input.size());
    // The prefix check wants at least one digit per number, the strict parser
    // reads none as 0: compare them on commands in their canonical form.
    if (resp::write::encode_resp_command(r.args) == std::string_view(input).substr(0, r.consumed)) {
      ASSERT_TRUE(can_start_command(input));
      // Half of a valid command must also pass, as it would when the rest arrives in a later read.
      ASSERT_TRUE(can_start_command(std::string_view(input).substr(0, r.consumed / 2)));
    }
  }
  (void)can_start_command(input);
}

TEST(ParserFuzz, ArbitraryBytes) {
  Gen g(SEED);
  for (int i = 0; i < ROUNDS * 4; ++i) {
    check_parsers(g.noise(64));
    // A failed ASSERT leaves only check_parsers, so the loop has to stop itself.
    if (HasFatalFailure()) return;
  }
}

TEST(ParserFuzz, MutatedRequests) {
  Gen g(SEED + 1);
  for (int i = 0; i < ROUNDS * 4; ++i) {
    check_parsers(g.mutate(g.valid_request()));
    if (HasFatalFailure()) return;
  }
}

TEST(ParserFuzz, FramingIgnoresHowReadsCutTheStream) {
  Gen g(SEED + 2);
  int errors = 0;
  int requests = 0;
  for (int i = 0; i < ROUNDS; ++i) {
    const std::string s = g.stream();
    const bool authenticated = g.chance(70);
    const std::vector<Parsed> whole = frame_all({s}, authenticated);
    errors += whole.back().status == Status::Error;
    // The closing entry is not a request: three requests and need_more make four entries and count
    // as 3.
    requests += static_cast<int>(whole.size()) - 1;
    ASSERT_EQ(frame_all(g.cut(s), authenticated), whole) << resp_test::printable(s);
    std::vector<std::string> bytes;
    // One byte per read is the finest cut and stops the framing at every possible position.
    for (char c : s) bytes.emplace_back(1, c);
    ASSERT_EQ(frame_all(bytes, authenticated), whole) << resp_test::printable(s);
  }
  // The generator must reach both the requests and the errors.
  EXPECT_GT(errors, ROUNDS / 10);
  EXPECT_GT(requests, ROUNDS);
  std::cout << "framing fuzz: " << requests << " requests, " << errors << " errors\n";
}

}  // namespace
