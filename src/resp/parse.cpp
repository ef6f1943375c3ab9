#include "resp/parse.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "resp/write.h"

namespace velmor::resp::parse {

namespace {

// memchr is the vectorised byte search of the C library; lines are located
// with it, never byte by byte, except the short argument headers that
// `short_header` reads digit by digit anyway.
inline const char* find_byte(const char* p, std::size_t n, char c) noexcept {
  return n == 0 ? nullptr : static_cast<const char*>(std::memchr(p, c, n));
}

// An optional '-' and one or more ASCII digits filling [b, e), accumulated in
// signed 64-bit arithmetic; overflow is refused.
bool parse_signed(const char* b, const char* e, int64_t& out) noexcept {
  bool neg = false;
  if (b < e && *b == '-') {
    neg = true;
    ++b;
  }
  if (b == e) return false;
  int64_t v = 0;
  for (; b < e; ++b) {
    unsigned d = static_cast<unsigned char>(*b) - '0';
    if (d > 9) return false;
    if (__builtin_mul_overflow(v, 10, &v) || __builtin_add_overflow(v, static_cast<int64_t>(d), &v)) {
      return false;
    }
  }
  out = neg ? -v : v;
  return true;
}

// Zero or more ASCII digits filling [b, e) (empty is 0); overflow is refused.
bool parse_unsigned(const char* b, const char* e, uint64_t& out) noexcept {
  uint64_t v = 0;
  for (; b < e; ++b) {
    unsigned d = static_cast<unsigned char>(*b) - '0';
    if (d > 9) return false;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, d, &v)) return false;
  }
  out = v;
  return true;
}

// The usual argument header at b[pos]: "$", one to 18 digits, CR, and at
// least one byte after the CR. Sets the CR's offset and the length. Anything
// else (a longer or malformed header, one cut by the end of input, a length
// past MAX_BULK_LENGTH) is false and left to the general path, so the
// outcome is the same either way; this path only spares the search and the
// second pass over the digits of each short header.
inline bool short_header(const char* b, std::size_t pos, std::size_t n, std::size_t& cr, uint64_t& len) noexcept {
  // One digit, the commonest header by far (short arguments: numbers, vector
  // components, names): the next header's offset then hangs on one byte
  // load and an add, not on a digit loop.
  if (pos + 3 < n && b[pos] == '$' && b[pos + 2] == '\r') {
    const unsigned d = static_cast<unsigned char>(b[pos + 1]) - '0';
    if (d <= 9) {
      cr = pos + 2;
      len = d;
      return true;
    }
  }
  if (b[pos] != '$') return false;
  const std::size_t stop = std::min(n, pos + 19);
  uint64_t v = 0;
  std::size_t i = pos + 1;
  for (; i < stop; ++i) {
    const unsigned d = static_cast<unsigned char>(b[i]) - '0';
    if (d > 9) break;
    v = v * 10 + d;
  }
  if (i == pos + 1 || i + 1 >= n || b[i] != '\r' || v > MAX_BULK_LENGTH) return false;
  cr = i;
  len = v;
  return true;
}

std::string expected_dollar(char got) {
  unsigned char c = static_cast<unsigned char>(got);
  std::string text = "expected '$', got '?'";
  if (c >= 0x21 && c <= 0x7E) text[19] = static_cast<char>(c);
  return text;
}

// The reader sizes its buffer ahead of a big payload instead of doubling its
// way up to it read after read.
inline void big_argument_hint(ParseProgress* p, uint64_t len) noexcept {
  if (p == nullptr || len < BIG_ARGUMENT) return;
  p->awaiting_more = true;
  if (len + 2 > p->grow_peak) {
    p->grow_to = len + 2;
    p->grow_peak = len + 2;
  }
}

inline void mark_pending(ParseProgress* p, uint64_t resume_at, int64_t args_left) noexcept {
  if (p == nullptr) return;
  p->resume_at = resume_at;
  p->args_left = args_left;
  p->partial = true;
  p->awaiting_more = true;
}

