// key_bytes: the owned form of a key wherever it is kept outside its entry
// (expired-key queues, blocked-client tables, watch lists, consumer groups, …),
// and the lossless mapping of arbitrary bytes to UTF-8 text and back.
//
// KeyBytes is 24 bytes; byte 23 tells the form:
//   232 + length (232..255)  short inline: length 0..23, bytes then zeros
//   0..230                   full inline: 24 bytes, the last one is byte 23
//   231                      heap: bytes 0..7 address of an exact-size copy,
//                            bytes 8..15 the length, 16..22 zero
// Keys of up to 23 bytes and 24-byte keys whose last byte is below 231 need no
// allocation. Heap copies are counted in the thread's memory_use counter.
// Two KeyBytes compare and hash by their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

namespace velmor::types::key_bytes {

class KeyBytes {
 public:
  static constexpr uint8_t HEAP = 231;
  static constexpr uint8_t SHORT_BASE = 232;

  KeyBytes() noexcept { clear_short(); }
  explicit KeyBytes(std::string_view bytes);
  // From an owned byte vector: same forms; the string is released.
  explicit KeyBytes(std::string&& bytes);
  // The heap form, allocating exactly `bytes.size()` bytes.
  // REQUIRES: bytes.size() >= 25, or 24 with a last byte >= 231.
  static KeyBytes on_heap(std::string_view bytes);

  KeyBytes(const KeyBytes& o);
  KeyBytes(KeyBytes&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.clear_short();
  }
  KeyBytes& operator=(const KeyBytes& o);
  KeyBytes& operator=(KeyBytes&& o) noexcept {
    if (this != &o) {
      free_heap();
      std::memcpy(raw_, o.raw_, sizeof raw_);
      o.clear_short();
    }
    return *this;
  }
  ~KeyBytes() { free_heap(); }

  uint8_t form_byte() const noexcept { return raw_[23]; }
  bool is_heap() const noexcept { return raw_[23] == HEAP; }
  std::size_t size() const noexcept {
    uint8_t b = raw_[23];
    if (b > HEAP) return b - SHORT_BASE;
    if (b < HEAP) return 24;
    uint64_t n;
    std::memcpy(&n, raw_ + 8, 8);
    return n;
  }
  const char* data() const noexcept {
    if (raw_[23] != HEAP) return reinterpret_cast<const char*>(raw_);
    const char* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  std::string_view view() const noexcept { return {data(), size()}; }
  bool empty() const noexcept { return size() == 0; }
  // The 24 bytes of the representation (tests).
  const uint8_t* raw() const noexcept { return raw_; }

  friend bool operator==(const KeyBytes& a, const KeyBytes& b) noexcept {
    return a.view() == b.view();
  }
  friend bool operator==(const KeyBytes& a, std::string_view b) noexcept { return a.view() == b; }
  friend auto operator<=>(const KeyBytes& a, const KeyBytes& b) noexcept {
    return a.view() <=> b.view();
  }
  template <typename H>
  friend H AbslHashValue(H h, const KeyBytes& k) {
    return H::combine(std::move(h), k.view());
  }

 private:
  void clear_short() noexcept {
    std::memset(raw_, 0, 23);
    raw_[23] = SHORT_BASE;
  }
  void assign(std::string_view bytes);
  void free_heap() noexcept;

  alignas(8) uint8_t raw_[24];
};

static_assert(sizeof(KeyBytes) == 24);

struct KeyBytesHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept;
  std::size_t operator()(const KeyBytes& k) const noexcept { return (*this)(k.view()); }
};

// Bytes that are either the caller's input, unchanged, or a new owned copy.
class MaybeOwned {
 public:
  explicit MaybeOwned(std::string_view borrowed) noexcept : view_(borrowed) {}
  explicit MaybeOwned(std::string&& owned) noexcept
      : owned_(std::move(owned)), is_owned_(true) {}
  MaybeOwned(MaybeOwned&& o) noexcept
      : view_(o.view_), owned_(std::move(o.owned_)), is_owned_(o.is_owned_) {}
  std::string_view view() const noexcept { return is_owned_ ? std::string_view(owned_) : view_; }
  bool borrowed() const noexcept { return !is_owned_; }
  std::string into_string() && { return is_owned_ ? std::move(owned_) : std::string(view_); }

 private:
  std::string_view view_;
  std::string owned_;
  bool is_owned_ = false;
};

// Arbitrary bytes to valid UTF-8 text, losslessly: invalid bytes (and the bytes
// of characters in U+F780..U+F7FF) become U+F700 + byte. Borrowed when the
// input is valid UTF-8 without that range.
MaybeOwned text_of(std::string_view bytes);
// The inverse of text_of: U+F780..U+F7FF become the single byte (cp - 0xF700).
MaybeOwned bytes_of(std::string_view text);

}  // namespace velmor::types::key_bytes
