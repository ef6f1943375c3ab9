// types/ts_samples: the samples of a time series, an ordered map from
// timestamp to value with the part of an ordered map's interface the series'
// users need (find, lower/upper bound, both iteration directions, insert,
// range erase).
//
// Layout: the samples sit in chunks of contiguous records in ascending
// timestamp order. The newest few records wait in a small stage inside the
// container itself, next to the newest timestamp and the sample count, so an
// append past the newest sample compares against a field of the container and
// stores into it: the series' own cache lines, already fetched for its lock.
// A full stage moves, four records at a time, to the end of the newest heap
// chunk (the tail), also described inside the container; the older chunks are
// described by a vector that a series of one chunk never allocates. The first
// chunk grows by doubling from 4 records to 256; after that every chunk holds
// up to 256 records. A record taken off the front of a chunk (retention) only
// advances the chunk's start. Every change other than an append first empties
// the stage into the chunks.
//
// Readers see the chunks in order: the older chunks, the tail when it holds
// records, then the stage when it holds records.
//
// Invariants between calls: every chunk but the tail holds at least one record,
// and the tail does whenever an older chunk exists; records are strictly
// ascending across the chunks and the stage in order; an empty container owns
// no storage.
//
// Concurrency: none here; the series' lock guards the container. An iterator
// stays valid until the container changes.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

namespace velmor::types {

// One sample; `first`/`second` so that users read it as an ordered map's entry.
struct TsSample {
  uint64_t first;
  double second;
};

class TsSamples {
 public:
  static constexpr uint32_t FIRST_CAPACITY = 4;
  static constexpr uint32_t CHUNK_CAPACITY = 256;
  static constexpr uint32_t STAGE = 4;

  // Records [base + off, base + off + count) of a block of `cap` records.
  struct Chunk {
    TsSample* base = nullptr;
    uint32_t off = 0;
    uint16_t count = 0;
    uint16_t cap = 0;
    TsSample* begin() const { return base + off; }
    TsSample* end() const { return base + off + count; }
  };

  template <bool Const>
  class Iter {
   public:
    using iterator_category = std::bidirectional_iterator_tag;
    using iterator_concept = std::bidirectional_iterator_tag;
    using value_type = TsSample;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const TsSample*, TsSample*>;
    using reference = std::conditional_t<Const, const TsSample&, TsSample&>;

    Iter() = default;
    // A mutable iterator converts to a const one.
    template <bool C = Const, class = std::enable_if_t<C>>
    Iter(const Iter<false>& o) : c_(o.c_), b_(o.b_), p_(o.p_), e_(o.e_), i_(o.i_) {}  // NOLINT: as the std containers

    reference operator*() const { return *p_; }
    pointer operator->() const { return p_; }
    Iter& operator++() {
      if (++p_ == e_) {
        ++i_;
        if (i_ < c_->chunk_count()) {
          enter(i_);
        } else {
          b_ = p_ = e_ = nullptr;
        }
      }
      return *this;
    }
    Iter operator++(int) {
      Iter r = *this;
      ++*this;
      return r;
    }
    Iter& operator--() {
      if (p_ == b_) {
        enter(--i_);
        p_ = e_;
      }
      --p_;
      return *this;
    }
    Iter operator--(int) {
      Iter r = *this;
      --*this;
      return r;
    }
    friend bool operator==(const Iter& a, const Iter& b) { return a.p_ == b.p_; }

   private:
    friend class TsSamples;
    friend class Iter<!Const>;
    using Owner = std::conditional_t<Const, const TsSamples*, TsSamples*>;
    Iter(Owner c, std::size_t i, pointer p) : c_(c), p_(p), i_(i) {
      if (p) {
        const Chunk k = c->chunk(i);
        b_ = k.begin();
        e_ = k.end();
      }
    }
    void enter(std::size_t i) {
      const Chunk k = c_->chunk(i);
      b_ = k.begin();
      p_ = b_;
      e_ = k.end();
    }

    Owner c_ = nullptr;
    pointer b_ = nullptr, p_ = nullptr, e_ = nullptr;  // chunk begin, record, chunk end; null at end()
    std::size_t i_ = 0;                                // chunk index; chunk_count() at end()
  };