inline bool is_quote_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

inline int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The quote-aware split of a typed line. A NUL outside quotes separates
// arguments like a blank (and is dropped), so every step makes progress.
bool split_quoted(std::string_view line, std::vector<std::string>& args) {
  const std::size_t n = line.size();
  std::size_t i = 0;
  for (;;) {
    while (i < n && (is_quote_space(line[i]) || line[i] == '\0')) ++i;
    if (i == n) return true;
    std::string cur;
    enum { Plain, Double, Single } mode = Plain;
    for (;;) {
      if (i == n) {
        if (mode != Plain) return false;
        break;
      }
      const char c = line[i];
      if (mode == Plain) {
        if (is_quote_space(c) || c == '\0') break;
        if (c == '"') {
          mode = Double;
        } else if (c == '\'') {
          mode = Single;
        } else {
          cur.push_back(c);
        }
        ++i;
        continue;
      }
      bool closed = false;
      if (mode == Double) {
        if (c == '\\' && i + 1 < n) {
          const char e = line[i + 1];
          int hi, lo;
          if (e == 'x' && i + 3 < n && (hi = hex_value(line[i + 2])) >= 0 &&
              (lo = hex_value(line[i + 3])) >= 0) {
            cur.push_back(static_cast<char>(hi * 16 + lo));
            i += 4;
            continue;
          }
          switch (e) {
            case 'a': cur.push_back('\a'); break;
            case 'b': cur.push_back('\b'); break;
            case 'n': cur.push_back('\n'); break;
            case 'r': cur.push_back('\r'); break;
            case 't': cur.push_back('\t'); break;
            default: cur.push_back(e); break;
          }
          i += 2;
          continue;
        }
        if (c == '"') {
          closed = true;
        } else {
          cur.push_back(c);
        }
        ++i;
      } else {
        if (c == '\\' && i + 1 < n && line[i + 1] == '\'') {
          cur.push_back('\'');
          i += 2;
          continue;
        }
        if (c == '\'') {
          closed = true;
        } else {
          cur.push_back(c);
        }
        ++i;
      }
      if (closed) {
        if (i < n && !is_quote_space(line[i])) return false;
        break;
      }
    }
    args.push_back(std::move(cur));
  }
}

enum class Scan : uint8_t { Ready, Malformed, OutOfInput, RefusedCount, RefusedBulk };

// The reader's incremental look at a multibulk: counts the arguments already
// present without building anything, resuming where the last read stopped.
Scan prescan(std::string_view bytes, ParseProgress& p, bool authenticated) {
  const char* base = bytes.data();
  const std::size_t n = bytes.size();
  if (p.resume_at == 0) {
    const char* cr = find_byte(base, n, '\r');
    if (cr == nullptr) return n > MAX_LINE_WAIT ? Scan::Malformed : Scan::OutOfInput;
    const std::size_t crpos = static_cast<std::size_t>(cr - base);
    if (crpos + 1 == n) return Scan::OutOfInput;
    int64_t count;
    if (!parse_signed(base + 1, cr, count)) return Scan::Malformed;
    if (!authenticated && count > MAX_UNAUTH_MULTIBULK_COUNT) return Scan::RefusedCount;
    // A count past the cap goes to the full parse, which refuses it, instead
    // of becoming a number of arguments to wait for: the same bytes must get
    // the same answer however the reads cut them.
    if (count > MAX_MULTIBULK_COUNT) return Scan::Malformed;
    p.resume_at = crpos + 2;
    p.args_left = count;
    if (count <= 0) return Scan::Ready;
  }
  while (p.args_left > 0) {
    const std::size_t pos = p.resume_at;
    if (pos >= n) return Scan::OutOfInput;
    if (base[pos] != '$') return Scan::Malformed;
    const char* cr = find_byte(base + pos, n - pos, '\r');
    if (cr == nullptr) return n - pos > MAX_LINE_WAIT ? Scan::Malformed : Scan::OutOfInput;
    const std::size_t crpos = static_cast<std::size_t>(cr - base);
    if (crpos + 1 == n) return Scan::OutOfInput;
    int64_t len;
    if (!parse_signed(base + pos + 1, cr, len) || static_cast<uint64_t>(len) > MAX_BULK_LENGTH) {
      return Scan::Malformed;
    }
    const uint64_t ulen = static_cast<uint64_t>(len);
    if (!authenticated && ulen > MAX_UNAUTH_BULK_LENGTH) return Scan::RefusedBulk;
    big_argument_hint(&p, ulen);
    const std::size_t start = crpos + 2;
    if (n - start < ulen + 2) return Scan::OutOfInput;
    p.resume_at = start + ulen + 2;
    --p.args_left;
  }
  return Scan::Ready;
}

}  // namespace

