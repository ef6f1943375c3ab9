// DUMP and RESTORE.
//
// The payload reader/writer below is the smallest one that serves the
// commands until the native snapshot format lands (then it moves there as
// snapshot::dump_payload / restore_payload_checked): one kind byte, the value
// as length-prefixed byte strings (scores as raw IEEE 754 doubles), the 16-bit
// format version 10 and a CRC-64 of everything before it, all little-endian.
// Strings, lists, sets, sorted sets and plain hashes are covered.
#include <cstring>
#include <variant>

#include "commands/generics/generics.h"
#include "resp/errors.h"
#include "commands/generics/generics_internal.h"
#include "keyspace/eviction.h"
#include "types/member_set.h"
#include "types/hash.h"
#include "types/list.h"
#include "types/zset.h"

namespace velmor::commands::generics {

namespace {

namespace w = resp::write;

constexpr uint16_t VERSION = 10;

uint64_t crc64(std::string_view bytes) {
  uint64_t crc = 0;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x95AC9329AC4BC9B5ull & (0 - (crc & 1)));
  }
  return crc;
}

void put_u64(std::string& out, uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}
void put_bytes(std::string& out, std::string_view s) {
  put_u64(out, s.size());
  out.append(s);
}

struct Reader {
  std::string_view in;
  bool ok = true;
  uint64_t u64() {
    if (in.size() < 8) {
      ok = false;
      return 0;
    }
    uint64_t v;
    std::memcpy(&v, in.data(), 8);
    in.remove_prefix(8);
    return v;
  }
  std::string_view bytes() {
    const uint64_t n = u64();
    if (!ok || n > in.size()) {
      ok = false;
      return {};
    }
    std::string_view s = in.substr(0, n);
    in.remove_prefix(n);
    return s;
  }
};

struct DumpError {
  std::string text;
};

std::variant<std::string, DumpError> dump_payload(const types::VelmorValue& v) {
  std::string out;
  out.push_back(static_cast<char>(v.kind()));
  switch (v.kind()) {
    case types::Kind::String:
      put_bytes(out, v.string_view());
      break;
    case types::Kind::List: {
      auto& o = v.object<types::ListInner>();
      types::ReadGuard g(o.lock);
      put_u64(out, o.value.items.size());
      for (const auto& e : o.value.items) put_bytes(out, e.view());
      break;
    }
    case types::Kind::Set: {
      auto& o = v.object<types::member_set::MemberSet>();
      types::ReadGuard g(o.lock);
      put_u64(out, o.value.size());
      for (const auto& e : o.value) put_bytes(out, e.view());
      break;
    }
    case types::Kind::SortedSet: {
      auto& o = v.object<types::SortedSetInner>();
      types::ReadGuard g(o.lock);
      put_u64(out, o.value.size());
      for (const auto& e : o.value.order()) {
        put_bytes(out, e.member.view());
        uint64_t bits;
        std::memcpy(&bits, &e.score, 8);
        put_u64(out, bits);
      }
      break;
    }
    case types::Kind::Hash: {
      auto& o = v.object<types::FieldMap>();
      types::ReadGuard g(o.lock);
      put_u64(out, o.value.size());
      for (const auto& f : o.value) {
        put_bytes(out, f.name.view());
        put_bytes(out, f.value.view());
      }
      break;
    }
    case types::Kind::TimeSeries:
    case types::Kind::VectorSet:
      return DumpError{"DUMP not supported for TimeSeries and VectorSet keys"};
    default:
      return DumpError{"DUMP of this value kind is not supported yet"};
  }
  char ver[2];
  std::memcpy(ver, &VERSION, 2);
  out.append(ver, 2);
  put_u64(out, crc64(out));
  return out;
}

enum class RestoreError { Checksum, BadData };

std::variant<types::VelmorValue, RestoreError> restore_payload_checked(std::string_view p) {
  if (p.size() < 11) return RestoreError::Checksum;
  const std::string_view body = p.substr(0, p.size() - 8);
  uint64_t crc;
  std::memcpy(&crc, p.data() + p.size() - 8, 8);
  uint16_t ver;
  std::memcpy(&ver, p.data() + p.size() - 10, 2);
  if (ver != VERSION || crc != crc64(body)) return RestoreError::Checksum;
  Reader r{body.substr(1, body.size() - 3)};
  const auto kind = static_cast<types::Kind>(static_cast<unsigned char>(body[0]));
  types::VelmorValue out;
  switch (kind) {
    case types::Kind::String: {
      const std::string_view s = r.bytes();
      out = types::VelmorValue::from_string(types::shared_bytes::SharedBytes::make(s));
      break;
    }
    case types::Kind::List: {
      types::ListInner l;
      for (uint64_t n = r.u64(); r.ok && n > 0; --n) l.items.emplace_back(r.bytes());
      out = types::VelmorValue::from_list(std::move(l));
      break;
    }
    case types::Kind::Set: {
      types::member_set::MemberSet m;
      for (uint64_t n = r.u64(); r.ok && n > 0; --n) m.insert(r.bytes());
      out = types::VelmorValue::from_set(std::move(m));
      break;
    }
    case types::Kind::SortedSet: {
      types::SortedSetInner z;
      for (uint64_t n = r.u64(); r.ok && n > 0; --n) {
        const std::string_view m = r.bytes();
        const uint64_t bits = r.u64();
        double score;
        std::memcpy(&score, &bits, 8);
        if (r.ok) z.insert(types::ElemBytes(m), score);
      }
      out = types::VelmorValue::from_sorted_set(std::move(z));
      break;
    }
    case types::Kind::Hash: {
      types::FieldMap h;
      for (uint64_t n = r.u64(); r.ok && n > 0; --n) {
        const std::string_view f = r.bytes();
        const std::string_view v = r.bytes();
        if (r.ok) h.insert(f, types::ElemBytes(v));
      }
      out = types::VelmorValue::from_hash(std::move(h));
      break;
    }
    default:
      return RestoreError::BadData;
  }
  if (!r.ok || !r.in.empty()) return RestoreError::BadData;
  return out;
}

}  // namespace

