/*
 * Parses the arguments of the scan commands and cuts collections into pages without keeping any
 * state between calls. Each element gets a position computed from its bytes alone, and the cursor
 * is the position where the next page starts. Elements may therefore come and go between calls
 * without moving the others.
 */
#include <algorithm>
#include <cstring>

#include "commands/helpers/helpers.h"
#include "resp/errors.h"
#include "base/names.h"
#include "base/text.h"
#include "resp/write.h"

namespace velmor::commands::helpers {

namespace {

// Positions depend on these constants; changing one would make cursors that clients already hold
// point at other elements.
constexpr uint64_t M = 0x5851f42d4c957f2dull;
constexpr uint64_t P = 0x452821e64eb57f1aull;
constexpr uint64_t B = 0xbe5466cf478a6d02ull;
constexpr uint64_t E0 = 0xc0ac29b7aa133eaeull;
constexpr uint64_t E1 = 0x3f84d5b5dc347d72ull;

// Multiplies to 128 bits and XORs the halves, so the high bits of the product also reach the
// result.
inline uint64_t fold(uint64_t a, uint64_t b) noexcept {
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p) ^ static_cast<uint64_t>(p >> 64);
}
// Zero is handled apart because shifting a 64-bit value by 64 is undefined, and s % 64 in
// scan_position can be 0.
inline uint64_t rotl(uint64_t x, unsigned r) noexcept { return r == 0 ? x : (x << r) | (x >> (64 - r)); }
// memcpy allows unaligned addresses; the value follows the machine's byte order.
inline uint64_t rd64(const char* p) noexcept {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t rd32(const char* p) noexcept {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline uint64_t rd16(const char* p) noexcept {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

std::string upper_lossy(std::string_view w) {
  std::string s(w);
  for (char& c : s) c = base::ascii_upper(c);
  return s;
}

Reply err(const char* text) { return resp::write::resp_error(text); }

}  // namespace

uint64_t scan_position(std::string_view bytes) noexcept {
  const uint64_t n = bytes.size();
  const char* d = bytes.data();
  uint64_t s = fold(n ^ B, M);
  s = (s + n) * M;
  auto update = [&s](uint64_t a0, uint64_t a1) { s = rotl((s + P) ^ fold(a0 ^ E0, a1 ^ E1), 23); };
  if (n == 0) {
    update(0, 0);
  } else if (n == 1) {
    const uint64_t b0 = static_cast<unsigned char>(d[0]);
    update(b0, b0);
  } else if (n <= 3) {
    update(rd16(d), static_cast<unsigned char>(d[n - 1]));
  } else if (n <= 8) {
    // The two reads overlap for short input so that no byte is missed: 5 bytes are read as 0-3 and
    // 1-4.
    update(rd32(d), rd32(d + n - 4));
  } else if (n <= 16) {
    update(rd64(d), rd64(d + n - 8));
  } else {
    update(rd64(d + n - 16), rd64(d + n - 8));
    std::size_t off = 0;
    // The last 16 bytes are mixed in already, so the loop stops once at most 16 are left. For 40
    // bytes the tail read covers 24-39 and the loop takes 0-15 and 16-31.
    while (n - off > 16) {
      update(rd64(d + off), rd64(d + off + 8));
      off += 16;
    }
  }
  const uint64_t h = rotl(fold(s, P), static_cast<unsigned>(s % 64));
  // Leaves 48 bits, so adding 1 to a position in cut_page cannot overflow.
  return h >> 16;
}

Or<ScanOptions> scan_arguments(std::span<const std::string_view> argv, std::size_t cursor_index,
                               std::string_view extra) {
  ScanOptions o;
  if (cursor_index >= argv.size()) return Or<ScanOptions>::error(err("ERR invalid cursor"));
  {
    const std::string_view c = argv[cursor_index];
    std::optional<uint64_t> v;
    if (parse_utf8(c) && (c.empty() || c[0] != '-')) v = parse_u64(c);
    if (!v) return Or<ScanOptions>::error(err("ERR invalid cursor"));
    o.cursor = *v;
  }
  for (std::size_t i = cursor_index + 1; i < argv.size(); ++i) {
    const std::string w = upper_lossy(argv[i]);
    // An option that lacks its value falls through to the syntax error. When an option is
    // repeated, the last value wins.
    const bool has_next = i + 1 < argv.size();
    if (w == "MATCH" && has_next) {
      o.pattern = std::string(argv[++i]);
    } else if (w == "COUNT" && has_next) {
      const std::string_view v = argv[++i];
      std::optional<int64_t> n = parse_i64(v);
      if (!n) return Or<ScanOptions>::error(err(resp::errors::NOT_INTEGER));
      if (*n <= 0) return Or<ScanOptions>::error(err(resp::errors::SYNTAX));
      o.count = *n;
    } else if (w == "TYPE" && extra == "TYPE" && has_next) {
      o.type_name = base::ascii_lower(argv[++i]);
    } else if (w == "NOVALUES" && extra == "NOVALUES") {
      o.novalues = true;
    } else if (w == "NOSCORES" && extra == "NOSCORES") {
      o.noscores = true;
    } else {
      return Or<ScanOptions>::error(err(resp::errors::SYNTAX));
    }
  }
  return o;
}

std::pair<std::size_t, uint64_t> cut_page(std::vector<std::pair<uint64_t, std::size_t>>& cands,
                                          std::size_t limit) {
  if (limit == 0) limit = 1;
  if (cands.size() <= limit) return {cands.size(), 0};
  auto by_pos = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Puts the first candidate beyond the page at index limit; its position is where the next page
  // would start.
  std::nth_element(cands.begin(), cands.begin() + static_cast<std::ptrdiff_t>(limit), cands.end(), by_pos);
  uint64_t k = cands[limit].first;
  bool all_k = true;
  for (std::size_t i = 0; i < limit; ++i)
    if (cands[i].first != k) {
      all_k = false;
      break;
    }
  // A cursor cannot point between elements of equal position, so such a group is never split. With
  // limit 2, positions 5,7,7,9 give a page of 5 and next 7. Positions 7,7,7,9 would give an empty
  // page and no progress, so k becomes 8 and the page takes all three sevens.
  if (all_k) k += 1;
  // Everything below k first; the order inside the page carries no meaning.
  auto mid = std::partition(cands.begin(), cands.end(), [k](const auto& c) { return c.first < k; });
  const std::size_t taken = static_cast<std::size_t>(mid - cands.begin());
  const bool rest = taken < cands.size();
  return {taken, rest ? k : 0};
}

ScanPage scan_page(std::span<const std::string_view> elements, uint64_t cursor, int64_t count, std::size_t total) {
  // COUNT is raised to 1/1024 of the collection when that is larger, which bounds the number of
  // passes over all elements: a total of 1,000,000 gives pages of at least 976.
  const std::size_t limit =
      std::max<std::size_t>({static_cast<std::size_t>(count > 0 ? count : 1), total / 1024, 1});
  std::vector<std::pair<uint64_t, std::size_t>> cands;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const uint64_t p = scan_position(elements[i]);
    if (p >= cursor) cands.emplace_back(p, i);
  }
  ScanPage page;
  if (cands.empty()) return page;
  auto [taken, next] = cut_page(cands, limit);
  page.indices.reserve(taken);
  for (std::size_t i = 0; i < taken; ++i) page.indices.push_back(cands[i].second);
  page.next = next;
  return page;
}

}  // namespace velmor::commands::helpers
