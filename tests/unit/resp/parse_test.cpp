// Request parsing: both request forms, every limit at its boundary, every
// error text, the quoted inline rewrite, the reader's pre-scan and the strict
// stream parser.
#include "resp/parse.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "mem/memory_use.h"
#include "resp_test_util.h"

using namespace velmor;

namespace {

using namespace resp::parse;
using resp_test::Parsed;
using resp_test::capture;
using resp_test::complete;
using resp_test::fail;
using resp_test::need_more;

// Each call starts from a new Request, so no table row can inherit arguments from the one before
// it.
Parsed parse(std::string_view in) {
  Request r;
  Outcome o = parse_request(in, r);
  return capture(o, r, in);
}

struct Case {
  const char* name;
  std::string input;
  // For a completed request this holds the bytes consumed as well as the arguments, so a row also
  // fixes where the next request would begin.
  Parsed want;
};

// A run of digits with no CR stands for a count or length line whose end has not arrived, which is
// what the wait limits apply to.
std::string digits(std::size_t n) { return std::string(n, '7'); }

TEST(ParseRequest, Table) {
  // At 70000 bytes this is longer than the 65536-byte wait limit. The line still parses once its
  // LF is present, because the limit only refuses lines whose end has not been found.
  const std::string big_inline(70000, 'a');
  // Consumed counts add up line by line: SET k v is 4 for the count line, 9 for SET and 7 each for
  // k and v, giving 27. Wait limits run from the start of the line concerned and include its first
  // character, so '*' plus 65535 digits is 65536 bytes and waits, while one more digit fails. For
  // a '$' header the 4 bytes of the count line before it do not count.
  const std::vector<Case> cases = {
      {"SET k v multibulk", "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n", complete(27, {"SET", "k", "v"})},
      {"trailing bytes are not consumed", "*1\r\n$4\r\nPING\r\n*1\r\n", complete(14, {"PING"})},
      {"zero count is an empty request", "*0\r\n", complete(4, {})},
      {"negative count is an empty request", "*-1\r\n", complete(5, {})},
      {"any negative count", "*-5\r\n", complete(5, {})},
      {"minus zero count", "*-0\r\n", complete(5, {})},
      {"empty argument", "*1\r\n$0\r\n\r\n", complete(10, {""})},
      {"minus zero length", "*1\r\n$-0\r\n\r\n", complete(11, {""})},
      {"binary payload", std::string("*1\r\n$3\r\n\r\n\0\r\n", 13), complete(13, {std::string("\r\n\0", 3)})},
      {"bytes after CRs are not examined", "*1\rX$1\rYaZZ", complete(11, {"a"})},
      {"count at the cap waits", "*2147483647\r\n", need_more()},
      {"count past the cap", "*2147483648\r\n", fail("invalid multibulk length")},
      {"count overflowing 64 bits", "*99999999999999999999\r\n", fail("invalid multibulk length")},
      {"count without digits", "*\r\n", fail("invalid multibulk length")},
      {"lone minus count", "*-\r\n", fail("invalid multibulk length")},
      {"count with a letter", "*1x\r\n", fail("invalid multibulk length")},
      {"count with a plus", "*+1\r\n", fail("invalid multibulk length")},
      {"length at the cap waits", "*1\r\n$536870912\r\nabc", need_more()},
      {"length past the cap", "*1\r\n$536870913\r\n", fail("invalid bulk length")},
      {"negative length", "*1\r\n$-1\r\n", fail("invalid bulk length")},
      {"length without digits", "*1\r\n$\r\n", fail("invalid bulk length")},
      {"length with a letter", "*1\r\n$1a\r\n", fail("invalid bulk length")},
      {"length overflowing 64 bits", "*1\r\n$99999999999999999999\r\n", fail("invalid bulk length")},
      // Short and long headers take different roads to the same answer.
      {"zero-padded length, 18 digits", "*1\r\n$000000000000000003\r\nabc\r\n", complete(30, {"abc"})},
      {"zero-padded length, 20 digits", "*1\r\n$00000000000000000003\r\nabc\r\n", complete(32, {"abc"})},
      {"18-digit length past the cap", "*1\r\n$100000000000000000\r\n", fail("invalid bulk length")},
      {"header not starting with $", "*1\r\n:5\r\n", fail("expected '$', got ':'")},
      {"space shown as ?", "*1\r\n 5\r\n", fail("expected '$', got '?'")},
      {"tilde shown as itself", "*1\r\n~5\r\n", fail("expected '$', got '~'")},
      {"DEL shown as ?", "*1\r\n\x7f" "5\r\n", fail("expected '$', got '?'")},
      {"CR as header start", "*1\r\n\r\n", fail("expected '$', got '?'")},
      {"bad second header", "*2\r\n$1\r\na\r\n*1\r\n", fail("expected '$', got '*'")},
      {"bad header without its CR waits", "*1\r\n:5", need_more()},
      {"inline PING", "PING\r\n", complete(6, {"PING"})},
      {"inline LF only", "PING\n", complete(5, {"PING"})},
      {"inline blanks collapse", "  GET   key  \n", complete(14, {"GET", "key"})},
      {"inline tabs split", "\tGET\t\tkey\t\r\n", complete(12, {"GET", "key"})},
      {"inline empty line", "\r\n", complete(2, {})},
      {"inline bare LF", "\n", complete(1, {})},
      {"inline blanks only", "  \t \n", complete(5, {})},
      {"inline inner CR is data", "a\rb c\r\n", complete(7, {"a\rb", "c"})},
      {"inline quotes are plain here", "SET 'a b'\n", complete(10, {"SET", "'a", "b'"})},
      {"inline without LF waits", "PING", need_more()},
      {"empty input waits", "", need_more()},
      {"inline at the wait limit", std::string(65536, 'a'), need_more()},
      {"inline past the wait limit", std::string(65537, 'a'), fail("too big inline request")},
      {"long complete inline line", big_inline + "\n", complete(70001, {big_inline})},
      {"count line at the wait limit", std::string("*") + digits(65535), need_more()},
      {"count line past the wait limit", std::string("*") + digits(65536), fail("too big mbulk count string")},
      {"header at the wait limit", std::string("*1\r\n$") + digits(65535), need_more()},
      {"header past the wait limit", std::string("*1\r\n$") + digits(65536), fail("too big bulk count string")},
      {"non-$ header past the wait limit", std::string("*1\r\n:") + digits(65536), fail("too big bulk count string")},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the row name says which one failed.
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.input), c.want) << c.name;
  }
}