namespace detail {

Reply dump(CommandContext& ctx) {
  if (ctx.argv.size() != 2) return arity_error("dump");
  const store::Store& s = ctx.services.store;
  const std::string_view key = ctx.argv[1];
  if (lazy_expire_on_read(s, ctx.db, key)) return w::resp_null_bulk();
  std::optional<types::VelmorValue> v;
  {
    store::ShardRead r = store::shard_for(s, ctx.db, key).read();
    if (auto ref = r.map().get(key)) v = ref->to_value();
  }
  if (!v) return w::resp_null_bulk();
  auto payload = dump_payload(*v);
  if (auto* e = std::get_if<DumpError>(&payload)) return w::resp_error("ERR serialization failed: " + e->text);
  return w::resp_bulk(std::get<std::string>(payload));
}

Reply restore(CommandContext& ctx) {
  const Argv a = ctx.argv;
  if (a.size() < 4) return arity_error("restore");
  const store::Store& s = ctx.services.store;
  const std::string key(a[1]);
  std::optional<uint64_t> ttl;
  if (helpers::parse_utf8(a[2])) ttl = helpers::parse_u64(a[2]);
  if (!ttl) return w::resp_error("ERR invalid TTL value");
  bool replace = false, absolute = false;
  std::optional<int64_t> idle;
  std::optional<int64_t> freq;
  for (std::size_t i = 4; i < a.size(); ++i) {
    const std::string_view o = a[i];
    if (!helpers::parse_utf8(o)) return w::resp_error(resp::errors::SYNTAX);
    if (helpers::eq_nocase(o, "REPLACE")) {
      replace = true;
    } else if (helpers::eq_nocase(o, "ABSTTL")) {
      absolute = true;
    } else if (helpers::eq_nocase(o, "IDLETIME") || helpers::eq_nocase(o, "FREQ")) {
      const bool is_idle = helpers::eq_nocase(o, "IDLETIME");
      if (i + 1 >= a.size() || !helpers::parse_utf8(a[i + 1])) return w::resp_error(resp::errors::SYNTAX);
      if (is_idle ? freq.has_value() : idle.has_value())
        return w::resp_error("ERR IDLETIME and FREQ cannot be set at the same time.");
      const std::optional<int64_t> v = helpers::parse_i64(a[++i]);
      if (is_idle) {
        if (!v || *v < 0) return w::resp_error("ERR Invalid IDLETIME value, must be >= 0");
        idle = v;
      } else {
        if (!v || *v < 0 || *v > 255) return w::resp_error("ERR Invalid FREQ value, must be >= 0 and <= 255");
        freq = v;
      }
    } else {
      return w::resp_error(resp::errors::SYNTAX);
    }
  }
  if (!replace) {
    store::ShardRead r = store::shard_for(s, ctx.db, key).read();
    if (r.map().live_entry(key, true)) return w::resp_error("BUSYKEY Target key name already exists.");
  }
  auto decoded = restore_payload_checked(a[3]);
  if (auto* e = std::get_if<RestoreError>(&decoded))
    return w::resp_error(*e == RestoreError::Checksum ? "ERR DUMP payload version or checksum are wrong"
                                                       : "ERR Bad data format");
  std::optional<helpers::WallTime> deadline;
  if (*ttl != 0) {
    unsigned __int128 ms = *ttl;
    if (!absolute) ms += helpers::now_ms();
    if (ms > static_cast<unsigned __int128>(INT64_MAX)) ms = INT64_MAX;
    const uint64_t m = static_cast<uint64_t>(ms);
    deadline = helpers::WallTime{static_cast<int64_t>(m / 1000), static_cast<uint32_t>((m % 1000) * 1000000)};
  }
  helpers::store_value_expiring(s, ctx.db, key, std::move(std::get<types::VelmorValue>(decoded)), deadline);
  if (idle || freq) {
    keyspace::eviction::restored(s, ctx.db, key, idle ? std::optional<uint64_t>(static_cast<uint64_t>(*idle)) : std::nullopt,
                       freq ? std::optional<uint32_t>(static_cast<uint32_t>(*freq)) : std::nullopt);
  }
  notify(ctx, ctx.db, "restore", key);
  return w::resp_simple("OK");
}

}  // namespace detail

}  // namespace velmor::commands::generics
