// BITFIELD and BITFIELD_RO: integer fields of 1 to 64 bits at any bit offset.
// The operations are parsed first, then run on the value as an overlay (the
// stored bytes with the bytes changed so far laid over them), so a command
// costs what its fields touch: the changed bytes are written into the value
// once, in place where the key alone holds it (string_edit.h), and nothing is
// stored when no byte changed.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "commands/bitmap/bitmap.h"
#include "resp/errors.h"
#include "commands/strings/string_edit.h"
#include "commands/strings/strings_internal.h"
#include "base/text.h"

namespace velmor::commands::bitmap {

using strings::detail::err;
using strings::detail::shard;

namespace {

constexpr std::string_view BAD_TYPE =
    "ERR Invalid bitfield type. Use something like i16 u8. Note that u64 is not supported but i64 is.";
constexpr std::string_view BAD_OFFSET = resp::errors::BIT_OFFSET;

__int128 parse_i128_or_zero(std::string_view t) {
  if (!strings::detail::valid_utf8(t) || t.empty()) return 0;
  bool neg = false;
  std::size_t i = 0;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    i = 1;
  }
  if (i == t.size()) return 0;
  unsigned __int128 v = 0;
  const unsigned __int128 lim = (static_cast<unsigned __int128>(1) << 127);
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return 0;
    v = v * 10 + static_cast<unsigned>(t[i] - '0');
    if (v > lim) return 0;
  }
  if (neg) return v == lim ? static_cast<__int128>(v) : -static_cast<__int128>(v);
  if (v == lim) return 0;
  return static_cast<__int128>(v);
}

// The value as the operations see it: the stored bytes with the bytes the
// operations changed laid over them, and its length so far.
class Overlay {
 public:
  explicit Overlay(std::string_view base) : base_(base), len_(base.size()) {}
  unsigned char at(uint64_t i) const {
    if (auto it = changed_.find(i); it != changed_.end()) return it->second;
    return i < base_.size() ? static_cast<unsigned char>(base_[i]) : 0;
  }
  void put(uint64_t i, unsigned char c) { changed_[i] = c; }
  void lengthen(uint64_t n) { len_ = std::max<uint64_t>(len_, n); }
  uint64_t size() const noexcept { return len_; }
  // Whether the value still equals the stored one, byte for byte.
  bool unchanged() const {
    if (len_ != base_.size()) return false;
    return std::all_of(changed_.begin(), changed_.end(),
                       [&](const auto& c) { return static_cast<unsigned char>(base_[c.first]) == c.second; });
  }
  // Writes the changed bytes into `bytes`, which holds the stored value
  // lengthened to size().
  void apply(char* bytes) const {
    for (const auto& [i, c] : changed_) bytes[i] = static_cast<char>(c);
  }

 private:
  std::string_view base_;
  uint64_t len_;
  std::map<uint64_t, unsigned char> changed_;
};

// The w bits from bit `off` (first bit most significant), byte by byte.
uint64_t read_bits(const Overlay& o, uint64_t off, unsigned w) {
  uint64_t v = 0;
  const uint64_t end = off + w;
  for (uint64_t bit = off; bit < end;) {
    const unsigned from = static_cast<unsigned>(bit % 8);
    const unsigned n = static_cast<unsigned>(std::min<uint64_t>(8 - from, end - bit));
    const unsigned chunk = (static_cast<unsigned>(o.at(bit / 8)) >> (8 - from - n)) & ((1u << n) - 1);
    v = (v << n) | chunk;
    bit += n;
  }
  return v;
}

// Writes the w low bits of v from bit `off`; the value grows with zero bytes
// to cover them.
void write_bits(Overlay& o, uint64_t off, unsigned w, uint64_t v) {
  o.lengthen((off + w + 7) / 8);
  const uint64_t end = off + w;
  for (uint64_t bit = off; bit < end;) {
    const unsigned from = static_cast<unsigned>(bit % 8);
    const unsigned n = static_cast<unsigned>(std::min<uint64_t>(8 - from, end - bit));
    const unsigned shift = 8 - from - n;
    const unsigned mask = ((1u << n) - 1) << shift;
    const unsigned chunk = static_cast<unsigned>(v >> (end - bit - n)) & ((1u << n) - 1);
    const unsigned char c = o.at(bit / 8);
    o.put(bit / 8, static_cast<unsigned char>((c & ~mask) | (chunk << shift)));
    bit += n;
  }
}

