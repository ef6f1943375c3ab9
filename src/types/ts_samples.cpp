/*
 * Moves sample records between the stage, the tail and the older chunks, and finds, inserts and
 * removes them there. An append only fills the stage, while erase and a try_emplace at or before
 * newest_ call unstage first, because heap_chunk reaches heap blocks alone. Lookups go through
 * chunk_for to a chunk, then lower_in to a record; both count on t being at most newest_. Chunk is
 * a plain descriptor, so each method that copies one must leave its block with a single owner.
 */
#include "types/ts_samples.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace velmor::types {

namespace {

// Moves records [from, from + n) to `to`; the ranges may overlap.
void move_records(TsSample* to, const TsSample* from, std::size_t n) {
  // memmove must not be given null pointers even for zero bytes, so an empty move is skipped.
  if (n) std::memmove(static_cast<void*>(to), from, n * sizeof(TsSample));
}

const TsSample* lower_in(const TsSamples::Chunk& k, uint64_t t) {
  return std::lower_bound(k.begin(), k.end(), t, [](const TsSample& s, uint64_t x) { return s.first < x; });
}

}  // namespace

TsSample* TsSamples::allocate(uint32_t n) { return std::allocator<TsSample>().allocate(n); }

void TsSamples::deallocate(TsSample* p, uint32_t n) {
  if (p) std::allocator<TsSample>().deallocate(p, n);
}

// The copy starts at offset 0, so space freed at the front of k becomes room at the end. k keeps
// its block, which stays the caller's to free.
TsSamples::Chunk TsSamples::moved_to(const Chunk& k, uint32_t cap) {
  Chunk c;
  c.base = allocate(cap);
  c.cap = static_cast<uint16_t>(cap);
  c.count = k.count;
  move_records(c.base, k.begin(), k.count);
  return c;
}

TsSamples::TsSamples(const TsSamples& o) : staged_(o.staged_), newest_(o.newest_), size_(o.size_) {
  std::copy(o.stage_, o.stage_ + o.staged_, stage_);
  heads_.reserve(o.heads_.size());
  for (const Chunk& k : o.heads_) heads_.push_back(moved_to(k, k.cap));
  if (o.tail_.base) tail_ = moved_to(o.tail_, o.tail_.cap);
}

TsSamples& TsSamples::operator=(const TsSamples& o) {
  if (this != &o) {
    // Copying first means that an allocation that throws leaves this container as it was.
    TsSamples copy(o);
    *this = std::move(copy);
  }
  return *this;
}

TsSamples::TsSamples(TsSamples&& o) noexcept
    : staged_(std::exchange(o.staged_, 0)),
      newest_(o.newest_),
      size_(std::exchange(o.size_, 0)),
      tail_(std::exchange(o.tail_, Chunk{})),
      heads_(std::move(o.heads_)) {
  // staged_ holds the taken count; o.staged_ is already 0 here.
  std::copy(o.stage_, o.stage_ + staged_, stage_);
  o.heads_.clear();
}

TsSamples& TsSamples::operator=(TsSamples&& o) noexcept {
  if (this != &o) {
    release();
    staged_ = std::exchange(o.staged_, 0);
    std::copy(o.stage_, o.stage_ + staged_, stage_);
    tail_ = std::exchange(o.tail_, Chunk{});
    newest_ = o.newest_;
    size_ = std::exchange(o.size_, 0);
    heads_ = std::move(o.heads_);
    o.heads_.clear();
  }
  return *this;
}

void TsSamples::release() {
  for (const Chunk& k : heads_) deallocate(k.base, k.cap);
  heads_.clear();
  deallocate(tail_.base, tail_.cap);
  tail_ = Chunk{};
  staged_ = 0;
  size_ = 0;
}

std::size_t TsSamples::chunk_for(uint64_t t) const {
  // The stage answers lookups of the newest samples without a load from the
  // chunks.
  if (staged_ != 0 && t >= stage_[0].first) return chunk_count() - 1;
  // With last records at 100 and 200 and t = 150, mid = 1 gives hi = 1, then mid = 0 gives lo = 1:
  // chunk 1.
  std::size_t lo = 0, hi = heads_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if ((heads_[mid].end() - 1)->first < t) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // heads_.size() is also the tail's index. If the tail ends at 40 and the stage starts at 50, t =
  // 45 belongs to the stage.
  if (lo < heads_.size() || (tail_.count != 0 && (tail_.end() - 1)->first >= t)) return lo;
  return chunk_count() - 1;  // the stage
}

