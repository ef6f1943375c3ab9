/*
 * Keeps a table of terms, a document set per term and field, and a packed record per document, and
 * updates them together. Writes go through `set`: it takes the old record out, interns the new
 * words, builds the new record, then walks old and new side by side so that sets and counts change
 * just where the two differ. Terms left without documents are released last, after their sets have
 * been emptied. The lookup stores ids and hashes them through the term table, so a term's word
 * must stay in place as long as its id is in the lookup.
 */
#include "search/text/text_index.h"

#include <algorithm>
#include <limits>

#include "search/text/seeded_hash.h"

namespace velmor::search::text {

namespace {

constexpr uint64_t sat_add(uint64_t a, uint64_t b) noexcept {
  // Comparing against max - b finds the overflow without performing it.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The sorted, distinct (field, term id) pairs of a record, as field << 32 | id.
void field_pairs(std::span<const uint32_t> record, std::vector<uint64_t>& out) {
  out.clear();
  uint64_t field = 0;
  for (uint32_t w : record) {
    if (w & RECORD_HEADER) {
      field = w & 0xFFFF;
    } else {
      // The stem bit is masked off, and the field sits in the high half so that sorting goes by
      // field first: field 2, term 5 becomes 2 * 2^32 + 5.
      out.push_back(field << 32 | (w & RECORD_TERM_MASK));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

// Unlike `field_pairs` this ignores the field, so a term found in two fields of the record appears
// once, as `doc_count` needs.
void term_ids(std::span<const uint32_t> record, std::vector<uint32_t>& out) {
  out.clear();
  for (uint32_t w : record) {
    if (!(w & RECORD_HEADER)) out.push_back(w & RECORD_TERM_MASK);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

}  // namespace

// ---- DocSet ----------------------------------------------------------------

bool DocSet::insert(uint32_t id, uint64_t universe) {
  if (auto* b = std::get_if<Bitmap>(&rep_)) {
    const std::size_t w = id / 64;
    // The bitmap reaches only as far as its highest id so far; `contains` and `remove` treat words
    // past the end as absent.
    if (w >= b->words.size()) b->words.resize(w + 1, 0);
    const uint64_t bit = uint64_t{1} << (id % 64);
    if (b->words[w] & bit) return false;
    b->words[w] |= bit;
    ++b->count;
    return true;
  }
  auto& s = std::get<std::vector<uint32_t>>(rep_);
  if (s.empty() || id > s.back()) {
    s.push_back(id);
  } else {
    // Here id <= s.back(), so the search cannot return end() and the dereference below is valid.
    auto it = std::lower_bound(s.begin(), s.end(), id);
    if (*it == id) return false;
    s.insert(it, id);
  }
  // With 2048 slots, the 64th member gives 32 * 64 = 2048, which is not above the universe, so the
  // array stays; the 65th turns it into a bitmap.
  const uint64_t n = s.size();
  // Dense enough for one bit per slot to beat four bytes per member.
  if (n >= 64 && 32 * n > universe) {
    Bitmap b;
    b.words.assign(s.back() / 64 + 1, 0);
    for (uint32_t x : s) b.words[x / 64] |= uint64_t{1} << (x % 64);
    b.count = static_cast<uint32_t>(n);
    rep_ = std::move(b);
  }
  return true;
}

bool DocSet::remove(uint32_t id, uint64_t universe) {
  if (auto* b = std::get_if<Bitmap>(&rep_)) {
    const std::size_t w = id / 64;
    const uint64_t bit = uint64_t{1} << (id % 64);
    if (w >= b->words.size() || !(b->words[w] & bit)) return false;
    b->words[w] &= ~bit;
    --b->count;
    // Back to an array only well below the density that made the bitmap
    // (1/64 against 1/32), so a set near one threshold does not flip on
    // every change.
    if (64 * uint64_t{b->count} < universe) {
      // With 2048 slots a bitmap of 32 members stays and one of 31 is unpacked. Each step of the
      // inner loop clears the lowest set bit, so the ids come out ascending, as the array's binary
      // searches require.
      std::vector<uint32_t> s;
      s.reserve(b->count);
      for (std::size_t i = 0; i < b->words.size(); ++i) {
        for (uint64_t bits = b->words[i]; bits; bits &= bits - 1)
          s.push_back(static_cast<uint32_t>(i * 64 + static_cast<unsigned>(__builtin_ctzll(bits))));
      }
      rep_ = std::move(s);
    }
    return true;
  }
  auto& s = std::get<std::vector<uint32_t>>(rep_);
  auto it = std::lower_bound(s.begin(), s.end(), id);
  if (it == s.end() || *it != id) return false;
  s.erase(it);
  // Gives memory back after many removals but leaves room to grow: capacity 64 with 15 members
  // left is replaced by a reservation of 30. An emptied set keeps no buffer.
  if (s.capacity() >= 17 && s.capacity() > 4 * s.size()) {
    std::vector<uint32_t> smaller;
    if (!s.empty()) {
      smaller.reserve(2 * s.size());
      smaller.assign(s.begin(), s.end());
    }
    s.swap(smaller);
  }
  return true;
}

bool DocSet::contains(uint32_t id) const noexcept {
  if (const auto* b = std::get_if<Bitmap>(&rep_)) {
    const std::size_t w = id / 64;
    return w < b->words.size() && (b->words[w] >> (id % 64) & 1);
  }
  const auto& s = std::get<std::vector<uint32_t>>(rep_);
  return std::binary_search(s.begin(), s.end(), id);
}

uint64_t DocSet::size() const noexcept {
  if (const auto* b = std::get_if<Bitmap>(&rep_)) return b->count;
  return std::get<std::vector<uint32_t>>(rep_).size();
}

std::vector<uint32_t> DocSet::ids() const {
  std::vector<uint32_t> out;
  out.reserve(size());
  for_each([&](uint32_t id) { out.push_back(id); });
  return out;
}

std::size_t DocSet::heap_bytes() const noexcept {
  if (const auto* b = std::get_if<Bitmap>(&rep_)) return b->words.capacity() * sizeof(uint64_t);
  return std::get<std::vector<uint32_t>>(rep_).capacity() * sizeof(uint32_t);
}

// ---- Term --------------------------------------------------------------------

const DocSet* Term::set_of(uint16_t field) const noexcept {
  for (const auto& [f, set] : field_sets) {
    if (f == field) return &set;
  }
  return nullptr;
}

// ---- TextIndex -----------------------------------------------------------------

std::size_t TextIndex::WordHash::operator()(std::string_view w) const noexcept { return hash_bytes(w, seed); }

// The limit is capped at TERM_LIMIT so that no id can run into the stem or header bit of a record
// entry.
TextIndex::TextIndex(uint32_t term_limit)
    : lookup_(0, WordHash{&terms_, random_seed()}, WordEq{&terms_}), term_limit_(std::min(term_limit, TERM_LIMIT)) {}

std::optional<uint32_t> TextIndex::term(std::string_view word) const {
  auto it = lookup_.find(word);
  if (it == lookup_.end()) return std::nullopt;
  return *it;
}

std::optional<uint32_t> TextIndex::intern(std::string_view word) {
  if (auto it = lookup_.find(word); it != lookup_.end()) return *it;
  uint32_t id;
  // Recycled ids come first, so a word can still be added after the table has reached its limit.
  // An id freed by a stem may go to a plain word.
  if (!free_ids_.empty()) {
    id = free_ids_.back();
    free_ids_.pop_back();
    terms_[id] = Term{};
  } else {
    if (terms_.size() >= term_limit_) return std::nullopt;
    id = static_cast<uint32_t>(terms_.size());
    terms_.emplace_back();
  }
  // The word must be stored before the two steps below: `is_stem` looks at its first character and
  // the lookup hashes the id by it.
  terms_[id].word.assign(word);
  if (!terms_[id].is_stem()) ++plain_terms_;
  lookup_.insert(id);
  return id;
}

// `set` calls this once the document's pairs are out of the sets, so clearing them here does not
// put `entries_` out of step. A plain term stops at the early return and keeps its word, id and
// lookup entry.
void TextIndex::release(uint32_t id) {
  Term& t = terms_[id];
  t.field_sets = {};
  if (!t.is_stem()) return;
  lookup_.erase(id);  // hashed by the word, so before the word goes
  t.word = std::string();
  free_ids_.push_back(id);
}

// The view points into the stored record and ends when `set` replaces that document.
std::span<const uint32_t> TextIndex::record(uint32_t d) const noexcept {
  if (d >= records_.size()) return {};
  return records_[d];
}

// Stem entries add nothing. With units {3, 1}, a record holding two plain words and a stem in
// field 0 and one plain word in field 1 has length 2 * 3 + 1 = 7.
uint64_t TextIndex::weighted_length(std::span<const uint32_t> record, std::span<const uint32_t> units) noexcept {
  uint64_t len = 0;
  uint64_t unit = 1;
  for (uint32_t w : record) {
    if (w & RECORD_HEADER) {
      const uint32_t field = w & 0xFFFF;
      unit = field < units.size() ? units[field] : 1;
    } else if (!(w & RECORD_STEM)) {
      len = sat_add(len, unit);
    }
  }
  return len;
}

bool TextIndex::set(uint32_t d, std::span<const FieldWords> fields, std::span<const uint32_t> units) {
  // The sum is done in 64 bits so that the highest id does not wrap to zero. Slots are never given
  // back, so the universe passed to the sets only grows.
  if (d >= records_.size()) records_.resize(uint64_t{d} + 1);
  // The slot is left empty until the end, which is already the right state if no words remain.
  std::vector<uint32_t> old = std::move(records_[d]);
  records_[d] = std::vector<uint32_t>();

  const bool any_words =
      std::any_of(fields.begin(), fields.end(), [](const FieldWords& f) { return !f.second.empty(); });
  if (old.empty() && !any_words) return true;

  // New groups: (field, entries). Old groups of unlisted fields are carried
  // over as they are; a field listed twice takes its last listing.
  auto listed = [&](uint32_t field) {
    return std::any_of(fields.begin(), fields.end(), [&](const FieldWords& f) { return f.first == field; });
  };
  std::vector<std::pair<uint16_t, std::vector<uint32_t>>> groups;
  for (std::size_t i = 0; i < old.size();) {
    const auto field = static_cast<uint16_t>(old[i] & 0xFFFF);
    std::size_t j = i + 1;
    while (j < old.size() && !(old[j] & RECORD_HEADER)) ++j;
    if (!listed(field)) groups.emplace_back(field, std::vector<uint32_t>(old.begin() + i + 1, old.begin() + j));
    i = j;
  }
  bool dropped_any = false;
  for (std::size_t k = 0; k < fields.size(); ++k) {
    const auto& [field, words] = fields[k];
    bool later = false;
    for (std::size_t m = k + 1; m < fields.size(); ++m) later = later || fields[m].first == field;
    if (later || words.empty()) continue;
    // Entries keep the order of the words, because positions are read from that order. Interning
    // happens before anything is released, so a stem held by both old and new record keeps its id.
    std::vector<uint32_t> entries;
    entries.reserve(words.size());
    bool plain_dropped = false;
    for (const std::string& w : words) {
      const bool stem = !w.empty() && w[0] == '+';
      // A stem belongs to the plain word before it: it goes with that word.
      if (stem && plain_dropped) continue;
      const std::optional<uint32_t> id = intern(w);
      if (!id) {
        dropped_any = true;
        if (!stem) plain_dropped = true;
        continue;
      }
      if (!stem) plain_dropped = false;
      entries.push_back(*id | (stem ? RECORD_STEM : 0));
    }
    // A field whose words were all dropped gets no header, so each header is followed by at least
    // one entry.
    if (!entries.empty()) groups.emplace_back(field, std::move(entries));
  }
  std::stable_sort(groups.begin(), groups.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t size = 0;
  for (const auto& g : groups) size += 1 + g.second.size();
  std::vector<uint32_t> fresh;
  fresh.reserve(size);
  for (const auto& [field, entries] : groups) {
    fresh.push_back(RECORD_HEADER | field);
    fresh.insert(fresh.end(), entries.begin(), entries.end());
  }

  // Document sets: only the (field, term) pairs that differ are touched.
  const uint64_t universe = records_.size();
  std::vector<uint64_t> was, now;
  field_pairs(old, was);
  field_pairs(fresh, now);
  auto remove_pair = [&](uint64_t p) {
    const auto field = static_cast<uint16_t>(p >> 32);
    Term& t = terms_[static_cast<uint32_t>(p)];
    for (std::size_t i = 0; i < t.field_sets.size(); ++i) {
      if (t.field_sets[i].first != field) continue;
      if (t.field_sets[i].second.remove(d, universe)) --entries_;
      if (t.field_sets[i].second.empty()) {
        // The last set fills the gap, so the order of `field_sets` means nothing. The test avoids
        // moving an element onto itself.
        if (i + 1 != t.field_sets.size()) t.field_sets[i] = std::move(t.field_sets.back());
        t.field_sets.pop_back();
      }
      break;
    }
  };
  auto add_pair = [&](uint64_t p) {
    const auto field = static_cast<uint16_t>(p >> 32);
    Term& t = terms_[static_cast<uint32_t>(p)];
    DocSet* set = nullptr;
    for (auto& [f, s] : t.field_sets) {
      if (f == field) set = &s;
    }
    if (!set) set = &t.field_sets.emplace_back(field, DocSet{}).second;
    if (set->insert(d, universe)) ++entries_;
  };
  {
    std::size_t i = 0, j = 0;
    // Both lists are sorted and distinct, so one pass finds the differences: from {3, 5} to {5,
    // 9}, 3 is removed, 5 is left alone and 9 is added.
    while (i < was.size() || j < now.size()) {
      if (j == now.size() || (i < was.size() && was[i] < now[j])) {
        remove_pair(was[i++]);
      } else if (i == was.size() || now[j] < was[i]) {
        add_pair(now[j++]);
      } else {
        ++i, ++j;
      }
    }
  }

  // Document counts.
  std::vector<uint32_t> ids_was, ids_now, gone;
  term_ids(old, ids_was);
  term_ids(fresh, ids_now);
  {
    std::size_t i = 0, j = 0;
    // The same walk over term ids alone: a word that moves from one field to another changes its
    // sets above but not its document count.
    while (i < ids_was.size() || j < ids_now.size()) {
      if (j == ids_now.size() || (i < ids_was.size() && ids_was[i] < ids_now[j])) {
        uint32_t& c = terms_[ids_was[i]].doc_count;
        // Only noted here and released after the walk, so ids are not recycled while the lists are
        // still being read.
        if (c <= 1) gone.push_back(ids_was[i]);
        if (c > 0) --c;
        ++i;
      } else if (i == ids_was.size() || ids_now[j] < ids_was[i]) {
        ++terms_[ids_now[j++]].doc_count;
      } else {
        ++i, ++j;
      }
    }
  }
  for (uint32_t id : gone) release(id);  // ascending, as `gone` was filled

  // The old length is worked out again under the units given now, so the total stays exact only if
  // a document is replaced under the same units it was written with.
  const uint64_t o = weighted_length(old, units);
  const uint64_t n = weighted_length(fresh, units);
  if (o == 0 && n != 0) ++text_docs_;
  if (o != 0 && n == 0 && text_docs_ > 0) --text_docs_;
  // The subtraction stops at zero, since a total that once saturated no longer holds the exact
  // sum.
  total_len_ = sat_add(total_len_ > o ? total_len_ - o : 0, n);

  if (!fresh.empty()) records_[d] = std::move(fresh);
  if (dropped_any) ++failures_;
  return !dropped_any;
}

std::vector<std::pair<uint32_t, std::string_view>> TextIndex::live_words() const {
  std::vector<std::pair<uint32_t, std::string_view>> out;
  for (std::size_t id = 0; id < terms_.size(); ++id) {
    const Term& t = terms_[id];
    // The views point into the term table, so they must not be kept past the next write.
    if (t.doc_count != 0 && !t.is_stem()) out.emplace_back(static_cast<uint32_t>(id), t.word);
  }
  return out;
}

}  // namespace velmor::search::text
