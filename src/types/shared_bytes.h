// shared_bytes: reference-counted immutable byte strings, the value of a string
// key when it is not stored inline in its entry.
//
// One allocation: u32 reference count (1 at creation), u32 length, the bytes.
// When 8 + length <= 4096 it is an object of the entry slab allocator in the
// class of 8 + length; otherwise a heap block of 8 + length bytes counted in the
// thread's memory_use counter. The bytes never change after creation, so
// handles move freely between threads; the count changes only atomically.
//
// A handle is one pointer. A default-constructed or moved-from handle is null
// and reads as the empty string.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

namespace velmor::types::shared_bytes {

class SharedBytes {
 public:
  SharedBytes() noexcept = default;
  // A new string holding a copy of `bytes` (count 1).
  // REQUIRES: bytes.size() < 2^32; otherwise the process aborts.
  static SharedBytes make(std::string_view bytes);
  // A new string holding `a` followed by `b`; same rules on the total length.
  static SharedBytes concat(std::string_view a, std::string_view b);
  // A new string of `len` bytes that `fill(char* bytes)` writes, before any
  // other handle can see them; same rule on the length.
  template <class Fill>
  static SharedBytes make_filled(std::size_t len, Fill&& fill) {
    Header* h = allocate(len);
    fill(reinterpret_cast<char*>(h) + sizeof(Header));
    return SharedBytes(h);
  }

  SharedBytes(const SharedBytes& o) noexcept : p_(o.p_) {
    if (p_) retain(p_);
  }
  SharedBytes(SharedBytes&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  SharedBytes& operator=(const SharedBytes& o) noexcept {
    if (o.p_) retain(o.p_);
    Header* old = std::exchange(p_, o.p_);
    if (old) release(old);
    return *this;
  }
  SharedBytes& operator=(SharedBytes&& o) noexcept {
    if (this != &o) {
      Header* old = std::exchange(p_, std::exchange(o.p_, nullptr));
      if (old) release(old);
    }
    return *this;
  }
  ~SharedBytes() {
    if (p_) release(p_);
  }

  explicit operator bool() const noexcept { return p_ != nullptr; }
  const char* data() const noexcept {
    return p_ ? reinterpret_cast<const char*>(p_) + sizeof(Header) : "";
  }
  uint32_t size() const noexcept { return p_ ? p_->len : 0; }
  bool empty() const noexcept { return size() == 0; }
  std::string_view view() const noexcept { return {data(), size()}; }
  // Current reference count, 0 for a null handle (tests and diagnostics).
  uint32_t ref_count() const noexcept {
    return p_ ? p_->refs.load(std::memory_order_relaxed) : 0;
  }
  // The reference count of the string behind a raw word (0 for null).
  static uint32_t ref_count_raw(const void* raw) noexcept {
    auto* h = static_cast<const Header*>(raw);
    return h ? h->refs.load(std::memory_order_acquire) : 0;
  }
  // Bytes the allocation occupies: the slab class size, or 8 + length.
  std::size_t footprint() const noexcept;
  // Whether a string of `len` bytes lives in the slab allocator.
  static constexpr bool fits_slab(std::size_t len) noexcept { return sizeof(Header) + len <= 4096; }

  // Raw handle transfer, for packing a string into a 64-bit word.
  // `into_raw` gives up this handle's reference; `from_raw` adopts one.
  void* into_raw() && noexcept { return std::exchange(p_, nullptr); }
  static SharedBytes from_raw(void* raw) noexcept { return SharedBytes(static_cast<Header*>(raw)); }
  // A new handle (one more reference) to the string behind a raw word.
  static SharedBytes clone_raw(void* raw) noexcept {
    auto* h = static_cast<Header*>(raw);
    if (h) retain(h);
    return SharedBytes(h);
  }
  // The bytes behind a raw word, without touching the count.
  static std::string_view view_raw(const void* raw) noexcept {
    auto* h = static_cast<const Header*>(raw);
    return h ? std::string_view(reinterpret_cast<const char*>(h) + sizeof(Header), h->len)
             : std::string_view();
  }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
    return a.view() == b.view();
  }

 private:
  struct Header {
    std::atomic<uint32_t> refs;
    uint32_t len;
  };
  static_assert(sizeof(Header) == 8);
  explicit SharedBytes(Header* h) noexcept : p_(h) {}
  static Header* allocate(std::size_t len);
  static void retain(Header* h) noexcept;
  static void release(Header* h) noexcept;

  Header* p_ = nullptr;
};

static_assert(sizeof(SharedBytes) == 8);

}  // namespace velmor::types::shared_bytes