TsSamples::iterator TsSamples::lower_bound(uint64_t t) {
  if (size_ == 0 || t > newest_) return end();
  const std::size_t i = chunk_for(t);
  const Chunk k = chunk(i);
  return iterator(this, i, const_cast<TsSample*>(lower_in(k, t)));
}

void TsSamples::unstage() {
  for (uint32_t done = 0; done < staged_;) {
    if (tail_.off + tail_.count == tail_.cap) make_tail_room();
    // With 3 staged records and a tail holding 3 of 4, the first pass moves 1, make_tail_room
    // doubles the block to 8, and the second moves 2.
    const uint32_t n = std::min<uint32_t>(staged_ - done, tail_.cap - tail_.off - tail_.count);
    move_records(tail_.end(), stage_ + done, n);
    tail_.count = static_cast<uint16_t>(tail_.count + n);
    done += n;
  }
  staged_ = 0;
}

void TsSamples::make_tail_room() {
  Chunk& k = tail_;
  if (k.cap == 0) {
    k.base = allocate(FIRST_CAPACITY);
    k.cap = FIRST_CAPACITY;
    return;
  }
  // Records were taken off the front: reuse the space when at least half of it
  // is free, so that a series trimmed by its retention does not move its tail
  // on every append.
  if (k.count <= k.cap / 2) {
    move_records(k.base, k.begin(), k.count);
    k.off = 0;
    return;
  }
  if (k.cap < CHUNK_CAPACITY) {
    Chunk grown = moved_to(k, std::min<uint32_t>(uint32_t{k.cap} * 2, CHUNK_CAPACITY));
    deallocate(k.base, k.cap);
    k = grown;
    return;
  }
  // More than half of this block is in use, so no empty chunk enters heads_. The new tail stays
  // empty until unstage fills it.
  heads_.push_back(k);
  k = Chunk{};
  k.base = allocate(CHUNK_CAPACITY);
  k.cap = CHUNK_CAPACITY;
}

void TsSamples::insert_chunk_after(std::size_t i, Chunk k) {
  if (i == heads_.size()) {
    heads_.push_back(tail_);
    tail_ = k;
  } else {
    heads_.insert(heads_.begin() + static_cast<std::ptrdiff_t>(i + 1), k);
  }
}

TsSamples::iterator TsSamples::insert_at(std::size_t i, std::size_t pos, TsSample s) {
  Chunk* k = &heap_chunk(i);
  if (k->count == k->cap) {
    if (k->cap < CHUNK_CAPACITY) {
      Chunk grown = moved_to(*k, std::min<uint32_t>(uint32_t{k->cap} * 2, CHUNK_CAPACITY));
      deallocate(k->base, k->cap);
      *k = grown;
    } else {
      // Split: the upper half moves to a new chunk after this one.
      const uint16_t keep = k->count / 2;
      Chunk upper;
      upper.base = allocate(CHUNK_CAPACITY);
      upper.cap = CHUNK_CAPACITY;
      upper.count = static_cast<uint16_t>(k->count - keep);
      move_records(upper.base, k->begin() + keep, upper.count);
      // Set before insert_chunk_after, which may copy this descriptor into heads_.
      k->count = keep;
      insert_chunk_after(i, upper);
      // A full chunk of 256 splits into 128 and 128: pos 200 becomes 72 in the new chunk, while
      // pos 128 goes at the end of the lower half.
      if (pos > keep) {
        ++i;
        pos -= keep;
      }
      // The insertion can move the elements of heads_ or replace the tail, so the pointer is
      // looked up again.
      k = &heap_chunk(i);
    }
  }
  TsSample* b = k->begin();
  if (pos == 0 && k->off > 0) {
    --k->off;
    --b;
  } else {
    // The block is not full here, so records that reach its end have free slots in front of them.
    if (k->off + k->count == k->cap) {
      move_records(k->base, b, k->count);
      k->off = 0;
      b = k->base;
    }
    move_records(b + pos + 1, b + pos, k->count - pos);
  }
  b[pos] = s;
  ++k->count;
  ++size_;  // t < newest_ here: the newest timestamp stays
  return iterator(this, i, b + pos);
}

