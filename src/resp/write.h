// resp::write: every reply the server sends, and every command it encodes for
// the append-only log, the replication stream and node-to-node messages.
//
// Each writer returns one complete RESP value (a Frame, final CR LF included)
// or appends one to a buffer the caller owns. Nested replies are built bottom
// up: encode the elements, then hand the list to a container writer, which
// writes its header and moves the element bytes in after it (nothing is
// re-encoded). Writers whose RESP2 and RESP3 forms differ take the
// connection's protocol (any value below 3 means RESP2); the others write one
// fixed form and the caller picks.
//
// Error replies: callers put the code word (ERR, WRONGTYPE, …) in front of the
// message; the writer adds "-", turns CR and LF inside the text into spaces so
// the frame stays one line, and counts the reply under its code in the error
// statistics (stats::record_error_reply_stats). An empty text becomes "ERR".
//
// Allocation: one allocation per frame wherever the size is known (text + 3 for
// simple strings and errors, the exact size for bulks, elements + 16 for
// containers); frames of up to 15 bytes fit the string's inline storage and
// allocate nothing. Numbers are formatted in a stack scratch, never on the heap.
//
// Concurrency: pure functions; the only shared state touched is the error
// statistics, which lock themselves.
//
// Hot path: every reply goes through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::resp::write {

// Bytes of exactly one RESP value.
using Frame = std::string;
// RESP protocol version of a connection: 2 or 3 (HELLO).
using Protocol = uint8_t;

// Appends the decimal digits of `v` (no sign, no leading zeros).
void push_decimal(Frame& buf, uint64_t v);
// Appends ":" v CRLF.
void write_integer(Frame& buf, int64_t v);
// Appends "$" length CRLF bytes CRLF.
void write_bulk(Frame& buf, std::string_view bytes);

// "+" text CRLF; the text is copied as is.
Frame resp_simple(std::string_view text);
// "-" text CRLF, counted under the text's code word.
Frame resp_error(std::string_view text);
// Like resp_error for bytes that may not be UTF-8: the code (bytes before the
// first space) is counted as itself when it is valid UTF-8, else as ERR.
Frame resp_error_bytes(std::string_view bytes);
// ":" decimal CRLF; the most negative value prints in full.
Frame resp_integer(int64_t v);
// "$" length CRLF bytes CRLF.
Frame resp_bulk(std::string_view bytes);
Frame resp_null_bulk();    // "$-1" CRLF
Frame resp_null_array();   // "*-1" CRLF
Frame resp_null_resp3();   // "_" CRLF
Frame resp_null_for(Protocol proto);  // RESP2 null bulk, RESP3 null
Frame resp_bool_resp3(bool v);        // "#t" / "#f" CRLF
Frame resp_double_resp3(double v);    // "," text CRLF
Frame resp_double_bulk(double v);     // bulk string of the text
// The shortest decimal that reads back as exactly `v`, always positional
// (never an exponent): "3", "0.1", "1" followed by 21 zeros for 1e21; "inf",
// "-inf", "NaN"; negative zero is "0".
std::string format_redis_double(double v);
// The positional form of a number that std::to_chars wrote in scientific
// format, into `out`; returns its length. The digits are shifted by the
// exponent and padded with zeros ("1e+23" → a 1 and 23 zeros, "-1.5e-07" →
// "-0.00000015"). `out` needs room for the digits, the sign, a point and the
// zeros: 330 bytes for any double.
std::size_t write_positional(std::string_view scientific, char* out) noexcept;
// "(" digits CRLF; the digits are copied unchanged.
Frame resp_bignum_resp3(std::string_view digits);

// Container writers take the element frames and release them.
Frame resp_array(std::vector<Frame> elements);        // "*" count
Frame resp_set_resp3(std::vector<Frame> elements);    // "~" count
// "%" pairs; elements alternate key, value.
// REQUIRES: an even number of elements. (Release builds pad an odd list with a
// null so the reply stays well-formed.)
Frame resp_map(std::vector<Frame> elements);
Frame resp_map_for(Protocol proto, std::vector<Frame> elements);  // RESP2: flat array
Frame resp_set_for(Protocol proto, std::vector<Frame> elements);  // RESP2: array

// "*" count CRLF, then "$" length CRLF bytes CRLF per argument; no argument is
// inspected. `Args` is any range of things convertible to std::string_view.
template <class Args>
Frame encode_resp_command(const Args& args) {
  std::size_t total = 16;
  std::size_t count = 0;
  for (const auto& a : args) {
    total += std::string_view(a).size() + 16;
    ++count;
  }
  Frame out;
  out.reserve(total);
  out.push_back('*');
  push_decimal(out, count);
  out.append("\r\n", 2);
  for (const auto& a : args) write_bulk(out, std::string_view(a));
  return out;
}
inline Frame encode_resp_command(std::initializer_list<std::string_view> args) {
  return encode_resp_command<std::initializer_list<std::string_view>>(args);
}

}  // namespace velmor::resp::write
