// BITFIELD and BITFIELD_RO: integer fields of 1 to 64 bits at any bit offset,
// run on a private copy that is stored back once, only when it changed.
#include <string>
#include <vector>

#include "commands/bitmap/bitmap.h"
#include "resp/errors.h"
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

uint64_t read_bits(const std::string& buf, uint64_t off, unsigned w) {
  uint64_t v = 0;
  for (unsigned k = 0; k < w; ++k) {
    const uint64_t bit = off + k;
    const uint64_t byte = bit / 8;
    const unsigned b = byte < buf.size() ? (static_cast<unsigned char>(buf[byte]) >> (7 - bit % 8)) & 1u : 0u;
    v = (v << 1) | b;
  }
  return v;
}

void write_bits(std::string& buf, uint64_t off, unsigned w, uint64_t v) {
  const uint64_t need = (off + w + 7) / 8;
  if (buf.size() < need) buf.resize(need, '\0');
  for (unsigned k = 0; k < w; ++k) {
    const uint64_t bit = off + k;
    const unsigned b = static_cast<unsigned>((v >> (w - 1 - k)) & 1u);
    unsigned char& c = reinterpret_cast<unsigned char&>(buf[bit / 8]);
    const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit % 8));
    c = b ? (c | mask) : (c & static_cast<unsigned char>(~mask));
  }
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
  // The value as read, held by reference: it is copied off the lock, since
  // it may be big.
  types::shared_bytes::SharedBytes read;
  {
    store::ShardRead r = shard(ctx, key).read();
    if (auto v = r.map().get(key)) {
      if (!v->is_string()) return err(strings::detail::WRONGTYPE);
      read = v->as_str().to_shared();
    }
  }
  const std::string_view original = read.view();
  if (a.size() == 2) {
    ctx.left_unchanged = true;
    return resp::write::resp_array({});
  }
  std::string buf(original);
  enum class Mode { Wrap, Sat, Fail } mode = Mode::Wrap;
  std::vector<Reply> elems;
  bool wrote = false;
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
    const bool sgn = enc->first;
    const unsigned w = enc->second;
    const uint64_t raw = read_bits(buf, *off, w);
    int64_t cur;
    if (sgn && w < 64 && (raw >> (w - 1)) & 1u) cur = static_cast<int64_t>(raw | (~uint64_t{0} << w));
    else cur = static_cast<int64_t>(raw);
    if (is_get) {
      elems.push_back(resp::write::resp_integer(cur));
      i += 3;
      continue;
    }
    const __int128 arg = parse_i128_or_zero(a[i + 3]);
    i += 4;
    const __int128 min = sgn ? -(static_cast<__int128>(1) << (w - 1)) : 0;
    const __int128 max = sgn ? (static_cast<__int128>(1) << (w - 1)) - 1 : (static_cast<__int128>(1) << w) - 1;
    // The modular sum is exact for WRAP (2^w divides 2^128); an overflowing
    // sum is out of range on the side of the increment's sign.
    const unsigned __int128 wrapped = op == "SET" ? static_cast<unsigned __int128>(arg)
                                                  : static_cast<unsigned __int128>(static_cast<__int128>(cur)) +
                                                        static_cast<unsigned __int128>(arg);
    __int128 cand;
    if (op == "SET") cand = arg;
    else if (__builtin_add_overflow(static_cast<__int128>(cur), arg, &cand)) cand = arg < 0 ? min - 1 : max + 1;
    __int128 next = cand;
    if (cand < min || cand > max) {
      if (mode == Mode::Fail) {
        elems.push_back(resp::write::resp_null_for(ctx.protocol));
        continue;
      }
      if (mode == Mode::Sat) {
        next = cand > max ? max : min;
      } else {
        const unsigned __int128 mask = (static_cast<unsigned __int128>(1) << w) - 1;
        const unsigned __int128 bits = wrapped & mask;
        next = static_cast<__int128>(bits);
        if (sgn && (bits >> (w - 1)) & 1u) next -= static_cast<__int128>(static_cast<unsigned __int128>(1) << w);
      }
    }
    write_bits(buf, *off, w, static_cast<uint64_t>(static_cast<unsigned __int128>(next)));
    wrote = true;
    elems.push_back(resp::write::resp_integer(op == "SET" ? cur : static_cast<int64_t>(next)));
  }
  if (!wrote || buf == original) {
    ctx.left_unchanged = true;
  } else {
    // A big value is copied into its own bytes before the shard is locked; a
    // small one goes straight into the key's entry.
    types::shared_bytes::SharedBytes fresh;
    if (buf.size() >= strings::detail::BIG_STRING) {
      fresh = types::shared_bytes::SharedBytes::make(buf);
      std::string().swap(buf);
    }
    std::optional<store::shard_map::Taken> old;
    store::ShardWrite w = shard(ctx, key).write();
    old = fresh ? w.map().insert(key, types::VelmorValue::from_string(std::move(fresh))) : w.map().insert_str(key, buf);
    w.release();
  }
  return resp::write::resp_array(std::move(elems));
}

}  // namespace velmor::commands::bitmap