Outcome parse_request(std::string_view bytes, Request& out) {
  if (bytes.empty()) {
    out.args.clear();
    out.consumed = 0;
    return Outcome::need_more();
  }
  if (bytes[0] == '*') return parse_multibulk(bytes, out, nullptr);
  Outcome o = parse_inline_command(bytes, out);
  // Measured on all unparsed input, not on one line: a complete longer line
  // whose LF is already here is fine.
  if (o.is_need_more() && bytes.size() > MAX_LINE_WAIT) return Outcome::fail("too big inline request");
  return o;
}

namespace {

// The arguments of a multibulk from the header at `pos`, the i-th of
// `count` (the first i already in out.args), to its end.
Outcome bulks_from(const char* base, std::size_t n, std::size_t pos, int64_t i, int64_t count, Request& out,
                   ParseProgress* progress) {
  for (; i < count; ++i) {
    if (pos >= n) {
      mark_pending(progress, pos, count - i);
      return Outcome::need_more();
    }
    std::size_t hcrpos;
    uint64_t ulen;
    if (!short_header(base, pos, n, hcrpos, ulen)) {
      const char* hcr = find_byte(base + pos, n - pos, '\r');
      if (hcr == nullptr) {
        if (n - pos > MAX_LINE_WAIT) return Outcome::fail("too big bulk count string");
        mark_pending(progress, pos, count - i);
        return Outcome::need_more();
      }
      if (base[pos] != '$') return Outcome::fail(expected_dollar(base[pos]));
      hcrpos = static_cast<std::size_t>(hcr - base);
      if (hcrpos + 1 == n) {
        mark_pending(progress, pos, count - i);
        return Outcome::need_more();
      }
      int64_t len;
      // Compared unsigned, so every negative length but -0 is refused too.
      if (!parse_signed(base + pos + 1, hcr, len) || static_cast<uint64_t>(len) > MAX_BULK_LENGTH) {
        return Outcome::fail("invalid bulk length");
      }
      ulen = static_cast<uint64_t>(len);
    }
    big_argument_hint(progress, ulen);
    const std::size_t start = hcrpos + 2;
    if (n - start < ulen + 2) {
      mark_pending(progress, pos, count - i);
      return Outcome::need_more();
    }
    out.args.emplace_back(base + start, static_cast<std::size_t>(ulen));
    pos = start + static_cast<std::size_t>(ulen) + 2;
  }
  out.consumed = pos;
  return Outcome::complete();
}

}  // namespace