enum class Mode { Wrap, Sat, Fail };

struct Op {
  enum class Kind { Get, Set, Incr } kind;
  bool sgn;
  unsigned w;
  uint64_t off;
  __int128 arg;  // SET's value or INCRBY's increment
  Mode mode;     // the overflow mode in force
};

// The command's operations, or the error that ends it.
std::variant<std::vector<Op>, Reply> parse_ops(const Argv& a, bool read_only) {
  std::vector<Op> ops;
  Mode mode = Mode::Wrap;
  for (std::size_t i = 2; i < a.size();) {
    auto up = strings::detail::valid_utf8(a[i]) ? strings::detail::upper_word(a[i], 8) : std::nullopt;
    if (!up || up->empty()) return err(resp::errors::SYNTAX);
    const std::string& op = *up;
    if (op == "OVERFLOW") {
      if (i + 1 >= a.size()) return err(resp::errors::SYNTAX);
      auto m = strings::detail::upper_word(a[i + 1], 4);
      if (m && *m == "WRAP") mode = Mode::Wrap;
      else if (m && *m == "SAT") mode = Mode::Sat;
      else if (m && *m == "FAIL") mode = Mode::Fail;
      else return err("ERR Invalid OVERFLOW type specified");
      i += 2;
      continue;
    }
    const bool is_get = op == "GET";
    if (!is_get && op != "SET" && op != "INCRBY") return err(resp::errors::SYNTAX);
    if (!is_get && read_only) return err("ERR BITFIELD_RO only supports the GET subcommand");
    const std::size_t need = is_get ? 2 : 3;
    if (i + need >= a.size()) return err(resp::errors::SYNTAX);
    auto enc = parse_encoding(a[i + 1]);
    if (!enc) return err(BAD_TYPE);
    auto off = parse_bitfield_offset(a[i + 2], enc->second);
    if (!off) return err(BAD_OFFSET);
    Op o{is_get ? Op::Kind::Get : op == "SET" ? Op::Kind::Set : Op::Kind::Incr, enc->first, enc->second, *off, 0,
         mode};
    if (!is_get) o.arg = parse_i128_or_zero(a[i + 3]);
    ops.push_back(o);
    i += is_get ? 3 : 4;
  }
  return ops;
}

// Runs the operations on `o` in order; the reply's elements, and whether any
// SET or INCRBY wrote.
std::pair<std::vector<Reply>, bool> run_ops(const std::vector<Op>& ops, Overlay& o, uint8_t protocol) {
  std::vector<Reply> elems;
  elems.reserve(ops.size());
  bool wrote = false;
  for (const Op& op : ops) {
    const bool sgn = op.sgn;
    const unsigned w = op.w;
    const uint64_t raw = read_bits(o, op.off, w);
    int64_t cur;
    if (sgn && w < 64 && (raw >> (w - 1)) & 1u) cur = static_cast<int64_t>(raw | (~uint64_t{0} << w));
    else cur = static_cast<int64_t>(raw);
    if (op.kind == Op::Kind::Get) {
      elems.push_back(resp::write::resp_integer(cur));
      continue;
    }
    const bool is_set = op.kind == Op::Kind::Set;
    const __int128 arg = op.arg;
    const __int128 min = sgn ? -(static_cast<__int128>(1) << (w - 1)) : 0;
    const __int128 max = sgn ? (static_cast<__int128>(1) << (w - 1)) - 1 : (static_cast<__int128>(1) << w) - 1;
    // The modular sum is exact for WRAP (2^w divides 2^128); an overflowing
    // sum is out of range on the side of the increment's sign.
    const unsigned __int128 wrapped = is_set ? static_cast<unsigned __int128>(arg)
                                             : static_cast<unsigned __int128>(static_cast<__int128>(cur)) +
                                                   static_cast<unsigned __int128>(arg);
    __int128 cand;
    if (is_set) cand = arg;
    else if (__builtin_add_overflow(static_cast<__int128>(cur), arg, &cand)) cand = arg < 0 ? min - 1 : max + 1;
    __int128 next = cand;
    if (cand < min || cand > max) {
      if (op.mode == Mode::Fail) {
        elems.push_back(resp::write::resp_null_for(protocol));
        continue;
      }
      if (op.mode == Mode::Sat) {
        next = cand > max ? max : min;
      } else {
        const unsigned __int128 mask = (static_cast<unsigned __int128>(1) << w) - 1;
        const unsigned __int128 bits = wrapped & mask;
        next = static_cast<__int128>(bits);
        if (sgn && (bits >> (w - 1)) & 1u) next -= static_cast<__int128>(static_cast<unsigned __int128>(1) << w);
      }
    }
    write_bits(o, op.off, w, static_cast<uint64_t>(static_cast<unsigned __int128>(next)));
    wrote = true;
    elems.push_back(resp::write::resp_integer(is_set ? cur : static_cast<int64_t>(next)));
  }
  return {std::move(elems), wrote};
}

}  // namespace

