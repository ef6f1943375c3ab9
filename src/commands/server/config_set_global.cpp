// commands::server::config_set_global: the settings that exist only while the
// server runs (no option of the option set), most of them kept as text in the
// remembered settings, and every name already remembered or hidden.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <unordered_map>

#include "clients/registry.h"
#include "commands/server/config_backend.h"
#include "config/redis_settings.h"
#include "commands/server/config_set_table.h"
#include "config/value_grammar.h"
#include "search/settings/settings.h"
#include "types/array.h"
#include "types/ts.h"

namespace velmor::commands::server {

namespace {

namespace in_force = config::in_force;
using base::read_signed;
using base::read_unsigned;

// Relaxed order makes a single load or store atomic and promises nothing about its neighbours: a
// thread that sees one new setting may still see the old value of another stored just before it.
constexpr auto R = std::memory_order_relaxed;
// Upper bound for sizes that are read as unsigned 64-bit. Above it, the cast to int64_t in
// stream-node-max-bytes would turn the number negative.
constexpr int64_t I64 = std::numeric_limits<int64_t>::max();

Reply err(std::string_view text) { return Reply::error(std::string(text)); }

using Handler = MaybeReply (*)(std::string_view name, std::string_view value);

// Takes any letter case but remembers the lower-cased word, so "YES" is kept as "yes". No variable
// in force is switched here, which is why a setting that has one, such as aof-ack-after-write,
// needs its own handler.
MaybeReply remembered_yes_no(std::string_view name, std::string_view value) {
  std::string v = base::ascii_lower(value);
  if (v != "yes" && v != "no") return set_failed(name, "argument must be 'yes' or 'no'");
  config::remember_config(name, v);
  return Reply::ok();
}

// A number the way a sorted-set score is read: optional sign, decimal or
// 0x/0X hexadecimal; NaN refused; a text with a non-zero digit that reads
// as zero (an underflow) refused.
std::optional<double> read_score(std::string_view text) {
  // The sign is taken off by hand because std::from_chars accepts a leading minus but no leading
  // plus. It is applied again in the return at the end.
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  // A second sign must be refused here: once the plus of "+-5" is gone, from_chars would read the
  // remaining "-5" as a valid number. An empty text, or a sign alone, also ends here.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double v = 0;
  std::from_chars_result r;
  // The size test sends a bare "0x" to the decimal branch, where from_chars reads the 0, stops at
  // the x and so fails the end-of-text check.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    // chars_format::hex expects digits without the 0x prefix, so it is cut off. A minus right
    // after it would then be accepted, hence the separate sign test that refuses "0x-5".
    std::string_view hex = body.substr(2);
    if (hex.empty() || hex.front() == '+' || hex.front() == '-') return std::nullopt;
    r = std::from_chars(hex.data(), hex.data() + hex.size(), v, std::chars_format::hex);
    if (r.ec != std::errc() || r.ptr != hex.data() + hex.size()) return std::nullopt;
  } else {
    r = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
    // The whole piece has to be consumed: "50abc" parses as 50 but leaves the pointer at the a. A
    // number too large for a double, such as 1e999, comes back with an error code instead.
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::nullopt;
  }
  // from_chars also reads the words nan and inf. An infinity passes this function and is stopped
  // by the 0 to 100 test in parse_latency_percentiles.
  if (std::isnan(v)) return std::nullopt;
  if (v == 0) {
    for (char c : body) {
      if (c >= '1' && c <= '9') return std::nullopt;
    }
  }
  return negative ? -v : v;
}

// "50 99 99.9": each number with six decimals, then trailing zeros and a
// trailing point removed.
std::string percentiles_text(const std::vector<double>& list) {
  std::string out;
  for (double p : list) {
    char buf[64];
    // The parser lets nothing above 100 through, so the longest text is "100.000000", well within
    // the buffer.
    int n = std::snprintf(buf, sizeof buf, "%.6f", p);
    std::string s(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    // A point has to be present before zeros are cut, or a text like "100" would shrink to "1".
    // With it, 99.9 goes from "99.900000" to "99.9", and 50 from "50.000000" to "50." and then
    // "50".
    if (s.find('.') != std::string::npos) {
      while (!s.empty() && s.back() == '0') s.pop_back();
      if (!s.empty() && s.back() == '.') s.pop_back();
    }
    if (!out.empty()) out.push_back(' ');
    out += s;
  }
  return out;
}

// The array settings: unsigned 32-bit within a range.
std::optional<uint64_t> array_number(std::string_view value, uint64_t lo, uint64_t hi) {
  // Unreadable text and a number out of range give the same empty result, so callers have one
  // failure to answer. Both ends of the range are allowed.
  std::optional<uint64_t> n = read_unsigned(value, 4294967295u);
  if (!n || *n < lo || *n > hi) return std::nullopt;
  return n;
}

// Callers pass the same bounds here as to array_number, so the message states the range that was
// tested. Changing the bounds of one call means changing the other.
Reply array_range(std::string_view name, uint64_t lo, uint64_t hi) {
  return set_failed(
      name, "argument must be between " + std::to_string(lo) + " and " + std::to_string(hi) + " inclusive");
}

const std::unordered_map<std::string_view, Handler>& table() {
  // Built by the first call: C++ lets one thread do this while others wait, and the map is const
  // afterwards, so lookups need no lock. The keys are views of string literals, which live as long
  // as the program. Handlers are plain function pointers, so a lambda stored here cannot capture
  // anything.
  static const std::unordered_map<std::string_view, Handler> t = [] {
    std::unordered_map<std::string_view, Handler> m;
    // Clients and the append-only log.
    m["maxclients"] = [](std::string_view n, std::string_view v) -> MaybeReply {
      // Only the range is tested here. Whether the system can carry a larger number is asked by
      // set_maxclients in config_set_table.cpp, which gives no reply when the number fits and
      // stores nothing.
      std::optional<uint64_t> c = read_unsigned(v, 4294967295u);
      if (!c || *c < 1) return err("ERR argument must be between 1 and 4294967295 inclusive");
      clients::MAX_CLIENTS.store(*c, R);
      config::remember_config(n, std::to_string(*c));
      return Reply::ok();
    };
    m["appendfsync"] = [](std::string_view n, std::string_view v) -> MaybeReply {
      std::string p = base::ascii_lower(v);
      if (p != "always" && p != "everysec" && p != "no") {
        return set_failed(n, "argument(s) must be one of the following: always, everysec, no");
      }
      // "no" is accepted and remembered as "no", yet acts like everysec: the flag stored below is
      // true for "always" alone.
      if (p == "no") {
        in_force::log(in_force::LOG_WARN,
                      "'appendfsync no' syncs the append-only file once a second, as "
                      "'everysec' does");
      }
      in_force::AOF_FSYNC_ALWAYS.store(p == "always", R);
      config::remember_config(n, p);
      return Reply::ok();
    };
    m["aof-ack-after-write"] = [](std::string_view n, std::string_view v) -> MaybeReply {
      std::string p = base::ascii_lower(v);
      if (p != "yes" && p != "no") return err(MUST_BE_YES_NO);
      in_force::AOF_ACK_AFTER_WRITE.store(p == "yes", R);
      config::remember_config(n, p);
      return Reply::ok();
    };
    // Yes/no settings kept only as remembered text.
    for (std::string_view name :
         {"lazyfree-lazy-eviction", "lazyfree-lazy-expire", "lazyfree-lazy-server-del",
          "lazyfree-lazy-user-del", "lazyfree-lazy-user-flush", "rdbchecksum", "latency-tracking"}) {
      // One function serves the whole list because it remembers under the name it is called with.
      // The views still point at literals after the loop ends.
      m[name] = remembered_yes_no;
    }
    // Latency.
    m["latency-monitor-threshold"] = [](std::string_view n, std::string_view v) -> MaybeReply {
      // Reading as signed and refusing negatives caps the value at 9223372036854775807, so the
      // cast to uint64_t cannot change it.
      std::optional<int64_t> t = read_signed(v);
      if (!t || *t < 0) return err("ERR argument must be between 0 and 9223372036854775807 inclusive");
      in_force::LATENCY_THRESHOLD_MS.store(uint64_t(*t), R);
      config::remember_config(n, std::to_string(*t));
      return Reply::ok();
    };
    m["latency-tracking-info-percentiles"] = [](std::string_view n, std::string_view v) -> MaybeReply {
      auto parsed = parse_latency_percentiles(v);
      if (auto* error = std::get_if<std::string>(&parsed)) return set_failed(n, *error);
      // What is remembered is the list printed again, not the text received: "50.0 99.90" is kept
      // as "50 99.9".
      config::remember_config(n, percentiles_text(std::get<std::vector<double>>(parsed)));
      return Reply::ok();
    };
    // Ignores the name it was called with: lua-time-limit is remembered as busy-reply-threshold,
    // so setting either spelling replaces the same entry.
    Handler busy = [](std::string_view, std::string_view v) -> MaybeReply {
      std::optional<uint64_t> t = read_unsigned(v, std::numeric_limits<uint64_t>::max());
      if (!t) return err(NOT_AN_INTEGER);
      config::remember_config("busy-reply-threshold", std::to_string(*t));
      return Reply::ok();
    };
    m["busy-reply-threshold"] = busy;
    m["lua-time-limit"] = busy;
    // Memory of clients.
    m["client-query-buffer-limit"] = [](std::string_view n, std::string_view v) -> MaybeReply {
      std::optional<uint64_t> b = config::memory_value(v);
      if (!b) return err("ERR argument must be a memory value");
      if (*b < 1048576 || *b > uint64_t(I64)) {
        return err("ERR argument must be between 1048576 and 9223372036854775807 inclusive");
      }
      config::remember_config(n, std::to_string(*b));
      return Reply::ok();
    };
    m["maxmemory-clients"] = [](std::string_view n, std::string_view v) -> MaybeReply {
      // The last character picks the form. A share such as "5%" is remembered with its sign, which
      // keeps it distinct from a size, remembered as a plain number.
      if (!v.empty() && v.back() == '%') {
        std::optional<uint64_t> pct =
            read_unsigned(v.substr(0, v.size() - 1), std::numeric_limits<uint64_t>::max());
        if (!pct) return err("ERR argument must be a memory or percent value");
        if (*pct > 100) return err("ERR percentage argument must be less or equal to 100");
        config::remember_config(n, v);
        return Reply::ok();
      }
      std::optional<uint64_t> b = config::memory_value(v);
      if (!b) return err("ERR argument must be a memory or percent value");
      config::remember_config(n, std::to_string(*b));
      return Reply::ok();
    };
    // Streams and time series.
    m["stream-node-max-bytes"] = [](std::string_view n, std::string_view v) -> MaybeReply {
      std::optional<uint64_t> b = config::memory_value(v);
      if (!b || *b > uint64_t(I64)) return set_failed(n, "argument must be a memory value");
      // Neither of the two stream-node settings is passed to remember_config; their handlers
      // change just the variable in force.
      in_force::STREAM_NODE_MAX_BYTES.store(int64_t(*b), R);
      return Reply::ok();
    };
    m["stream-node-max-entries"] = [](std::string_view n, std::string_view v) -> MaybeReply {
      std::optional<int64_t> e = read_signed(v);
      if (!e || *e < 0) return set_failed(n, "argument must be between 0 and 9223372036854775807 inclusive");
      in_force::STREAM_NODE_MAX_ENTRIES.store(*e, R);
      return Reply::ok();
    };
    m["ts-duplicate-policy"] = [](std::string_view n, std::string_view v) -> MaybeReply {
      std::optional<types::DuplicatePolicy> p = types::DuplicatePolicy::parse(v);
      if (!p)
        return set_failed(n, "argument(s) must be one of the following: block, first, last, min, max, sum");
      types::DEFAULT_DUPLICATE_POLICY.store(p->tag, R);
      // The text comes from the parsed policy, not from the caller's word, so the remembered value
      // and the stored tag name the same policy.
      config::remember_config(n, base::ascii_lower(p->keyword()));
      return Reply::ok();
    };
    // Search (the search settings table keeps them).
    m["search-timeout"] = [](std::string_view, std::string_view v) -> MaybeReply {
      std::optional<int64_t> t = read_signed(v);
      // The tests run left to right, so set_config sees the value only once it is known to be a
      // number of zero or more. Its own refusal gets the same reply as a failed range test.
      if (!t || *t < 0 || !search::settings::set_config("TIMEOUT", std::to_string(*t))) {
        return err("ERR argument must be between 0 and 9223372036854775807 inclusive");
      }
      return Reply::ok();
    };
    m["search-on-timeout"] = [](std::string_view n, std::string_view v) -> MaybeReply {
      std::string w = base::ascii_lower(v);
      if ((w != "fail" && w != "return" && w != "return_strict") ||
          !search::settings::set_config("ON_TIMEOUT", w)) {
        return set_failed(n, "argument(s) must be one of the following: return, fail, return_strict");
      }
      return Reply::ok();
    };
    m["search-min-stem-len"] = [](std::string_view n, std::string_view v) -> MaybeReply {
      std::optional<uint64_t> l = read_unsigned(v, 4294967295u);
      if (!l || *l < 2 || !search::settings::set_config("MINSTEMLEN", std::to_string(*l))) {
        return set_failed(n, "argument must be between 2 and 4294967295 inclusive");
      }
      return Reply::ok();
    };
    // Arrays.
    m["array-slice-size"] = [](std::string_view n, std::string_view v) -> MaybeReply {
      std::optional<uint64_t> s = array_number(v, 256, 65536);
      if (!s) return array_range(n, 256, 65536);
      // A power of two has one bit set, and subtracting 1 clears it: 4096 & 4095 is 0 and passes,
      // 1000 & 999 is 992 and is refused. Zero would pass this test too, but the lower bound of
      // 256 has already excluded it.
      if ((*s & (*s - 1)) != 0) return set_failed(n, "array-slice-size must be a power of two");
      types::ARRAY_SLICE_SIZE.store(uint32_t(*s), R);
      return Reply::ok();
    };
    m["array-sparse-kmax"] = [](std::string_view n, std::string_view v) -> MaybeReply {
      std::optional<uint64_t> k = array_number(v, 0, 256);
      if (!k) return array_range(n, 0, 256);
      // Zero is exempt from the comparison. Otherwise the value must lie strictly above the
      // minimum in force: with kmin at 8, 8 is refused and 9 accepted.
      if (*k != 0 && *k <= types::ARRAY_SPARSE_KMIN.load(R)) return config_set_array(n);
      types::ARRAY_SPARSE_KMAX.store(uint32_t(*k), R);
      return Reply::ok();
    };
    m["array-sparse-kmin"] = [](std::string_view n, std::string_view v) -> MaybeReply {
      std::optional<uint64_t> k = array_number(v, 0, 256);
      if (!k) return array_range(n, 0, 256);
      // The mirror of the kmax test, so the order of two changes matters: going from kmin 4 and
      // kmax 16 to 20 and 40, kmax has to be set first, since 20 is refused while kmax is 16. With
      // kmax 0 there is nothing to compare.
      uint32_t kmax = types::ARRAY_SPARSE_KMAX.load(R);
      if (kmax != 0 && *k >= kmax)
        return set_failed(n, "array-sparse-kmin must be less than array-sparse-kmax");
      types::ARRAY_SPARSE_KMIN.store(uint32_t(*k), R);
      return Reply::ok();
    };
    return m;
  }();
  return t;
}

}  // namespace

// Sets nothing: it only builds the refusal that the array-sparse-kmax handler returns.
Reply config_set_array(std::string_view name) {
  return set_failed(name, "array-sparse-kmax must be greater than array-sparse-kmin when non-zero");
}

MaybeReply config_set_global(std::string_view name, std::string_view value) {
  // A handler in the table wins over a remembered or hidden name, so its checks cannot be bypassed
  // by the generic path below. An empty result means that the name is not known here, which is
  // different from an error reply.
  bool known = config::is_remembered(name) || config::redis_settings::is_hidden(name);
  auto it = table().find(name);
  if (it != table().end()) return it->second(name, value);
  if (!known) return std::nullopt;
  return remember_checked(name, value);
}

std::variant<std::vector<double>, std::string> parse_latency_percentiles(std::string_view text) {
  std::vector<double> list;
  // Empty text is a valid, empty list. Without this return, the loop would hand an empty piece to
  // read_score and refuse it.
  if (text.empty()) return list;
  std::size_t pos = 0;
  while (true) {
    std::size_t space = text.find(' ', pos);
    // Pieces are split at single spaces, so a leading, trailing or doubled space yields an empty
    // piece, and "50  99" is refused as a whole.
    std::string_view piece =
        text.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos);
    std::optional<double> v = read_score(piece);
    if (!v) return std::string("Invalid latency-tracking-info-percentiles parameters");
    if (*v < 0.0 || *v > 100.0) {
      return std::string("latency-tracking-info-percentiles parameters should sit between [0.0,100.0]");
    }
    list.push_back(*v);
    if (space == std::string_view::npos) break;
    pos = space + 1;
  }
  return list;
}

// The configuration file reader reaches this table through config's hook;
// registered before main, so a file read at start-up finds it.
const bool RUN_TIME_SETTER_REGISTERED = (config::register_run_time_setter(&config_set_global), true);

}  // namespace velmor::commands::server