Outcome parse_multibulk(std::string_view bytes, Request& out, ParseProgress* progress) {
  assert(bytes.empty() || bytes[0] == '*');
  out.args.clear();
  out.consumed = 0;
  const char* base = bytes.data();
  const std::size_t n = bytes.size();

  const char* cr = find_byte(base, n, '\r');
  if (cr == nullptr) {
    if (n > MAX_LINE_WAIT) return Outcome::fail("too big mbulk count string");
    mark_pending(progress, 0, 0);
    return Outcome::need_more();
  }
  const std::size_t crpos = static_cast<std::size_t>(cr - base);
  if (crpos + 1 == n) {
    mark_pending(progress, 0, 0);
    return Outcome::need_more();
  }
  int64_t count;
  if (crpos == 0 || !parse_signed(base + 1, cr, count) || count > MAX_MULTIBULK_COUNT) {
    return Outcome::fail("invalid multibulk length");
  }
  // The byte after each CR is taken to be the LF without looking at it.
  const std::size_t pos = crpos + 2;
  if (count <= 0) {
    out.consumed = pos;
    return Outcome::complete();
  }
  out.args.reserve(static_cast<std::size_t>(std::min<int64_t>(count, MAX_INITIAL_ARGS)));
  return bulks_from(base, n, pos, 0, count, out, progress);
}

Outcome resume_multibulk(std::string_view bytes, ParseProgress& progress, Request& out) {
  assert(progress.resume_at != 0 && progress.resume_at <= bytes.size());
  out.consumed = 0;
  const auto done = static_cast<int64_t>(out.args.size());
  return bulks_from(bytes.data(), bytes.size(), progress.resume_at, done, done + progress.args_left, out, &progress);
}

