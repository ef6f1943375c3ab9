// VSIM and VLINKS: exhaustive similarity search over a set. Every element of
// the query's dimension is measured with vector::distance; only the COUNT
// nearest are kept (a bounded heap during the scan) and sorted.
#include <algorithm>
#include <bit>
#include <span>

#include "base/text.h"
#include "commands/vset/vset_internal.h"
#include "commands/vset_filter/filter.h"
#include "resp/errors.h"

namespace velmor::commands::vset::detail {

namespace w = resp::write;

namespace {

std::string filter_syntax() { return resp::errors::syntax_because(" in FILTER expression"); }
constexpr std::string_view FILTER_TOO_DEEP = "ERR FILTER expression nested too deeply (more than 128 levels)";
static_assert(vset_filter::MAX_NESTING == 128);
// VLINKS names at most this many neighbours.
constexpr std::size_t LINKS = 16;

struct Candidate {
  float distance;
  VectorSetInner::Row row;
};

// The IEEE total order of f32 as a signed integer: -NaN < -inf < ... < -0 <
// +0 < ... < +inf < +NaN.
inline int32_t order_key(float f) noexcept {
  const int32_t i = std::bit_cast<int32_t>(f);
  return i ^ static_cast<int32_t>(static_cast<uint32_t>(i >> 31) >> 1);
}

bool nearer(const Candidate& a, const Candidate& b) noexcept { return order_key(a.distance) < order_key(b.distance); }

// The `count` nearest of the candidates offered, kept as they come: while
// fewer than `count` are known every candidate is kept, then a newcomer
// replaces the farthest kept one when it is nearer (a heap, farthest on top).
// When `count` is at least the number that can come, all are kept and only
// sorted at the end.
class Nearest {
 public:
  Nearest(uint64_t count, std::size_t most) : count_(count), keep_all_(count >= most) {
    kept_.reserve(keep_all_ ? most : static_cast<std::size_t>(count));
  }
  void offer(float distance, VectorSetInner::Row row) {
    if (keep_all_ || kept_.size() < count_) {
      kept_.push_back(Candidate{distance, row});
      if (!keep_all_) std::push_heap(kept_.begin(), kept_.end(), nearer);
      return;
    }
    if (count_ == 0 || order_key(distance) >= order_key(kept_.front().distance)) return;
    std::pop_heap(kept_.begin(), kept_.end(), nearer);
    kept_.back() = Candidate{distance, row};
    std::push_heap(kept_.begin(), kept_.end(), nearer);
  }
  // The kept candidates, nearest first.
  std::vector<Candidate> take_sorted() {
    std::sort(kept_.begin(), kept_.end(), nearer);
    return std::move(kept_);
  }

 private:
  uint64_t count_;
  bool keep_all_;
  std::vector<Candidate> kept_;
};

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
      if (i + 1 >= argv.size() || !base::is_valid_utf8(argv[i + 1])) return err(filter_syntax());
      vset_filter::Refusal why = vset_filter::Refusal::kSyntax;
      filter = vset_filter::parse(argv[i + 1], &why);
      if (!filter) return why == vset_filter::Refusal::kTooDeep ? err(FILTER_TOO_DEEP) : err(filter_syntax());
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
    const std::optional<VectorSetInner::Row> row = s.find(q.element);
    if (!row) return err("ERR element not found in vector set");
    const std::span<const float> v = s.vector(*row);
    q.vector.assign(v.begin(), v.end());
  }

  // Every element has the set's dimension: a query of another matches none.
  // The elements the filter keeps are measured, run by run of contiguous
  // vectors.
  const std::size_t dim = s.dimension();
  Nearest nearest(count, s.size());
  if (q.vector.size() == dim) {
    std::optional<vset_filter::Evaluator> eval;
    if (filter) eval.emplace(*filter);
    s.for_each_run([&](VectorSetInner::Row first, VectorSetInner::Row n, const float* vectors) {
      for (VectorSetInner::Row i = 0; i < n; ++i) {
        if (eval) {
          const types::AttrText& attrs = s.attributes(first + i);
          if (!eval->matches(attrs ? std::optional<std::string_view>(*attrs) : std::nullopt)) continue;
        }
        nearest.offer(vector::distance(s.metric, q.vector, std::span<const float>(vectors + i * dim, dim)), first + i);
      }
    });
  }
  const std::vector<Candidate> nearest_first = nearest.take_sorted();

  Reply out;
  write_array_header(out, nearest_first.size() * (1 + (withscores ? 1 : 0) + (withattribs ? 1 : 0)));
  for (const Candidate& c : nearest_first) {
    w::write_bulk(out, s.name(c.row));
    if (withscores) w::write_bulk(out, format_f32(score_of(s.metric, c.distance)));
    if (withattribs) {
      const types::AttrText& attrs = s.attributes(c.row);
      w::write_bulk(out, attrs ? *attrs : std::string_view("{}"));
    }
  }
  return out;
}

Reply vlinks(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  const bool withscores = argv.size() >= 4 && base::is_valid_utf8(argv[3]) && argv[3].size() == 10 &&
                          base::ascii_iequal(argv[3], "WITHSCORES");
  Reply out;
  const Found f = read_set(ctx, argv[1], [&](const VectorSetInner& s) {
    const std::optional<VectorSetInner::Row> self = s.find(argv[2]);
    if (!self) {
      out = NULL_BULK;
      return;
    }
    const std::span<const float> stored = s.vector(*self);
    const std::vector<float> v(stored.begin(), stored.end());
    const std::size_t dim = s.dimension();
    Nearest nearest(LINKS, s.size());
    s.for_each_run([&](VectorSetInner::Row first, VectorSetInner::Row n, const float* vectors) {
      for (VectorSetInner::Row i = 0; i < n; ++i)
        if (first + i != *self)
          nearest.offer(vector::distance(s.metric, v, std::span<const float>(vectors + i * dim, dim)), first + i);
    });
    const std::vector<Candidate> cands = nearest.take_sorted();
    write_array_header(out, 1);
    write_array_header(out, cands.size() * (withscores ? 2 : 1));
    for (const Candidate& c : cands) {
      w::write_bulk(out, s.name(c.row));
      if (withscores) w::write_bulk(out, format_f32(score_of(s.metric, c.distance)));
    }
  });
  if (f == Found::WrongType) return wrongtype();
  if (f == Found::Missing) return Reply(NULL_BULK);
  return out;
}

}  // namespace velmor::commands::vset::detail
