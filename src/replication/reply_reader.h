// replication::script_feed (reply readers): the small decoders with which the
// rewriting of writes reads arguments and the exact reply bytes a command
// wrote for its client (RESP2 or RESP3).
//
// They never fail loudly: an unreadable input gives "none", and the caller
// falls back to the command as sent or to nothing.
//
// Concurrency: pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "replication/effects.h"

namespace velmor::replication::script_feed {

// The argument vector copied as one command.
Command owned(std::span<const std::string_view> argv);
// A signed 64-bit decimal: one optional "+" or "-", at least one ASCII digit,
// nothing else, inside the range.
std::optional<int64_t> integer_arg(std::string_view arg) noexcept;
// A reply ":<integer>\r\n..." (bytes after the first CR LF ignored).
std::optional<int64_t> parse_resp_integer(std::string_view reply) noexcept;

// What parse_bulk found at the start of its input.
struct BulkRead {
  enum class Kind : uint8_t { not_bulk, null, bulk };
  Kind kind = Kind::not_bulk;
  std::string_view bytes;  // the string (Kind::bulk)
  std::size_t used = 0;    // bytes of input it spans (null and bulk)
};
// A bulk string "$<n>\r\n<n bytes>\r\n" (the final two bytes are counted, not
// compared) or a null one ("$-<k>\r\n") at the start of `reply`.
BulkRead parse_bulk(std::string_view reply) noexcept;

struct ArrayHeader {
  uint64_t count = 0;
  std::size_t length = 0;  // header bytes, CR LF included
};
// An array header "*<unsigned>\r\n" at the start of `reply` ("*-1" is none).
std::optional<ArrayHeader> array_header(std::string_view reply) noexcept;

}  // namespace velmor::replication::script_feed
