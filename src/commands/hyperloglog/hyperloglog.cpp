// HyperLogLog: sketch layout, hashing, registers, estimator and commands.
#include "keyspace/expiry.h"
#include "commands/hyperloglog/hyperloglog.h"

#include <cmath>
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/names.h"
#include "config/settings_in_force.h"
#include "commands/strings/string_edit.h"
#include "commands/strings/strings_internal.h"
#include "replication/digest.h"
#include "resp/errors.h"


namespace velmor::commands::hyperloglog {

using strings::detail::err;
using strings::detail::shard;

namespace {

// Reply for a value that carries the sketch header but whose sparse body cannot be decoded.
// NOT_HLL below covers strings that fail the header or dense size checks.
constexpr std::string_view INVALIDOBJ = "INVALIDOBJ Corrupted HLL object detected";
constexpr std::string_view NOT_HLL = "WRONGTYPE Key is not a valid HyperLogLog string value.";

// 16384 one-byte registers from the packed array (4 registers per 3 bytes),
// so unions and histograms run without per-register bit arithmetic.
void unpack(const uint8_t* regs, uint8_t* out) noexcept {
  // Three bytes hold four 6-bit registers, lowest bits first. Bytes 0x81 0x30 0x10 give 1, 2, 3
  // and 4: the second takes the top two bits of 0x81 (2) and the low four of 0x30 (0), and the
  // third takes the high four of 0x30 (3).
  for (std::size_t i = 0, j = 0; i < BODY; i += 3, j += 4) {
    const unsigned b0 = regs[i], b1 = regs[i + 1], b2 = regs[i + 2];
    out[j] = static_cast<uint8_t>(b0 & 63u);
    out[j + 1] = static_cast<uint8_t>(((b0 >> 6) | (b1 << 2)) & 63u);
    out[j + 2] = static_cast<uint8_t>(((b1 >> 4) | (b2 << 4)) & 63u);
    out[j + 3] = static_cast<uint8_t>(b2 >> 2);
  }
}
// Inverse of unpack. REQUIRES every input register to be below 64: values are not masked here, so
// a larger one would spill into its neighbour's bits. Maxima of unpacked registers stay within
// that range.
void pack(const uint8_t* in, uint8_t* regs) noexcept {
  for (std::size_t i = 0, j = 0; i < BODY; i += 3, j += 4) {
    regs[i] = static_cast<uint8_t>(in[j] | (in[j + 1] << 6));
    regs[i + 1] = static_cast<uint8_t>((in[j + 1] >> 2) | (in[j + 2] << 4));
    regs[i + 2] = static_cast<uint8_t>((in[j + 2] >> 4) | (in[j + 3] << 2));
  }
}
// Folds the packed registers into an unpacked union (maximum per register).
void max_into(std::vector<uint8_t>& uni, const std::string& packed) {
  // `packed` must hold BODY bytes of registers without a header, as hll_registers returns them. A
  // maximum is idempotent, so folding the same sketch in twice changes nothing.
  uint8_t tmp[REGISTERS];
  unpack(reinterpret_cast<const uint8_t*>(packed.data()), tmp);
  for (std::size_t k = 0; k < REGISTERS; ++k) uni[k] = std::max(uni[k], tmp[k]);
}

// Meaningful only when c.invalid is set. classify_hll reports a bad magic, an unknown format byte
// or a wrong dense size as Dense, so Sparse here means that the header was accepted and the body
// was malformed.
std::string_view classify_error(const Classified& c) { return c.kind == HllKind::Sparse ? INVALIDOBJ : NOT_HLL; }

// The result picks registers in stored sketches, so changing any step here would make an element
// already counted land in another register and be counted again.
uint64_t murmur64a(std::string_view key, uint64_t seed) noexcept {
  const uint64_t m = 0xc6a4a7935bd1e995ULL;
  const int r = 47;
  const std::size_t len = key.size();
  uint64_t h = seed ^ (len * m);
  const unsigned char* data = reinterpret_cast<const unsigned char*>(key.data());
  const std::size_t blocks = len / 8;
  for (std::size_t i = 0; i < blocks; ++i) {
    uint64_t k;
    // memcpy reads the block without needing `data` to be aligned to eight bytes.
    std::memcpy(&k, data + 8 * i, 8);  // little-endian host
    k *= m;
    k ^= k >> r;
    k *= m;
    h ^= k;
    h *= m;
  }
  const unsigned char* tail = data + 8 * blocks;
  // Folds in the 1 to 7 bytes left after the whole blocks. An 11-byte key has one block, then
  // enters at case 3 and falls through bytes 10, 9 and 8 before the single multiply. A length
  // divisible by 8 skips the switch, multiply included.
  switch (len & 7) {
    case 7: h ^= uint64_t(tail[6]) << 48; [[fallthrough]];
    case 6: h ^= uint64_t(tail[5]) << 40; [[fallthrough]];
    case 5: h ^= uint64_t(tail[4]) << 32; [[fallthrough]];
    case 4: h ^= uint64_t(tail[3]) << 24; [[fallthrough]];
    case 3: h ^= uint64_t(tail[2]) << 16; [[fallthrough]];
    case 2: h ^= uint64_t(tail[1]) << 8; [[fallthrough]];
    case 1:
      h ^= uint64_t(tail[0]);
      h *= m;
  }
  h ^= h >> r;
  h *= m;
  h ^= h >> r;
  return h;
}

// (register index, count) of an element under a format.
std::pair<std::size_t, uint8_t> hash_element(std::string_view e, bool legacy) noexcept {
  if (!legacy) {
    const uint64_t h = murmur64a(e, 0xadc83b19ULL);
    // The low 14 bits select the register and the other 50 supply the count. The extra bit at
    // position 50 bounds the trailing-zero scan and keeps its argument nonzero, so counts run from
    // 1 to 51: if the upper 50 bits are all zero, the scan stops at 50 and the count is 51.
    const uint64_t rest = (h >> 14) | (uint64_t{1} << 50);
    return {static_cast<std::size_t>(h & 0x3FFF), static_cast<uint8_t>(1 + __builtin_ctzll(rest))};
  }
  // The legacy format hashes differently and splits the other way round: the top 14 bits are the
  // index, and leading zeros of the low 50 bits give the count. The two formats therefore put one
  // element in unrelated registers, which is why their sketches must not be merged.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : e) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  const uint64_t low = h & ((uint64_t{1} << 50) - 1);
  // A 50-bit value in a 64-bit word has at least 14 leading zeros, which are subtracted. With bit
  // 49 set the count is 1; with only bit 0 set it is 1 + (63 - 14) = 50. Zero is handled apart
  // because __builtin_clzll is undefined for it.
  const uint8_t count = low == 0 ? 63 : static_cast<uint8_t>(1 + (__builtin_clzll(low) - 14));
  return {static_cast<std::size_t>(h >> 50), count};
}

// Walks a sparse body: calls zero(run) and val(value, run); false when malformed
// (truncated XZERO, total above 16384, or final total not 16384). With
// `canonical` a zero run after a zero run also fails.
template <class Zero, class Val>
bool walk_sparse(std::string_view body, bool canonical, Zero&& zero, Val&& val) {
  // The callbacks receive the first register of the run as well as its length, and they run before
  // the rest of the body has been checked. A caller that builds something from them must discard
  // it when the result is false.
  if (body.empty()) return false;
  std::size_t total = 0, i = 0;
  bool prev_zero = false;
  while (i < body.size()) {
    const unsigned char b = static_cast<unsigned char>(body[i]);
    // Top bits 00: a one-byte zero run of 1 to 64 registers.
    if ((b & 0xC0) == 0x00) {
      if (canonical && prev_zero) return false;
      const std::size_t run = (b & 0x3F) + 1u;
      // Checked before the callback, so a callback never sees a register index at or above
      // REGISTERS and may write without its own bounds check.
      if (total + run > REGISTERS) return false;
      zero(total, run);
      total += run;
      prev_zero = true;
      i += 1;
    } else if ((b & 0xC0) == 0x40) {
      if (canonical && prev_zero) return false;
      if (i + 1 >= body.size()) return false;
      // Top bits 01: a two-byte zero run, six high bits then eight low bits, plus one. Bytes 0x7F
      // 0xFF give 63 * 256 + 255 + 1 = 16384, a whole empty sketch in one opcode.
      const std::size_t run = (b & 0x3Fu) * 256u + static_cast<unsigned char>(body[i + 1]) + 1u;
      if (total + run > REGISTERS) return false;
      zero(total, run);
      total += run;
      prev_zero = true;
      i += 2;
    } else {
      // Top bit 1: five bits of value minus one, two bits of run minus one, so values 1 to 32 over
      // 1 to 4 registers. Byte 0x84 is value 2 for one register. A larger register value has no
      // sparse form.
      const std::size_t run = (b & 3u) + 1u;
      if (total + run > REGISTERS) return false;
      val(total, static_cast<uint8_t>(((b >> 2) & 0x1F) + 1), run);
      total += run;
      prev_zero = false;
      i += 1;
    }
  }
  return total == REGISTERS;
}

bool well_formed_sparse(std::string_view body, bool canonical) {
  return walk_sparse(body, canonical, [](std::size_t, std::size_t) {}, [](std::size_t, uint8_t, std::size_t) {});
}

// The format in force: set at start from the option, changed by CONFIG SET.
bool redis_format_configured(const CommandContext&) {
  // Read afresh for each command that needs it. It decides the format of newly created sketches
  // only; an existing sketch keeps the one in its own header.
  return config::in_force::shared_services().repl.hll_redis.load(std::memory_order_relaxed);
}

// A header for a write replacing `old` (bytes 0-3 and 5-14 kept, byte 4 from the
// kind, byte 15 with its top bit set).
std::string header_for_write(std::string_view old, HllKind kind) {
  // `old` must be at least HEADER bytes long. Byte 15 is the most significant byte of the cached
  // count, so its top bit makes the count negative and cached_count ignores it; the other count
  // bytes can stay as they are.
  std::string h(old.substr(0, HEADER));
  h[4] = kind == HllKind::LegacyDense ? 1 : 0;
  h[15] = static_cast<char>(static_cast<unsigned char>(h[15]) | 0x80);
  return h;
}

// Stores header + registers at `key` (a live key keeps its deadline), over
// the old value's bytes where the key alone holds a string with room for it.
void save_dense_hll(const CommandContext& ctx, std::string_view key, std::string_view header,
                    const std::string& regs) {
  (void)strings::detail::edit_string(
      ctx, key, [](std::optional<std::string_view>) -> std::variant<Reply, std::size_t> { return DENSE_SIZE; },
      [&](char* bytes, std::size_t, std::size_t) {
        // REQUIRES `header` to have HEADER bytes and `regs` BODY bytes, since both copies use
        // fixed lengths. The size callback accepts any old value, so callers do their type and
        // format checks beforehand.
        std::memcpy(bytes, header.data(), HEADER);
        std::memcpy(bytes + HEADER, regs.data(), BODY);
        return Reply();
      });
}

// Outcome of reading one key: `wrong` for a non-string value, an empty `value` for no live key,
// otherwise the bytes. Whether those bytes form a sketch is left to the caller.
struct Read {
  bool wrong = false;
  std::optional<types::shared_bytes::SharedBytes> value;  // none: missing or due
};
Read get_optional_hll(const CommandContext& ctx, std::string_view key) {
  Read r;
  store::ShardRead g = shard(ctx, key).read();
  auto v = g.map().get(key);
  if (!v) return r;
  if (!v->is_string()) {
    r.wrong = true;
    return r;
  }
  // Taking shared bytes lets callers classify and decode after the shard's read hold has ended.
  // While the result lives, the key is not the sole holder of its bytes, so callers drop it before
  // writing back.
  r.value = v->as_str().to_shared();
  return r;
}

void expire_if_due(const CommandContext& ctx, std::string_view key) {
  strings::detail::expire_before_write(ctx, key);
}

// Whether adding the elements under a format raises any of the registers.
bool raises_any(const uint8_t* regs, Argv elements, bool legacy) noexcept {
  // Changes nothing, so it can run under a read lock. An equal count does not raise a register,
  // matching the test in hll_add, so a true result means that hll_add will change something.
  for (std::string_view e : elements) {
    auto [idx, count] = hash_element(e, legacy);
    if (count > get_register(regs, idx)) return true;
  }
  return false;
}

Reply cmd_pfadd(CommandContext& ctx) {
  if (ctx.argv.size() < 2) return err(resp::errors::wrong_arity("pfadd"));
  const std::string_view key = ctx.argv[1];
  expire_if_due(ctx, key);
  // Read once, so the whole command works with one format even if the setting changes meanwhile.
  const bool redis = redis_format_configured(ctx);
  // Without elements the command only makes sure that a sketch exists: 0 when a valid one is
  // there, 1 when an empty one is created.
  if (ctx.argv.size() == 2) {
    store::ShardWrite w = shard(ctx, key).write();
    if (auto v = w.map().get(key)) {
      if (!v->is_string()) return err(strings::detail::WRONGTYPE);
      const Classified c = classify_hll(v->as_str().view());
      if (c.invalid) return err(classify_error(c));
      return resp::write::resp_integer(0);
    }
    std::optional<store::shard_map::Taken> old =
        w.map().insert(key, types::VelmorValue::from_string(make_empty_hll_shared(redis)));
    // Released explicitly because `old` was declared after `w` and would be destroyed first; this
    // way whatever the insert displaced is destroyed after the release.
    w.release();
    return resp::write::resp_integer(1);
  }
  const Argv elements = ctx.argv.subspan(2);
  // Elements that raise no register answer 0 under the read lock alone.
  {
    store::ShardRead r = shard(ctx, key).read();
    if (auto v = r.map().get(key)) {
      if (!v->is_string()) return err(strings::detail::WRONGTYPE);
      const std::string_view value = v->as_str().view();
      const Classified c = classify_hll(value);
      if (c.invalid) return err(classify_error(c));
      std::optional<std::string> decoded;
      if (c.kind == HllKind::Sparse) {
        decoded = hll_registers(value, c.kind);
        if (!decoded) return err(INVALIDOBJ);
      }
      // Dense registers are read in place, which is valid only while `r` is held; sparse ones come
      // from the decoded copy. An absent key, or an element that raises a register, falls through
      // to the write.
      const uint8_t* regs = reinterpret_cast<const uint8_t*>(decoded ? decoded->data() : value.data() + HEADER);
      if (!raises_any(regs, elements, c.kind == HllKind::LegacyDense)) return resp::write::resp_integer(0);
    }
  }
  // Under the write lock the value is looked at again: it may have changed
  // since (a writer that takes no write-order lock).
  std::optional<HllKind> kind;       // nothing: the key is absent
  std::optional<std::string> decoded;  // a sparse sketch's registers
  return strings::detail::edit_string(
             ctx, key,
             [&](std::optional<std::string_view> now) -> std::variant<Reply, std::size_t> {
               // Both describe the value seen by this call and steer the fill step below, so they
               // are cleared before any early return.
               kind.reset();
               decoded.reset();
               if (!now) return DENSE_SIZE;
               const Classified c = classify_hll(*now);
               if (c.invalid) return err(classify_error(c));
               kind = c.kind;
               if (c.kind == HllKind::Sparse) {
                 decoded = hll_registers(*now, c.kind);
                 if (!decoded) return err(INVALIDOBJ);
               }
               const uint8_t* regs =
                   reinterpret_cast<const uint8_t*>(decoded ? decoded->data() : now->data() + HEADER);
               if (!raises_any(regs, elements, c.kind == HllKind::LegacyDense)) return resp::write::resp_integer(0);
               // The result is dense whatever the old form was, so a sparse sketch is converted by
               // the first PFADD that raises a register.
               return DENSE_SIZE;
             },
             [&](char* bytes, std::size_t, std::size_t) {
               // The header of a write: the old one's bytes 0-3 and 5-14 (an
               // empty sketch's for a new key), the format, and the cached
               // count marked stale.
               bool legacy;
               if (!kind) {
                 legacy = !redis;
                 std::memcpy(bytes, "HYLL", 4);
               } else {
                 // The stored format wins over the configured one, since the registers were filled
                 // with its hash. A sparse sketch counts as non-legacy and gets format byte 0.
                 legacy = *kind == HllKind::LegacyDense;
               }
               bytes[4] = legacy ? 1 : 0;
               bytes[15] = static_cast<char>(static_cast<unsigned char>(bytes[15]) | 0x80);
               uint8_t* regs = reinterpret_cast<uint8_t*>(bytes + HEADER);
               // Replaces the sparse opcodes with the decoded registers before any element is
               // added. For a dense sketch the step relies on its registers already being in
               // `bytes`.
               if (decoded) std::memcpy(regs, decoded->data(), BODY);
               for (std::string_view e : elements) hll_add(regs, e, legacy);
               return resp::write::resp_integer(1);
             })
      .reply;
}

Reply cmd_pfcount(CommandContext& ctx) {
  if (ctx.argv.size() < 2) return err(resp::errors::wrong_arity("pfcount"));
  if (ctx.argv.size() == 2) {
    const std::string_view key = ctx.argv[1];
    types::shared_bytes::SharedBytes held;
    uint64_t estimate = 0;
    // Everything under the read hold; nothing when the estimate was computed.
    auto read_phase = [&]() -> MaybeReply {
      store::ShardRead r = shard(ctx, key).read();
      auto v = r.map().get(key);
      if (!v) return std::nullopt;
      if (!v->is_string()) return err(strings::detail::WRONGTYPE);
      const std::string_view s = v->as_str().view();
      const Classified c = classify_hll(s);
      if (c.invalid) return err(classify_error(c));
      // A fresh cached count answers without decoding the registers, and nothing needs to be
      // written.
      if (auto cached = cached_count(s)) return resp::write::resp_integer(*cached);
      auto regs = hll_registers(s, c.kind);
      if (!regs) return err(INVALIDOBJ);
      estimate = hll_count(reinterpret_cast<const uint8_t*>(regs->data()));
      // Set only when an estimate was computed. Since read_phase also returns nothing for a
      // missing key, `held` is what tells the two cases apart below.
      held = v->as_str().to_shared();
      return std::nullopt;
    };
    if (MaybeReply early = read_phase()) return std::move(*early);
    if (!held) {
      // Missing or due. The lazy expiry takes the write lock, so it runs only
      // after the read hold has ended.
      strings::detail::expire_after_read_miss(ctx, key);
      return resp::write::resp_integer(0);
    }
    {
      std::optional<store::shard_map::Taken> old;
      store::ShardWrite w = shard(ctx, key).write();
      auto cur = w.map().get(key);
      // The estimate belongs to the bytes that were read. If a writer has changed them since,
      // storing it would put an old count on new registers and clear their stale mark, so it is
      // then only returned, not cached.
      if (cur && cur->is_string() && cur->as_str().view() == held.view()) {
        // While held, nobody could change those bytes in place; let go of
        // them, so that the key may be their only holder again.
        held = types::shared_bytes::SharedBytes();
        // Stores the estimate in bytes 8 to 15, lowest byte first, the layout cached_count reads.
        // An estimate of 300 writes 0x2C and 0x01, then six zeros, which also overwrites the stale
        // mark in byte 15.
        auto put_count = [&](char* bytes) {
          for (int b = 0; b < 8; ++b) bytes[8 + b] = static_cast<char>((estimate >> (8 * b)) & 0xFF);
        };
        if (auto sole = w.map().sole_string(key)) {
          put_count(sole->data());
        } else {
          // The bytes have another holder, so they must not change in place; the count goes into a
          // copy that replaces the value.
          std::string copy(cur->as_str().view());
          put_count(copy.data());
          old = w.map().insert_str(key, copy);
        }
      }
      w.release();
    }
    return resp::write::resp_integer(static_cast<int64_t>(estimate));
  }
  // Several keys are counted as the union of their registers. The cached counts are no use here,
  // because adding them would count an element present in two sketches twice. With no live key the
  // union stays zero and the reply is 0.
  std::vector<uint8_t> uni(REGISTERS, 0);
  std::optional<bool> legacy_known;
  for (std::size_t i = 1; i < ctx.argv.size(); ++i) {
    const std::string_view key = ctx.argv[i];
    Read r = get_optional_hll(ctx, key);
    if (r.wrong) return err(strings::detail::WRONGTYPE);
    if (!r.value) {
      strings::detail::expire_after_read_miss(ctx, key);
      continue;
    }
    const Classified c = classify_hll(r.value->view());
    if (c.invalid) return err(classify_error(c));
    const bool legacy = c.kind == HllKind::LegacyDense;
    // Sparse and non-legacy dense sketches share a hash and may be mixed; only legacy against
    // non-legacy is refused.
    if (legacy_known && *legacy_known != legacy) return err("ERR Cannot PFCOUNT HyperLogLogs with different hash formats.");
    legacy_known = legacy;
    auto regs = hll_registers(r.value->view(), c.kind);
    if (!regs) return err(INVALIDOBJ);
    max_into(uni, *regs);
  }
  std::string packed(BODY, '\0');
  pack(uni.data(), reinterpret_cast<uint8_t*>(packed.data()));
  return resp::write::resp_integer(static_cast<int64_t>(hll_count(reinterpret_cast<const uint8_t*>(packed.data()))));
}

Reply cmd_pfmerge(CommandContext& ctx) {
  if (ctx.argv.size() < 2) return err(resp::errors::wrong_arity("pfmerge"));
  const std::string_view dest = ctx.argv[1];
  std::vector<uint8_t> uni(REGISTERS, 0);
  std::optional<bool> legacy_known;
  std::optional<std::string> dest_header;
  // Validates one sketch and folds it into the union, returning an error reply or nothing. Writing
  // happens only after all inputs have passed, so an error leaves the destination's registers as
  // they were.
  auto merge_in = [&](const types::shared_bytes::SharedBytes& v, bool is_dest) -> std::optional<Reply> {
    const Classified c = classify_hll(v.view());
    if (c.invalid) return err(classify_error(c));
    const bool legacy = c.kind == HllKind::LegacyDense;
    if (legacy_known && *legacy_known != legacy) return err("ERR Cannot merge HyperLogLogs with different hash formats.");
    legacy_known = legacy;
    auto regs = hll_registers(v.view(), c.kind);
    if (!regs) return err(INVALIDOBJ);
    max_into(uni, *regs);
    if (is_dest) dest_header = header_for_write(v.view(), c.kind);
    return std::nullopt;
  };
  expire_if_due(ctx, dest);
  // An existing destination is part of the union, so its own elements survive the merge, and its
  // header is kept for the write.
  Read d = get_optional_hll(ctx, dest);
  if (d.wrong) return err(strings::detail::WRONGTYPE);
  if (d.value)
    if (auto e = merge_in(*d.value, true)) return std::move(*e);
  for (std::size_t i = 2; i < ctx.argv.size(); ++i) {
    expire_if_due(ctx, ctx.argv[i]);
    Read s = get_optional_hll(ctx, ctx.argv[i]);
    if (s.wrong) return err(strings::detail::WRONGTYPE);
    if (!s.value) continue;
    if (auto e = merge_in(*s.value, false)) return std::move(*e);
  }
  // The inputs decide the format. The setting counts only when neither the destination nor any
  // source exists, in which case an empty sketch is stored.
  const bool legacy = legacy_known ? *legacy_known : !redis_format_configured(ctx);
  std::string header;
  if (dest_header) {
    header = *dest_header;
    header[4] = legacy ? 1 : 0;
  } else {
    // Builds a new 16-byte header: 4 bytes of magic, 1 of format, 10 zeros and a last byte whose
    // top bit marks the cached count stale.
    header.assign("HYLL", 4);
    header.push_back(legacy ? 1 : 0);
    header.append(10, '\0');
    header.push_back(static_cast<char>(0x80));
  }
  std::string packed(BODY, '\0');
  pack(uni.data(), reinterpret_cast<uint8_t*>(packed.data()));
  // Held no longer, the destination may be written where it lies.
  d.value.reset();
  save_dense_hll(ctx, dest, header, packed);
  return resp::write::resp_simple("OK");
}

Reply cmd_pfdebug(CommandContext& ctx) {
  if (ctx.argv.size() != 3) return err(resp::errors::wrong_arity("pfdebug"));
  std::string sub;
  // An argument that fails the UTF-8 check leaves `sub` empty, so it matches no subcommand and its
  // raw bytes are not echoed in the error.
  if (strings::detail::valid_utf8(ctx.argv[1])) {
    sub.assign(ctx.argv[1]);
    for (char& c : sub)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  const std::string_view key = ctx.argv[2];
  if (commands::helpers::is_expired(ctx.services.store, ctx.db, key)) {
    commands::helpers::delete_key_if_expired(ctx.services.store, ctx.db, key);
    return err("ERR The specified key does not exist");
  }
  // The order of checks decides the error: a due key is reported as missing before the subcommand
  // is looked at, while an absent key is reported only once the subcommand is known.
  const bool known = sub == "GETREG" || sub == "DECODE" || sub == "ENCODING" || sub == "TODENSE" || sub == "RESET";
  if (!known) return err("ERR Unknown PFDEBUG subcommand '" + sub + "'");
  Read r = get_optional_hll(ctx, key);
  if (r.wrong) return err(strings::detail::WRONGTYPE);
  if (!r.value) return err("ERR The specified key does not exist");
  const std::string_view v = r.value->view();
  const Classified c = classify_hll(v);
  if (c.invalid) return err(classify_error(c));
  if (sub == "ENCODING") return resp::write::resp_simple(c.kind == HllKind::Sparse ? "sparse" : "dense");
  if (sub == "DECODE") {
    if (c.kind != HllKind::Sparse) return err("ERR HLL encoding is not sparse");
    auto text = sparse_description(v.substr(HEADER));
    if (!text) return err(INVALIDOBJ);
    return resp::write::resp_bulk(*text);
  }
  if (sub == "RESET") {
    // `v` points into r.value, so the header must be copied out before the reset. The reset lets
    // the key become the only holder, so that the write can reuse its bytes.
    const std::string header = header_for_write(v, c.kind);
    r.value.reset();
    save_dense_hll(ctx, key, header, std::string(BODY, '\0'));
    return resp::write::resp_simple("OK");
  }
  auto regs = hll_registers(v, c.kind);
  if (!regs) return err(INVALIDOBJ);
  if (sub == "GETREG") {
    // The array length is spelled out here and must equal REGISTERS, or the client would misread
    // the reply.
    std::string out("*16384\r\n");
    for (std::size_t k = 0; k < REGISTERS; ++k)
      resp::write::write_integer(out, get_register(reinterpret_cast<const uint8_t*>(regs->data()), k));
    return out;
  }
  // TODENSE
  if (c.kind != HllKind::Sparse) return resp::write::resp_integer(0);
  // Unlike other writes, this keeps bytes 8 to 15 untouched: the registers hold the same values in
  // another encoding, so a cached count, or its stale mark, is still right.
  std::string header(v.substr(0, HEADER));
  header[4] = 0;
  r.value.reset();
  save_dense_hll(ctx, key, header, *regs);
  return resp::write::resp_integer(1);
}

Reply cmd_pfselftest(CommandContext& ctx) {
  if (ctx.argv.size() != 1) return err(resp::errors::wrong_arity("pfselftest"));
  std::string regs(BODY, '\0');
  if (hll_count(reinterpret_cast<const uint8_t*>(regs.data())) != 0)
    return err("ERR HLL self-test failed: empty HLL returned non-zero count");
  for (uint64_t i = 0; i < 10000; ++i) {
    char b[8];
    // Copies the counter's eight bytes, giving 10000 distinct elements. The estimate may be off by
    // 2 percent either way.
    std::memcpy(b, &i, 8);
    hll_add(reinterpret_cast<uint8_t*>(regs.data()), std::string_view(b, 8), false);
  }
  const uint64_t est = hll_count(reinterpret_cast<const uint8_t*>(regs.data()));
  if (est < 9800 || est > 10200)
    return err("ERR HLL self-test failed: expected ~10000, got " + std::to_string(est));
  std::string r2(BODY, '\0');
  // Fills all registers before reading any back, so a write that damages a neighbour sharing its
  // byte shows up. The values cycle through all of 0 to 63.
  for (std::size_t i = 0; i < REGISTERS; ++i) set_register(reinterpret_cast<uint8_t*>(r2.data()), i, i % 64);
  for (std::size_t i = 0; i < REGISTERS; ++i) {
    const uint8_t got = get_register(reinterpret_cast<const uint8_t*>(r2.data()), i);
    if (got != i % 64)
      return err("ERR HLL self-test failed: register " + std::to_string(i) + " expected " + std::to_string(i % 64) +
                 " got " + std::to_string(got));
  }
  return resp::write::resp_simple("OK");
}

// The dataset and value digests leave a valid sketch's cached count out; the
// format is ours, so the check is installed from here before main runs.
bool valid_sketch(std::string_view bytes) noexcept { return !classify_hll(bytes).invalid; }
[[maybe_unused]] const bool DIGEST_CHECK_INSTALLED = (replication::digest::set_hll_check(&valid_sketch), true);

}  // namespace

Classified classify_hll(std::string_view v) noexcept {
  if (v.size() < HEADER || v.substr(0, 4) != "HYLL") return {true, HllKind::Dense};
  const unsigned char enc = static_cast<unsigned char>(v[4]);
  if (enc == 0) return {v.size() != DENSE_SIZE, HllKind::Dense};
  if (enc != 1) return {true, HllKind::Dense};
  const std::string_view body = v.substr(HEADER);
  // Format byte 1 is shared by sparse and legacy dense sketches, so size comes first: anything but
  // DENSE_SIZE can only be sparse.
  if (v.size() != DENSE_SIZE) return {!well_formed_sparse(body, false), HllKind::Sparse};
  // At exactly DENSE_SIZE the body could be either, and it is taken as sparse only if it parses
  // strictly to 16384 registers. An empty legacy sketch is all zero bytes, which read as
  // consecutive zero runs; the canonical rule rejects the second one, so it stays legacy dense.
  if (well_formed_sparse(body, true)) return {false, HllKind::Sparse};
  return {false, HllKind::LegacyDense};
}

std::optional<int64_t> cached_count(std::string_view v) noexcept {
  int64_t n;
  // REQUIRES at least HEADER bytes, which classify_hll has checked for valid sketches. Read as a
  // signed number, a stale mark in byte 15 makes it negative. Zero also counts as not cached, so a
  // newly made empty sketch is computed.
  std::memcpy(&n, v.data() + 8, 8);
  if (n > 0) return n;
  return std::nullopt;
}

std::optional<std::string> hll_registers(std::string_view v, HllKind kind) {
  if (kind != HllKind::Sparse) return std::string(v.substr(HEADER, BODY));
  // Starts from zero registers, so zero runs need no work and only value runs are written.
  std::string regs(BODY, '\0');
  auto* p = reinterpret_cast<uint8_t*>(regs.data());
  const bool ok = walk_sparse(
      v.substr(HEADER), false, [](std::size_t, std::size_t) {},
      [&](std::size_t at, uint8_t value, std::size_t run) {
        for (std::size_t k = 0; k < run; ++k) set_register(p, at + k, value);
      });
  if (!ok) return std::nullopt;
  return regs;
}

uint8_t get_register(const uint8_t* regs, std::size_t i) noexcept {
  const std::size_t bit = i * 6, b = bit / 8, s = bit % 8;
  unsigned v = regs[b];
  // A register can straddle two bytes, so two are loaded. The last one, 16383, starts at bit
  // 98298: byte 12287, shift 2. It fits in that byte, and the guard stops a read past the array.
  if (b + 1 < BODY) v |= static_cast<unsigned>(regs[b + 1]) << 8;
  return static_cast<uint8_t>((v >> s) & 63u);
}

void set_register(uint8_t* regs, std::size_t i, uint8_t value) noexcept {
  const std::size_t bit = i * 6, b = bit / 8, s = bit % 8;
  unsigned v = regs[b];
  if (b + 1 < BODY) v |= static_cast<unsigned>(regs[b + 1]) << 8;
  // Clears and replaces just the six bits of register i, keeping its neighbours. For register 1
  // and value 5 the shift is 6, so 0x140 is merged in: 0x40 in byte 0 and 0x01 in byte 1.
  v = (v & ~(63u << s)) | (static_cast<unsigned>(value & 63u) << s);
  regs[b] = static_cast<uint8_t>(v & 0xFF);
  if (b + 1 < BODY) regs[b + 1] = static_cast<uint8_t>(v >> 8);
}

bool hll_add(uint8_t* regs, std::string_view element, bool legacy) noexcept {
  auto [idx, count] = hash_element(element, legacy);
  if (count <= get_register(regs, idx)) return false;
  set_register(regs, idx, count);
  return true;
}

uint64_t hll_count(const uint8_t* regs) noexcept {
  const double m = static_cast<double>(REGISTERS);
  uint8_t one[REGISTERS];
  unpack(regs, one);
  // Six-bit registers reach 63 at most, so 64 slots cover any input, including bytes written by a
  // client.
  uint32_t hist[64] = {};
  for (std::size_t i = 0; i < REGISTERS; ++i) ++hist[one[i]];
  double c[64];
  for (int k = 0; k < 64; ++k) c[k] = hist[k];
  // Series term for registers at the top count of 51. With none of them x is 1 and the result is
  // 0. The loop ends once another term no longer changes the double.
  auto tau = [](double x) {
    if (x == 0.0 || x == 1.0) return 0.0;
    double t = 1 - x, y = 1;
    for (;;) {
      x = std::sqrt(x);
      y = y / 2;
      const double t2 = t - (1 - x) * (1 - x) * y;
      if (t2 == t) return t2 / 3;
      t = t2;
    }
  };
  // Series term for registers still at zero. When all are zero the series diverges, so infinity is
  // returned and the caller turns it into an estimate of 0.
  auto sigma = [](double x) {
    if (x == 1.0) return HUGE_VAL;
    double s = x, y = 1;
    for (;;) {
      x = x * x;
      const double s2 = s + x * y;
      y = 2 * y;
      if (s2 == s) return s2;
      s = s2;
    }
  };
  double z = m * tau((m - c[51]) / m);
  // Runs from 50 down to 1, so c[j] ends up halved j times, weighted by 2^-j. The order matters,
  // as each step also halves everything added before it.
  for (int j = 50; j >= 1; --j) z = (z + c[j]) * 0.5;
  z = z + m * sigma(c[0] / m);
  if (std::isinf(z)) return 0;
  const double e = std::round(193635250.58498377 / z);
  if (!(e > 0)) return 0;
  // Converting a double of 2^64 or more to uint64_t is undefined, so it saturates instead.
  if (e >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(e);
}

types::shared_bytes::SharedBytes make_empty_hll_shared(bool redis_format) {
  std::string v(DENSE_SIZE, '\0');
  std::memcpy(v.data(), "HYLL", 4);
  v[4] = redis_format ? 0 : 1;
  return types::shared_bytes::SharedBytes::make(v);
}

// Renders 0x02 0x40 0x63 0x84 as "z:3 Z:100 v:2,1": short zero run, long zero run, then value and
// run length. Only a truncated two-byte opcode fails here; the register total is checked by
// classify_hll.
std::optional<std::string> sparse_description(std::string_view body) {
  std::string out;
  for (std::size_t i = 0; i < body.size();) {
    const unsigned char b = static_cast<unsigned char>(body[i]);
    if ((b & 0xC0) == 0) {
      out += "z:" + std::to_string((b & 0x3F) + 1) + " ";
      i += 1;
    } else if ((b & 0xC0) == 0x40) {
      if (i + 1 >= body.size()) return std::nullopt;
      out += "Z:" + std::to_string((b & 0x3F) * 256 + static_cast<unsigned char>(body[i + 1]) + 1) + " ";
      i += 2;
    } else {
      out += "v:" + std::to_string(((b >> 2) & 0x1F) + 1) + "," + std::to_string((b & 3) + 1) + " ";
      i += 1;
    }
  }
  if (!out.empty()) out.pop_back();
  return out;
}

MaybeReply handle(CommandContext& ctx, std::string_view name) {
  // The length picks the few candidates to compare, so other names leave without any comparison
  // and return nothing.
  switch (name.size()) {
    case 5:
      if (name_is(name, "PFADD")) return cmd_pfadd(ctx);
      break;
    case 7:
      if (name_is(name, "PFCOUNT")) return cmd_pfcount(ctx);
      if (name_is(name, "PFMERGE")) return cmd_pfmerge(ctx);
      if (name_is(name, "PFDEBUG")) return cmd_pfdebug(ctx);
      break;
    case 10:
      if (name_is(name, "PFSELFTEST")) return cmd_pfselftest(ctx);
      break;
  }
  return std::nullopt;
}

}  // namespace velmor::commands::hyperloglog
