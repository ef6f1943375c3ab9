/*
 * Turns one SLOWLOG command into a complete RESP reply. handle matches an upper-cased copy of the
 * second argument, then reads or clears the log reached through ctx.services, while entry_reply
 * renders a single record as a nested array. Nothing is kept here between calls; the log is the
 * only shared state.
 */
#include "commands/slowlog/slowlog.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "stats/slowlog.h"

namespace velmor::commands::slowlog {

namespace {

namespace w = resp::write;

// Each line goes out as a RESP simple string, which ends at the first CRLF, so no line may contain
// a line break.
constexpr std::string_view HELP[] = {
    "SLOWLOG <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
    "GET [<count>]",
    "    Return top <count> entries from the slowlog (default: 10, -1 mean all).",
    "    Entries are made of:",
    "    id, timestamp, time in microseconds, arguments array, client IP and port,",
    "    client name, total argument count",
    "LEN",
    "    Return the length of the slowlog.",
    "RESET",
    "    Reset the slowlog.",
    "HELP",
    "    Print this help.",
};

// Only a to z are shifted, so "gEt" becomes "GET" while the bytes of multi-byte characters stay as
// they are.
std::string upper(std::string_view bytes) {
  std::string s = base::to_utf8_lossy(bytes);
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return s;
}

// Clients read these fields by position, so their order must stay in step with the HELP text. The
// argument count is sent from arg_count, not from the size of the args array.
std::string entry_reply(const stats::slowlog::SlowLogEntry& e) {
  std::vector<std::string> args;
  args.reserve(e.args.size());
  for (const std::string& a : e.args) args.push_back(w::resp_bulk(a));
  std::vector<std::string> fields;
  fields.reserve(7);
  fields.push_back(w::resp_integer(static_cast<int64_t>(e.id)));
  fields.push_back(w::resp_integer(static_cast<int64_t>(e.time)));
  fields.push_back(w::resp_integer(static_cast<int64_t>(e.duration_us)));
  fields.push_back(w::resp_array(std::move(args)));
  fields.push_back(w::resp_bulk(e.client_addr));
  fields.push_back(w::resp_bulk(e.client_name));
  fields.push_back(w::resp_integer(static_cast<int64_t>(e.arg_count)));
  return w::resp_array(std::move(fields));
}

}  // namespace

MaybeReply handle(CommandContext& ctx, std::string_view name) {
  if (name != "SLOWLOG") return std::nullopt;
  const Argv argv = ctx.argv;
  // This check also makes the reads of argv[1] below valid.
  if (argv.size() < 2) return w::resp_error(resp::errors::wrong_arity("slowlog"));
  stats::slowlog::SlowLog& log = *ctx.services.slow_log;
  const std::string sub = upper(argv[1]);
  if (sub == "GET") {
    uint64_t count = 10;
    if (argv.size() >= 3) {
      // Invalid UTF-8 yields an empty optional, so it gets the same error as a count below -1.
      const std::optional<int64_t> n =
          base::is_valid_utf8(argv[2]) ? base::read_signed(argv[2]) : std::optional<int64_t>();
      if (!n || *n < -1) return w::resp_error("ERR count should be greater than or equal to -1");
      // -1 becomes the largest unsigned value, which no log length can exceed; 0 is passed on as
      // 0.
      count = *n == -1 ? UINT64_MAX : static_cast<uint64_t>(*n);
    }
    std::vector<std::string> entries;
    for (const stats::slowlog::SlowLogEntry& e : log.get(count)) entries.push_back(entry_reply(e));
    return w::resp_array(std::move(entries));
  }
  if (sub == "LEN") return w::resp_integer(static_cast<int64_t>(log.len()));
  if (sub == "RESET") {
    log.reset();
    return w::resp_simple("OK");
  }
  if (sub == "HELP") {
    std::vector<std::string> lines;
    for (std::string_view l : HELP) lines.push_back(w::resp_simple(l));
    return w::resp_array(std::move(lines));
  }
  return w::resp_error("ERR unknown subcommand '" + base::to_utf8_lossy(argv[1]) + "'. Try SLOWLOG HELP.");
}

}  // namespace velmor::commands::slowlog