// A request cut anywhere before its end is NeedMore; nothing is consumed and
// the same request parses once the rest is there.
TEST(ParseRequest, EveryProperPrefixNeedsMore) {
  // The set covers a plain command, an empty argument, a length of minus zero and an inline line.
  // Cutting the inline one after 8 bytes leaves "GET key" and a CR, which still waits because only
  // LF ends the line.
  const std::vector<std::string> requests = {
      "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n",
      "*2\r\n$0\r\n\r\n$5\r\nhello\r\n",
      "*1\r\n$-0\r\n\r\n",
      "GET key\r\n",
  };
  for (const std::string& req : requests) {
    // k starts at 0, so empty input is tried too, and stops before req.size(), since the whole
    // request must complete.
    for (std::size_t k = 0; k < req.size(); ++k) {
      EXPECT_EQ(parse(std::string_view(req).substr(0, k)), need_more()) << req << " cut at " << k;
    }
    EXPECT_TRUE(parse(req).status == Status::Complete) << req;
  }
}

// The progress record tells the reader where the first incomplete argument
// starts and how many remain, so the next read resumes there.
TEST(ParseMultibulk, ProgressRecordsResumePoint) {
  struct P {
    std::string input;
    // Offset from the start of the input. It moves past the count line and then past each whole
    // argument, never into the middle of one.
    uint64_t resume_at;
    int64_t args_left;
  };
  // The count line takes 4 bytes, SET with its header 9 and k with its header 7, so the resume
  // point goes 4, 13, 20 as args_left goes 3, 2, 1. Until the LF of the count line is there, both
  // stay 0 and the count is read again from the start.
  const std::vector<P> cases = {
      {"*3", 0, 0},
      {"*3\r", 0, 0},
      {"*3\r\n", 4, 3},
      {"*3\r\n$3\r\nSE", 4, 3},
      {"*3\r\n$3\r\nSET\r\n", 13, 2},
      {"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1", 20, 1},
  };
  for (const P& c : cases) {
    Request r;
    ParseProgress p;
    EXPECT_TRUE(parse_multibulk(c.input, r, &p).is_need_more()) << c.input;
    EXPECT_EQ(p.resume_at, c.resume_at) << c.input;
    EXPECT_EQ(p.args_left, c.args_left) << c.input;
    EXPECT_TRUE(p.partial && p.awaiting_more) << c.input;
    // These arguments are far below the size at which the parser asks for more room, so being
    // incomplete is not enough to request growth.
    EXPECT_EQ(p.grow_to, 0u) << c.input;
  }
}

