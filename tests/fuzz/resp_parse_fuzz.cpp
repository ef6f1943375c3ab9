// libFuzzer target: the request parsers and a connection's input framing.
//
// Input layout: the first byte picks how the stream arrives (bit 0: the client
// has logged in; bit 1: the buffer-maintenance timer fires between reads; the
// upper bits seed where the reads cut the stream), the other bytes are what
// the client sent.
//
// Beyond "no crash, no out-of-bounds read" (ASan and UBSan watch every
// access), each run checks what the connection relies on:
// - every argument view lies inside the buffer it was parsed from, and every
//   complete request consumes at least one byte and no more than it was given;
// - an accepted request re-encodes (resp::write) into a command that both the
//   client parser and the strict stream parser read back unchanged;
// - the strict parser and the client parser agree on a command in canonical
//   form, and every prefix of an acceptable command is a possible start;
// - the framing gives the same requests and the same final answer however the
//   reads cut the bytes and whenever the maintenance timer shrinks the buffer;
// - a client that has not logged in gets the same requests as one that has,
//   up to the point where one of its limits refuses the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "resp/input.h"
#include "resp/parse.h"
#include "resp/write.h"

using namespace velmor;

namespace {

namespace rp = resp::parse;

[[noreturn]] void broken(const char* what, int line) {
  std::fprintf(stderr, "resp_parse_fuzz: broken invariant at line %d: %s\n", line, what);
  std::abort();
}
#define CHECK(cond)                         \
  do {                                      \
    if (!(cond)) broken(#cond, __LINE__);   \
  } while (0)

// One framing step, copied out of the buffer so it can be compared later.
struct Step {
  rp::Status status = rp::Status::NeedMore;
  std::string error;
  uint64_t consumed = 0;
  std::vector<std::string> args;
  bool operator==(const Step&) const = default;
};

bool inside(std::string_view arg, const char* begin, std::size_t size) {
  // Compared as addresses: an empty argument may sit at the very end.
  const auto a = reinterpret_cast<uintptr_t>(arg.data());
  const auto b = reinterpret_cast<uintptr_t>(begin);
  return a >= b && a - b <= size && arg.size() <= size - (a - b);
}

void check_views(const rp::Request& r, const char* begin, std::size_t size) {
  CHECK(r.consumed > 0 && r.consumed <= size);
  for (std::string_view a : r.args) {
    CHECK(inside(a, begin, r.consumed));
  }
}

std::vector<std::string> owned(const rp::Request& r) { return {r.args.begin(), r.args.end()}; }

// Cut points inside `s` (at most `count`), spread by a small generator.
std::vector<std::size_t> prefix_cuts(std::size_t n, uint32_t seed, int count) {
  std::vector<std::size_t> cuts;
  if (n == 0) return cuts;
  uint32_t x = seed | 1;
  for (int i = 0; i < count; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    cuts.push_back(x % n);
  }
  return cuts;
}

// A request the server accepted encodes into a command that every parser
// reads back as exactly the same arguments.
void check_round_trip(const std::vector<std::string>& args) {
  const std::string enc = resp::write::encode_resp_command(args);
  rp::Request r;
  CHECK(rp::parse_resp_command(enc, r));
  CHECK(r.consumed == enc.size());
  CHECK(owned(r) == args);
  const rp::Outcome o = rp::parse_request(enc, r);
  CHECK(o.is_complete());
  CHECK(r.consumed == enc.size());
  CHECK(owned(r) == args);
  CHECK(rp::can_start_command(enc));
  for (std::size_t k : prefix_cuts(enc.size(), static_cast<uint32_t>(enc.size()), 4)) {
    CHECK(rp::can_start_command(std::string_view(enc).substr(0, k)));
  }
}

// The parsers on the stream as one buffer.
void check_parsers(std::string_view input) {
  rp::Request r;
  const rp::Outcome whole = rp::parse_request(input, r);
  if (whole.is_complete()) {
    check_views(r, input.data(), input.size());
    check_round_trip(owned(r));
  } else if (whole.is_error()) {
    CHECK(!whole.error.empty());
  }

  if (!input.empty() && input[0] == '*') {
    // The progress record only reports; it never changes the answer.
    const std::vector<std::string> args = owned(r);
    const uint64_t consumed = r.consumed;
    rp::ParseProgress progress;
    const rp::Outcome o = rp::parse_multibulk(input, r, &progress);
    CHECK(o.status == whole.status && o.error == whole.error);
    if (o.is_complete()) {
      CHECK(r.consumed == consumed && owned(r) == args);
    }
    if (o.is_need_more()) CHECK(progress.partial && progress.awaiting_more);
  } else {
    const rp::Outcome o = rp::parse_inline_command(input, r);
    CHECK(!o.is_error());
    if (o.is_complete()) {
      check_views(r, input.data(), input.size());
      for (std::string_view a : r.args) {
        CHECK(!a.empty() && a.find_first_of(" \t\n") == std::string_view::npos);
      }
    }
  }

  std::vector<char> buf(input.begin(), input.end());
  const rp::Outcome typed = rp::next_request(buf, 0, r);
  if (typed.is_complete()) {
    check_views(r, buf.data(), buf.size());
    check_round_trip(owned(r));
  }

  if (rp::parse_resp_command(input, r)) {
    CHECK(r.consumed <= input.size());
    for (std::string_view a : r.args) CHECK(inside(a, input.data(), r.consumed));
    const std::vector<std::string> args = owned(r);
    check_round_trip(args);
    // The strict parser reads an empty count or length as 0 where the client
    // parser refuses it; on a command in canonical form they must agree.
    if (resp::write::encode_resp_command(args) == input.substr(0, r.consumed)) {
      const uint64_t consumed = r.consumed;
      CHECK(rp::parse_request(input, r).is_complete());
      CHECK(r.consumed == consumed && owned(r) == args);
      CHECK(rp::can_start_command(input));
    }
  }

  // Once some byte rules a command out, no longer input can be a start.
  if (rp::can_start_command(input)) {
    for (std::size_t k : prefix_cuts(input.size(), static_cast<uint32_t>(input.size()) * 7919u, 8)) {
      CHECK(rp::can_start_command(input.substr(0, k)));
    }
  }
}

struct Arrival {
  bool authenticated = true;
  bool timer = false;
  // Read sizes are drawn up to this; 0 sends everything in one read.
  std::size_t max_read = 0;
  uint32_t seed = 1;
};

// The connection's read loop over the stream: reads, then requests until one
// is incomplete or refused, then the end of the batch (and, for a slow
// client, the maintenance timer whenever it is due).
std::vector<Step> frame(std::string_view stream, const Arrival& how) {
  resp::input::InputState in(/*idle_resize_ms=*/1, /*now_us=*/0);
  std::vector<Step> seen;
  rp::Request r;
  int64_t now = 0;
  uint32_t x = how.seed | 1;
  std::size_t at = 0;
  std::size_t steps = 0;
  auto check_state = [&] {
    CHECK(in.buffered() <= in.capacity());
    CHECK(in.parse_position() <= in.buffered());
    CHECK(in.unconsumed() <= in.buffered());
    CHECK(in.figures() >> 32 == in.unconsumed());
  };
  while (at < stream.size()) {
    std::size_t n = stream.size() - at;
    if (how.max_read > 0) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      n = std::min(n, 1 + x % how.max_read);
    }
    now += 1000;
    in.after_read(stream.substr(at, n), now);
    at += n;
    check_state();
    for (;;) {
      // Each complete request consumes at least one byte of the stream.
      CHECK(++steps <= 2 * stream.size() + 2);
      const std::size_t before = in.parse_position();
      const rp::Outcome o = in.next(r, how.authenticated);
      check_state();
      if (o.is_complete()) {
        CHECK(r.consumed > 0);
        CHECK(in.parse_position() == before + r.consumed);
        seen.push_back({o.status, {}, r.consumed, owned(r)});
        continue;
      }
      if (o.is_error()) {
        CHECK(!o.error.empty());
        seen.push_back({o.status, o.error, 0, {}});
        return seen;
      }
      break;
    }
    in.end_of_batch(now);
    check_state();
    if (how.timer && in.timer_armed()) {
      const int64_t due = in.maintenance_deadline();
      if (due != std::numeric_limits<int64_t>::max()) now = std::max(now, due);
      in.on_timer(now);
      check_state();
    }
  }
  seen.push_back({});
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  check_parsers(stream);

  // The length limits that wait for a line end (MAX_LINE_WAIT) deliberately
  // depend on how much has arrived; below them the cut must not matter.
  if (stream.size() > rp::MAX_LINE_WAIT) return 0;

  Arrival how;
  how.authenticated = (flags & 1) != 0;
  how.timer = (flags & 2) != 0;
  how.seed = static_cast<uint32_t>(flags) * 2654435761u + static_cast<uint32_t>(stream.size());

  const std::vector<Step> whole = frame(stream, how);
  how.max_read = 1 + (flags >> 2);
  CHECK(frame(stream, how) == whole);
  if (stream.size() <= 512) {
    how.max_read = 1;
    CHECK(frame(stream, how) == whole);
  }

  // The limits for strangers refuse; they never frame a request differently.
  how.max_read = 0;
  how.authenticated = !how.authenticated;
  const std::vector<Step> other = frame(stream, how);
  const std::vector<Step>& stranger = how.authenticated ? whole : other;
  const std::vector<Step>& member = how.authenticated ? other : whole;
  CHECK(stranger.size() <= member.size());
  for (std::size_t i = 0; i < stranger.size(); ++i) {
    if (stranger[i] == member[i]) continue;
    CHECK(i + 1 == stranger.size() && stranger[i].status == rp::Status::Error &&
          stranger[i].error.rfind("unauthenticated ", 0) == 0);
  }
  return 0;
}
