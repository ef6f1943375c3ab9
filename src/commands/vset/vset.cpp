// Vector-set family: dispatch and argument counts, the readers the commands
// share (VALUES vectors, FP32 blobs, strict integers, f32 text), and VADD.
#include "commands/vset/vset.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text.h"
#include "commands/vset/vset_internal.h"
#include "commands/vset_filter/filter.h"
#include "resp/errors.h"

namespace velmor::commands::vset {

namespace detail {

Reply wrong_args(std::string_view name) { return err(resp::errors::wrong_arity(base::ascii_lower(name))); }

void write_array_header(Reply& out, uint64_t n) {
  out += '*';
  resp::write::push_decimal(out, n);
  out += "\r\n";
}

std::pair<Found, types::VelmorValue> shared_handle(const CommandContext& ctx, std::string_view key) {
  const store::ShardRead r = shard(ctx, key).read();
  const std::optional<store::shard_map::ValueRef> v = r.map().get(key);
  if (!v) return {Found::Missing, {}};
  if (v->kind() != types::Kind::VectorSet) return {Found::WrongType, {}};
  return {Found::Set, v->to_value()};
}

}  // namespace detail

using namespace detail;

// ---- Shared readers and writers ------------------------------------------------

std::optional<int64_t> strict_integer(std::string_view s) noexcept {
  const bool negative = !s.empty() && s[0] == '-';
  const std::string_view digits = negative ? s.substr(1) : s;
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  return base::read_signed(s);
}

void decode_fp32_into(std::string_view blob, std::vector<float>& out) {
  out.resize(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = 0;
    for (std::size_t b = 0; b < 4; ++b) bits |= static_cast<uint32_t>(static_cast<unsigned char>(blob[4 * i + b])) << (8 * b);
    out[i] = std::bit_cast<float>(bits);
  }
}

std::vector<float> decode_fp32(std::string_view blob) {
  std::vector<float> v;
  decode_fp32_into(blob, v);
  return v;
}

std::string format_f32(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // The shortest digits that read back as v, then laid out positionally.
  char sci[32];
  const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  char out[96];  // a float spans 1e-45 to 3.4e38
  return std::string(out, resp::write::write_positional(std::string_view(sci, static_cast<std::size_t>(r.ptr - sci)), out));
}

float score_of(vector::DistanceMetric m, float d) noexcept {
  switch (m) {
    case vector::DistanceMetric::L2: return 1.0f / (1.0f + d);
    case vector::DistanceMetric::Cosine: return d * -0.5f + 1.0f;
    case vector::DistanceMetric::Ip: break;
  }
  return 1.0f - d;
}

helpers::Or<std::size_t> read_values_vector(Argv argv, std::size_t count_index, std::vector<float>& out,
                                            bool& general) {
  using Result = helpers::Or<std::size_t>;
  const std::string_view count_arg = argv[count_index];
  if (!base::is_valid_utf8(count_arg)) return Result::error(err("ERR VALUES count must be UTF-8"));
  const std::optional<uint64_t> count = base::read_unsigned(count_arg, UINT64_MAX);
  if (!count) return Result::error(err("ERR VALUES count must be an integer"));
  const std::size_t first = count_index + 1;
  if (argv.size() - first < *count) return Result::error(err("ERR not enough values for VALUES vector"));
  // Every element is written below: a buffer of the same size keeps its
  // contents rather than being cleared first.
  out.resize(*count);
  float* dst = out.data();
  general = false;
  const std::string_view* arg = argv.data() + first;
  for (std::size_t i = 0; i < *count; ++i) {
    if (vset_filter::parse_plain_f32(arg[i], dst[i])) continue;
    if (!base::is_valid_utf8(arg[i])) return Result::error(err("ERR vector value must be UTF-8"));
    const std::optional<float> f = vset_filter::parse_f32(arg[i]);
    if (!f) return Result::error(err("ERR vector value must be a float"));
    dst[i] = *f;
    general = true;
  }
  return first + *count;
}

helpers::Or<std::pair<std::vector<float>, std::size_t>> parse_values_vector(Argv argv, std::size_t count_index) {
  using Result = helpers::Or<std::pair<std::vector<float>, std::size_t>>;
  std::vector<float> v;
  bool general = false;
  auto next = read_values_vector(argv, count_index, v, general);
  if (!next.ok()) return Result::error(next.take_error());
  return std::make_pair(std::move(v), next.value());
}

// ---- VADD ------------------------------------------------------------------------

namespace {

constexpr std::string_view INVALID_VECTOR = "ERR invalid vector specification";
constexpr std::string_view INVALID_DISTANCE = "ERR invalid DISTANCE: use COSINE, L2 or IP";

struct Addition {
  // The vector, in the calling thread's buffer (vector_buffer()).
  std::span<const float> vector;
  std::string_view name;
  std::optional<std::string> attributes;
  std::optional<vector::DistanceMetric> metric;
};

// Where VADD reads its vector: one buffer a thread, reused, so an add
// allocates nothing for it. A command runs through on its thread, so one
// buffer serves every add; one left large by a huge vector is given back.
std::vector<float>& vector_buffer() {
  thread_local std::vector<float> buffer;
  return buffer;
}
constexpr std::size_t KEPT_BUFFER_FLOATS = 16384;

helpers::Or<Addition> parse_vadd(Argv argv) {
  using Result = helpers::Or<Addition>;
  Addition a;
  std::size_t form = 2;
  if (base::is_valid_utf8(argv[2]) && base::ascii_iequal(argv[2], "REDUCE"))
    return Result::error(err("ERR REDUCE is not supported by Velmor: vectors are kept at the dimension they are given"));
  if (base::ascii_iequal(argv[2], "DISTANCE")) {
    a.metric = vector::metric_from_str(argv[3]);
    if (!a.metric) return Result::error(err(INVALID_DISTANCE));
    form = 4;
  }
  // The vector: VALUES n v1..vn or FP32 blob.
  std::vector<float>& buffer = vector_buffer();
  std::size_t next = 0;
  // Only the general reader and a blob can give a NaN: a plain decimal is a
  // number.
  bool maybe_nan = true;
  if (base::ascii_iequal(argv[form], "VALUES")) {
    if (form + 1 >= argv.size()) return Result::error(err(INVALID_VECTOR));
    auto parsed = read_values_vector(argv, form + 1, buffer, maybe_nan);
    if (!parsed.ok() || buffer.empty()) return Result::error(err(INVALID_VECTOR));
    next = parsed.value();
  } else if (base::ascii_iequal(argv[form], "FP32")) {
    if (form + 1 >= argv.size()) return Result::error(err(INVALID_VECTOR));
    const std::string_view blob = argv[form + 1];
    if (blob.empty() || blob.size() % 4 != 0) return Result::error(err(INVALID_VECTOR));
    decode_fp32_into(blob, buffer);
    next = form + 2;
  } else {
    return Result::error(err(INVALID_VECTOR));
  }
  a.vector = buffer;
  if (maybe_nan)
    for (float f : a.vector)
      if (std::isnan(f)) return Result::error(err(INVALID_VECTOR));
  if (next >= argv.size()) return Result::error(wrong_args("VADD"));
  a.name = argv[next];
  for (std::size_t i = next + 1; i < argv.size(); ++i) {
    const std::string_view opt = argv[i];
    if (base::ascii_iequal(opt, "Q8") || base::ascii_iequal(opt, "BIN") || base::ascii_iequal(opt, "CAS") ||
        base::ascii_iequal(opt, "NOQUANT"))
      continue;
    const bool ef = base::ascii_iequal(opt, "EF"), m = base::ascii_iequal(opt, "M");
    const bool setattr = base::ascii_iequal(opt, "SETATTR"), distance = base::ascii_iequal(opt, "DISTANCE");
    if (i + 1 >= argv.size() || !(ef || m || setattr || distance))
      return Result::error(err("ERR invalid option after element"));
    const std::string_view value = argv[++i];
    if (ef || m) {
      const std::optional<int64_t> n = strict_integer(value);
      const int64_t lo = ef ? 1 : 4, hi = ef ? 1000000 : 4096;
      if (!n || *n < lo || *n > hi) return Result::error(err(ef ? "ERR invalid EF" : "ERR invalid M"));
    } else if (setattr) {
      a.attributes = base::to_utf8_lossy(value);
    } else {
      a.metric = vector::metric_from_str(value);
      if (!a.metric) return Result::error(err(INVALID_DISTANCE));
    }
  }
  return a;
}

// Stores the element; true when it is new. Under the set's write lock.
bool put(VectorSetInner& s, const Addition& a, types::AttrText& attributes) {
  return s.put(a.name, a.vector, std::move(attributes));
}

// The error for a set that cannot take the addition, if any. Under the
// set's lock.
std::optional<Reply> refusal(const VectorSetInner& s, const Addition& a) {
  if (s.dimension() != a.vector.size()) {
    std::string text = "ERR Vector dimension mismatch - got ";
    text += std::to_string(a.vector.size());
    text += " but set has ";
    text += std::to_string(s.dimension());
    return err(text);
  }
  if (a.metric && *a.metric != s.metric) return err("ERR asked distance mismatch with existing vector set");
  return std::nullopt;
}

// The index of the element name, read ahead of the full parse from the
// vector's form and count; 0 when the arguments show none.
std::size_t element_index(Argv argv) noexcept {
  std::size_t form = 2;
  if (argv.size() > 4 && base::ascii_iequal(argv[2], "DISTANCE")) form = 4;
  if (form + 2 >= argv.size()) return 0;
  if (base::ascii_iequal(argv[form], "FP32")) return form + 2;
  if (!base::ascii_iequal(argv[form], "VALUES")) return 0;
  const std::optional<uint64_t> count = base::read_unsigned(argv[form + 1], UINT64_MAX);
  if (!count || *count >= argv.size() - (form + 2)) return 0;
  return form + 2 + static_cast<std::size_t>(*count);
}

// A counted reference to the set under `key` when it is a set, taken
// before the vector is read: the set's memory that the store
// reads first (its row table's head, the name index's slots for the
// element) is then fetched while the vector is read, instead of one miss
// after another once it is. Best effort: a set a writer holds is not
// waited for.
types::VelmorValue warm_set(const CommandContext& ctx, std::string_view key, Argv argv) {
  const store::ShardRead r = shard(ctx, key).read();
  const std::optional<store::shard_map::ValueRef> v = r.map().get(key);
  if (!v || v->kind() != types::Kind::VectorSet) return {};
  VSetObject& obj = v->value().object<VectorSetInner>();
  if (!obj.lock.try_lock_shared()) return {};
  // Nothing here waits for the set's memory (not even to see whether it has
  // elements: the store tests that).
  if (const std::size_t name = element_index(argv); name != 0) std::as_const(obj.value).prefetch(argv[name]);
  obj.lock.unlock_shared();
  return v->to_value();
}

}  // namespace

Reply detail::vadd(CommandContext& ctx) {
  const Argv argv = ctx.argv;
  struct Trim {
    ~Trim() {
      std::vector<float>& buffer = vector_buffer();
      if (buffer.capacity() > KEPT_BUFFER_FLOATS) std::vector<float>().swap(buffer);
    }
  } trim;
  const std::string_view key = argv[1];
  types::VelmorValue early = warm_set(ctx, key, argv);
  auto parsed = parse_vadd(argv);
  if (!parsed.ok()) return parsed.take_error();
  Addition& a = parsed.value();
  const std::size_t dim = a.vector.size();
  types::AttrText attributes(a.attributes);

  if (early.kind() == types::Kind::VectorSet) {
    // The set found before the vector was read: dimension and metric (fixed
    // for a set's life), then the store, under its write lock. A set
    // without elements: the lookups below decide.
    VSetObject& obj = early.object<VectorSetInner>();
    types::WriteGuard g(obj.lock);
    VectorSetInner& s = obj.value;
    if (std::optional<Reply> no = refusal(s, a)) return std::move(*no);
    if (!s.empty()) return resp::write::resp_integer(put(s, a, attributes) ? 1 : 0);
  }
  for (;;) {
    types::VelmorValue handle;
    // A set with elements is found under the shard's read lock, so the adds
    // of a hot key do not queue for its shard; only creation, a set without
    // elements and the wrong kind go on to the write lock.
    {
      const store::ShardRead r = shard(ctx, key).read();
      const std::optional<store::shard_map::ValueRef> v = r.map().get(key);
      if (v && v->kind() == types::Kind::VectorSet) {
        VSetObject& obj = v->value().object<VectorSetInner>();
        types::ReadGuard g(obj.lock);
        const VectorSetInner& s = std::as_const(obj.value);
        if (std::optional<Reply> no = refusal(s, a)) return std::move(*no);
        if (!s.empty()) handle = v->to_value();
      }
    }
    if (handle.kind() != types::Kind::VectorSet) {
      store::ShardWrite wr = shard(ctx, key).write();
      const std::optional<store::shard_map::ValueRef> v = wr.map().get(key);
      if (!v) {
        // A new set is stored with its first element already in it.
        VectorSetInner s = VectorSetInner::with_metric(dim, a.metric.value_or(vector::DistanceMetric::Cosine));
        put(s, a, attributes);
        std::optional<store::shard_map::Taken> replaced =
            wr.map().insert(key, types::VelmorValue::from_vector_set(std::move(s)));
        wr.release();
        return resp::write::resp_integer(1);
      }
      if (v->kind() != types::Kind::VectorSet) return wrongtype();
      VSetObject& obj = v->value().object<VectorSetInner>();
      bool empty = false;
      {
        types::ReadGuard g(obj.lock);
        const VectorSetInner& s = std::as_const(obj.value);
        if (std::optional<Reply> no = refusal(s, a)) return std::move(*no);
        empty = s.empty();
      }
      if (empty) {
        // A set without elements may be on its way out of the keyspace (the
        // pipeline removes emptied sets under the shard write lock): store
        // while that lock keeps it in place.
        types::WriteGuard g(obj.lock);
        const bool added = put(obj.value, a, attributes);
        return resp::write::resp_integer(added ? 1 : 0);
      }
      handle = v->to_value();
    }
    VSetObject& obj = handle.object<VectorSetInner>();
    types::WriteGuard g(obj.lock);
    VectorSetInner& s = obj.value;
    // Emptied since the lookup: go round again under the shard lock.
    if (s.empty()) continue;
    return resp::write::resp_integer(put(s, a, attributes) ? 1 : 0);
  }
}

// ---- Dispatch ---------------------------------------------------------------------

namespace {

enum class Count : uint8_t { Exactly, AtLeast, TwoOrThree };

bool count_ok(std::size_t argc, Count rule, std::size_t n) {
  switch (rule) {
    case Count::Exactly: return argc == n;
    case Count::AtLeast: return argc >= n;
    case Count::TwoOrThree: return argc == 2 || argc == 3;
  }
  return false;
}

Reply checked(CommandContext& ctx, std::string_view name, Count rule, std::size_t n, Reply (*run)(CommandContext&)) {
  if (!count_ok(ctx.argv.size(), rule, n)) return wrong_args(name);
  return run(ctx);
}

}  // namespace

MaybeReply handle(CommandContext& ctx, std::string_view name) {
  switch (name.size()) {
    case 4:
      if (name == "VADD") return checked(ctx, name, Count::AtLeast, 5, vadd);
      if (name == "VREM") return checked(ctx, name, Count::AtLeast, 3, vrem);
      if (name == "VSIM") return checked(ctx, name, Count::AtLeast, 4, vsim);
      if (name == "VDIM") return checked(ctx, name, Count::Exactly, 2, vdim);
      if (name == "VEMB") return checked(ctx, name, Count::AtLeast, 3, vemb);
      break;
    case 5:
      if (name == "VCARD") return checked(ctx, name, Count::Exactly, 2, vcard);
      if (name == "VINFO") return checked(ctx, name, Count::Exactly, 2, vinfo);
      break;
    case 6:
      if (name == "VLINKS") return checked(ctx, name, Count::AtLeast, 3, vlinks);
      if (name == "VRANGE") return checked(ctx, name, Count::AtLeast, 4, vrange);
      break;
    case 8:
      if (name == "VGETATTR") return checked(ctx, name, Count::Exactly, 3, vgetattr);
      if (name == "VSETATTR") return checked(ctx, name, Count::Exactly, 4, vsetattr);
      break;
    case 9:
      if (name == "VISMEMBER") return checked(ctx, name, Count::Exactly, 3, vismember);
      break;
    case 11:
      if (name == "VRANDMEMBER") return checked(ctx, name, Count::TwoOrThree, 0, vrandmember);
      break;
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace velmor::commands::vset