Outcome parse_inline_command(std::string_view bytes, Request& out) {
  out.args.clear();
  out.consumed = 0;
  const char* lf = find_byte(bytes.data(), bytes.size(), '\n');
  if (lf == nullptr) return Outcome::need_more();
  const std::size_t lfpos = static_cast<std::size_t>(lf - bytes.data());
  std::size_t end = lfpos;
  if (end > 0 && bytes[end - 1] == '\r') --end;
  std::size_t i = 0;
  while (i < end) {
    while (i < end && (bytes[i] == ' ' || bytes[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < end && bytes[i] != ' ' && bytes[i] != '\t') ++i;
    if (i > start) out.args.emplace_back(bytes.data() + start, i - start);
  }
  out.consumed = lfpos + 1;
  return Outcome::complete();
}

Outcome next_request(std::vector<char>& buffer, std::size_t pos, Request& out) {
  assert(pos <= buffer.size());
  std::string_view rest(buffer.data() + pos, buffer.size() - pos);
  if (rest.empty() || rest[0] == '*') return parse_request(rest, out);
  const char* lf = find_byte(rest.data(), rest.size(), '\n');
  if (lf == nullptr) return parse_request(rest, out);
  const std::string_view line(rest.data(), static_cast<std::size_t>(lf - rest.data()));
  if (line.find_first_of("'\"") == std::string_view::npos) return parse_request(rest, out);

  std::vector<std::string> words;
  if (!split_quoted(line, words)) {
    out.args.clear();
    out.consumed = 0;
    return Outcome::fail("unbalanced quotes in request");
  }
  // Rewritten in place so the arguments, like all others, are views into the
  // connection's buffer.
  const std::string encoded = resp::write::encode_resp_command(words);
  const std::size_t old_len = line.size() + 1;
  auto at = buffer.begin() + static_cast<std::ptrdiff_t>(pos);
  if (encoded.size() >= old_len) {
    buffer.insert(at + static_cast<std::ptrdiff_t>(old_len), encoded.size() - old_len, '\0');
  } else {
    buffer.erase(at + static_cast<std::ptrdiff_t>(encoded.size()),
                 at + static_cast<std::ptrdiff_t>(old_len));
  }
  std::memcpy(buffer.data() + pos, encoded.data(), encoded.size());
  return parse_request(std::string_view(buffer.data() + pos, buffer.size() - pos), out);
}

Outcome read_multibulk(std::string_view bytes, ParseProgress& progress, bool authenticated,
                       Request& out) {
  assert(!bytes.empty() && bytes[0] == '*');
  if (!authenticated || progress.partial) {
    switch (prescan(bytes, progress, authenticated)) {
      case Scan::RefusedCount:
        out.args.clear();
        return Outcome::fail("unauthenticated multibulk length");
      case Scan::RefusedBulk:
        out.args.clear();
        return Outcome::fail("unauthenticated bulk length");
      case Scan::OutOfInput:
        out.args.clear();
        out.consumed = 0;
        if (bytes.size() > MAX_PENDING_REQUEST) return Outcome::fail("query buffer limit exceeded");
        progress.partial = true;
        progress.awaiting_more = true;
        return Outcome::need_more();
      case Scan::Ready:
      case Scan::Malformed:
        // The full parse decides: it completes, or reports the header's error
        // with the parser's own text, or finds the input incomplete after all.
        progress.clear();
        break;
    }
    if (!authenticated) return parse_request(bytes, out);
  }
  return parse_multibulk(bytes, out, &progress);
}

bool parse_resp_command(std::string_view bytes, Request& out) {
  out.args.clear();
  out.consumed = 0;
  const char* b = bytes.data();
  const std::size_t n = bytes.size();
  if (n == 0 || b[0] != '*') return false;
  const char* cr = find_byte(b + 1, n - 1, '\r');
  if (cr == nullptr) return false;
  std::size_t crpos = static_cast<std::size_t>(cr - b);
  if (crpos + 1 >= n || b[crpos + 1] != '\n') return false;
  uint64_t count;
  if (!parse_unsigned(b + 1, cr, count)) return false;
  std::size_t pos = crpos + 2;
  out.args.reserve(static_cast<std::size_t>(std::min<uint64_t>(count, MAX_INITIAL_ARGS)));
  for (uint64_t i = 0; i < count; ++i) {
    if (pos >= n || b[pos] != '$') return false;
    const char* hcr = find_byte(b + pos + 1, n - pos - 1, '\r');
    if (hcr == nullptr) return false;
    const std::size_t hcrpos = static_cast<std::size_t>(hcr - b);
    if (hcrpos + 1 >= n || b[hcrpos + 1] != '\n') return false;
    uint64_t len;
    if (!parse_unsigned(b + pos + 1, hcr, len)) return false;
    const std::size_t start = hcrpos + 2;
    if (len > n - start || n - start - len < 2) return false;
    if (b[start + len] != '\r' || b[start + len + 1] != '\n') return false;
    out.args.emplace_back(b + start, static_cast<std::size_t>(len));
    pos = start + static_cast<std::size_t>(len) + 2;
  }
  out.consumed = pos;
  return true;
}

bool can_start_command(std::string_view s) {
  const std::size_t n = s.size();
  if (n == 0) return true;
  if (s[0] != '*') return false;
  std::size_t i = 1;
  // One number line: 1 when complete (i past its LF), 0 when the input ends
  // inside it, -1 when a byte rules it out.
  auto number_line = [&](uint64_t& v) -> int {
    v = 0;
    std::size_t digits = 0;
    while (i < n) {
      unsigned d = static_cast<unsigned char>(s[i]) - '0';
      if (d > 9) break;
      if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, d, &v)) return -1;
      ++i;
      ++digits;
    }
    if (i == n) return 0;
    if (s[i] != '\r' || digits == 0) return -1;
    if (++i == n) return 0;
    if (s[i] != '\n') return -1;
    ++i;
    return 1;
  };
  uint64_t count;
  int r = number_line(count);
  if (r <= 0) return r == 0;
  for (uint64_t a = 0; a < count; ++a) {
    if (i == n) return true;
    if (s[i] != '$') return false;
    ++i;
    uint64_t len;
    r = number_line(len);
    if (r <= 0) return r == 0;
    if (n - i <= len) return true;
    i += static_cast<std::size_t>(len);
    if (s[i] != '\r') return false;
    if (++i == n) return true;
    if (s[i] != '\n') return false;
    ++i;
  }
  return true;
}

}  // namespace velmor::resp::parse
