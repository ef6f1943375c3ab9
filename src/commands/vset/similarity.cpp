// VSIM and VLINKS: exhaustive similarity search over a set. Every element of
// the query's dimension is measured with vector::distance; only the COUNT
// nearest are sorted.
#include <algorithm>
#include <bit>
#include <span>

#include "base/text.h"
#include "commands/vset/vset_internal.h"
#include "commands/vset_filter/filter.h"

namespace velmor::commands::vset::detail {

namespace w = resp::write;

namespace {

constexpr std::string_view FILTER_SYNTAX = "ERR syntax error in FILTER expression";
// VLINKS names at most this many neighbours.
constexpr std::size_t LINKS = 16;
// How many candidates ahead the scan prefetches.
constexpr std::size_t AHEAD = 8;

struct Candidate {
  float distance;
  const types::key_bytes::KeyBytes* name;
  const VSetEntry* entry;
  const float* vector;  // the entry's, read without going back to the map
};

// The IEEE total order of f32 as a signed integer: -NaN < -inf < ... < -0 <
// +0 < ... < +inf < +NaN.
inline int32_t order_key(float f) noexcept {
  const int32_t i = std::bit_cast<int32_t>(f);
  return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}

bool nearer(const Candidate& a, const Candidate& b) noexcept { return order_key(a.distance) < order_key(b.distance); }

// The `count` nearest first, sorted; the rest dropped.
void select_nearest(std::vector<Candidate>& c, uint64_t count) {
  if (count < c.size()) {
    std::nth_element(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(count), c.end(), nearer);
    c.resize(count);
  }
  std::sort(c.begin(), c.end(), nearer);
}

struct Query {
  enum class Form : uint8_t { Element, Vector } form = Form::Vector;
  std::string_view element;
  std::vector<float> vector;
  std::size_t options = 4;  // index of the first option argument
};

}  // namespace

Reply vsim(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  const std::string_view form = argv[2];
  if (!base::is_valid_utf8(form)) return err("ERR encoding must be UTF-8");
  Query q;
  if (base::ascii_iequal(form, "ELE")) {
    q.form = Query::Form::Element;
    q.element = argv[3];
  } else if (base::ascii_iequal(form, "FP32")) {
    if (argv[3].size() % 4 != 0) return err("ERR FP32 blob must be a multiple of 4 bytes");
    q.vector = decode_fp32(argv[3]);
  } else if (base::ascii_iequal(form, "VALUES")) {
    auto parsed = parse_values_vector(argv, 3);
    if (!parsed.ok()) return parsed.take_error();
    q.vector = std::move(parsed.value().first);
    q.options = parsed.value().second;
  } else {
    return err("ERR expected ELE, FP32, or VALUES");
  }

  uint64_t count = 10;
  bool withscores = false, withattribs = false;
  std::optional<vset_filter::Filter> filter;
  for (std::size_t i = q.options; i < argv.size();) {
    const std::string_view word = argv[i];
    if (!base::is_valid_utf8(word)) {
      ++i;
      continue;
    }
    if (base::ascii_iequal(word, "WITHSCORES")) {
      withscores = true;
      ++i;
    } else if (base::ascii_iequal(word, "WITHATTRIBS")) {
      withattribs = true;
      ++i;
    } else if (base::ascii_iequal(word, "COUNT")) {
      if (i + 1 < argv.size() && base::is_valid_utf8(argv[i + 1]))
        if (const std::optional<uint64_t> n = base::read_unsigned(argv[i + 1], UINT64_MAX)) count = *n;
      i += 2;
    } else if (base::ascii_iequal(word, "FILTER")) {
      if (i + 1 >= argv.size() || !base::is_valid_utf8(argv[i + 1])) return err(FILTER_SYNTAX);
      filter = vset_filter::parse(argv[i + 1]);
      if (!filter) return err(FILTER_SYNTAX);
      i += 2;
    } else if (base::ascii_iequal(word, "EF") || base::ascii_iequal(word, "FILTER-EF")) {
      i += 2;
    } else {
      ++i;  // TRUTH, NOTHREAD and any other word
    }
  }

  auto [found, handle] = shared_handle(ctx, argv[1]);
  if (found == Found::Missing) return Reply(EMPTY_ARRAY);
  if (found == Found::WrongType) return wrongtype();
  VSetObject& obj = handle.object<VectorSetInner>();
  types::ReadGuard g(obj.lock);
  const VectorSetInner& s = std::as_const(obj.value);
  if (q.form == Query::Form::Element) {
    const auto it = s.elements.find(q.element);
    if (it == s.elements.end()) return err("ERR element not found in vector set");
    q.vector = it->second.vector;
  }

  // Three passes over the candidates, each prefetching a few elements ahead:
  // the elements of the query's dimension (a walk of the map's slots), those
  // the filter keeps (their attribute texts live elsewhere on the heap), then
  // the distances (so do the vectors).
  std::vector<Candidate> cands;
  cands.reserve(s.size());
  for (const auto& [name, e] : s.elements)
    if (e.vector.size() == q.vector.size()) cands.push_back(Candidate{0.0f, &name, &e, e.vector.data()});
  if (filter) {
    vset_filter::Evaluator eval(*filter);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < cands.size(); ++i) {
      if (i + AHEAD < cands.size() && cands[i + AHEAD].entry->attributes)
        __builtin_prefetch((*cands[i + AHEAD].entry->attributes).data());
      const VSetEntry& e = *cands[i].entry;
      const std::optional<std::string_view> attrs =
          e.attributes ? std::optional<std::string_view>(*e.attributes) : std::nullopt;
      if (eval.matches(attrs)) cands[kept++] = cands[i];
    }
    cands.resize(kept);
  }
  for (std::size_t i = 0; i < cands.size(); ++i) {
    if (i + AHEAD < cands.size()) {
      const float* next = cands[i + AHEAD].vector;
      for (std::size_t b = 0; b < q.vector.size() && b < 64; b += 16) __builtin_prefetch(next + b);
    }
    cands[i].distance = vector::distance(s.metric, q.vector, std::span<const float>(cands[i].vector, q.vector.size()));
  }
  select_nearest(cands, count);