std::pair<TsSamples::iterator, bool> TsSamples::try_emplace(uint64_t t, double v) {
  if (size_ == 0 || t > newest_) {
    append(t, v);
    return {iterator(this, chunk_count() - 1, stage_ + staged_ - 1), true};
  }
  unstage();
  const std::size_t i = chunk_for(t);
  const Chunk& k = heap_chunk(i);
  const TsSample* p = lower_in(k, t);
  // p is a real record because t <= newest_. An existing sample keeps its value and v is ignored.
  if (p->first == t) return {iterator(this, i, const_cast<TsSample*>(p)), false};
  return {insert_at(i, static_cast<std::size_t>(p - k.begin()), TsSample{t, v}), true};
}

void TsSamples::drop_chunks(std::size_t from, std::size_t to) {
  if (from >= to) return;
  for (std::size_t i = from; i < to; ++i) {
    const Chunk& k = heap_chunk(i);
    deallocate(k.base, k.cap);
  }
  const std::size_t heads = heads_.size();
  if (to <= heads) {
    heads_.erase(heads_.begin() + static_cast<std::ptrdiff_t>(from), heads_.begin() + static_cast<std::ptrdiff_t>(to));
    return;
  }
  // The tail goes: the newest remaining chunk takes its place.
  if (from == 0) {
    heads_.clear();
    tail_ = Chunk{};
    return;
  }
  // With three older chunks and a tail, dropping [2, 4) makes heads_[1] the tail and leaves
  // heads_[0].
  tail_ = heads_[from - 1];
  heads_.erase(heads_.begin() + static_cast<std::ptrdiff_t>(from - 1), heads_.end());
}

void TsSamples::erase(const_iterator first, const_iterator last) {
  if (first == last) return;
  if (staged_ != 0) {
    // Changes happen in the chunks alone: find the range again once the
    // stage is in them.
    const bool to_end = last == end();
    // Unstaging moves records, so the range is kept as timestamps, which are unique. end() has no
    // record to read and is kept as a flag.
    const uint64_t from = first->first, to = to_end ? 0 : last->first;
    unstage();
    first = lower_bound(from);
    last = to_end ? end() : lower_bound(to);
  }
  const std::size_t total = chunk_count();
  const std::size_t ia = first.i_, ib = last.i_;
  const std::size_t pa = static_cast<std::size_t>(first.p_ - first.b_);
  const std::size_t pb = ib < total ? static_cast<std::size_t>(last.p_ - last.b_) : 0;
  std::size_t removed = 0;
  if (ia == ib) {
    // Within one chunk, which keeps at least its record at `last`.
    Chunk& k = heap_chunk(ia);
    removed = pb - pa;
    if (pa == 0) {
      k.off += static_cast<uint32_t>(pb);
    } else {
      // With count 10, pa 2 and pb 5, the five records from position 5 move down to 2 and 7
      // remain.
      move_records(k.begin() + pa, k.begin() + pb, k.count - pb);
    }
    k.count = static_cast<uint16_t>(k.count - removed);
  } else {
    Chunk& a = heap_chunk(ia);
    removed += a.count - pa;
    a.count = static_cast<uint16_t>(pa);
    for (std::size_t i = ia + 1; i < ib; ++i) removed += heap_chunk(i).count;
    if (ib < total) {
      Chunk& b = heap_chunk(ib);
      removed += pb;
      b.off += static_cast<uint32_t>(pb);
      b.count = static_cast<uint16_t>(b.count - pb);
    }
    // Chunk ia goes too when pa is 0, since it has no record left.
    drop_chunks(pa == 0 ? ia : ia + 1, ib);
  }
  size_ -= removed;
  if (size_ == 0) {
    release();
    return;
  }
  newest_ = (tail_.end() - 1)->first;
}

// The size check also keeps std::equal from running past b's end. Chunk boundaries may differ
// between equal containers.
bool operator==(const TsSamples& a, const TsSamples& b) {
  if (a.size() != b.size()) return false;
  return std::equal(a.begin(), a.end(), b.begin(),
                    [](const TsSample& x, const TsSample& y) { return x.first == y.first && x.second == y.second; });
}

}  // namespace velmor::types
