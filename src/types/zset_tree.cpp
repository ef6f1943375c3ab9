/*
 * Keeps entries in (score, member) order in a tree whose leaves hold the slots and whose inner
 * nodes hold a count and a separator per child. A change descends from the root, records its path,
 * then repairs counts, separators and node sizes back up that path. Ranks come from adding the
 * counts left of the path, and the leaves are also chained in order. A separator equals the first
 * slot beneath its child, but sep[0] may be stale, as searches skip it. Freeing nodes leaves the
 * entries alone.
 */
#include "types/zset_tree.h"

#include <cassert>
#include <cmath>
#include <cstring>
#include <bit>
#include <cstdlib>
#include <new>
#include <optional>
#include <utility>

namespace velmor::types {

// NaN ranks above every number and equal to another NaN. Plain `<` is false both ways for NaN,
// which would make it equivalent to every score and break the order.
std::weak_ordering score_order(double a, double b) noexcept {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) {
    if (na && nb) return std::weak_ordering::equivalent;
    return na ? std::weak_ordering::greater : std::weak_ordering::less;
  }
  if (a < b) return std::weak_ordering::less;
  if (b < a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;  // includes -0.0 vs +0.0
}

namespace {

// Below these a node is mended by merging with or borrowing from a sibling.
// Low minimums keep alternating inserts and erases at a boundary from
// splitting and merging the same pair over and over.
constexpr uint32_t LEAF_MIN = ZTree::LEAF_MAX / 4;
constexpr uint32_t INNER_MIN = ZTree::INNER_MAX / 4;

// Room of a lone root leaf after `cap` (1, 2, 6, 14, 30, then full): each
// nearly fills its allocator block.
uint32_t grown_cap(uint32_t cap) noexcept {
  // A cap of 14 gives 30; a cap of 30 would give 62, which is over 40, so the leaf goes straight
  // to LEAF_MAX.
  if (cap < 2) return 2;
  return cap * 2 + 2 <= 40 ? cap * 2 + 2 : ZTree::LEAF_MAX;
}

// Moves slots [from, n) of a leaf one place up (`up`) or [from + 1, n) one
// place down, keys and refs alike.
void shift_slots(ZTree::Leaf* lf, uint32_t from, bool up) noexcept {
  // Leaves `n` as it is, so the caller adjusts it afterwards. With n = 5 and from = 2, moving up
  // takes slots 2 to 4 to 3 to 5 and frees slot 2 for the new one; this needs n < cap.
  uint64_t* k = lf->keys();
  unsigned char* r = lf->refs();
  constexpr uint32_t RB = ZTree::REF_BYTES;
  const uint32_t n = lf->n;
  if (up) {
    std::memmove(k + from + 1, k + from, (n - from) * sizeof(uint64_t));
    std::memmove(r + (from + 1) * RB, r + from * RB, (n - from) * RB);
  } else {
    std::memmove(k + from, k + from + 1, (n - from - 1) * sizeof(uint64_t));
    std::memmove(r + from * RB, r + (from + 1) * RB, (n - from - 1) * RB);
  }
}

}  // namespace

static_assert(std::endian::native == std::endian::little, "leaf refs are the low bytes of an address");
static_assert(sizeof(ZTree::Leaf) == 24);
// Alignment to 16 leaves the low four bits of an entry's address zero, so a 52-bit address has 48
// bits to store, which fill 6 bytes. The second condition makes plain `new` deliver that
// alignment.
static_assert(alignof(ZEntry) == 16 && alignof(ZEntry) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
static_assert(sizeof(ZTree::Inner) <= 1024);

ZTree::ZTree(ZTree&& o) noexcept
    : root_(std::exchange(o.root_, nullptr)),
      head_(std::exchange(o.head_, nullptr)),
      tail_(std::exchange(o.tail_, nullptr)),
      size_(std::exchange(o.size_, 0)) {}

ZTree& ZTree::operator=(ZTree&& o) noexcept {
  if (this != &o) {
    clear();
    root_ = std::exchange(o.root_, nullptr);
    head_ = std::exchange(o.head_, nullptr);
    tail_ = std::exchange(o.tail_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

ZTree::Leaf* ZTree::new_leaf(uint32_t cap) {
  static_assert(leaf_bytes(LEAF_MAX) <= 1024);
  // Header and slot arrays share one raw block sized by `cap`, so a leaf must be released with the
  // matching raw delete in free_node, not as a typed object.
  void* mem = ::operator new(leaf_bytes(cap));
  Leaf* lf = new (mem) Leaf{};
  lf->n = 0;
  lf->cap = static_cast<uint16_t>(cap);
  lf->leaf = true;
  lf->prev = lf->next = nullptr;
  return lf;
}

ZTree::Inner* ZTree::new_inner() {
  Inner* in = new Inner;
  in->n = 0;
  in->cap = INNER_MAX;
  in->leaf = false;
  return in;
}

void ZTree::free_node(Node* n) noexcept {
  if (n->leaf) {
    ::operator delete(static_cast<void*>(n));
  } else {
    delete static_cast<Inner*>(n);
  }
}

void ZTree::clear() noexcept {
  if (root_ == nullptr) return;
  // Inner nodes depth first, then every leaf along the chain.
  if (!root_->leaf) {
    // Popping a node pushes at most INNER_MAX children, so the stack holds less than INNER_MAX
    // waiting nodes per level.
    Inner* stack[MAX_DEPTH * INNER_MAX];
    int top = 0;
    stack[top++] = static_cast<Inner*>(root_);
    while (top > 0) {
      Inner* in = stack[--top];
      // All leaves lie at one depth, so the first child's kind holds for its siblings. This reads
      // a leaf's header, which is why the leaves are freed only after the inner nodes.
      if (!in->child[0]->leaf)
        for (uint32_t i = 0; i < in->n; ++i) stack[top++] = static_cast<Inner*>(in->child[i]);
      delete in;
    }
  }
  for (Leaf* lf = head_; lf != nullptr;) {
    Leaf* next = lf->next;
    free_node(lf);
    lf = next;
  }
  root_ = nullptr;
  head_ = tail_ = nullptr;
  size_ = 0;
}

// Sums the stored counts of one node without descending, so the counts of its children must
// already be right.
uint64_t ZTree::total(const Node* n) noexcept {
  if (n->leaf) return n->n;
  const Inner* in = static_cast<const Inner*>(n);
  uint64_t t = 0;
  for (uint32_t i = 0; i < in->n; ++i) t += in->count[i];
  return t;
}

// `at` must be a leaf in the chain. A new leaf goes behind an existing one, so head_ needs no
// change here.
void ZTree::link_after(Leaf* at, Leaf* lf) noexcept {
  lf->prev = at;
  lf->next = at->next;
  if (at->next != nullptr) at->next->prev = lf;
  else tail_ = lf;
  at->next = lf;
}

// Takes the leaf out of the chain without freeing it; the caller does that next.
void ZTree::unlink(Leaf* lf) noexcept {
  if (lf->prev != nullptr) lf->prev->next = lf->next;
  else head_ = lf->next;
  if (lf->next != nullptr) lf->next->prev = lf->prev;
  else tail_ = lf->prev;
}

// Returns the last child whose separator is not above the probe, or 0 when the probe is below
// sep[1]. With separators 10, 20, 30 at 1 to 3, a probe equal to 20 moves lo to 3, then hi to 3,
// and gives child 2: an entry equal to a separator is the first one in that child.
uint32_t ZTree::child_for(const Inner* in, const Probe& p) noexcept {
  // The search's reads are issued at once rather than one miss at a time.
  for (uint32_t i = 0; i < in->n; i += 4) __builtin_prefetch(&in->sep[i]);
  uint32_t lo = 1, hi = in->n;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (compare(p, in->sep[mid]) >= 0) lo = mid + 1;
    else hi = mid;
  }
  return lo - 1;
}

// Returns the first slot not below the probe, or with `after` the first one above it; `n` when
// there is none. With keys 3, 5, 8 and a probe matching the middle slot, the result is 1, or 2
// with `after`.
uint32_t ZTree::leaf_bound(const Leaf* lf, const Probe& p, bool after) noexcept {
  const uint64_t* keys = lf->keys();
  for (uint32_t i = 0; i < lf->n; i += 8) __builtin_prefetch(keys + i);
  uint32_t lo = 0, hi = lf->n;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    int c;
    // Differing keys settle the order within the leaf's own memory; only equal keys need the full
    // comparison.
    if (p.key != keys[mid]) c = p.key < keys[mid] ? -1 : 1;
    else c = compare(p, lf->slot(mid));
    if (after ? c >= 0 : c > 0) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Deals the slots of `k` neighbouring leaves, plus `extra` at overall position `at`, out again so
// that leaf j gets sizes[j]. The sizes must add up to the slots gathered. Everything is copied to
// `tmp` first because a leaf may be overwritten before its neighbour's slots are placed. Parent
// counts and separators are left to the caller.
void ZTree::spread(Leaf* const* ls, uint32_t k, const Slot* extra, uint32_t at, const uint32_t* sizes) noexcept {
  Slot tmp[3 * LEAF_MAX + 1];
  uint32_t total = 0;
  for (uint32_t j = 0; j < k; ++j) {
    const Leaf* lf = ls[j];
    for (uint32_t i = 0; i < lf->n; ++i) {
      if (extra != nullptr && total == at) tmp[total++] = *extra;
      tmp[total++] = lf->slot(i);
    }
  }
  // A position past the last gathered slot is not met inside the loop, so the extra slot is
  // appended here.
  if (extra != nullptr && total == at) tmp[total++] = *extra;
  uint32_t t = 0;
  for (uint32_t j = 0; j < k; ++j) {
    Leaf* lf = ls[j];
    assert(sizes[j] <= lf->cap);
    for (uint32_t i = 0; i < sizes[j]; ++i) lf->put(i, tmp[t++]);
    lf->n = sizes[j];
  }
  assert(t == total);
  (void)total;
}

// Redistributes the children of neighbours `a` and `b` so that `a` keeps `left` of them; `b` is
// child `bi` of `p`. The caller must refresh the two counts in `p`.
void ZTree::spread_inner(Inner* p, uint32_t bi, Inner* a, Inner* b, uint32_t left) noexcept {
  Node* child[2 * INNER_MAX];
  uint64_t count[2 * INNER_MAX];
  Slot sep[2 * INNER_MAX];
  uint32_t t = 0;
  for (uint32_t i = 0; i < a->n; ++i, ++t) {
    child[t] = a->child[i];
    count[t] = a->count[i];
    sep[t] = a->sep[i];
  }
  for (uint32_t i = 0; i < b->n; ++i, ++t) {
    child[t] = b->child[i];
    count[t] = b->count[i];
    // The current separator of b's first child stands in the parent, as b->sep[0] may be stale.
    sep[t] = i == 0 ? p->sep[bi] : b->sep[i];
  }
  for (uint32_t i = 0; i < left; ++i) {
    a->child[i] = child[i];
    a->count[i] = count[i];
    a->sep[i] = sep[i];
  }
  a->n = left;
  for (uint32_t i = left; i < t; ++i) {
    b->child[i - left] = child[i];
    b->count[i - left] = count[i];
    b->sep[i - left] = sep[i];
  }
  b->n = t - left;
  // The first child now in `b` sets its new lower bound. With 3 and 7 children and left = 5, that
  // is the child that was b's third.
  p->sep[bi] = sep[left];
}

void ZTree::insert(const ZEntry* e) {
  // An address past 52 bits would not survive the leaf's 6-byte ref.
  if ((reinterpret_cast<uintptr_t>(e) >> 52) != 0) std::abort();
  const Probe p = probe_of(e);
  const Slot s{p.key, e};
  if (root_ == nullptr) {
    Leaf* lf = new_leaf(1);
    root_ = head_ = tail_ = lf;
  }
  Step path[MAX_DEPTH];
  int depth = 0;
  Node* n = root_;
  while (!n->leaf) {
    Inner* in = static_cast<Inner*>(n);
    const uint32_t i = child_for(in, p);
    // Counts can be raised on the way down because each insert ends in a new slot; there is no
    // test for a duplicate, so the entry must not be in the tree yet.
    in->count[i] += 1;
    path[depth++] = {in, i};
    n = in->child[i];
  }
  Leaf* lf = static_cast<Leaf*>(n);
  const uint32_t pos = leaf_bound(lf, p, false);
  ++size_;
  // No separator needs changing here: the new slot can land at position 0 only in the first leaf
  // of the whole order, and the separators on the path there are all sep[0].
  if (lf->n < lf->cap) {
    shift_slots(lf, pos, true);
    lf->put(pos, s);
    ++lf->n;
    return;
  }
  if (depth == 0 && lf->cap < LEAF_MAX) {
    // A lone root leaf grows into a bigger block.
    Leaf* big = new_leaf(grown_cap(lf->cap));
    Leaf* const ls[2] = {lf, big};
    // The old leaf gives up all its slots and the bigger one takes them with the new slot, after
    // which the old block can go.
    const uint32_t sizes[2] = {0, lf->n + 1};
    spread(ls, 2, &s, pos, sizes);
    free_node(lf);
    root_ = head_ = tail_ = big;
    return;
  }
  if (depth > 0) {
    // A sibling with room takes a share first: fewer, fuller leaves.
    Inner* par = path[depth - 1].node;
    const uint32_t ci = path[depth - 1].i;
    if (ci > 0) {
      Leaf* left = static_cast<Leaf*>(par->child[ci - 1]);
      if (left->n < LEAF_MAX) {
        // The left leaf has room for at least one, so `all` is at most 2 x LEAF_MAX and neither
        // half overflows. If LEAF_MAX were 12, leaves of 9 and 12 plus the new slot would make 22,
        // or 11 each.
        const uint32_t all = left->n + lf->n + 1;
        spread(left, lf, &s, left->n + pos, (all + 1) / 2);
        // Both counts are set afresh, since the descent credited the new slot to `lf` though slots
        // have moved. Their sum is unchanged, so the levels above are already right.
        par->count[ci - 1] = left->n;
        par->count[ci] = lf->n;
        // Only the right leaf of the pair gets a new first slot; the left one's separator still
        // holds.
        par->sep[ci] = lf->slot(0);
        return;
      }
    }
    if (ci + 1 < par->n) {
      Leaf* right = static_cast<Leaf*>(par->child[ci + 1]);
      if (right->n < LEAF_MAX) {
        const uint32_t all = lf->n + right->n + 1;
        spread(lf, right, &s, pos, (all + 1) / 2);
        par->count[ci] = lf->n;
        par->count[ci + 1] = right->n;
        par->sep[ci + 1] = right->slot(0);
        return;
      }
    }
  }
  // A full leaf at either end of the whole order splits off a leaf holding
  // the one new slot, so ascending or descending loads leave full leaves.
  if (depth == 0 || (pos == lf->n && lf->next == nullptr) || (pos == 0 && lf->prev == nullptr)) {
    Leaf* r = new_leaf(LEAF_MAX);
    const uint32_t all = lf->n + 1;
    // The even cut remains only for a full lone root taking a slot in its middle: 13 slots would
    // become 7 and 6.
    uint32_t left = (all + 1) / 2;
    // Appending leaves `lf` full and gives the new leaf one slot. Prepending keeps just the new
    // slot in `lf` and moves all the old ones to `r`, as the new leaf is linked behind.
    if (pos == lf->n && lf->next == nullptr) left = lf->n;
    else if (pos == 0 && lf->prev == nullptr) left = 1;
    link_after(lf, r);
    spread(lf, r, &s, pos, left);
    if (depth == 0) {
      Inner* root = new_inner();
      root->n = 2;
      root->child[0] = lf;
      root->child[1] = r;
      root->count[0] = lf->n;
      root->count[1] = r->n;
      root->sep[0] = lf->slot(0);
      root->sep[1] = r->slot(0);
      root_ = root;
      return;
    }
    Inner* par = path[depth - 1].node;
    // Lowers the count the descent raised to what the leaf kept; add_child brings in the rest with
    // `r`.
    par->count[path[depth - 1].i] = lf->n;
    add_child(path, depth - 1, path[depth - 1].i + 1, r, r->n, r->slot(0));
    return;
  }
  // Elsewhere the leaf and a full sibling become three leaves two thirds
  // full, rather than two half full.
  Inner* par = path[depth - 1].node;
  const uint32_t ci = path[depth - 1].i;
  // Pairs the leaf with its right sibling, or with its left one when it is the last child. Both
  // are full, as a sibling with room would have taken a share above.
  const uint32_t ai = ci + 1 < par->n ? ci : ci - 1;
  Leaf* a = static_cast<Leaf*>(par->child[ai]);
  Leaf* b = static_cast<Leaf*>(par->child[ai + 1]);
  Leaf* m = new_leaf(LEAF_MAX);
  const uint32_t all = a->n + b->n + 1;
  // The rounding makes the three sizes add up to `all` and differ by at most one: 25 slots give 9,
  // 8 and 8.
  const uint32_t sizes[3] = {(all + 2) / 3, (all + 1) / 3, all / 3};
  Leaf* const ls[3] = {a, m, b};
  spread(ls, 3, &s, (lf == a ? 0 : a->n) + pos, sizes);
  link_after(a, m);
  par->count[ai] = a->n;
  par->count[ai + 1] = b->n;
  // Must be written before add_child, which shifts `b` one place right, or into another node, to
  // fit `m` in at ai + 1.
  par->sep[ai + 1] = b->slot(0);
  add_child(path, depth - 1, ai + 1, m, m->n, m->slot(0));
}

// Puts child `c` at index `at` of the path's node on `level`, splitting that node when it is full
// and passing the new half up to the parent. The counts of the existing children must be right
// beforehand, since a split adds them up.
void ZTree::add_child(Step* path, int level, uint32_t at, Node* c, uint64_t cnt, const Slot& first) {
  Inner* in = path[level].node;
  if (in->n < INNER_MAX) {
    const uint32_t move = in->n - at;
    std::memmove(in->child + at + 1, in->child + at, move * sizeof(Node*));
    std::memmove(in->count + at + 1, in->count + at, move * sizeof(uint64_t));
    std::memmove(in->sep + at + 1, in->sep + at, move * sizeof(Slot));
    in->child[at] = c;
    in->count[at] = cnt;
    in->sep[at] = first;
    ++in->n;
    return;
  }
  Node* child[INNER_MAX + 1];
  uint64_t count[INNER_MAX + 1];
  Slot sep[INNER_MAX + 1];
  // `t` walks the INNER_MAX + 1 places of the result and `i` the old children, so `i` stands still
  // at the place the new child takes.
  for (uint32_t i = 0, t = 0; t <= INNER_MAX; ++t) {
    if (t == at) {
      child[t] = c;
      count[t] = cnt;
      sep[t] = first;
    } else {
      child[t] = in->child[i];
      count[t] = in->count[i];
      sep[t] = in->sep[i];
      ++i;
    }
  }
  constexpr uint32_t ALL = INNER_MAX + 1, LEFT = ALL / 2;
  Inner* r = new_inner();
  uint64_t left_total = 0, right_total = 0;
  for (uint32_t t = 0; t < LEFT; ++t) {
    in->child[t] = child[t];
    in->count[t] = count[t];
    in->sep[t] = sep[t];
    left_total += count[t];
  }
  in->n = LEFT;
  for (uint32_t t = LEFT; t < ALL; ++t) {
    r->child[t - LEFT] = child[t];
    r->count[t - LEFT] = count[t];
    r->sep[t - LEFT] = sep[t];
    right_total += count[t];
  }
  r->n = ALL - LEFT;
  // A split root gets a new root above both halves; this is how inner levels are added.
  if (level == 0) {
    Inner* root = new_inner();
    root->n = 2;
    root->child[0] = in;
    root->child[1] = r;
    root->count[0] = left_total;
    root->count[1] = right_total;
    root->sep[0] = sep[0];
    root->sep[1] = sep[LEFT];
    root_ = root;
    return;
  }
  Inner* par = path[level - 1].node;
  // The parent's count covered both halves. It is cut to the left half, and the right half's total
  // goes in with the new sibling, so higher counts stay true.
  par->count[path[level - 1].i] = left_total;
  add_child(path, level - 1, path[level - 1].i + 1, r, right_total, sep[LEFT]);
}

bool ZTree::erase(const ZEntry* e) {
  if (root_ == nullptr) return false;
  // Reads the score and member from the entry, which must still be those it was inserted with.
  const Probe p = probe_of(e);
  Step path[MAX_DEPTH];
  int depth = 0;
  Node* n = root_;
  while (!n->leaf) {
    Inner* in = static_cast<Inner*>(n);
    const uint32_t i = child_for(in, p);
    path[depth++] = {in, i};
    n = in->child[i];
  }
  Leaf* lf = static_cast<Leaf*>(n);
  const uint32_t pos = leaf_bound(lf, p, false);
  // Compares addresses, so another entry with an equal score and member does not count as a match.
  if (pos == lf->n || lf->entry(pos) != e) return false;
  // Counts drop only once the entry is found, so a failed erase changes nothing.
  for (int d = 0; d < depth; ++d) path[d].node->count[path[d].i] -= 1;
  shift_slots(lf, pos, false);
  --lf->n;
  --size_;
  // A separator holds the entry's address as well as its key, and the caller may delete the entry
  // right after this call, so no separator that searches read may go on naming it.
  if (pos == 0) {
    // The entry was the first of every subtree down this path from the
    // deepest step that is not a first child; that step's separator named it
    // and now names its successor. (When the successor lies beyond this
    // subtree, the leaf is empty and is merged away below, separator and all.)
    for (int d = depth - 1; d >= 0; --d) {
      if (path[d].i == 0) continue;
      if (lf->n > 0) path[d].node->sep[path[d].i] = lf->slot(0);
      else if (lf->next != nullptr) path[d].node->sep[path[d].i] = lf->next->slot(0);
      break;
    }
  }
  if (depth == 0) {
    // A lone root leaf has no minimum fill and keeps its capacity. It is freed at zero slots, so
    // an emptied tree has no root.
    if (lf->n == 0) {
      free_node(lf);
      root_ = nullptr;
      head_ = tail_ = nullptr;
    }
    return true;
  }
  if (lf->n < LEAF_MIN) mend_leaf(path, depth, lf);
  return true;
}

// Joins an underfull leaf with its left sibling, or with the right one when it is the first child,
// and merges the pair if it fits in one leaf. Otherwise the two share their slots evenly.
void ZTree::mend_leaf(Step* path, int depth, Leaf* lf) noexcept {
  Inner* par = path[depth - 1].node;
  const uint32_t ci = path[depth - 1].i;
  const uint32_t ai = ci > 0 ? ci - 1 : 0, bi = ai + 1;
  Leaf* a = static_cast<Leaf*>(par->child[ai]);
  Leaf* b = static_cast<Leaf*>(par->child[bi]);
  (void)lf;
  const uint32_t all = a->n + b->n;
  if (all <= LEAF_MAX) {
    // The left leaf takes everything, so its separator stays valid and the right one can leave the
    // chain and the parent.
    spread(a, b, nullptr, 0, all);
    par->count[ai] = a->n;
    unlink(b);
    free_node(b);
    drop_child(path, depth - 1, bi);
    return;
  }
  // Here `all` exceeds LEAF_MAX, so each half is well above LEAF_MIN. If LEAF_MAX were 12, leaves
  // of 2 and 12 would become 7 and 7.
  spread(a, b, nullptr, 0, all / 2);
  par->count[ai] = a->n;
  par->count[bi] = b->n;
  par->sep[bi] = b->slot(0);
}

// Removes the child at `at` from the node's arrays without freeing or reading the child, which
// callers have already deleted. `at` is at least 1, so the node's first child stays.
void ZTree::drop_child(Step* path, int level, uint32_t at) noexcept {
  Inner* in = path[level].node;
  const uint32_t move = in->n - at - 1;
  std::memmove(in->child + at, in->child + at + 1, move * sizeof(Node*));
  std::memmove(in->count + at, in->count + at + 1, move * sizeof(uint64_t));
  std::memmove(in->sep + at, in->sep + at + 1, move * sizeof(Slot));
  --in->n;
  if (level == 0) {
    // A root with one child gives way to that child and the tree loses a level. If the child is a
    // leaf, it is already of full capacity, so a later insert does not take the growing step.
    if (in->n == 1) {
      root_ = in->child[0];
      delete in;
    }
    return;
  }
  // Merging below can leave this node too small in turn, so the repair may climb to the root.
  if (in->n < INNER_MIN) mend_inner(path, level);
}

void ZTree::mend_inner(Step* path, int level) noexcept {
  Inner* par = path[level - 1].node;
  const uint32_t qi = path[level - 1].i;
  const uint32_t ai = qi > 0 ? qi - 1 : 0, bi = ai + 1;
  Inner* a = static_cast<Inner*>(par->child[ai]);
  Inner* b = static_cast<Inner*>(par->child[bi]);
  // When both fit in one node, `b` is emptied into `a`, and removing `b` from the parent may carry
  // the repair one level up.
  if (a->n + b->n <= INNER_MAX) {
    for (uint32_t j = 0; j < b->n; ++j) {
      a->child[a->n + j] = b->child[j];
      a->count[a->n + j] = b->count[j];
      a->sep[a->n + j] = j == 0 ? par->sep[bi] : b->sep[j];
    }
    // Raised only after the loop, which uses the old a->n as the base for every index.
    a->n += b->n;
    par->count[ai] += par->count[bi];
    delete b;
    drop_child(path, level - 1, bi);
    return;
  }
  spread_inner(par, bi, a, b, (a->n + b->n) / 2);
  // Children have changed sides, so both totals are added up again; their sum, and so every higher
  // count, is unchanged.
  par->count[ai] = total(a);
  par->count[bi] = total(b);
}

// Finds the first entry not below `k`, or above it with `after`, along with the number of entries
// before it. If the children hold 5, 4 and 6 entries and the search ends at slot 3 of the third,
// the rank is 5 + 4 + 3 = 12.
ZTree::Found ZTree::seek(const ZKey& k, bool after) const {
  if (root_ == nullptr) return {end(), 0};
  const Probe p = probe_of(k);
  std::size_t rank = 0;
  const Node* n = root_;
  while (!n->leaf) {
    const Inner* in = static_cast<const Inner*>(n);
    const uint32_t i = child_for(in, p);
    for (uint32_t j = 0; j < i; ++j) rank += in->count[j];
    n = in->child[i];
  }
  const Leaf* lf = static_cast<const Leaf*>(n);
  const uint32_t j = leaf_bound(lf, p, after);
  rank += j;
  // The bound lies past this leaf, so it is the next leaf's first slot; the rank is the same
  // either way.
  if (j == lf->n) return {iterator(this, lf->next, 0), rank};
  return {iterator(this, lf, j), rank};
}

ZTree::iterator ZTree::find(const ZKey& k) const {
  const iterator it = lower_bound(k);
  if (it == end()) return it;
  const ZEntry& e = *it;
  // The lower bound is merely the first entry not below `k`, so both sort key and member must
  // match.
  if (score_key(e.score) == score_key(k.score) && e.member.view() == k.member) return it;
  return end();
}

ZTree::iterator ZTree::at(std::size_t r) const {
  // The loop below has no limit of its own and relies on `r` being less than the subtree's total.
  if (r >= size_) return end();
  const Node* n = root_;
  while (!n->leaf) {
    const Inner* in = static_cast<const Inner*>(n);
    // Skips whole children while taking their counts off `r`. With counts 5, 4 and 6, r = 7
    // becomes 2 and ends at slot 2 of the second child.
    uint32_t i = 0;
    while (r >= in->count[i]) r -= in->count[i++];
    n = in->child[i];
  }
  return iterator(this, static_cast<const Leaf*>(n), static_cast<uint32_t>(r));
}

// Counts the entries below `e`. The tree must not be empty, as the root is read without a test,
// and `e` must be in it for the result to be its rank.
std::size_t ZTree::rank_of(const ZEntry* e) const {
  const Probe p = probe_of(e);
  std::size_t rank = 0;
  const Node* n = root_;
  while (!n->leaf) {
    const Inner* in = static_cast<const Inner*>(n);
    const uint32_t i = child_for(in, p);
    for (uint32_t j = 0; j < i; ++j) rank += in->count[j];
    n = in->child[i];
  }
  return rank + leaf_bound(static_cast<const Leaf*>(n), p, false);
}

// Adds up the sizes requested for the nodes, leaves by their capacity rather than their fill. The
// entries are not included.
std::size_t ZTree::node_bytes() const {
  if (root_ == nullptr) return 0;
  std::size_t bytes = 0;
  for (const Leaf* lf = head_; lf != nullptr; lf = lf->next) bytes += leaf_bytes(lf->cap);
  if (root_->leaf) return bytes;
  const Inner* stack[MAX_DEPTH * INNER_MAX];
  int top = 0;
  stack[top++] = static_cast<const Inner*>(root_);
  while (top > 0) {
    const Inner* in = stack[--top];
    bytes += sizeof(Inner);
    if (!in->child[0]->leaf)
      for (uint32_t i = 0; i < in->n; ++i) stack[top++] = static_cast<const Inner*>(in->child[i]);
  }
  return bytes;
}

namespace {

bool same_slot(const ZTree::Slot& a, const ZTree::Slot& b) noexcept {
  return a.key == b.key && a.entry == b.entry;
}

// Strict rank order between two slots.
bool slot_less(const ZTree::Slot& a, const ZTree::Slot& b) noexcept {
  if (a.key != b.key) return a.key < b.key;
  return a.entry->member.view() < b.entry->member.view();
}

}  // namespace

// Checks a subtree and reports its entry count in `out`. `lo` is the exact slot it must begin with
// and `hi` a slot it must stay below; either is null on the tree's outer edge, where no separator
// applies.
bool ZTree::check_node(const Node* n, int depth, int leaf_depth, const Slot* lo, const Slot* hi,
                       uint64_t* out) const {
  if (n->leaf) {
    const Leaf* lf = static_cast<const Leaf*>(n);
    if (depth != leaf_depth) return false;
    // A leaf outside the root needs one slot, not LEAF_MIN, because splits at the ends of the
    // order leave leaves of one slot.
    if (lf->n > lf->cap || (n != root_ && (lf->n == 0 || lf->cap != LEAF_MAX))) return false;
    for (uint32_t i = 0; i < lf->n; ++i) {
      // Fails if a score was changed while its entry was in the tree.
      if (lf->keys()[i] != score_key(lf->entry(i)->score)) return false;
      if (i > 0 && !slot_less(lf->slot(i - 1), lf->slot(i))) return false;
    }
    if (lf->n > 0) {
      if (lo != nullptr && !same_slot(*lo, lf->slot(0))) return false;
      if (hi != nullptr && !slot_less(lf->slot(lf->n - 1), *hi)) return false;
    }
    *out = lf->n;
    return true;
  }
  const Inner* in = static_cast<const Inner*>(n);
  if (in->n < 2 || in->n > INNER_MAX) return false;
  if (n != root_ && in->n < INNER_MIN) return false;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < in->n; ++i) {
    // The first child inherits the bound from above, since sep[0] may be stale.
    const Slot* first = i == 0 ? lo : &in->sep[i];
    const Slot* bound = i + 1 < in->n ? &in->sep[i + 1] : hi;
    uint64_t c = 0;
    if (!check_node(in->child[i], depth + 1, leaf_depth, first, bound, &c)) return false;
    if (c != in->count[i]) return false;
    sum += c;
  }
  *out = sum;
  return true;
}

bool ZTree::check() const {
  if (root_ == nullptr) return size_ == 0 && head_ == nullptr && tail_ == nullptr;
  int leaf_depth = 0;
  // Measures the depth along the first children; check_node then holds every leaf to it.
  for (const Node* n = root_; !n->leaf; n = static_cast<const Inner*>(n)->child[0]) ++leaf_depth;
  uint64_t count = 0;
  if (!check_node(root_, 0, leaf_depth, nullptr, nullptr, &count)) return false;
  if (count != size_) return false;
  // The chain visits every slot once, in order, and ends at tail_.
  uint64_t chained = 0;
  const Leaf* prev = nullptr;
  std::optional<Slot> last;
  for (const Leaf* lf = head_; lf != nullptr; lf = lf->next) {
    if (lf->prev != prev) return false;
    for (uint32_t i = 0; i < lf->n; ++i) {
      // `last` carries over from one leaf to the next, so the order is also tested across leaf
      // borders.
      if (last && !slot_less(*last, lf->slot(i))) return false;
      last = lf->slot(i);
    }
    chained += lf->n;
    prev = lf;
  }
  return prev == tail_ && chained == size_;
}

}  // namespace velmor::types
