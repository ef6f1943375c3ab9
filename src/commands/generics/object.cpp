// OBJECT and the encoding names. Every value kind has one native form, so the
// encoding is computed from the value's kind, size and content with fixed
// thresholds.
#include <array>
#include <charconv>
#include <chrono>

#include "commands/generics/generics.h"
#include "commands/generics/generics_internal.h"
#include "keyspace/eviction.h"
#include "types/member_set.h"
#include "types/hash.h"
#include "types/list.h"
#include "types/zset.h"

namespace velmor::commands::generics {

namespace {

namespace w = resp::write;

// Canonical signed 64-bit integer text (what the decimal form of the number
// gives back byte for byte).
bool canonical_integer(std::string_view s) {
  // The longest signed 64-bit text is "-9223372036854775808", 20 characters, so anything longer is
  // turned away before it is parsed.
  if (s.empty() || s.size() > 20) return false;
  std::optional<int64_t> v = helpers::parse_i64(s);
  if (!v) return false;
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, *v);
  // The round trip is what rejects other spellings of a number: "007" could parse as 7, but prints
  // back as "7" and so does not match. "+5" and "-0" fail the same way.
  return std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)) == s;
}

// Shared by plain hashes and by the field table of hashes with field deadlines. The caller holds
// the value's read lock for the whole walk. 512 fields with names and values of up to 64 bytes are
// small; a 513th field, or one 65-byte value, is not.
template <class Fields>
bool small_hash(const Fields& fields) {
  if (fields.size() > 512) return false;
  for (const auto& f : fields)
    if (f.name.view().size() > 64 || f.value.view().size() > 64) return false;
  return true;
}

}  // namespace

// Nothing is remembered between calls, so a hash that shrinks from 513 short fields to 512 goes
// back from "hashtable" to "listpack". The returned names are literals and stay valid after both
// locks are gone.
std::string_view encoding_of(const store::shard_map::ValueRef& v) {
  using types::Kind;
  switch (v.kind()) {
    case Kind::String: {
      const std::string_view s = v.as_str().view();
      // "12345" gives "int", while "012345" is not canonical and gives "embstr". Text that is no
      // integer is "embstr" up to 44 bytes and "raw" from 45.
      if (s.size() <= 20 && canonical_integer(s)) return "int";
      return s.size() < 45 ? "embstr" : "raw";
    }
    case Kind::List: {
      auto& o = v.value().object<types::ListInner>();
      types::ReadGuard g(o.lock);
      // An item counts as its length plus 11. With 70-byte items, 101 of them make 8181 and stay
      // "listpack"; the 102nd makes 8262 and gives "quicklist". Returning at the threshold bounds
      // the time under the lock: even empty items reach it by the 745th.
      std::size_t sum = 0;
      for (const auto& e : o.value.items) {
        sum += e.view().size() + 11;
        if (sum >= 8193) return "quicklist";
      }
      return "listpack";
    }
    case Kind::Hash: {
      auto& o = v.value().object<types::FieldMap>();
      types::ReadGuard g(o.lock);
      return small_hash(o.value) ? "listpack" : "hashtable";
    }
    case Kind::ExpiringHash: {
      auto& o = v.value().object<types::HashInner>();
      types::ReadGuard g(o.lock);
      return small_hash(o.value.fields) ? "listpackex" : "hashtable";
    }
    case Kind::Set: {
      auto& o = v.value().object<types::member_set::MemberSet>();
      types::ReadGuard g(o.lock);
      // A set without members leaves this true and reads as "intset". An all-integer set is judged
      // by its count alone: 512 members are "intset", 513 go straight to "hashtable".
      bool all_int = true;
      for (const auto& m : o.value)
        if (!canonical_integer(m.view())) {
          all_int = false;
          break;
        }
      if (all_int) return o.value.size() <= 512 ? "intset" : "hashtable";
      // One non-integer member brings in the lower limit: 129 integers are still "intset", but 129
      // members with "a" among them are "hashtable".
      if (o.value.size() > 128) return "hashtable";
      for (const auto& m : o.value)
        if (m.view().size() > 64) return "hashtable";
      return "listpack";
    }
    case Kind::SortedSet: {
      auto& o = v.value().object<types::SortedSetInner>();
      types::ReadGuard g(o.lock);
      // Count and member length decide; scores play no part.
      if (o.value.size() > 128) return "skiplist";
      for (const auto& e : o.value.order())
        if (e.member.view().size() > 64) return "skiplist";
      return "listpack";
    }
    case Kind::Stream:
      return "stream";
    case Kind::Array:
      return "sliced-array";
    // Kinds without a case above, time series among them, answer "raw".
    default:
      return "raw";
  }
}

