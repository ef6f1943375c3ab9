// resp::parse: turns the bytes a client sent into requests.
//
// Two request forms are accepted: a RESP multibulk (an array of bulk strings,
// what every client library sends) and an inline command (one text line split
// at blanks, what a person types). Every malformed input maps to one fixed
// error text; the connection answers it as "-ERR Protocol error: <text>" and
// closes. A buffer that ends inside a request yields NeedMore and consumes
// nothing, so the caller simply parses again from the same position once more
// bytes arrived.
//
// Callers: the connection's input framing (resp::input) for client requests;
// the replication subsystems use the strict `parse_resp_command` and the
// prefix check `can_start_command` on server-to-server command streams.
//
// Argument vectors: a `Request` owns a std::vector of string_views into the
// input buffer. Callers keep one Request per connection and pass it to every
// parse: the vector is cleared, never shrunk, so once it has grown to the
// largest argument count seen, parsing allocates nothing. No argument byte is
// copied, except that a quoted inline line is rewritten once into multibulk
// form inside the caller's buffer (`next_request`). The views stay valid until
// the caller changes its buffer (appends, compacts or parses a quoted line).
//
// Concurrency: every function here is pure over its arguments and keeps no
// state of its own; call from any thread.
//
// Hot path: `parse_multibulk` and the pre-scan run for every client request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::resp::parse {

// Unparsed inline input, a count line or an argument header may run this long
// without its line end before the input is refused.
inline constexpr std::size_t MAX_LINE_WAIT = 65536;
inline constexpr int64_t MAX_MULTIBULK_COUNT = 2147483647;
inline constexpr uint64_t MAX_BULK_LENGTH = 536870912;
// Before login a stranger may not make the server buffer much.
inline constexpr int64_t MAX_UNAUTH_MULTIBULK_COUNT = 10;
inline constexpr uint64_t MAX_UNAUTH_BULK_LENGTH = 16384;
// Arguments this large make the reader grow its buffer ahead of the payload.
inline constexpr uint64_t BIG_ARGUMENT = 32768;
// A single incomplete request may not hold more unparsed input than this.
inline constexpr uint64_t MAX_PENDING_REQUEST = 1073741824;
// Initial argument slots: a hostile count must not force a big reservation
// before its bytes have arrived.
inline constexpr std::size_t MAX_INITIAL_ARGS = 64;

struct Request {
  // Input bytes from the parse position through the end of this request.
  uint64_t consumed = 0;
  // Views into the input buffer; may be empty (`*0`, an empty inline line).
  std::vector<std::string_view> args;
};

enum class Status : uint8_t { Complete, NeedMore, Error };

// The result of one parse. On Complete the caller's Request holds the request;
// on Error `error` is one of the fixed texts (without "Protocol error: ").
struct Outcome {
  Status status = Status::NeedMore;
  std::string error;

  static Outcome complete() { return {Status::Complete, {}}; }
  static Outcome need_more() { return {Status::NeedMore, {}}; }
  static Outcome fail(std::string text) { return {Status::Error, std::move(text)}; }
  bool is_complete() const noexcept { return status == Status::Complete; }
  bool is_need_more() const noexcept { return status == Status::NeedMore; }
  bool is_error() const noexcept { return status == Status::Error; }
};

// What a multibulk parse that stopped early leaves for the request reader, kept
// per connection between reads so a partial request is never rescanned from its
// start. The reader zeroes the whole record when a request completes or fails.
struct ParseProgress {
  // Offset from the request's `*` of the first `$` header not yet complete;
  // 0 while the count line itself is incomplete.
  uint64_t resume_at = 0;
  // Arguments not yet completely received; 0 while the count line is incomplete.
  int64_t args_left = 0;
  // One-shot request to make the input buffer's capacity at least this.
  uint64_t grow_to = 0;
  // Largest grow_to requested since the record was last cleared.
  uint64_t grow_peak = 0;
  // A partial request is pending: pre-scan on the next read.
  bool partial = false;
  // The reader should prepare its buffer for more of this request.
  bool awaiting_more = false;

  void clear() noexcept { *this = ParseProgress{}; }
};

// The request at the start of `bytes`: multibulk when it starts with `*`,
// inline otherwise. Inline input without a line end is refused once it is
// longer than MAX_LINE_WAIT (a complete longer line is accepted).
Outcome parse_request(std::string_view bytes, Request& out);

// A multibulk request at the start of `bytes`.
// REQUIRES: bytes is empty or starts with '*'.
// With a progress record, NeedMore leaves the resume point and flags in it and
// big arguments leave their growth hint; the record is never read.
Outcome parse_multibulk(std::string_view bytes, Request& out, ParseProgress* progress = nullptr);

// Goes on with a multibulk that `parse_multibulk` (or an earlier call of
// this) left incomplete, from its record: `out.args` holds the arguments
// before `progress.resume_at` as views into `bytes`, and `progress.args_left`
// more follow. The outcome and the arguments are those of a parse of the
// whole request from its start; the headers before the resume point are not
// read again (nor give their growth hints again). NeedMore leaves the new
// resume point in the record, as `parse_multibulk` does.
// REQUIRES: bytes starts with the same request; progress.resume_at != 0.
Outcome resume_multibulk(std::string_view bytes, ParseProgress& progress, Request& out);

// An inline line split at spaces and tabs (no quoting). Complete or NeedMore.
Outcome parse_inline_command(std::string_view bytes, Request& out);

// The request at `pos` of a connection's input buffer. A line holding a quote
// is split quote-aware (escapes in double quotes) and rewritten in place, in
// the buffer, into its multibulk encoding before it is parsed, so the argument
// views always point into `buffer`. The bytes after the line stay after it.
// REQUIRES: pos <= buffer.size().
Outcome next_request(std::vector<char>& buffer, std::size_t pos, Request& out);

// The request reader's framing of a multibulk (bytes from the parse position,
// starting with `*`). Runs the incremental pre-scan first when the client has
// not logged in or a partial request is pending, resuming from the progress
// record, with the limits for clients that have not logged in and the
// MAX_PENDING_REQUEST rule; once every argument is present (or a header is
// malformed) it clears the record and runs the full parse. On Complete or
// Error the record is left as the full parse left it; the caller clears it.
// REQUIRES: bytes starts with '*'.
Outcome read_multibulk(std::string_view bytes, ParseProgress& progress, bool authenticated,
                       Request& out);

// Strict parser for server-to-server command streams: true and `out` filled
// when `bytes` starts with one complete, well-formed command (`*` count, `$`
// bulks, every line ended by CR LF; counts and lengths are unsigned digits,
// empty meaning 0); false when incomplete or malformed, without telling which.
bool parse_resp_command(std::string_view bytes, Request& out);

// Whether `bytes` is a prefix of (or a whole) well-formed command; false as
// soon as some byte rules that out. Bytes after one whole command are not read.
bool can_start_command(std::string_view bytes);

}  // namespace velmor::resp::parse
