#include "resp/write.h"

#include <cassert>
#include <charconv>
#include <cmath>

#include "stats/stats.h"
#include "base/utf8.h"

namespace velmor::resp::write {

namespace {

constexpr char DIGIT_PAIRS[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Digits of `v` written backwards ending at `end`, two per division; returns
// the first digit.
inline char* decimal_digits(char* end, uint64_t v) noexcept {
  char* p = end;
  while (v >= 100) {
    const unsigned pair = static_cast<unsigned>(v % 100) * 2;
    v /= 100;
    *--p = DIGIT_PAIRS[pair + 1];
    *--p = DIGIT_PAIRS[pair];
  }
  if (v >= 10) {
    const unsigned pair = static_cast<unsigned>(v) * 2;
    *--p = DIGIT_PAIRS[pair + 1];
    *--p = DIGIT_PAIRS[pair];
  } else {
    *--p = static_cast<char>('0' + v);
  }
  return p;
}

inline std::size_t decimal_length(uint64_t v) noexcept {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// Frames that fit the string's inline storage need no reservation at all.
inline void reserve_frame(Frame& f, std::size_t n) {
  if (n > f.capacity()) f.reserve(n);
}

inline void crlf(Frame& buf) { buf.append("\r\n", 2); }

// A one-line frame of the form <type><text>CRLF built in one allocation.
Frame line_frame(char type, std::string_view text) {
  Frame out;
  reserve_frame(out, text.size() + 3);
  out.push_back(type);
  out.append(text);
  crlf(out);
  return out;
}

Frame error_frame(std::string_view text) {
  Frame out = line_frame('-', text);
  // Line breaks would end the reply early and desynchronise the client.
  for (std::size_t i = 1; i + 2 < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  return out;
}

// Text of format_redis_double into `buf`; returns its length. The longest
// positional forms are about 330 bytes (5e-324, 1.8e308).
std::size_t double_text(double v, char* buf, std::size_t cap) noexcept {
  if (std::isnan(v)) {
    std::memcpy(buf, "NaN", 3);
    return 3;
  }
  if (std::isinf(v)) {
    if (v > 0) {
      std::memcpy(buf, "inf", 3);
      return 3;
    }
    std::memcpy(buf, "-inf", 4);
    return 4;
  }
  if (v == 0) {  // both zeros
    buf[0] = '0';
    return 1;
  }
  // Below 2^53 fixed format without a precision gives the shortest round-trip
  // digits, laid out positionally. From 2^53 on every double is an integer
  // and fixed format would spell it out exactly (1e23 as
  // 99999999999999991611392), so there the shortest digits are taken from
  // scientific format and followed by zeros (100000000000000000000000).
  if (std::fabs(v) < 0x1p53) {
    auto r = std::to_chars(buf, buf + cap, v, std::chars_format::fixed);
    assert(r.ec == std::errc());
    return static_cast<std::size_t>(r.ptr - buf);
  }
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  assert(r.ec == std::errc() && cap >= 330);
  return write_positional(std::string_view(sci, static_cast<std::size_t>(r.ptr - sci)), buf);
}

constexpr std::size_t DOUBLE_SCRATCH = 384;

Frame container(char type, std::size_t count, std::vector<Frame>& elements) {
  std::size_t total = 16;
  for (const Frame& e : elements) total += e.size();
  Frame out;
  out.reserve(total);
  out.push_back(type);
  push_decimal(out, count);
  crlf(out);
  for (Frame& e : elements) {
    out.append(e);
    Frame().swap(e);
  }
  return out;
}

}  // namespace

void push_decimal(Frame& buf, uint64_t v) {
  char scratch[20];
  char* end = scratch + sizeof scratch;
  char* p = decimal_digits(end, v);
  buf.append(p, static_cast<std::size_t>(end - p));
}

void write_integer(Frame& buf, int64_t v) {
  char scratch[24];
  char* end = scratch + sizeof scratch;
  *--end = '\n';
  *--end = '\r';
  // The magnitude as unsigned, so INT64_MIN prints in full.
  const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char* p = decimal_digits(end, mag);
  if (v < 0) *--p = '-';
  *--p = ':';
  buf.append(p, static_cast<std::size_t>(scratch + sizeof scratch - p));
}

void write_bulk(Frame& buf, std::string_view bytes) {
  // The header whole in one append: three appends where there were five.
  char scratch[24];
  char* end = scratch + sizeof scratch;
  *--end = '\n';
  *--end = '\r';
  char* p = decimal_digits(end, bytes.size());
  *--p = '$';
  buf.append(p, static_cast<std::size_t>(scratch + sizeof scratch - p));
  buf.append(bytes);
  crlf(buf);
}

Frame resp_simple(std::string_view text) { return line_frame('+', text); }

Frame resp_error(std::string_view text) {
  if (text.empty()) text = "ERR";
  stats::record_error_reply_stats(text);
  return error_frame(text);
}

Frame resp_error_bytes(std::string_view bytes) {
  if (bytes.empty()) bytes = "ERR";
  std::string_view code = bytes.substr(0, bytes.find(' '));
  stats::record_error_reply_stats(base::utf8::valid(code) ? code : std::string_view("ERR"));
  return error_frame(bytes);
}

Frame resp_integer(int64_t v) {
  Frame out;
  write_integer(out, v);
  return out;
}

Frame resp_bulk(std::string_view bytes) {
  Frame out;
  reserve_frame(out, bytes.size() + decimal_length(bytes.size()) + 5);
  write_bulk(out, bytes);
  return out;
}

Frame resp_null_bulk() { return Frame("$-1\r\n", 5); }
Frame resp_null_array() { return Frame("*-1\r\n", 5); }
Frame resp_null_resp3() { return Frame("_\r\n", 3); }
Frame resp_null_for(Protocol proto) { return proto >= 3 ? resp_null_resp3() : resp_null_bulk(); }
Frame resp_bool_resp3(bool v) { return Frame(v ? "#t\r\n" : "#f\r\n", 4); }

Frame resp_double_resp3(double v) {
  char scratch[DOUBLE_SCRATCH];
  std::size_t n = double_text(v, scratch, sizeof scratch);
  return line_frame(',', std::string_view(scratch, n));
}

Frame resp_double_bulk(double v) {
  char scratch[DOUBLE_SCRATCH];
  std::size_t n = double_text(v, scratch, sizeof scratch);
  return resp_bulk(std::string_view(scratch, n));
}

std::size_t write_positional(std::string_view scientific, char* out) noexcept {
  const std::size_t e = scientific.find('e');
  const char* x = scientific.data() + e + 1;
  if (*x == '+') ++x;
  int exponent = 0;
  std::from_chars(x, scientific.data() + scientific.size(), exponent);
  std::size_t n = 0;
  std::size_t i = 0;
  if (scientific[0] == '-') {
    out[n++] = '-';
    i = 1;
  }
  char digits[24];  // a double's shortest form has at most 17
  std::size_t count = 0;
  for (; i < e; ++i)
    if (scientific[i] != '.') digits[count++] = scientific[i];
  // The value is 0.d1d2d3... x 10^(exponent + 1).
  const long point = static_cast<long>(exponent) + 1;
  if (point <= 0) {
    out[n++] = '0';
    out[n++] = '.';
    std::memset(out + n, '0', static_cast<std::size_t>(-point));
    n += static_cast<std::size_t>(-point);
    std::memcpy(out + n, digits, count);
    return n + count;
  }
  const std::size_t whole = static_cast<std::size_t>(point);
  if (whole >= count) {
    std::memcpy(out + n, digits, count);
    n += count;
    std::memset(out + n, '0', whole - count);
    return n + whole - count;
  }
  std::memcpy(out + n, digits, whole);
  n += whole;
  out[n++] = '.';
  std::memcpy(out + n, digits + whole, count - whole);
  return n + count - whole;
}

std::string format_redis_double(double v) {
  char scratch[DOUBLE_SCRATCH];
  std::size_t n = double_text(v, scratch, sizeof scratch);
  return std::string(scratch, n);
}

Frame resp_bignum_resp3(std::string_view digits) { return line_frame('(', digits); }

Frame resp_array(std::vector<Frame> elements) {
  return container('*', elements.size(), elements);
}

Frame resp_set_resp3(std::vector<Frame> elements) {
  return container('~', elements.size(), elements);
}

Frame resp_map(std::vector<Frame> elements) {
  assert(elements.size() % 2 == 0 && "resp_map takes keys and values in pairs");
  // A lone key gets a null value rather than a header that miscounts.
  if (elements.size() % 2 != 0) elements.push_back(resp_null_resp3());
  return container('%', elements.size() / 2, elements);
}

Frame resp_map_for(Protocol proto, std::vector<Frame> elements) {
  return proto >= 3 ? resp_map(std::move(elements)) : resp_array(std::move(elements));
}

Frame resp_set_for(Protocol proto, std::vector<Frame> elements) {
  return proto >= 3 ? resp_set_resp3(std::move(elements)) : resp_array(std::move(elements));
}

}  // namespace velmor::resp::write
