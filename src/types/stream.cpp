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

namespace {

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads a varint written by put_varint; nothing past `end` is read.
uint64_t get_varint(const unsigned char*& p, const unsigned char* end) noexcept {
  uint64_t v = 0;
  for (int shift = 0; p < end && shift < 64; shift += 7) {
    const unsigned char b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  return v;
}

}  // namespace

StreamEntry StreamEntry::pack(std::span<const std::string_view> items) {
  std::size_t bytes = 10;
  for (std::string_view i : items) bytes += i.size() + 10;
  std::string buf;
  buf.reserve(bytes);
  put_varint(buf, items.size());
  for (std::string_view i : items) {
    put_varint(buf, i.size());
    buf.append(i);
  }
  StreamEntry e;
  e.packed_ = ElemBytes(buf);
  return e;
}

StreamEntry::Reader::Reader(const StreamEntry& e) noexcept
    : p_(reinterpret_cast<const unsigned char*>(e.packed_.data())), end_(p_ + e.packed_.size()) {
  items_ = static_cast<std::size_t>(get_varint(p_, end_));
}

std::optional<std::string_view> StreamEntry::Reader::next() noexcept {
  if (p_ >= end_) return std::nullopt;
  const uint64_t n = get_varint(p_, end_);
  const std::size_t len = n < static_cast<uint64_t>(end_ - p_) ? static_cast<std::size_t>(n) : static_cast<std::size_t>(end_ - p_);
  std::string_view out(reinterpret_cast<const char*>(p_), len);
  p_ += len;
  return out;
}

std::vector<std::string_view> StreamEntry::items() const {
  Reader r(*this);
  std::vector<std::string_view> out;
  out.reserve(r.items());
  while (auto i = r.next()) out.push_back(*i);
  return out;
}

StreamInner StreamInner::deep_clone() const {
  // Every member is a value type whose copy is exactly the copy rule: maps
  // and queues are new; entries and element handles take one more reference;
  // names held as KeyBytes are copied; scalars and `nodes` are copied.
  return StreamInner(*this);
}

}  // namespace velmor::types
