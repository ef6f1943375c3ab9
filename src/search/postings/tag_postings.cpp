/*
 * Cuts a document's tag string into pieces, gives each distinct piece an index and keeps a set of
 * documents per index. `set` turns the new string into sorted indices, compares them with the
 * document's old list and passes only the differences to `drop_from` and `add_to`. The value
 * table, the map from text to index and the list of free entries must change together. Removing a
 * document takes two stages: `take_doc_tags` hands out its list, then `drop_from` has to run for
 * each index in it.
 */
#include "search/postings/tag_postings.h"

#include <algorithm>

#include "absl/container/inlined_vector.h"

#include "base/text.h"
#include "base/utf8.h"
#include "search/text/tokenize.h"

namespace velmor::search::postings {

namespace {

using Indices = absl::InlinedVector<uint32_t, 4>;

// A single index is viewed in place inside the variant, so the span must be copied before that
// entry is assigned or moved.
std::span<const uint32_t> list_of(const TagPostings::DocTags& t) {
  if (const auto* one = std::get_if<uint32_t>(&t)) return {one, 1};
  if (const auto* many = std::get_if<std::unique_ptr<std::vector<uint32_t>>>(&t)) return **many;
  return {};
}

TagPostings::DocTags tags_of(std::span<const uint32_t> list) {
  if (list.empty()) return std::monostate{};
  if (list.size() == 1) return list[0];
  return std::make_unique<std::vector<uint32_t>>(list.begin(), list.end());
}

// Calls f(piece) for each tag of `value` in order, pieces in stored form.
template <class F>
void for_each_piece(std::string_view value, std::string_view separator, bool case_sensitive, F&& f) {
  if (separator.empty()) separator = ",";
  std::string folded;
  std::size_t start = 0;
  // With "," and case ignored, " Red, ,blue" yields "red" and "blue"; the blank middle piece is
  // skipped.
  for (;;) {
    const std::size_t at = value.find(separator, start);
    const std::string_view piece =
        base::trim_unicode_space(value.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (!piece.empty()) {
      if (case_sensitive) {
        f(piece);
      } else {
        // One buffer serves all folded pieces, so the view passed to f is good only during the
        // call and f must copy what it keeps.
        folded.clear();
        text::append_lower(folded, piece);
        f(std::string_view(folded));
      }
    }
    if (at == std::string_view::npos) break;
    start = at + separator.size();
  }
}

}  // namespace

TagPostings::TagPostings(std::string separator, bool case_sensitive)
    : separator_(separator.empty() ? std::string(",") : std::move(separator)), case_sensitive_(case_sensitive) {}

std::vector<std::string> TagPostings::pieces(std::string_view value, std::string_view separator,
                                             bool case_sensitive) {
  std::vector<std::string> out;
  for_each_piece(value, separator, case_sensitive, [&](std::string_view p) { out.emplace_back(p); });
  return out;
}

// A new entry has no documents yet; `set` fills it through `add_to` before it returns, since a new
// index cannot be in the old list.
uint32_t TagPostings::index_of(std::string_view piece) {
  if (auto it = value_ids_.find(piece); it != value_ids_.end()) return it->second;
  uint32_t index;
  if (!free_values_.empty()) {
    index = free_values_.back();
    free_values_.pop_back();
    values_[index] = Value{std::string(piece), IdSet{}};
  } else {
    index = static_cast<uint32_t>(values_.size());
    values_.push_back(Value{std::string(piece), IdSet{}});
  }
  value_ids_.emplace(std::string(piece), index);
  return index;
}

void TagPostings::add_to(uint32_t index, uint32_t id, uint64_t n) {
  IdSet& docs = values_[index].docs;
  if (!docs.insert(id)) return;
  // With n = 3200 a set turns dense at 101 documents (32 * 101 = 3232) and sparse again at 49 (64
  // * 49 = 3136).
  if (!docs.is_dense() && docs.size() >= 64 && 32 * docs.size() > n) docs.make_dense();
}

void TagPostings::set(uint32_t id, std::optional<std::string_view> value, uint64_t n) {
  Indices fresh;
  if (value && base::utf8::valid(*value)) {
    for_each_piece(*value, separator_, case_sensitive_, [&](std::string_view p) { fresh.push_back(index_of(p)); });
    std::sort(fresh.begin(), fresh.end());
    fresh.erase(std::unique(fresh.begin(), fresh.end()), fresh.end());
  }
  if (id >= doc_tags_.size()) doc_tags_.resize(uint64_t{id} + 1);
  const std::span<const uint32_t> was = list_of(doc_tags_[id]);
  // Copied because the assignment below destroys the storage `was` points into.
  const Indices old(was.begin(), was.end());
  if (!std::equal(old.begin(), old.end(), fresh.begin(), fresh.end())) doc_tags_[id] = tags_of(fresh);
  // Only the values that changed are touched.
  for (uint32_t index : old) {
    // Both lists are sorted, as the binary searches need. Going from {2, 5} to {5, 9} drops 2,
    // adds 9 and leaves the set of 5 alone.
    if (!std::binary_search(fresh.begin(), fresh.end(), index)) drop_from(index, id, n);
  }
  for (uint32_t index : fresh) {
    if (!std::binary_search(old.begin(), old.end(), index)) add_to(index, id, n);
  }
}

void TagPostings::drop_from(uint32_t index, uint32_t id, uint64_t n) {
  if (index >= values_.size()) return;
  Value& v = values_[index];
  if (v.docs.remove(id) && v.docs.is_dense() && 64 * v.docs.size() < n) v.docs.make_sparse();
  if (!v.docs.empty()) return;
  // The text is saved before the entry is reset because it is the key still to be erased from the
  // map.
  std::string gone = std::move(v.value);
  v = Value{};
  value_ids_.erase(gone);
  free_values_.push_back(index);
}

std::vector<uint32_t> TagPostings::take_doc_tags(uint32_t id) {
  if (id >= doc_tags_.size()) return {};
  const std::span<const uint32_t> was = list_of(doc_tags_[id]);
  std::vector<uint32_t> list(was.begin(), was.end());
  doc_tags_[id] = std::monostate{};
  return list;
}

// Looks up the stored form without trimming or folding: where case is ignored, "Red" is not found
// although "red" is.
std::optional<uint32_t> TagPostings::find(std::string_view value) const {
  auto it = value_ids_.find(value);
  if (it == value_ids_.end()) return std::nullopt;
  return it->second;
}

uint64_t TagPostings::docs_of(std::string_view value) const {
  const std::optional<uint32_t> index = find(value);
  return index ? values_[*index].docs.size() : 0;
}

std::vector<uint32_t> TagPostings::doc_tags(uint32_t id) const {
  if (id >= doc_tags_.size()) return {};
  const std::span<const uint32_t> list = list_of(doc_tags_[id]);
  return {list.begin(), list.end()};
}

}  // namespace velmor::search::postings
