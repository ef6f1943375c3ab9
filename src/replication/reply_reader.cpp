/*
 * Decodes decimal integers, and the RESP headers built on them, from the front of a byte string. A
 * reply reader checks the type byte, takes the text up to the first CR LF and parses it as a
 * number. The bytes of a bulk string are a view into the caller's reply and are valid only as long
 * as it is.
 */
#include "replication/reply_reader.h"

namespace velmor::replication::script_feed {

namespace {

// Unsigned decimal digits (at least one), no overflow of u64.
std::optional<uint64_t> digits(std::string_view text) noexcept {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Both steps are checked: 18446744073709551615 is still read, while 18446744073709551616
    // overflows at the addition and gives none.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

// The text between the first byte and the first CR LF, or none without one.
std::optional<std::string_view> header_text(std::string_view reply, char type) noexcept {
  if (reply.empty() || reply[0] != type) return std::nullopt;
  const std::size_t end = reply.find("\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  return reply.substr(1, end - 1);
}

}  // namespace

Command owned(std::span<const std::string_view> argv) { return Command(argv.begin(), argv.end()); }

std::optional<int64_t> integer_arg(std::string_view arg) noexcept {
  bool negative = false;
  if (!arg.empty() && (arg[0] == '+' || arg[0] == '-')) {
    negative = arg[0] == '-';
    arg.remove_prefix(1);
  }
  const std::optional<uint64_t> magnitude = digits(arg);
  if (!magnitude) return std::nullopt;
  if (negative) {
    if (*magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // Negated while unsigned, because the magnitude of -9223372036854775808 does not fit int64_t
    // and a signed negation would overflow.
    return static_cast<int64_t>(0 - *magnitude);
  }
  if (*magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

std::optional<int64_t> parse_resp_integer(std::string_view reply) noexcept {
  const auto text = header_text(reply, ':');
  if (!text) return std::nullopt;
  return integer_arg(*text);
}

BulkRead parse_bulk(std::string_view reply) noexcept {
  const auto text = header_text(reply, '$');
  if (!text) return {};
  const std::optional<int64_t> n = integer_arg(*text);
  if (!n) return {};
  const std::size_t header = text->size() + 3;
  if (*n < 0) return {BulkRead::Kind::null, {}, header};
  const uint64_t len = static_cast<uint64_t>(*n);
  // Subtracting from the size, rather than adding to len, keeps a huge declared length from
  // wrapping round. "$3\r\nabc\r\n" has 9 bytes and a header of 4, which leaves exactly 3 for the
  // string.
  if (reply.size() - header < 2 || reply.size() - header - 2 < len) return {};
  return {BulkRead::Kind::bulk, reply.substr(header, len), header + len + 2};
}

std::optional<ArrayHeader> array_header(std::string_view reply) noexcept {
  auto text = header_text(reply, '*');
  if (!text) return std::nullopt;
  const std::size_t header = text->size() + 3;
  // The header is measured before the plus is dropped, so "*+2\r\n" gives count 2 and length 5.
  if (!text->empty() && (*text)[0] == '+') text->remove_prefix(1);
  const std::optional<uint64_t> n = digits(*text);
  if (!n) return std::nullopt;
  return ArrayHeader{*n, header};
}

}  // namespace velmor::replication::script_feed
