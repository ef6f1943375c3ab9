#include "types/stream.h"

#include <charconv>

#include "base/text.h"

namespace velmor::types {

namespace {

// One part of an identifier: optional "+", then at least one digit, < 2^64.
std::optional<uint64_t> parse_part(std::string_view s) { return base::read_unsigned(s, UINT64_MAX); }

}  // namespace

std::optional<StreamId> StreamId::parse(std::string_view text) {
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) {
    auto ms = parse_part(text);
    if (!ms) return std::nullopt;
    return StreamId{*ms, 0};
  }
  auto ms = parse_part(text.substr(0, dash));
  auto seq = parse_part(text.substr(dash + 1));  // a second "-" is not a digit
  if (!ms || !seq) return std::nullopt;
  return StreamId{*ms, *seq};
}

std::size_t StreamId::write(char* out) const noexcept {
  constexpr int DIGITS = 20;  // a u64 has at most 20 decimal digits
  char* p = std::to_chars(out, out + DIGITS, ms).ptr;
  p[0] = '-';
  p = std::to_chars(p + 1, p + 1 + DIGITS, seq).ptr;
  return static_cast<std::size_t>(p - out);
}

std::string StreamId::to_string() const {
  char buf[MAX_TEXT];
  return std::string(buf, write(buf));
}

void ConsumerGroup::record_seen(std::string_view consumer, uint64_t now, bool is_active) {
  types::key_bytes::KeyBytes name(consumer);
  if (is_active) active.insert_or_assign(name, now);
  seen.insert_or_assign(std::move(name), now);
}

StreamInner StreamInner::deep_clone() const {
  // Every member is a value type whose copy is exactly the copy rule: pair
  // lists, maps and queues are new; element handles take one more reference;
  // names held as KeyBytes are copied; scalars and `nodes` are copied.
  return StreamInner(*this);
}

}  // namespace velmor::types
