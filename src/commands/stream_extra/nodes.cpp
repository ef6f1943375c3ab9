// The node model, the two trimming walks, the exact rewrite of an approximate
// trim, and the settings they read.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "base/names.h"
#include "base/text.h"
#include "commands/stream_extra/stream_extra.h"
#include "config/settings_in_force.h"

namespace velmor::commands::stream_extra {

namespace {

constexpr auto R = std::memory_order_relaxed;

// b must lie between 1 and 63, since a shift by 64 is undefined.
uint64_t rotl(uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) noexcept {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// Assembles up to eight bytes one at a time, so neither alignment nor host byte order matters; n =
// 0 gives 0.
uint64_t load_le(const unsigned char* p, std::size_t n) noexcept {
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// SipHash-1-3, keys 0 and 0.
uint64_t siphash13(std::string_view bytes) noexcept {
  uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
           v3 = 0x7465646279746573ULL;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  const std::size_t whole = n - n % 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    const uint64_t m = load_le(p + i, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The closing block carries the length's low byte on top and the 0 to 7 leftover bytes below. It
  // is mixed in even when the length is a multiple of eight.
  const uint64_t last = (static_cast<uint64_t>(n & 0xff) << 56) | load_le(p + whole, n - whole);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// Zero-based position of the first live entry, counting every removal as if it came from the
// front: 250 added and 200 present gives 50. Node starts use the same scale.
uint64_t first_live(const StreamInner& s) noexcept {
  const uint64_t len = s.entries.size();
  return s.entries_added > len ? s.entries_added - len : 0;
}

void drop_from_pels(StreamInner& s, StreamId id) {
  for (auto& [name, g] : s.groups) g.pending.erase(id);
}

}  // namespace

uint64_t node_max_entries() noexcept {
  const int64_t n = config::in_force::STREAM_NODE_MAX_ENTRIES.load(R);
  return n < 1 ? 100 : static_cast<uint64_t>(n);
}

// 0 stands for no byte budget, and record_append then limits nodes by entry count alone.
uint64_t node_max_bytes() noexcept {
  const int64_t b = config::in_force::STREAM_NODE_MAX_BYTES.load(R);
  return b < 1 ? 0 : static_cast<uint64_t>(b);
}

// Hashes only the field names, at the even positions. Each is preceded by its length so that
// "ab","c" and "a","bc" differ; the order of names matters too.
uint64_t field_list_hash(std::span<const std::string_view> items) noexcept {
  std::string buf;
  for (std::size_t i = 0; i < items.size(); i += 2) {
    const uint64_t len = items[i].size();
    for (int b = 0; b < 8; ++b) buf.push_back(static_cast<char>(len >> (8 * b)));
    buf.append(items[i]);
  }
  return siphash13(buf);
}

// Decides whether an entry joins the newest node or opens another, using estimated sizes. For
// field "temp" with value "21", f is 6 and v is 4: joining adds 10 bytes if the names match the
// node's, 17 if not, and a new node starts at 29.
void record_append(StreamInner& s, std::span<const std::string_view> items) {
  const uint64_t n = node_max_entries();
  const uint64_t budget = node_max_bytes();
  const uint64_t h = field_list_hash(items);
  uint64_t f = 0, v = 0;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    f += items[i].size() + 2;
    v += items[i + 1].size() + 2;
  }
  const uint64_t fields_extra = h == s.node_fields_hash ? 0 : f + 1;
  const bool joins = s.node_entries > 0 && !s.entries.empty() && s.node_entries < n &&
                     (budget == 0 || s.node_bytes + v + 6 + fields_extra < budget);
  if (joins) {
    s.node_entries += 1;
    s.node_bytes += v + 6 + fields_extra;
  } else {
    // A node is known by its first entry's zero-based position. That holds only while
    // entries_added does not yet count the entry being appended.
    s.nodes.push_back(s.entries_added);
    s.node_entries = 1;
    s.node_bytes = f + v + 19;
    s.node_fields_hash = h;
  }
  // The front node is dropped once the second one starts at or before the first live entry, so the
  // node holding that entry is kept.
  const uint64_t first = first_live(s);
  while (s.nodes.size() >= 2 && s.nodes[1] <= first) s.nodes.pop_front();
}

// For KeepRef, removes whole nodes from the front and stops at the first that cannot go entirely.
// Other policies must look at entries one by one and use trim_walk.
uint64_t trim_stream_approx(StreamInner& s, const Criterion& c, TrimRefs policy, uint64_t limit, uint64_t n) {
  if (policy != TrimRefs::KeepRef) return trim_walk(s, c, policy, limit);
  if (n < 1) n = 100;
  uint64_t removed = 0;
  while (!s.entries.empty()) {
    const uint64_t len = s.entries.size();
    const uint64_t first = first_live(s);
    // Without recorded nodes, boundaries are assumed at multiples of n: first = 250 and n = 100
    // gives a span of 50. A recorded node starting later shortens that span; otherwise the span
    // runs to the next node's start, or to the stream's end. It is at least 1, so the loop always
    // advances.
    uint64_t span = n - first % n;
    if (!s.nodes.empty()) {
      if (s.nodes.front() > first) {
        span = std::min(span, s.nodes.front() - first);
      } else {
        const auto next = std::upper_bound(s.nodes.begin(), s.nodes.end(), first);
        span = next == s.nodes.end() ? len : *next - first;
      }
    }
    const uint64_t k = std::min(len, span);
    // A node is never split to fit the limit: with two nodes of 60 and a limit of 100, only 60
    // entries go.
    if (limit != 0 && removed + k > limit) break;
    auto end = std::next(s.entries.begin(), static_cast<std::ptrdiff_t>(k));
    // With 250 entries, k = 100 and maxlen = 160, removal would leave 150, so the node stays. For
    // MINID the node's last ID must be below the threshold.
    if (c.by_maxlen) {
      if (len - k < c.maxlen) break;
    } else if (std::prev(end)->first >= c.minid) {
      break;
    }
    s.entries.erase(s.entries.begin(), end);
    removed += k;
  }
  return removed;
}

// Removes entry by entry, oldest first. Under Acked, referenced entries are stepped over and stay,
// so the stream can end longer than maxlen; they do not count towards the limit.
uint64_t trim_walk(StreamInner& s, const Criterion& c, TrimRefs policy, uint64_t limit) {
  uint64_t removed = 0;
  auto it = s.entries.begin();
  while (it != s.entries.end()) {
    if (c.by_maxlen ? s.entries.size() <= c.maxlen : it->first >= c.minid) break;
    if (policy == TrimRefs::Acked && !s.groups.empty() && referenced(s, it->first)) {
      ++it;
      continue;
    }
    // Copied because erasing the entry invalidates the key, which DelRef still needs.
    const StreamId id = it->first;
    it = s.entries.erase(it);
    if (policy == TrimRefs::DelRef) drop_from_pels(s, id);
    ++removed;
    if (limit != 0 && removed >= limit) break;
  }
  return removed;
}

// Rewrites the arguments to state what the trim achieved, so s must be the stream as the trim left
// it. "MAXLEN ~ 1000 LIMIT 50" with 1040 entries left becomes "MAXLEN = 1040". end is updated for
// the caller when arguments are removed.
void exact_trim_args(std::vector<std::string>& args, std::size_t& end, const StreamInner& s, TrimRefs policy) {
  end = std::min(end, args.size());
  std::size_t i = 2;
  while (i < end) {
    const bool maxlen = base::is_word(args[i], "MAXLEN");
    if ((maxlen || base::is_word(args[i], "MINID")) && i + 1 < end && args[i + 1] == "~") {
      args[i + 1] = "=";
      if (i + 2 < args.size()) {
        if (maxlen) {
          args[i + 2] = std::to_string(s.entries.size());
        } else if (policy != TrimRefs::Acked) {
          // The first survivor's ID removes exactly what lies before it. An empty stream has none,
          // so the given threshold stays.
          if (!s.entries.empty()) args[i + 2] = s.entries.begin()->first.to_string();
        } else if (const auto threshold = StreamId::parse(args[i + 2])) {
          // Referenced survivors may precede the point the trim reached, so the first unreferenced
          // one below the threshold marks it. If there is none, the original threshold already
          // describes the result.
          for (const auto& [id, entry] : s.entries) {
            if (id >= *threshold) break;
            if (!referenced(s, id)) {
              args[i + 2] = id.to_string();
              break;
            }
          }
        }
      }
      i += 3;
    } else if (base::is_word(args[i], "LIMIT") && i + 1 < end) {
      // LIMIT is accepted only with "~", so it goes together with its count, and i stays put to
      // look at what moved into its place.
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i + 2));
      end -= 2;
    } else {
      i += 1;
    }
  }
}

// Accepts only the canonical spelling: "0" and "-12" pass, while "+5", "007", "-0" and "-" are
// refused before any conversion.
std::optional<int64_t> strict_integer(std::string_view t) noexcept {
  if (t.empty() || t[0] == '+') return std::nullopt;
  const bool neg = t[0] == '-';
  const std::string_view digits = neg ? t.substr(1) : t;
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0') || (neg && digits == "0")) return std::nullopt;
  for (char ch : digits)
    if (ch < '0' || ch > '9') return std::nullopt;
  return base::read_signed(t);
}

}  // namespace velmor::commands::stream_extra
