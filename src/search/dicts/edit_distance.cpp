#include "search/dicts/edit_distance.h"

#include <algorithm>
#include <type_traits>

#include "base/text.h"

namespace velmor::search::dicts {

namespace {

void decode(std::string_view text, std::u32string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
    } else {
      out.push_back(base::next_code_point(text, i));
    }
  }
}

// The distance between a and b when it is at most `limit`, else any value
// above `limit`. Two rows of the table over the characters of both texts,
// each computed only within `limit` of its diagonal: a cell further off
// holds at least its distance from the diagonal, more than the limit, so it
// is taken as limit + 1, which changes no answer within the limit.
template <class Chars>
uint64_t bounded(const std::u32string& a, const Chars& b, uint64_t limit, std::vector<uint32_t>& prev,
                 std::vector<uint32_t>& cur) {
  const std::size_t m = a.size(), n = b.size();
  const std::size_t diff = m > n ? m - n : n - m;
  if (diff > limit) return limit + 1;
  // A limit at or past the longer length admits everything: the distance
  // never exceeds it.
  if (limit >= std::max(m, n)) limit = std::max(m, n);
  const auto over = static_cast<uint32_t>(limit + 1);
  prev.resize(m + 2);
  cur.resize(m + 2);
  for (std::size_t i = 0; i <= m; ++i) prev[i] = static_cast<uint32_t>(std::min<std::size_t>(i, over));
  prev[m + 1] = over;
  for (std::size_t j = 1; j <= n; ++j) {
    const std::size_t lo = j > limit ? j - limit : 1;
    const std::size_t hi = std::min(m, j + limit);
    cur[lo - 1] = lo == 1 ? static_cast<uint32_t>(std::min<std::size_t>(j, over)) : over;
    uint32_t row_min = cur[lo - 1];
    const auto bj = static_cast<char32_t>(static_cast<std::make_unsigned_t<typename Chars::value_type>>(b[j - 1]));
    for (std::size_t i = lo; i <= hi; ++i) {
      const uint32_t sub = prev[i - 1] + (a[i - 1] == bj ? 0 : 1);
      const uint32_t v = std::min({prev[i] + 1, cur[i - 1] + 1, sub, over});
      cur[i] = v;
      row_min = std::min(row_min, v);
    }
    // The next row reads one cell past this row's band.
    cur[hi + 1] = over;
    if (row_min > limit) return limit + 1;
    std::swap(prev, cur);
  }
  return prev[m];
}

}  // namespace

uint64_t levenshtein(std::string_view a, std::string_view b) {
  std::u32string x, y;
  decode(a, x);
  decode(b, y);
  std::vector<uint32_t> prev, cur;
  return bounded(x, y, std::max(x.size(), y.size()), prev, cur);
}

NearWords::NearWords(std::string_view word, uint64_t limit) : limit_(limit) { decode(word, word_); }

bool NearWords::may_reach(std::string_view term) const noexcept {
  // A term has at most as many characters as bytes and at least a quarter
  // as many.
  const uint64_t w = word_.size();
  const uint64_t most = term.size(), least = (term.size() + 3) / 4;
  if (w > most && w - most > limit_) return false;
  if (least > w && least - w > limit_) return false;
  return true;
}

bool NearWords::near(std::string_view term) {
  if (!may_reach(term)) return false;
  // Most vocabularies are ASCII: such a term is compared as it stands.
  if (std::all_of(term.begin(), term.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return bounded(word_, term, limit_, prev_, cur_) <= limit_;
  decode(term, term_);
  return bounded(word_, term_, limit_, prev_, cur_) <= limit_;
}

}  // namespace velmor::search::dicts