TEST(ParseMultibulk, BigArgumentAsksForRoom) {
  struct G {
    std::string input;
    uint64_t grow_to;
    bool awaiting;
  };
  // The room asked for is the announced length plus 2 for the closing CR LF: 32768 gives 32770 and
  // 100000 gives 100002. The header alone is enough to trigger it, as the last row has no payload
  // bytes at all.
  const std::vector<G> cases = {
      {"*1\r\n$32767\r\nab", 0, true},         // incomplete, but not big
      {"*1\r\n$32768\r\nab", 32770, true},     // big from 32768 on
      {"*2\r\n$100000\r\n", 100002, true},
  };
  for (const G& c : cases) {
    Request r;
    ParseProgress p;
    EXPECT_TRUE(parse_multibulk(c.input, r, &p).is_need_more()) << c.input;
    EXPECT_EQ(p.grow_to, c.grow_to) << c.input;
    // Both fields get the same value here. They are separate because a reader clears grow_to once
    // it has acted on it, while grow_peak stays, as the InputState tests check.
    EXPECT_EQ(p.grow_peak, c.grow_to) << c.input;
    EXPECT_EQ(p.awaiting_more, c.awaiting) << c.input;
  }
  // A complete request with a big argument still leaves the hint.
  std::string whole = "*1\r\n$40000\r\n" + std::string(40000, 'x') + "\r\n";
  Request r;
  ParseProgress p;
  ASSERT_TRUE(parse_multibulk(whole, r, &p).is_complete());
  // awaiting_more is set although the request is complete, so it cannot be used to tell whether a
  // request is unfinished. That is what partial is for.
  EXPECT_TRUE(p.awaiting_more);
  EXPECT_FALSE(p.partial);
  EXPECT_EQ(p.grow_peak, 40002u);
}

// ---- quoted inline lines ----

struct Quoted {
  const char* name;
  std::string line;
  Parsed want;  // args only; consumed is checked separately
};