// Goes by the names encoding_of returns, so changing one of those strings also changes how scans
// page. encoding_of's lock rule applies to callers here too.
bool scans_whole(const store::shard_map::ValueRef& v) {
  const std::string_view e = encoding_of(v);
  return e == "listpack" || e == "intset" || e == "listpackex";
}

namespace detail {

namespace {

bool lfu_policy() {
  const uint8_t p = keyspace::eviction::POLICY.load(std::memory_order_relaxed);
  return p == 2 || p == 6;
}

// The size must match the number of lines: a larger one would add empty lines to the HELP reply, a
// smaller one does not compile.
constexpr std::array<std::string_view, 15> HELP = {
    "OBJECT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
    "ENCODING <key>",
    "    Return the kind of internal representation used in order to store the value",
    "    associated with a <key>.",
    "FREQ <key>",
    "    Return the access frequency index of the <key>. The returned integer is",
    "    proportional to the logarithm of the recent access frequency of the key.",
    "IDLETIME <key>",
    "    Return the idle time of the <key>, that is the approximated number of",
    "    seconds elapsed since the last access to the key.",
    "REFCOUNT <key>",
    "    Return the number of references of the value associated with the specified",
    "    <key>.",
    "HELP",
    "    Print this help.",
};

}  // namespace

Reply object(CommandContext& ctx) {
  const Argv a = ctx.argv;
  if (a.size() < 2) return arity_error("object");
  const std::string_view sub = a[1];
  const store::Store& s = ctx.services.store;
  if (helpers::eq_nocase(sub, "HELP")) {
    std::vector<w::Frame> lines;
    for (std::string_view l : HELP) lines.push_back(w::resp_simple(l));
    return w::resp_array(std::move(lines));
  }
  if (helpers::eq_nocase(sub, "ENCODING")) {
    if (a.size() != 3) return arity_error("object|encoding");
    // Expiry is settled before the read lock is taken, because deleting a key has to write to its
    // shard.
    const bool gone = lazy_expire_on_read(s, ctx.db, a[2]);
    store::ShardRead r = store::shard_for(s, ctx.db, a[2]).read();
    auto v = r.map().get(a[2]);
    if (!v || gone) return w::resp_null_bulk();
    // The reply is built while `r` still holds the shard lock, which encoding_of requires.
    return w::resp_bulk(encoding_of(*v));
  }
  const bool freq = helpers::eq_nocase(sub, "FREQ");
  if (freq || helpers::eq_nocase(sub, "IDLETIME")) {
    if (a.size() != 3) return arity_error(freq ? "object|freq" : "object|idletime");
    if (lazy_expire_on_read(s, ctx.db, a[2])) return w::resp_null_bulk();
    // The stamp is copied out so that the shard lock is gone before the policy is checked and the
    // reply worked out.
    std::optional<uint32_t> stamp;
    {
      store::ShardRead r = store::shard_for(s, ctx.db, a[2]).read();
      if (const store::entry::Entry* e = r.map().live_entry(a[2], false)) stamp = e->stamp();
    }
    // Comes before the policy checks, so a missing key answers null under either kind of policy
    // instead of an error.
    if (!stamp) return w::resp_null_bulk();
    if (freq) {
      // FREQ and IDLETIME read the same stamp, and the policy in force decides which reading makes
      // sense. For a given policy one of the two answers a number and the other refuses.
      if (!lfu_policy())
        return w::resp_error(
            "ERR An LFU maxmemory policy is not selected, access frequency not tracked. Please note that when "
            "switching between policies at runtime LRU and LFU data will take some time to adjust.");
      return w::resp_integer(static_cast<int64_t>(keyspace::eviction::frequency(*stamp)));
    }
    if (lfu_policy())
      return w::resp_error(
          "ERR An LFU maxmemory policy is selected, idle time not tracked. Please note that when switching "
          "between policies at runtime LRU and LFU data will take some time to adjust.");
    // With recording off the stamp is not consulted and the idle time is reported as 0.
    if (!keyspace::eviction::RECORDING.load(std::memory_order_relaxed)) return w::resp_integer(0);
    return w::resp_integer(static_cast<int64_t>(keyspace::eviction::idle_seconds(*stamp)));
  }
  if (helpers::eq_nocase(sub, "REFCOUNT")) {
    if (a.size() != 3) return arity_error("object|refcount");
    if (lazy_expire_on_read(s, ctx.db, a[2])) return w::resp_null_bulk();
    store::ShardRead r = store::shard_for(s, ctx.db, a[2]).read();
    // No count is kept or read here: a live key answers 1 whatever its value.
    if (!r.map().live_entry(a[2], true)) return w::resp_null_bulk();
    return w::resp_integer(1);
  }
  return w::resp_error("ERR unknown subcommand");
}

}  // namespace detail

}  // namespace velmor::commands::generics