  Reply out;
  write_array_header(out, cands.size() * (1 + (withscores ? 1 : 0) + (withattribs ? 1 : 0)));
  for (const Candidate& c : cands) {
    w::write_bulk(out, c.name->view());
    if (withscores) w::write_bulk(out, format_f32(score_of(s.metric, c.distance)));
    if (withattribs) w::write_bulk(out, c.entry->attributes ? std::string_view(*c.entry->attributes) : "{}");
  }
  return out;
}

Reply vlinks(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  const bool withscores = argv.size() >= 4 && base::is_valid_utf8(argv[3]) && argv[3].size() == 10 &&
                          base::ascii_iequal(argv[3], "WITHSCORES");
  Reply out;
  const Found f = read_set(ctx, argv[1], [&](const VectorSetInner& s) {
    const auto it = s.elements.find(argv[2]);
    if (it == s.elements.end()) {
      out = NULL_BULK;
      return;
    }
    const std::vector<float> v = it->second.vector;
    std::vector<Candidate> cands;
    cands.reserve(s.size());
    for (const auto& [name, e] : s.elements) {
      if (name.view() == argv[2]) continue;
      cands.push_back(Candidate{vector::distance(s.metric, v, e.vector), &name, &e, e.vector.data()});
    }
    std::sort(cands.begin(), cands.end(), nearer);
    if (cands.size() > LINKS) cands.resize(LINKS);
    write_array_header(out, 1);
    write_array_header(out, cands.size() * (withscores ? 2 : 1));
    for (const Candidate& c : cands) {
      w::write_bulk(out, c.name->view());
      if (withscores) w::write_bulk(out, format_f32(score_of(s.metric, c.distance)));
    }
  });
  if (f == Found::WrongType) return wrongtype();
  if (f == Found::Missing) return Reply(NULL_BULK);
  return out;
}

}  // namespace velmor::commands::vset::detail
