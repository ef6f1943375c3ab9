/*
 * Stores byte strings in position order as a map from a base position to a chunk, one heap block
 * with 16-bit offsets from that base, running byte ends and the packed bytes. A lookup takes the
 * last chunk whose base is not above the position and searches its offsets. New items fill, split
 * or add chunks; removals cut items out, then merge or shrink what remains. The map holds raw
 * pointers, so code that replaces a block must free the old one and put the new pointer in the
 * map. size_ is counted separately and must change with the items.
 */
#include "types/array_elements.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "mem/jemalloc_class.h"

namespace velmor::types {

namespace {

using Chunk = ArrayElements::Chunk;

// Blocks are sized to the allocator's class so that its slack becomes room.
std::size_t round_block(std::size_t n) {
  return n <= mem::memory_use::detail::JEMALLOC_CLASS_LIMIT ? mem::memory_use::detail::jemalloc_class(n) : n;
}

// An empty chunk with room for at least `cap` items and `room` bytes.
Chunk* make_chunk(uint64_t cap, uint64_t room) {
  const std::size_t want = Chunk::block_size(cap, room);
  const std::size_t got = round_block(want);
  // The rounding slack goes to bytes, not item slots: if 100 bytes are wanted and the class is
  // 112, room grows by 12.
  room += got - want;
  if (room > std::numeric_limits<uint32_t>::max()) {
    // One item is below 4 GiB (the bulk length limit); a chunk never nears it.
    std::fputs("array element too large\n", stderr);
    std::abort();
  }
  void* m = ::operator new(got);
  return new (m) Chunk{0, static_cast<uint32_t>(cap), 0, static_cast<uint32_t>(room)};
}

// Pairs with the raw ::operator new of make_chunk and clone_chunk.
void free_chunk(Chunk* c) { ::operator delete(static_cast<void*>(c)); }

// Appends items [i, j) of `src` to `dst`, shifting their offsets by `shift`.
// REQUIRES: dst has the capacity and room; the shifted offsets fit u16.
void copy_items(Chunk* dst, const Chunk* src, uint32_t i, uint32_t j, int64_t shift) {
  const uint32_t s = src->start_of(i), e = src->start_of(j);
  const uint32_t at = dst->count, base_used = dst->used;
  std::memcpy(dst->bytes() + base_used, src->bytes() + s, e - s);
  // Ends are rewritten relative to the bytes already in dst, while shift touches only the offsets,
  // so a second call can append another chunk's items behind the first's.
  for (uint32_t k = 0; k < j - i; ++k) {
    dst->offs()[at + k] = static_cast<uint16_t>(static_cast<int64_t>(src->offs()[i + k]) + shift);
    dst->ends()[at + k] = src->ends()[i + k] - s + base_used;
  }
  dst->count += j - i;
  dst->used += e - s;
}

// Copies the whole block with its spare room, so cap and room in the copied header stay true.
Chunk* clone_chunk(const Chunk* c) {
  void* m = ::operator new(c->block());
  std::memcpy(m, c, c->block());
  return static_cast<Chunk*>(m);
}

// A chunk holding the items of `c` in a block sized to them.
Chunk* fitted(Chunk* c) {
  // Frees c, so the caller must store the returned chunk in the map.
  Chunk* n = make_chunk(c->count, c->used);
  copy_items(n, c, 0, c->count, 0);
  free_chunk(c);
  return n;
}

// Removes items [i, j) of `c`.
void remove_items(Chunk* c, uint32_t i, uint32_t j) {
  // Both byte bounds are read before any end changes. With ends 3, 5, 9, removing item 1 gives s =
  // 3, e = 5, cut = 2 and leaves ends 3, 7. The base is not moved, so the first offset may be
  // above 0 afterwards, and the chunk may be left empty for the caller to deal with.
  const uint32_t s = c->start_of(i), e = c->start_of(j), cut = e - s;
  std::memmove(c->bytes() + s, c->bytes() + e, c->used - e);
  const uint32_t tail = c->count - j;
  std::memmove(c->offs() + i, c->offs() + j, tail * sizeof(uint16_t));
  for (uint32_t k = 0; k < tail; ++k) c->ends()[i + k] = c->ends()[j + k] - cut;
  c->count -= j - i;
  c->used -= cut;
}

}  // namespace

// --- whole-store operations ---------------------------------------------------

ArrayElements::ArrayElements(const ArrayElements& o) : size_(o.size_) {
  // Bases come in ascending order, so the end is the right hint for each.
  for (const auto& [base, c] : o.chunks_) chunks_.emplace_hint(chunks_.end(), base, clone_chunk(c));
}

ArrayElements& ArrayElements::operator=(const ArrayElements& o) {
  if (this != &o) {
    // The copy is complete before the old contents are dropped, so a failed allocation leaves this
    // store as it was.
    ArrayElements copy(o);
    *this = std::move(copy);
  }
  return *this;
}

ArrayElements::ArrayElements(ArrayElements&& o) noexcept
    : chunks_(std::move(o.chunks_)), size_(std::exchange(o.size_, 0)) {
  // A moved-from map has no promised contents; emptying it ensures that the other store's
  // destructor cannot free chunks now owned here.
  o.chunks_.clear();
}

ArrayElements& ArrayElements::operator=(ArrayElements&& o) noexcept {
  if (this != &o) {
    clear();
    chunks_ = std::move(o.chunks_);
    o.chunks_.clear();
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

ArrayElements::~ArrayElements() { clear(); }

void ArrayElements::clear() {
  for (auto& [base, c] : chunks_) free_chunk(c);
  chunks_.clear();
  size_ = 0;
}

std::size_t ArrayElements::block_bytes() const {
  std::size_t n = 0;
  for (const auto& [base, c] : chunks_) n += c->block();
  return n;
}

// Offsets must rise strictly, but ends may repeat, since an empty item adds no bytes. A chunk may
// exceed MAX_BLOCK only when it holds a single item.
bool ArrayElements::invariants_hold() const {
  std::size_t n = 0;
  bool have_prev = false;
  uint64_t prev_last = 0;
  for (const auto& [base, c] : chunks_) {
    if (c->count == 0 || c->count > c->cap || c->used > c->room) return false;
    if (c->count >= 2 && c->block() > MAX_BLOCK) return false;
    if (have_prev && prev_last >= base) return false;
    uint32_t end = 0;
    for (uint32_t i = 0; i < c->count; ++i) {
      if (i > 0 && c->offs()[i] <= c->offs()[i - 1]) return false;
      if (c->ends()[i] < end) return false;
      end = c->ends()[i];
    }
    if (end != c->used) return false;
    prev_last = base + c->last_off();
    have_prev = true;
    n += c->count;
  }
  return n == size_;
}

// --- lookups ------------------------------------------------------------------

std::optional<std::string_view> ArrayElements::find(uint64_t p) const {
  auto it = chunks_.upper_bound(p);
  if (it == chunks_.begin()) return std::nullopt;
  --it;
  const Chunk* c = it->second;
  const uint64_t d = p - it->first;
  const uint32_t i = c->lower(d);
  // With base 100 and offsets 0 and 7, both 105 and 107 lead to index 1; the comparison rejects
  // 105.
  if (i == c->count || c->offs()[i] != d) return std::nullopt;
  return c->at(i);
}

// The store must not be empty. The first offset is added because removals can leave a base below
// its first item.
uint64_t ArrayElements::first_position() const {
  const auto it = chunks_.begin();
  return it->first + it->second->offs()[0];
}

uint64_t ArrayElements::last_position() const {
  const auto it = std::prev(chunks_.end());
  return it->first + it->second->last_off();
}

ArrayElements::const_iterator ArrayElements::lower_bound(uint64_t p) const {
  auto next = chunks_.upper_bound(p);
  if (next != chunks_.begin()) {
    auto it = std::prev(next);
    const uint32_t i = it->second->lower(p - it->first);
    // The chunk may end before p; the answer is then the first item of the next chunk, or the end.
    if (i < it->second->count) return {it, i};
  }
  return {next, 0};
}

ArrayElements::const_iterator ArrayElements::upper_bound(uint64_t p) const {
  // p + 1 would wrap to 0 and return the first item.
  if (p == std::numeric_limits<uint64_t>::max()) return end();
  return lower_bound(p + 1);
}

// --- changes ------------------------------------------------------------------

namespace {

// The chunk at `it` with capacity for `need_count` items and `need_used`
// bytes. Growth is geometric up to MAX_BLOCK; the new capacity is shared
// between item slots and bytes in the proportion of the average item.
Chunk* grow(ArrayElements::Chunks::iterator it, uint64_t need_count, uint64_t need_used) {
  Chunk* c = it->second;
  if (need_count <= c->cap && need_used <= c->room) return c;
  const std::size_t need = Chunk::block_size(need_count, need_used);
  std::size_t target = need;
  if (need <= ArrayElements::MAX_BLOCK) {
    // Grows by half, capped at MAX_BLOCK. A need above the cap, as for one long item, is met
    // without growth slack.
    target = std::min(std::max(need, c->block() + c->block() / 2), ArrayElements::MAX_BLOCK);
  }
  target = std::max(round_block(target), need);
  // The average is rounded up so that the bytes left after the slots still cover need_used. For 11
  // items and 105 bytes it is 10; with 320 bytes behind the header this gives 20 slots and 200
  // bytes of room.
  const uint64_t avg = need_count == 0 ? 0 : (need_used + need_count - 1) / need_count;
  const uint64_t cap = std::max<uint64_t>(need_count, (target - sizeof(Chunk)) / (6 + avg));
  const uint64_t room = target - sizeof(Chunk) - 6 * cap;
  Chunk* n = make_chunk(cap, room);
  copy_items(n, c, 0, c->count, 0);
  free_chunk(c);
  it->second = n;
  return n;
}

// Judges what the items would need, not the present block, so true means that grow can make the
// room within MAX_BLOCK.
bool fits(const Chunk* c, std::size_t len) {
  return Chunk::block_size(c->count + 1, uint64_t{c->used} + len) <= ArrayElements::MAX_BLOCK;
}

// Inserts `bytes` as item `idx` of the chunk at `it`, at offset `off`.
void insert_at(ArrayElements::Chunks::iterator it, uint32_t idx, uint16_t off, std::string_view bytes) {
  const auto len = static_cast<uint32_t>(bytes.size());
  // grow may free the old block, so pointers into the chunk are taken only from its result.
  Chunk* c = grow(it, it->second->count + 1, uint64_t{it->second->used} + len);
  const uint32_t s = c->start_of(idx);
  std::memmove(c->bytes() + s + len, c->bytes() + s, c->used - s);
  std::memcpy(c->bytes() + s, bytes.data(), len);
  const uint32_t tail = c->count - idx;
  std::memmove(c->offs() + idx + 1, c->offs() + idx, tail * sizeof(uint16_t));
  c->offs()[idx] = off;
  // Runs from the back, as each end is read from the slot before it. Inserting 4 bytes at index 1
  // into ends 3, 5, 9 gives 3, 7, 9, 13.
  for (uint32_t k = tail; k > 0; --k) c->ends()[idx + k] = c->ends()[idx + k - 1] + len;
  c->ends()[idx] = s + len;
  c->count += 1;
  c->used += len;
}

}  // namespace

bool ArrayElements::assign(uint64_t p, std::string_view bytes) {
  // Leaves MAX_BLOCK of headroom below the 32-bit limit, so lengths can be narrowed to uint32_t
  // further on.
  if (bytes.size() > std::numeric_limits<uint32_t>::max() - MAX_BLOCK) {
    std::fputs("array element too large\n", stderr);
    std::abort();
  }
  auto it = chunks_.upper_bound(p);
  if (it != chunks_.begin()) {
    --it;
    Chunk* c = it->second;
    const uint32_t i = c->lower(p - it->first);
    if (i < c->count && c->offs()[i] == p - it->first) {
      const uint32_t old = c->ends()[i] - c->start_of(i);
      const auto len = static_cast<uint32_t>(bytes.size());
      const uint64_t new_used = uint64_t{c->used} - old + len;
      if (c->count > 1 && Chunk::block_size(c->count, new_used) > MAX_BLOCK) {
        // Too long to stay among its neighbours: stored again as a new item.
        remove_items(c, i, i + 1);
        // insert_new counts the item again, so the total is unchanged.
        --size_;
        insert_new(p, bytes);
        return false;
      }
      if (len > old) c = grow(it, c->count, new_used);
      const uint32_t s = c->start_of(i), e = c->ends()[i];
      std::memmove(c->bytes() + s + len, c->bytes() + e, c->used - e);
      std::memcpy(c->bytes() + s, bytes.data(), len);
      for (uint32_t k = i; k < c->count; ++k) c->ends()[k] = c->ends()[k] - old + len;
      c->used = static_cast<uint32_t>(new_used);
      // Must come last: tidy may free c and change the map.
      if (len < old) tidy(it);
      return false;
    }
  }
  insert_new(p, bytes);
  return true;
}

void ArrayElements::insert_new(uint64_t p, std::string_view bytes) {
  // Counted once, outside the loop, because a pass may only rearrange chunks and try again.
  ++size_;
  for (;;) {
    It next = chunks_.upper_bound(p);
    if (next != chunks_.begin()) {
      It it = std::prev(next);
      Chunk* c = it->second;
      const uint64_t d = p - it->first;
      if (d < c->last_off()) {
        // Inside the chunk's span: it must take the item, or split first.
        if (fits(c, bytes.size())) return insert_at(it, c->lower(d), static_cast<uint16_t>(d), bytes);
        if (c->count >= 2) {
          split(it);
        } else {
          // A lone item cannot be split. With base 100, its offset 50 and p = 120, the base
          // becomes 150, so the next pass sees p in front of this chunk.
          rebase(it, it->first + c->offs()[0]);
        }
        continue;
      }
      // p lies behind every item here; the span limit keeps its offset within 16 bits.
      if (d < MAX_SPAN && fits(c, bytes.size())) return insert_at(it, c->count, static_cast<uint16_t>(d), bytes);
      // The chunk is closed to the right: its block need keep no room.
      if (round_block(Chunk::block_size(c->count, c->used)) < c->block()) it->second = fitted(c);
    }
    if (next != chunks_.end()) {
      Chunk* c = next->second;
      // Measures the span as it will be once p is the base, before rebase shifts the offsets.
      if (next->first + c->last_off() - p < MAX_SPAN && fits(c, bytes.size())) {
        return insert_at(rebase(next, p), 0, 0, bytes);
      }
    }
    Chunk* c = make_chunk(1, bytes.size());
    c->offs()[0] = 0;
    std::memcpy(c->bytes(), bytes.data(), bytes.size());
    c->ends()[0] = static_cast<uint32_t>(bytes.size());
    c->count = 1;
    c->used = static_cast<uint32_t>(bytes.size());
    // No chunk can already have base p: its d would be 0, below its last offset, and the branch
    // above would have handled it.
    chunks_.emplace_hint(next, p, c);
    return;
  }
}

ArrayElements::It ArrayElements::rebase(It it, uint64_t base) {
  const uint64_t old = it->first;
  if (base == old) return it;
  Chunk* c = it->second;
  // Offsets move opposite to the base so that positions stay the same: from base 100 to 90,
  // offsets 0 and 5 become 10 and 15. The caller ensures that they still fit 16 bits.
  const int64_t shift = base < old ? static_cast<int64_t>(old - base) : -static_cast<int64_t>(base - old);
  for (uint32_t k = 0; k < c->count; ++k) {
    c->offs()[k] = static_cast<uint16_t>(static_cast<int64_t>(c->offs()[k]) + shift);
  }
  chunks_.erase(it);
  return chunks_.emplace(base, c).first;
}

ArrayElements::It ArrayElements::split(It it) {
  Chunk* c = it->second;
  // The first k items make up about half of the block.
  const uint64_t half = (6 * uint64_t{c->count} + c->used) / 2;
  // Needs at least two items; both halves get one or more. Four items of 10 bytes give half = 32:
  // k = 1 weighs 16, k = 2 weighs 32, so the split is two and two.
  uint32_t k = 1;
  while (k + 1 < c->count && 6 * uint64_t{k} + c->ends()[k - 1] < half) ++k;
  Chunk* left = make_chunk(k, c->ends()[k - 1]);
  copy_items(left, c, 0, k, 0);
  const uint16_t right_off = c->offs()[k];
  Chunk* right = make_chunk(c->count - k, c->used - c->ends()[k - 1]);
  // The right half is rebased to its own first item, whose offset becomes 0.
  copy_items(right, c, k, c->count, -static_cast<int64_t>(right_off));
  const uint64_t base = it->first;
  free_chunk(c);
  it->second = left;
  chunks_.emplace(base + right_off, right);
  return chunks_.find(base);
}

// May free the chunk, merge it away or replace its block, so callers must not use the iterator or
// chunk pointer afterwards.
void ArrayElements::tidy(It it) {
  Chunk* c = it->second;
  if (c->count == 0) {
    free_chunk(c);
    chunks_.erase(it);
    return;
  }
  const std::size_t need = Chunk::block_size(c->count, c->used);
  // The pair may fill only half of MAX_BLOCK, so a merged chunk can take more items before it has
  // to split.
  if (need <= MAX_BLOCK / 4) {
    // Small: join the next or the previous chunk when the pair is small too.
    auto joinable = [&](It a, It b) {
      const Chunk* x = a->second;
      const Chunk* y = b->second;
      return b->first + y->last_off() - a->first < MAX_SPAN &&
             Chunk::block_size(x->count + y->count, uint64_t{x->used} + y->used) <= MAX_BLOCK / 2;
    };
    It a = chunks_.end(), b = chunks_.end();
    if (It n = std::next(it); n != chunks_.end() && joinable(it, n)) {
      a = it, b = n;
    } else if (it != chunks_.begin() && joinable(std::prev(it), it)) {
      a = std::prev(it), b = it;
    }
    if (a != chunks_.end()) {
      Chunk* x = a->second;
      Chunk* y = b->second;
      Chunk* m = make_chunk(x->count + y->count, uint64_t{x->used} + y->used);
      copy_items(m, x, 0, x->count, 0);
      // Offsets of the second chunk are restated from the first one's base: with bases 100 and
      // 130, offset 4 becomes 34.
      copy_items(m, y, 0, y->count, static_cast<int64_t>(b->first - a->first));
      free_chunk(x);
      free_chunk(y);
      a->second = m;
      chunks_.erase(b);
      return;
    }
  }
  // Give back room once the block is more than twice what the items need.
  if (c->block() > 2 * round_block(need)) it->second = fitted(c);
}

bool ArrayElements::erase(uint64_t p) {
  auto it = chunks_.upper_bound(p);
  if (it == chunks_.begin()) return false;
  --it;
  Chunk* c = it->second;
  const uint64_t d = p - it->first;
  const uint32_t i = c->lower(d);
  if (i == c->count || c->offs()[i] != d) return false;
  remove_items(c, i, i + 1);
  --size_;
  tidy(it);
  return true;
}

uint64_t ArrayElements::erase_range(uint64_t lo, uint64_t hi) {
  uint64_t removed = 0;
  auto it = chunks_.upper_bound(lo);
  // A chunk that starts before lo may still hold items at or after it.
  if (it != chunks_.begin()) --it;
  while (it != chunks_.end() && it->first <= hi) {
    Chunk* c = it->second;
    const uint64_t base = it->first;
    const uint32_t i = lo <= base ? 0 : c->lower(lo - base);
    // When hi reaches past the largest possible offset, the whole tail goes; this also keeps hi -
    // base + 1 from wrapping.
    const uint32_t j = hi - base >= MAX_SPAN - 1 ? c->count : c->lower(hi - base + 1);
    if (i < j) {
      remove_items(c, i, j);
      removed += j - i;
    }
    if (c->count == 0) {
      free_chunk(c);
      it = chunks_.erase(it);
    } else {
      ++it;
    }
  }
  size_ -= removed;
  // Only the chunks at the two ends can have kept items; tidy what is left
  // around them.
  for (uint64_t at : {lo, hi}) {
    // Looked up anew for each end, since the first tidy may have merged or removed chunks.
    auto t = chunks_.upper_bound(at);
    if (t != chunks_.begin()) tidy(std::prev(t));
  }
  return removed;
}

}  // namespace velmor::types