std::optional<std::pair<bool, unsigned>> parse_encoding(std::string_view t) {
  if (t.size() < 2 || (t[0] != 'i' && t[0] != 'u')) return std::nullopt;
  const bool is_signed = t[0] == 'i';
  auto w = base::read_unsigned(t.substr(1), 64);
  if (!w || *w == 0 || (!is_signed && *w == 64)) return std::nullopt;
  return std::make_pair(is_signed, static_cast<unsigned>(*w));
}

std::optional<uint64_t> parse_bitfield_offset(std::string_view t, unsigned width) {
  bool mul = false;
  if (!t.empty() && t[0] == '#') {
    mul = true;
    t.remove_prefix(1);
  }
  auto v = base::read_unsigned(t, UINT64_MAX / 64);
  if (!v) return std::nullopt;
  const uint64_t off = mul ? *v * width : *v;
  if (off >= (uint64_t{1} << 32)) return std::nullopt;
  return off;
}

Reply cmd_bitfield(CommandContext& ctx, bool read_only) {
  const Argv& a = ctx.argv;
  if (a.size() < 2) return err(resp::errors::wrong_arity("bitfield"));
  const std::string_view key = a[1];
  // Errors of the operations depend on nothing stored, but a key of another
  // kind is answered first.
  std::variant<std::vector<Op>, Reply> parsed = parse_ops(a, read_only);
  const std::vector<Op>* ops = std::get_if<std::vector<Op>>(&parsed);
  const bool writes =
      ops && std::any_of(ops->begin(), ops->end(), [](const Op& op) { return op.kind != Op::Kind::Get; });
  if (!writes) {
    store::ShardRead r = shard(ctx, key).read();
    std::string_view value;
    if (auto v = r.map().get(key)) {
      if (!v->is_string()) return err(strings::detail::WRONGTYPE);
      value = v->as_str().view();
    }
    if (a.size() == 2) {
      ctx.left_unchanged = true;
      return resp::write::resp_array({});
    }
    if (!ops) return std::move(std::get<Reply>(parsed));
    // Only GETs: they read the stored bytes under the read lock.
    Overlay o(value);
    std::vector<Reply> elems = run_ops(*ops, o, ctx.protocol).first;
    ctx.left_unchanged = true;
    return resp::write::resp_array(std::move(elems));
  }
  std::optional<Overlay> result;
  std::vector<Reply> elems;
  strings::detail::Edited out = strings::detail::edit_string(
      ctx, key,
      [&](std::optional<std::string_view> now) -> std::variant<Reply, std::size_t> {
        result.emplace(now.value_or(std::string_view()));
        auto [replies, wrote] = run_ops(*ops, *result, ctx.protocol);
        elems = std::move(replies);
        if (!wrote || result->unchanged()) {
          ctx.left_unchanged = true;
          return resp::write::resp_array(std::move(elems));
        }
        return static_cast<std::size_t>(result->size());
      },
      [&](char* bytes, std::size_t, std::size_t) {
        result->apply(bytes);
        return resp::write::resp_array(std::move(elems));
      });
  return std::move(out.reply);
}

}  // namespace velmor::commands::bitmap