  using key_type = uint64_t;
  using mapped_type = double;
  using value_type = TsSample;
  using size_type = std::size_t;
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  TsSamples() = default;
  TsSamples(const TsSamples& o);
  TsSamples& operator=(const TsSamples& o);
  TsSamples(TsSamples&& o) noexcept;
  TsSamples& operator=(TsSamples&& o) noexcept;
  ~TsSamples() { release(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { release(); }

  // Oldest and newest timestamps. REQUIRES: !empty().
  uint64_t oldest() const {
    assert(size_ != 0);
    return chunk(0).begin()->first;
  }
  uint64_t newest() const {
    assert(size_ != 0);
    return newest_;
  }

  iterator begin() { return size_ ? iterator(this, 0, chunk(0).begin()) : end(); }
  const_iterator begin() const { return size_ ? const_iterator(this, 0, chunk(0).begin()) : end(); }
  iterator end() { return iterator(this, chunk_count(), nullptr); }
  const_iterator end() const { return const_iterator(this, chunk_count(), nullptr); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  // The first sample at or after t / after t; end() when none.
  iterator lower_bound(uint64_t t);
  const_iterator lower_bound(uint64_t t) const { return const_cast<TsSamples*>(this)->lower_bound(t); }
  iterator upper_bound(uint64_t t) { return t == UINT64_MAX ? end() : lower_bound(t + 1); }
  const_iterator upper_bound(uint64_t t) const { return t == UINT64_MAX ? end() : lower_bound(t + 1); }
  iterator find(uint64_t t) {
    iterator it = lower_bound(t);
    return it != end() && it->first == t ? it : end();
  }
  const_iterator find(uint64_t t) const { return const_cast<TsSamples*>(this)->find(t); }
  bool contains(uint64_t t) const { return find(t) != end(); }
  // The value at t. REQUIRES: a sample at t.
  const double& at(uint64_t t) const {
    const_iterator it = find(t);
    assert(it != end());
    return it->second;
  }

  // Adds (t, v) past the newest sample. REQUIRES: empty() or t > newest().
  void append(uint64_t t, double v) {
    assert(size_ == 0 || t > newest_);
    if (staged_ == STAGE) [[unlikely]] unstage();
    stage_[staged_++] = TsSample{t, v};
    ++size_;
    newest_ = t;
  }
  // Inserts (t, v) unless a sample at t exists; the sample at t and whether
  // it was inserted.
  std::pair<iterator, bool> try_emplace(uint64_t t, double v);
  std::pair<iterator, bool> emplace(uint64_t t, double v) { return try_emplace(t, v); }
  // Sets the sample at t to v, inserting it when missing.
  void insert_or_assign(uint64_t t, double v) {
    auto [it, inserted] = try_emplace(t, v);
    if (!inserted) it->second = v;
  }
  double& operator[](uint64_t t) { return try_emplace(t, 0.0).first->second; }

  // Removes the samples in [first, last).
  void erase(const_iterator first, const_iterator last);
  void erase(const_iterator it) { erase(it, std::next(it)); }

  // Same samples, compared as values (a NaN value is unequal to itself).
  friend bool operator==(const TsSamples& a, const TsSamples& b);

 private:
  template <bool>
  friend class Iter;

  std::size_t chunk_count() const { return heads_.size() + (tail_.count != 0) + (staged_ != 0); }
  // Chunk i as readers see it; past the heap chunks, the stage.
  Chunk chunk(std::size_t i) const {
    if (i < heads_.size()) return heads_[i];
    if (i == heads_.size() && tail_.count != 0) return tail_;
    Chunk k;
    k.base = const_cast<TsSample*>(stage_);
    k.count = static_cast<uint16_t>(staged_);
    k.cap = STAGE;
    return k;
  }
  // Heap chunk i, to change. REQUIRES: the stage is empty.
  Chunk& heap_chunk(std::size_t i) {
    assert(staged_ == 0);
    return i < heads_.size() ? heads_[i] : tail_;
  }
  // Index of the first chunk whose newest record is at or after t.
  // REQUIRES: !empty() and t <= newest().
  std::size_t chunk_for(uint64_t t) const;
  // Moves the staged records to the tail's end.
  void unstage();
  // Room for one more record at the tail's end: grows, compacts or starts a
  // new tail chunk.
  void make_tail_room();
  // Inserts s at position pos of chunk i; where it went.
  iterator insert_at(std::size_t i, std::size_t pos, TsSample s);
  // Puts chunk k right after chunk i.
  void insert_chunk_after(std::size_t i, Chunk k);
  // Frees chunks [from, to) and closes the gap; the counts stay the caller's.
  void drop_chunks(std::size_t from, std::size_t to);
  void release();

  static TsSample* allocate(uint32_t n);
  static void deallocate(TsSample* p, uint32_t n);
  // A fresh block of `cap` records holding k's records from the start.
  static Chunk moved_to(const Chunk& k, uint32_t cap);

  // What an append touches comes first, so that it shares the series'
  // first cache lines with the lock.
  uint32_t staged_ = 0;   // records in stage_
  uint64_t newest_ = 0;   // the newest timestamp, when size_ != 0
  std::size_t size_ = 0;  // records in the chunks and the stage
  TsSample stage_[STAGE];  // the newest records, after every chunk's
  Chunk tail_;            // the newest heap chunk; unallocated when size_ == 0
  std::vector<Chunk> heads_;  // the heap chunks before the tail, oldest first
};

}  // namespace velmor::types
