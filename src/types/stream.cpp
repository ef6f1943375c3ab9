#include "types/stream.h"

#include <charconv>
#include <cstring>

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

// Reads a varint written by put_varint (packed by this file, so well formed).
uint64_t get_varint(const unsigned char*& p) noexcept {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    const unsigned char b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) break;
  }
  return v;
}

}  // namespace

StreamEntry StreamEntry::pack(std::span<const std::string_view> items) {
  std::string buf;
  std::size_t bytes = 10;
  for (std::string_view i : items) bytes += i.size() + 10;
  buf.reserve(bytes);
  put_varint(buf, items.size());
  for (std::string_view i : items) {
    put_varint(buf, i.size());
    buf.append(i);
  }
  StreamEntry e;
  e.p_ = new unsigned char[buf.size()];
  std::memcpy(e.p_, buf.data(), buf.size());
  return e;
}

std::size_t StreamEntry::packed_size() const noexcept {
  if (p_ == nullptr) return 0;
  const unsigned char* p = p_;
  uint64_t n = get_varint(p);
  while (n-- > 0) p += get_varint(p);
  return static_cast<std::size_t>(p - p_);
}

StreamEntry::StreamEntry(const StreamEntry& o) {
  if (o.p_ == nullptr) return;
  const std::size_t n = o.packed_size();
  p_ = new unsigned char[n];
  std::memcpy(p_, o.p_, n);
}

StreamEntry& StreamEntry::operator=(const StreamEntry& o) {
  if (this != &o) {
    StreamEntry copy(o);
    std::swap(p_, copy.p_);
  }
  return *this;
}

StreamEntry::Reader::Reader(const StreamEntry& e) noexcept : p_(e.p_) {
  if (p_ == nullptr) return;
  items_ = left_ = static_cast<std::size_t>(get_varint(p_));
}

std::optional<std::string_view> StreamEntry::Reader::next() noexcept {
  if (left_ == 0) return std::nullopt;
  --left_;
  const std::size_t len = static_cast<std::size_t>(get_varint(p_));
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
