// search::postings (bits): the two document-id sets of the postings.
//
// `Bits` is a growable bitmap of document ids, the currency of candidate
// sets between the postings and the query side: id i is bit i % 64 of word
// i / 64; setting a bit past the end first grows the vector with zero words;
// it never shrinks.
//
// `IdSet` is the documents of one tag value: sparse (sorted u32 ids, 4 bytes
// a member) or dense (a `Bits` and its member count, 1 bit a document). It
// knows its size without scanning; when it changes form is the tag
// postings' decision.
//
// Concurrency: no lock of their own: used under their index's postings lock,
// or owned by one query.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

namespace velmor::search::postings {

class Bits {
 public:
  Bits() = default;

  void set(uint32_t id) {
    const std::size_t w = id / 64;
    if (w >= words_.size()) words_.resize(w + 1, 0);
    words_[w] |= uint64_t{1} << (id % 64);
  }
  void clear(uint32_t id) noexcept {
    const std::size_t w = id / 64;
    if (w < words_.size()) words_[w] &= ~(uint64_t{1} << (id % 64));
  }
  void prefetch(uint32_t id) const noexcept {
    if (id / 64 < words_.size()) __builtin_prefetch(&words_[id / 64]);
  }
  bool test(uint32_t id) const noexcept {
    const std::size_t w = id / 64;
    return w < words_.size() && (words_[w] >> (id % 64) & 1);
  }
  // Grows to at least `words.size()` words and ORs them in.
  void or_with(std::span<const uint64_t> words);
  // Grows to at least `n` words.
  void grow_to(std::size_t n) {
    if (words_.size() < n) words_.resize(n, 0);
  }
  void reset() noexcept { words_.clear(); }
  uint64_t count() const noexcept;
  bool none() const noexcept;

  std::span<const uint64_t> words() const noexcept { return words_; }
  std::size_t heap_bytes() const noexcept { return words_.capacity() * sizeof(uint64_t); }

  // The set ids, ascending.
  class Iter {
   public:
    Iter(std::span<const uint64_t> words, std::size_t w) noexcept : words_(words), w_(w) { settle(); }
    uint32_t operator*() const noexcept {
      return static_cast<uint32_t>(w_ * 64 + static_cast<unsigned>(__builtin_ctzll(bits_)));
    }
    Iter& operator++() noexcept {
      bits_ &= bits_ - 1;
      if (!bits_) {
        ++w_;
        settle();
      }
      return *this;
    }
    bool operator==(const Iter& o) const noexcept { return w_ == o.w_ && bits_ == o.bits_; }

   private:
    void settle() noexcept {
      while (w_ < words_.size() && !(bits_ = words_[w_])) ++w_;
      if (w_ >= words_.size()) bits_ = 0, w_ = words_.size();
    }
    std::span<const uint64_t> words_;
    std::size_t w_;
    uint64_t bits_ = 0;
  };
  struct Range {
    std::span<const uint64_t> words;
    Iter begin() const noexcept { return Iter(words, 0); }
    Iter end() const noexcept { return Iter(words, words.size()); }
  };
  Range iter() const noexcept { return Range{words_}; }
  std::vector<uint32_t> ids() const;

 private:
  std::vector<uint64_t> words_;
};

class IdSet {
 public:
  uint64_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  bool is_dense() const noexcept { return std::holds_alternative<Dense>(rep_); }
  bool contains(uint32_t id) const noexcept;

  // True when added / removed; neither changes the form.
  bool insert(uint32_t id);
  bool remove(uint32_t id);
  void make_dense();
  void make_sparse();

  // Sets every member's bit in `target`.
  void or_into(Bits& target) const;
  std::vector<uint32_t> ids() const;
  std::size_t heap_bytes() const noexcept;

 private:
  struct Dense {
    Bits bits;
    uint64_t count = 0;
  };
  std::variant<std::vector<uint32_t>, Dense> rep_;
};

}  // namespace velmor::search::postings