// These lines go through next_request, which interprets quotes. parse_request splits the same kind
// of line at blanks and leaves the quote characters in the arguments.
TEST(NextRequest, QuotedInlineTable) {
  // Rows with an embedded NUL pass an explicit length, since a std::string built from a bare
  // literal would stop at the NUL. An escape that is not recognised loses its backslash and keeps
  // the letter, so \q gives q, and \x without two hex digits gives a plain x followed by whatever
  // came next, so \x4g gives x4g.
  const std::vector<Quoted> cases = {
      {"escapes in double quotes", "SET k \"a b\\x41\\n\"\r\n", complete(0, {"SET", "k", "a bA\n"})},
      {"escaped single quote", "SET k 'it\\'s'\n", complete(0, {"SET", "k", "it's"})},
      {"backslash kept in single quotes", "'a\\b'\n", complete(0, {"a\\b"})},
      {"all letter escapes", "\"\\a\\b\\n\\r\\t\\q\"\n", complete(0, {"\a\b\n\r\tq"})},
      {"hex either case", "\"\\x4a\\x4A\"\n", complete(0, {"JJ"})},
      {"short hex is a literal x", "\"\\x4g\"\n", complete(0, {"x4g"})},
      {"hex cut by the quote", "\"\\x4\"\n", complete(0, {"x4"})},
      {"escaped quote and backslash", "\"\\\"\\\\\"\n", complete(0, {"\"\\"})},
      {"unquoted then quoted", "ab\"cd\"\n", complete(0, {"abcd"})},
      {"empty quoted arguments", "\"\" ''\n", complete(0, {"", ""})},
      {"blanks after closing quote", "\"a\"\t\fb\n", complete(0, {"a", "b"})},
      {"NUL separates unquoted words", std::string("a\0b \"c\"\n", 8), complete(0, {"a", "b", "c"})},
      {"NUL inside quotes is data", std::string("\"a\0b\"\n", 6), complete(0, {std::string("a\0b", 3)})},
      {"quote spans a CR", "\"a\rb\"\n", complete(0, {"a\rb"})},
      {"unclosed double quote", "SET k \"abc\n", fail("unbalanced quotes in request")},
      {"unclosed single quote", "SET k 'abc\r\n", fail("unbalanced quotes in request")},
      {"letter after closing quote", "SET k \"abc\"d\n", fail("unbalanced quotes in request")},
      {"NUL after closing quote", std::string("\"a\"\0\n", 5), fail("unbalanced quotes in request")},
      {"backslash at the end of an open quote", "\"abc\\\n", fail("unbalanced quotes in request")},
  };
  for (const Quoted& c : cases) {
    // next_request may rewrite the line inside the buffer, so each row needs its own mutable copy.
    std::vector<char> buf(c.line.begin(), c.line.end());
    Request r;
    Outcome o = next_request(buf, 0, r);
    // The view is built after the call because a rewrite can change both the size and the storage
    // of buf.
    Parsed got = capture(o, r, std::string_view(buf.data(), buf.size()));
    // After a rewrite, consumed counts the rewritten bytes and not those of the original line, so
    // it is left out of the comparison.
    got.consumed = 0;
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The rewritten request lives in the buffer (the argument views point into it)
// and the bytes after the line follow it unchanged.
TEST(NextRequest, RewriteKeepsFollowingBytes) {
  const std::string text = "SET k \"v w\"\r\nPING\r\n";
  std::vector<char> buf(text.begin(), text.end());
  // The prefix makes the parse start at a nonzero offset, so code that assumed the request begins
  // at buf.data() would fail here.
  buf.insert(buf.begin(), 3, 'x');  // a consumed prefix the parse must not touch
  Request r;
  Outcome o = next_request(buf, 3, r);
  ASSERT_TRUE(o.is_complete());
  const std::string_view all(buf.data(), buf.size());
  EXPECT_EQ(all.substr(0, 3), "xxx");
  // The 13-byte quoted line has become a 29-byte multibulk request: 4 for the count line, 9 for
  // SET, 7 for k and 9 for "v w". consumed covers those 29 bytes.
  EXPECT_EQ(all.substr(3, r.consumed), "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$3\r\nv w\r\n");
  // The buffer grew during the call, so views taken before the rewrite could point into freed
  // storage. Each argument must lie within the buffer as it is now.
  for (std::string_view a : r.args) {
    EXPECT_GE(a.data(), buf.data());
    EXPECT_LE(a.data() + a.size(), buf.data() + buf.size());
  }
  // The next request starts at 3 + 29 = 32. Finding PING there shows that the tail was moved along
  // with the longer text and not overwritten.
  Outcome o2 = next_request(buf, 3 + r.consumed, r);
  ASSERT_TRUE(o2.is_complete());
  EXPECT_EQ(r.args, std::vector<std::string_view>{"PING"});
}

TEST(NextRequest, LineWithoutQuotesIsPlainSplit) {
  std::vector<char> buf{'a', ' ', 'b', '\n'};
  Request r;
  ASSERT_TRUE(next_request(buf, 0, r).is_complete());
  // A rewrite to multibulk form would have made this 18 bytes, so an unchanged size shows that the
  // line was split where it stood.
  EXPECT_EQ(buf.size(), 4u);  // not rewritten
  EXPECT_EQ(r.args, (std::vector<std::string_view>{"a", "b"}));
}

// ---- the reader's pre-scan ----

Parsed frame(std::string_view in, bool authenticated, ParseProgress& p) {
  // The Request is new on each call even when p continues an earlier one, so arguments found by a
  // previous call cannot come from here. A resumed request must still deliver all of them.
  Request r;
  Outcome o = read_multibulk(in, p, authenticated, r);
  return capture(o, r, in);
}

// For inputs that stand alone: a new progress record means nothing is pending.
Parsed frame(std::string_view in, bool authenticated) {
  ParseProgress p;
  return frame(in, authenticated, p);
}

TEST(ReadMultibulk, LimitsBeforeLogin) {
  const std::string payload16384(16384, 'p');
  // The order of the checks shows in the error texts. A count over both limits is reported with
  // the login limit, but a length over both is reported as invalid, so the protocol cap is tested
  // first for lengths. The 14 bytes added to 16384 are the count line (4), the header (8) and the
  // closing CR LF (2).
  const std::vector<Case> cases = {
      {"count 10 passes", "*10\r\n", need_more()},
      {"count 11 refused", "*11\r\n", fail("unauthenticated multibulk length")},
      {"negative count passes", "*-3\r\n", complete(5, {})},
      {"count past the cap refused as stranger", "*2147483648\r\n", fail("unauthenticated multibulk length")},
      {"bulk 16384 passes", "*1\r\n$16384\r\n" + payload16384 + "\r\n", complete(16384 + 14, {payload16384})},
      {"bulk 16385 refused", "*1\r\n$16385\r\n", fail("unauthenticated bulk length")},
      {"cap check comes first", "*1\r\n$536870913\r\n", fail("invalid bulk length")},
      {"malformed header gets the parser's text", "*2\r\n$1\r\na\r\n:x\r\n", fail("expected '$', got ':'")},
      {"malformed header without CR waits", "*2\r\n$1\r\na\r\n:x", need_more()},
      {"bad count digits", "*1x\r\n", fail("invalid multibulk length")},
      {"count line past the wait limit", std::string("*") + digits(65536), fail("too big mbulk count string")},
      {"header past the wait limit", std::string("*1\r\n$") + digits(65536), fail("too big bulk count string")},
      {"SET k v", "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n", complete(27, {"SET", "k", "v"})},
  };
  for (const Case& c : cases) EXPECT_EQ(frame(c.input, false), c.want) << c.name;
}

TEST(ReadMultibulk, LoggedInClientHasOnlyTheProtocolLimits) {
  EXPECT_EQ(frame("*11\r\n", true), need_more());
  EXPECT_EQ(frame("*1\r\n$16385\r\n", true), need_more());
  EXPECT_EQ(frame("*2147483648\r\n", true), fail("invalid multibulk length"));
}

// A pending partial request is resumed where the last read stopped; the count
// cap holds even when the count line arrived in pieces.
TEST(ReadMultibulk, ResumesPartialRequest) {
  // The same record must be passed to both calls, as it carries the resume point from one to the
  // next.
  ParseProgress p;
  const std::string req = "*2\r\n$3\r\nGET\r\n$3\r\nkey\r\n";
  // 15 bytes end inside the second header: 4 for the count line, 9 for GET, then "$3". The resume
  // point is therefore 13, the start of that header, with one argument left.
  EXPECT_EQ(frame(std::string_view(req).substr(0, 15), true, p), need_more());
  EXPECT_TRUE(p.partial);
  EXPECT_EQ(p.resume_at, 13u);
  EXPECT_EQ(p.args_left, 1);
  // The second call is given the whole buffer from the request's first byte, not just the new
  // bytes, and consumed again covers the entire request.
  EXPECT_EQ(frame(req, true, p), complete(req.size(), {"GET", "key"}));

  ParseProgress q;
  EXPECT_EQ(frame("*21474836", true, q), need_more());
  EXPECT_TRUE(q.partial);
  // The first call stopped inside the count line, so no count had been accepted yet. The resumed
  // call must apply the cap to the full number and not to the digits seen earlier.
  EXPECT_EQ(frame("*2147483648\r\n", true, q), fail("invalid multibulk length"));
}

// Large limits are tested over a sparse mapping: only the header pages are
// touched, the payload pages are never read.
class SparseBuffer {
 public:
  explicit SparseBuffer(std::size_t size) : size_(size) {
    // MAP_NORESERVE avoids setting aside swap for the full size, and anonymous pages take memory
    // only when touched. mmap reports failure as MAP_FAILED, not null, so ok() has to be checked
    // before put or view is used.
    p_ = static_cast<char*>(
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  }
  ~SparseBuffer() {
    if (p_ != MAP_FAILED) munmap(p_, size_);
  }
  bool ok() const { return p_ != MAP_FAILED; }
  // The caller must keep at + s.size() within the mapped size.
  void put(std::size_t at, std::string_view s) { std::memcpy(p_ + at, s.data(), s.size()); }
  // The view does not own the bytes and is valid only while this object lives.
  std::string_view view(std::size_t n) const { return {p_, n}; }

 private:
  char* p_;
  std::size_t size_;
};

TEST(ReadMultibulk, PendingRequestOverOneGibIsRefused) {
  // The largest length a single argument may announce, and half of the 1 GiB limit on a pending
  // request.
  constexpr std::size_t half = 536870912;
  const std::string head = "*3\r\n";
  const std::string arg_head = "$536870912\r\n";
  SparseBuffer sb(3 * half);
  ASSERT_TRUE(sb.ok());
  std::size_t at = 0;
  sb.put(at, head);
  at += head.size();
  // Only the headers and the closing CR LF are written. Skipping over each payload leaves its
  // pages untouched, which keeps the test cheap.
  for (int i = 0; i < 2; ++i) {
    sb.put(at, arg_head);
    at += arg_head.size() + half;
    sb.put(at, "\r\n");
    at += 2;
  }
  sb.put(at, arg_head);
  // Offset just past the third header, used as the length of the view. It is 4 + 2 * (12 +
  // 536870912 + 2) + 12 = 1073741868, which is 44 bytes over 1 GiB.
  const std::size_t third_payload = at + arg_head.size();
  // Two whole arguments of 512 MiB plus the third header: just over 1 GiB.
  ASSERT_GT(third_payload, MAX_PENDING_REQUEST);
  ParseProgress p;
  // Set by hand so that the call is treated as continuing a pending request, without a first read
  // to produce that state.
  p.partial = true;
  EXPECT_EQ(frame(sb.view(third_payload), true, p), fail("query buffer limit exceeded"));

  // Exactly 1 GiB buffered is still waited for.
  ParseProgress q;
  q.partial = true;
  // A view of exactly 1 GiB ends 30 bytes before the end of the second payload, so the request is
  // incomplete but not over the limit.
  EXPECT_EQ(frame(sb.view(MAX_PENDING_REQUEST), true, q), need_more());
  EXPECT_TRUE(q.partial);
}

// ---- the strict stream parser and the prefix check ----

TEST(ParseRespCommand, Table) {
  struct S {
    const char* name;
    std::string input;
    // The strict parser returns only a bool, so false stands for incomplete and malformed input
    // alike.
    bool ok;
    uint64_t consumed;
    std::vector<std::string> args;
  };
  // This parser differs from parse_request in both directions. It reads an empty count or length
  // as zero, which parse_request refuses, and it rejects a negative count and a CR not followed by
  // LF, which parse_request lets through.
  const std::vector<S> cases = {
      {"SET k v", "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\nrest", true, 27, {"SET", "k", "v"}},
      {"zero count", "*0\r\n", true, 4, {}},
      {"empty count is zero", "*\r\n", true, 3, {}},
      {"empty length is zero", "*1\r\n$\r\n\r\n", true, 9, {""}},
      {"incomplete payload", "*1\r\n$3\r\nab", false, 0, {}},
      {"payload not followed by CR LF", "*1\r\n$1\r\nabc", false, 0, {}},
      {"count line without LF", "*1\rX$1\r\na\r\n", false, 0, {}},
      {"signed count", "*-1\r\n", false, 0, {}},
      {"header not $", "*1\r\n:1\r\n", false, 0, {}},
      {"not a command", "PING\r\n", false, 0, {}},
      {"empty input", "", false, 0, {}},
      {"length overflowing 64 bits", "*1\r\n$99999999999999999999\r\n", false, 0, {}},
  };
  for (const S& c : cases) {
    Request r;
    ASSERT_EQ(parse_resp_command(c.input, r), c.ok) << c.name;
    // A rejected input says nothing about the contents of r, so they are not examined.
    if (!c.ok) continue;
    EXPECT_EQ(r.consumed, c.consumed) << c.name;
    EXPECT_EQ(std::vector<std::string>(r.args.begin(), r.args.end()), c.args) << c.name;
  }
}

TEST(CanStartCommand, Table) {
  struct S {
    std::string input;
    bool want;
  };
  // Input that stops early is accepted as long as what is there fits, and bytes after a finished
  // command are ignored, as in "*0" followed by xyz. An empty count or length is refused here,
  // although parse_resp_command reads it as zero.
  const std::vector<S> cases = {
      {"", true},          {"*", true},           {"*2\r", true},        {"*2\r\n$3\r\nGE", true},
      {"*2\r\n", true},    {"*0\r\n", true},      {"*0\r\nxyz", true},   {"*1\r\n$3\r\nGET", true},
      {"*1\r\n$3\r\nGET\r", true},                {"*1\r\n$3\r\nGET\r\njunk", true},
      {"PING", false},     {"*2x", false},        {"*\r\n", false},      {"*1\r\n:1", false},
      {"*1\rx", false},    {"*1\r\n$\r\n", false}, {"*1\r\n$3\rx", false}, {"*1\r\n$3\r\nGETx", false},
      {"*1\r\n$3\r\nGET\rx", false},              {"*99999999999999999999", false},
  };
  for (const S& c : cases) EXPECT_EQ(can_start_command(c.input), c.want) << resp_test::printable(c.input);
}

// Every prefix of a command the strict parser accepts is a possible start.
TEST(CanStartCommand, PrefixesOfWholeCommands) {
  // The last value of the first command contains CR LF inside its 5 bytes, so some cuts fall where
  // a check that searched for line ends, instead of counting the announced length, would go wrong.
  const std::vector<std::string> cmds = {"*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\nv\r\nxx\r\n", "*1\r\n$0\r\n\r\n"};
  for (const std::string& c : cmds) {
    Request r;
    ASSERT_TRUE(parse_resp_command(c, r));
    // k runs up to and including c.size(), because a whole command also counts as a possible
    // start.
    for (std::size_t k = 0; k <= c.size(); ++k) {
      EXPECT_TRUE(can_start_command(std::string_view(c).substr(0, k))) << c << " @" << k;
    }
  }
}

// ---- allocation ----

// Once the argument vector has grown to the widest request seen, parsing a
// pipelined batch allocates nothing and keeps the same storage.
TEST(ParseRequest, NoAllocationOnceWarm) {
  std::string batch;
  for (int i = 0; i < 16; ++i) {
    // Every key is 10 bytes long ("key:" and six digits), so the fixed $10 header is right for all
    // 16 commands.
    batch += "*3\r\n$3\r\nSET\r\n$10\r\nkey:" + std::to_string(100000 + i) + "\r\n$5\r\nvalue\r\n";
  }
  // One Request serves every parse, since the capacity of its argument vector is what gets reused.
  Request r;
  auto run = [&] {
    std::string_view rest = batch;
    while (!rest.empty()) {
      Outcome o = parse_request(rest, r);
      ASSERT_TRUE(o.is_complete());
      // Moves on by exactly what was consumed, so the loop ends only if the requests fill the
      // batch without a gap.
      rest.remove_prefix(r.consumed);
    }
  };
  // The warm-up pass lets the vector grow to three arguments. The baseline must be taken after it,
  // or that growth would be counted.
  run();
  const auto* storage = r.args.data();
  const uint64_t before = mem::memory_use::used();
  for (int i = 0; i < 100; ++i) run();
  EXPECT_EQ(mem::memory_use::used(), before);
  // An equal memory figure would also result from freeing and allocating the same amount, so the
  // unchanged address is checked as well.
  EXPECT_EQ(r.args.data(), storage);
}

TEST(ParseMultibulk, HostileCountReservesLittle) {
  Request r;
  // The count is the largest one allowed and no argument follows it. Reserving space for all
  // 2147483647 views would take tens of gigabytes for a 13-byte input, so the initial reservation
  // must be capped regardless of the announced count.
  ASSERT_TRUE(parse_multibulk("*2147483647\r\n", r).is_need_more());
  EXPECT_LE(r.args.capacity(), MAX_INITIAL_ARGS);
}

}  // namespace
