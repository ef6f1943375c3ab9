/*
 * Reads a log's bytes twice: the first pass finds where the last whole record ends and whether a
 * transaction was left open, the second parses the same bytes again and runs them through the
 * caller's ReplayEnv. layout_of first tells where the records start, and parse_command_into takes
 * one record at a time from there. When it refuses the bytes at some offset, classify_tail decides
 * between a torn end, which is left out, and damage, which fails the replay before a command has
 * run. Commands are views into the file's bytes, so those must stay in place and unchanged
 * throughout.
 */
#include "persistence/aof/replay.h"

#include <algorithm>
#include <thread>

#include "base/loglevel.h"
#include "base/text.h"
#include "persistence/failpoints/failpoints.h"
#include "persistence/aof/log_files.h"

namespace velmor::persistence::aof {

namespace {

constexpr std::string_view PREAMBLE_MAGIC = "VELMAOF1";

// A u64 decimal with an optional "+" (no "-", not empty, no overflow).
std::optional<uint64_t> read_u64(std::string_view t) { return base::read_unsigned(t, UINT64_MAX); }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

enum class Number { Complete, Incomplete, Bad };

// The number line at `pos` of a tail being judged.
Number number(std::string_view b, std::size_t& pos) {
  // substr throws when its start lies past the end, so this test comes first; a start exactly at
  // the end gives an empty rest, which counts as Incomplete.
  if (pos > b.size()) return Number::Incomplete;
  const std::string_view rest = b.substr(pos);
  const std::size_t crlf = rest.size() >= 2 ? rest.find("\r\n") : std::string_view::npos;
  if (crlf != std::string_view::npos) {
    if (!read_u64(rest.substr(0, crlf))) return Number::Bad;
    pos += crlf + 2;
    return Number::Complete;
  }
  std::string_view t = rest;
  if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
  // With no line end yet, the digits must still be able to grow into a number: UINT64_MAX has 20
  // of them, and a longer run is refused.
  if (t.size() > 20) return Number::Bad;
  for (char c : t)
    if (c < '0' || c > '9') return Number::Bad;
  return Number::Incomplete;
}

}  // namespace

// The views pushed into cmd copy nothing, so they hold only while b's bytes do. For
// "*1\r\n$4\r\nPING\r\n" the count line ends at 4, the payload starts at 8 and the result is 8 + 4
// + 2 = 14. After a refusal cmd may hold the elements read so far.
std::optional<std::size_t> parse_command_into(std::string_view b, Command& cmd) {
  cmd.clear();
  if (b.size() < 2 || b[0] != '*') return std::nullopt;
  std::size_t eol = b.find("\r\n", 1);
  if (eol == std::string_view::npos) return std::nullopt;
  const std::optional<uint64_t> count = read_u64(b.substr(1, eol - 1));
  if (!count) return std::nullopt;
  std::size_t pos = eol + 2;
  for (uint64_t i = 0; i < *count; ++i) {
    if (pos + 1 >= b.size() || b[pos] != '$') return std::nullopt;
    eol = b.find("\r\n", pos + 1);
    if (eol == std::string_view::npos) return std::nullopt;
    const std::optional<uint64_t> len = read_u64(b.substr(pos + 1, eol - pos - 1));
    if (!len) return std::nullopt;
    const std::size_t data = eol + 2;
    // Ordered so that no subtraction wraps: the length is held against the whole size before it is
    // taken from it, then the payload's start against what remains.
    if (*len > b.size() || data > b.size() - *len || b.size() - data - *len < 2) return std::nullopt;
    // Grown as elements arrive: a damaged count cannot reserve memory.
    cmd.push_back(b.substr(data, static_cast<std::size_t>(*len)));
    pos = data + static_cast<std::size_t>(*len) + 2;
  }
  return pos;
}

std::optional<std::pair<Command, std::size_t>> parse_one_command(std::string_view b) {
  Command cmd;
  const std::optional<std::size_t> n = parse_command_into(b, cmd);
  if (!n) return std::nullopt;
  return std::make_pair(std::move(cmd), *n);
}

bool classify_tail(std::string_view b) {
  std::size_t end = b.size();
  while (end > 0 && b[end - 1] == '\0') --end;
  if (end == 0) return b.empty();  // all zeros: cut short; nothing: damage
  b = b.substr(0, end);
  // A record begins with '*', so another first byte cannot come from a write cut short.
  if (b[0] != '*') return true;
  std::size_t pos = 1;
  const std::size_t count_at = pos;
  switch (number(b, pos)) {
    case Number::Incomplete: return false;
    case Number::Bad: return true;
    case Number::Complete: break;
  }
  // number has moved pos past the CRLF, hence the 2 taken off: for "*12\r\n" pos goes from 1 to 5,
  // which leaves 2 digits. Complete means these digits were already read once, so there is a value
  // to dereference.
  const uint64_t count = *read_u64(b.substr(count_at, pos - 2 - count_at));
  for (uint64_t i = 0; i < count; ++i) {
    if (pos >= b.size()) return false;
    if (b[pos] != '$') return true;
    ++pos;
    const std::size_t len_at = pos;
    switch (number(b, pos)) {
      case Number::Incomplete: return false;
      case Number::Bad: return true;
      case Number::Complete: break;
    }
    const uint64_t len = *read_u64(b.substr(len_at, pos - 2 - len_at));
    // A length near UINT64_MAX would wrap the sums below and seem to fit, so it is damage.
    if (len > UINT64_MAX - 2 - pos) return true;
    const uint64_t data_end = pos + len;
    if (data_end > UINT64_MAX - 2) return true;
    // "*1\r\n$4\r\nPI" needs 14 bytes and has 10: a record cut short.
    if (data_end + 2 > b.size()) return false;
    pos = static_cast<std::size_t>(data_end + 2);
  }
  // No element is short, so the parser refused the record for something other than a torn end.
  return true;
}

LogLayout layout_of(std::string_view f) {
  LogLayout l;
  // Too short for a magic: the default layout puts the records at 0 and leaves these bytes to the
  // parser.
  if (f.size() < 8) return l;
  const std::string_view magic = f.substr(0, 8);
  if (magic == DELTA_MAGIC) {
    l.delta = true;
    if (f.size() < HEAD_BYTES) {
      l.empty_log = true;
      l.records_at = f.size();
    } else {
      l.records_at = HEAD_BYTES;
    }
    return l;
  }
  if (magic == PREAMBLE_MAGIC) {
    // Eight bytes of magic, one of flags and eight of length make 17, the least this head can be.
    if (f.size() <= 16) {
      l.error = "AOF header is truncated";
      return l;
    }
    if ((static_cast<unsigned char>(f[8]) & 1) == 0) {
      l.records_at = 17;
      return l;
    }
    uint64_t len = 0;
    // Little-endian, read from byte 16 down to byte 9: 2C 01 and six zero bytes give 300, which
    // puts the records at 317.
    for (int i = 7; i >= 0; --i) len = len << 8 | static_cast<unsigned char>(f[9 + static_cast<std::size_t>(i)]);
    // Keeps 17 + len from wrapping to a small sum that would pass the size test below.
    if (len > UINT64_MAX - 18) {
      l.error = "AOF preamble length overflows the file";
      return l;
    }
    if (17 + len > f.size()) {
      l.error = "AOF preamble is truncated: header claims " + std::to_string(len) + " bytes, file holds " +
                std::to_string(f.size() - 17);
      return l;
    }
    l.has_preamble = true;
    l.preamble = f.substr(17, static_cast<std::size_t>(len));
    l.records_at = 17 + static_cast<std::size_t>(len);
  }
  return l;
}

ReplayResult replay_bytes(std::string_view file, const ReplayEnv& env, bool skip_preamble,
                          const std::function<void(std::size_t, std::size_t)>& read) {
  // Each pass tells what it has read, every READ_STEP bytes.
  constexpr std::size_t READ_STEP = std::size_t{8} << 20;
  std::size_t told = 0;
  const auto read_to = [&](std::size_t at) {
    if (read && at >= told + READ_STEP) {
      read(told, at);
      told = at;
    }
  };
  ReplayReport rep;
  rep.file_length = file.size();
  if (file.empty()) return ReplayResult{rep, {}};
  const LogLayout layout = layout_of(file);
  if (!layout.error.empty()) return ReplayResult{std::nullopt, layout.error};
  if (layout.empty_log) {
    // good_length equals file_length and cut stays false, so a short delta head is not reported as
    // a torn end.
    rep.good_length = file.size();
    return ReplayResult{rep, {}};
  }

  // Parse everything first and keep only what the look-ahead decision needs
  // (no per-record memory: a log of millions of records is read twice
  // instead); the commands are parsed again as they run. Every whole record
  // runs: the log is what the server did, and only running all of it gives
  // back what the server held (a record before a FLUSHDB may have been
  // carried into another database by a MOVE, COPY ... DB or SWAPDB).
  enum Kind : uint8_t { OTHER, EMPTY, MULTI, EXEC };
  Command cmd;
  const auto kind_of = [](const Command& c) {
    if (c.empty()) return EMPTY;
    if (c.size() == 1 && iequal(c[0], "MULTI")) return MULTI;
    if (c.size() == 1 && iequal(c[0], "EXEC")) return EXEC;
    return OTHER;
  };
  std::size_t pos = layout.records_at;
  std::size_t count = 0;
  bool open = false;           // a MULTI is waiting for its EXEC
  std::size_t open_count = 0;  // the records before that MULTI
  std::size_t open_at = 0;     // where that MULTI starts
  while (pos < file.size()) {
    const std::optional<std::size_t> n = parse_command_into(file.substr(pos), cmd);
    if (!n) break;
    const Kind k = kind_of(cmd);
    // A second MULTI inside an open one does not move the start: the first marks where dropping
    // begins.
    if (k == MULTI && !open) {
      open = true;
      open_count = count;
      open_at = pos;
    } else if (k == EXEC) {
      open = false;
    }
    pos += *n;
    ++count;
    read_to(pos);
  }
  rep.good_length = pos;
  if (pos < file.size()) {
    if (classify_tail(file.substr(pos)))
      return ReplayResult{std::nullopt, "bad file format at byte offset " + std::to_string(pos) + " of " +
                                            std::to_string(file.size()) +
                                            " \xE2\x80\x94 what follows is not a command record"};
    rep.cut = true;
  }
  // A transaction whose EXEC is not in the file is dropped whole.
  if (open) {
    // With SET, SET, MULTI, SET, SET and no EXEC, count is 5 and open_count 2, so 3 records go,
    // the MULTI among them. good_length moves back to where the MULTI starts, even if a torn
    // record follows.
    rep.dropped = count - open_count;
    rep.good_length = open_at;
    rep.cut = true;
    count = open_count;
  }

  if (read) read(0, pos);
  told = 0;
  // Taken before the image is installed and given back on both returns below, the refused preamble
  // included.
  if (env.hold) env.hold(1);
  if (layout.has_preamble && !skip_preamble) {
    snapshot::ImageResult img = snapshot::load_snapshot_bytes(layout.preamble);
    if (!img.snapshot) {
      if (env.hold) env.hold(-1);
      return ReplayResult{std::nullopt, snapshot::refusal_of_file(std::move(*img.error), "the AOF's preamble").message};
    }
    if (env.install) rep.preamble_keys = env.install(*img.snapshot);
  }
  const std::optional<std::chrono::milliseconds> delay = failpoints::test_replay_delay();
  pos = layout.records_at;
  for (std::size_t i = 0; i < count; ++i) {
    // Not tested for none: the first pass parsed these same bytes, and count keeps the loop within
    // the records it accepted.
    const std::optional<std::size_t> n = parse_command_into(file.substr(pos), cmd);
    pos += *n;
    read_to(pos);
    const Kind k = kind_of(cmd);
    // The markers did their work in the first pass; the commands between them run one by one.
    if (k == EMPTY || k == MULTI || k == EXEC) continue;
    ++rep.applied;
    // An error reply is counted and the replay goes on, so applied includes the failed commands.
    if (env.apply && !env.apply(cmd)) ++rep.failed;
    if (delay && delay->count() > 0) std::this_thread::sleep_for(*delay);
  }
  if (read) read(0, pos);
  if (env.hold) env.hold(-1);
  return ReplayResult{rep, {}};
}

}  // namespace velmor::persistence::aof
