/*
 * Runs the DEBUG subcommands. handle() lowercases the subcommand and first tries those that any
 * argument count may reach, then those that need exactly three words; what is left gets the
 * closing error. SLEEP spans several calls: a table local to the thread holds its deadline between
 * them. PAUSE-CRON and SET-ACTIVE-EXPIRE set flags shared by the whole process, while OBJECT,
 * POPULATE and DIGEST-VALUE lock the shard of the key they work on.
 */
#include "commands/debug/debug.h"
#include "resp/errors.h"

#include <array>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <unordered_map>


#include "blocking/wait_table.h"
#include "clients/client_info.h"
#include "clients/registry.h"
#include "command_context/context.h"
#include "pipeline/handler.h"
#include "replication/digest.h"
#include "replication/effects.h"
#include "txn/watch.h"
#include "config/config.h"
#include "base/text.h"
#include "keyspace/eviction.h"
#include "keyspace/expiry.h"
#include "base/loglevel.h"
#include "persistence/payload/payload.h"
#include "resp/write.h"
#include "store/store.h"
#include "tracking/tracking.h"
#include "base/utf8.h"

namespace velmor::commands::debug {

namespace w = resp::write;

namespace {

// Each line goes out as a RESP simple string, so none may contain a carriage return or line feed.
constexpr std::string_view HELP_LINES[] = {
    "DEBUG <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
    "DIGEST-VALUE <key> [<key> ...]",
    "    A digest of each key's value, or 40 zeros for a key that is not there.",
    "LOG <message>",
    "    Write <message> to the server log.",
    "OBJECT <key>",
    "    What is known of the key's value: its encoding, length and last use.",
    "PAUSE-CRON <0|1>",
    "    Pause or resume the background expiry, keys and hash fields.",
    "POPULATE <count> [<prefix>] [<size>]",
    "    Make <count> string keys, <prefix>:0 onwards (key:0 without a prefix).",
    "PROTOCOL <type>",
    "    Reply with a value of the given RESP type.",
    "SET-ACTIVE-EXPIRE <0|1>",
    "    Turn the background expiry of keys off or on. Keys still expire when read.",
    "SET-DISABLE-DENY-SCRIPTS <0|1>",
    "    Accepted for the Redis test suite; changes nothing.",
    "SLEEP <seconds>",
    "    Block this connection's worker thread for <seconds>.",
    "HELP",
    "    Print this help.",
};

std::string lossy(std::string_view bytes) {
  std::string out;
  clients::append_lossy_utf8(out, bytes);
  return out;
}

using clients::mono_us;

// Deadlines of the sleeps in progress of this worker's connections, by client
// id. A connection stays on its worker, so the map needs no lock.
thread_local std::unordered_map<uint64_t, uint64_t> SLEEPING;

// Works in two ways. Without parking the thread really sleeps. With it, the first call stores a
// deadline and answers HELD_MARKER, and later calls for the same client compare the clock with
// that deadline until it has passed and OK is due.
std::string sleep_command(CommandContext& ctx) {
  const auto secs = parse_sleep_seconds(ctx.argv);
  if (!secs) return w::resp_error("ERR wrong number of arguments for DEBUG sleep");
  // Written as a negated >= so that NaN is refused too; a plain "< 0" would let it through.
  // Infinity falls to isfinite.
  if (!(*secs >= 0) || !std::isfinite(*secs) || *secs > 9.2e18) return w::resp_error("ERR value is out of range");
  const double us_d = *secs * 1e6;
  // Converting a double beyond the range of uint64_t is undefined behaviour, so large values are
  // capped first. 0.5 seconds gives 500000, while 9e18 seconds would be 9e24 microseconds and
  // becomes UINT64_MAX.
  const uint64_t us = us_d >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(us_d);
  if (ctx.parking == nullptr) {
    // The cap keeps the duration within a signed 64-bit count of nanoseconds, the unit the wait
    // may be converted to.
    std::this_thread::sleep_for(std::chrono::microseconds(std::min<uint64_t>(us, INT64_MAX / 1000)));
    return w::resp_simple("OK");
  }
  const uint64_t now = mono_us();
  auto it = SLEEPING.find(ctx.client_id);
  if (it == SLEEPING.end()) {
    // Entries of connections that went away mid-sleep are dropped here.
    std::erase_if(SLEEPING, [&](const auto& e) { return e.second <= now; });
    // Capped for the same reason as the product above: now + us could wrap to a deadline in the
    // past and end the sleep at once.
    const uint64_t deadline = us > UINT64_MAX - now ? UINT64_MAX : now + us;
    // A sleep of 0, or of less than a microsecond, needs no entry and is answered directly.
    if (deadline <= now) return w::resp_simple("OK");
    SLEEPING.emplace(ctx.client_id, deadline);
    return std::string(pipeline::HELD_MARKER);
  }
  // From the second call on the stored deadline decides; the duration parsed again above is not
  // used, or each call would push the end further away.
  if (now < it->second) return std::string(pipeline::HELD_MARKER);
  // Without this the client's next SLEEP would find the old deadline, already past, and return at
  // once.
  SLEEPING.erase(it);
  return w::resp_simple("OK");
}

// The OBJECT ENCODING name; should move to the generic commands' encoding_of
// once it exists.
std::string_view encoding_name(const store::shard_map::ValueRef& v) {
  switch (v.kind()) {
    case types::Kind::String: {
      const std::string_view s = v.as_str().view();
      // "int" is for text that is exactly how an integer would be printed: "0", "12" and "-7"
      // qualify, while "+5", "007", "-0" and the empty string do not. Twenty characters is the
      // length of the smallest 64-bit integer, sign included.
      if (!s.empty() && s.size() <= 20 && base::read_signed(s) && !(s[0] == '+') &&
          !(s.size() > 1 && (s[0] == '0' || (s[0] == '-' && s[1] == '0'))))
        return "int";
      return s.size() <= 44 ? "embstr" : "raw";
    }
    case types::Kind::List:
      return "quicklist";
    case types::Kind::Hash:
    case types::Kind::ExpiringHash:
      return "hashtable";
    case types::Kind::Set:
      return "hashtable";
    case types::Kind::SortedSet:
      return "skiplist";
    case types::Kind::Stream:
      return "stream";
    default:
      return "raw";
  }
}

// Relies on handle() to have checked for exactly three arguments before argv[2] is read.
std::string object_command(CommandContext& ctx) {
  const std::string_view key = ctx.argv[2];
  std::string encoding;
  uint32_t stamp = 0;
  std::optional<types::VelmorValue> value;
  {
    const store::ShardRead r = store::shard_for(ctx.services.store, ctx.db, key).read();
    auto found = r.map().peek_expiring(key);
    if (!found) return w::resp_error(resp::errors::NO_SUCH_KEY);
    // Encoding, stamp and value handle are all taken under one read lock, so they describe the
    // same value.
    encoding = encoding_name(found->first);
    stamp = r.map().access(key).value_or(0);
    value = found->first.to_value();
  }
  // The payload is built from the copied handle, after the shard lock.
  const std::size_t payload = persistence::payload::dump_payload(*value).size();
  // Guards an unsigned subtraction: a payload of 30 bytes reports 19, and one of 11 or fewer
  // reports 0 instead of wrapping to a huge number.
  const std::size_t serialized = payload > 11 ? payload - 11 : 0;
  uint64_t idle = 0;
  const std::string_view policy = keyspace::eviction::policy_name(keyspace::eviction::POLICY.load(std::memory_order_relaxed));
  // The stamp is turned into seconds only while recording is on and the policy is not an lfu one;
  // otherwise the idle time stays 0.
  if (keyspace::eviction::RECORDING.load(std::memory_order_relaxed) && policy.find("lfu") == std::string_view::npos)
    idle = keyspace::eviction::idle_seconds(stamp);
  // The lru field shows the low 24 bits of the stamp, so 16777221 appears as 5, while the idle
  // time is worked out from the whole stamp. The address and the refcount are fixed text.
  std::string text = "Value at:0x0 refcount:1 encoding:" + encoding + " serializedlength:" +
                     std::to_string(serialized) + " lru:" +
                     std::to_string(stamp & 0xFFFFFF) + " lru_seconds_idle:" + std::to_string(idle);
  return w::resp_bulk(text);
}

std::string populate_command(CommandContext& ctx) {
  const auto argv = ctx.argv;
  if (argv.size() < 3 || argv.size() > 5)
    return w::resp_error(resp::errors::wrong_arity("debug|populate"));
  const auto count = base::read_signed(argv[2]);
  if (!count) return w::resp_error(resp::errors::NOT_INTEGER);
  if (*count < 0) return w::resp_error("ERR value is out of range, must be positive");
  const std::string_view prefix = argv.size() >= 4 ? argv[3] : std::string_view("key");
  int64_t size = 0;
  if (argv.size() == 5) {
    const auto s = base::read_signed(argv[4]);
    if (!s || *s < 0) return w::resp_error(resp::errors::NOT_INTEGER);
    size = *s;
  }
  // Answered before the effects are begun, so a count of zero leaves nothing to log or announce.
  if (*count == 0) return w::resp_simple("OK");
  const uint64_t maxmemory = RUNTIME_MAXMEMORY.load(std::memory_order_relaxed);
  // The configured memory limit can only lower the bound, never raise it above POPULATE_MAX_BYTES;
  // a limit of 0 counts as none.
  const uint64_t bound = maxmemory != 0 ? std::min(maxmemory, POPULATE_MAX_BYTES) : POPULATE_MAX_BYTES;
  // Each key is charged at least 16 bytes, which also keeps the divisor below from being zero.
  // With a bound of 1000000, a size of 100 allows 10000 keys and a size of 0 allows 62500.
  const uint64_t per = std::max<uint64_t>(static_cast<uint64_t>(size), 16);
  // Dividing the bound avoids multiplying count by size, which could overflow and slip under the
  // limit.
  if (static_cast<uint64_t>(*count) > bound / per)
    return w::resp_error("ERR DEBUG POPULATE would write more than " + std::to_string(bound) + " bytes");

  // A write like any other: it runs alone under its write-gate slot, each key
  // it makes travels to the log and the replicas as the SET that makes it,
  // and the clients that watch, track or block on the key hear of it as of
  // that SET. Its row names no key (its first argument is the subcommand):
  // the keys it makes are told here.
  const bool recorded = replication::script_feed::effects_begin_if_read(ctx);
  // Who has to be told is settled once before the loop, so with nobody listening each key costs
  // only a few tests of a bool.
  const bool watched = ctx.watch != nullptr && ctx.watch->has_watchers();
  const Services& svc = ctx.services;
  const bool tracked = clients::TRACKING_CLIENT_COUNT.load(std::memory_order_relaxed) != 0 && svc.tracking_table &&
                       svc.registry;
  const bool waited = svc.waiters && !svc.waiters->is_empty();
  // A client id of 0 stands for no client and is passed on as an empty optional.
  const std::optional<uint64_t> me = ctx.client_id != 0 ? std::optional<uint64_t>(ctx.client_id) : std::nullopt;
  std::string key(prefix);
  key += ':';
  // Marks the end of "prefix:". Each round cuts the key back to this length and appends the next
  // number, reusing the buffer.
  const std::size_t key_base = key.size();
  std::string value;
  for (int64_t i = 0; i < *count; ++i) {
    const std::string n = std::to_string(i);
    key.resize(key_base);
    key += n;
    value = "value:" + n;
    // Cuts or pads to the exact size: for key 7, size 3 stores "val" and size 10 stores "value:7"
    // and three zero bytes. Size 0 leaves the text as it is.
    if (size > 0) value.resize(static_cast<std::size_t>(size), '\0');
    {
      // The block ends the write lock before the effect and the notices below, so none of them
      // runs while the shard is held.
      store::ShardWrite wr = store::shard_for(ctx.services.store, ctx.db, key).write();
      // A live key keeps its value, and the continue also skips its log entry and notices, since
      // nothing changed. The command may therefore create fewer keys than count.
      if (wr.map().live_entry(key, true) != nullptr) continue;
      wr.map().insert_str(key, value);
    }
    if (recorded) {
      // Carries the value after cutting and padding, so a replica stores the same bytes. The views
      // point into key and value, which the next round overwrites.
      const std::string_view set[3] = {"SET", key, value};
      replication::script_feed::effect_of_metadata(std::span<const std::string_view>(set, 3));
    }
    if (watched) ctx.watch->notify(ctx.db, key);
    if (tracked) tracking::invalidate(*svc.tracking_table, *svc.registry, key, true, me, me);
    if (waited) svc.waiters->notify_signal(ctx.db, key);
  }
  return w::resp_simple("OK");
}

// Gives one digest for each argument in the order asked, with absent keys holding their place as
// zeros. Each key is locked by itself while it is hashed, so the digests are no snapshot across
// keys.
std::string digest_value(CommandContext& ctx) {
  std::vector<std::string> out;
  for (std::size_t i = 2; i < ctx.argv.size(); ++i) {
    const std::string_view key = ctx.argv[i];
    std::string digest(40, '0');
    const store::ShardRead r = store::shard_for(ctx.services.store, ctx.db, key).read();
    if (auto v = r.map().get(key)) {
      replication::digest::Hasher h;
      replication::digest::value_digest(h, *v);
      const std::array<uint64_t, 2> d = h.digest128();
      char buf[41];
      // Eight zeros and two 16-digit halves make the 40 characters of a reply; the 41st byte of
      // buf is for the terminator, which assign leaves out.
      std::snprintf(buf, sizeof buf, "%08x%016llx%016llx", 0u, static_cast<unsigned long long>(d[0]),
                    static_cast<unsigned long long>(d[1]));
      digest.assign(buf, 40);
    }
    out.push_back(w::resp_bulk(digest));
  }
  return w::resp_array(std::move(out));
}

}  // namespace

// Checks the whole text by hand before strtod sees it, because strtod alone would also take
// leading spaces, hexadecimal numbers and trailing text.
std::optional<double> parse_sleep_seconds(std::span<const std::string_view> argv) {
  if (argv.size() != 3) return std::nullopt;
  const std::string_view s = argv[2];
  if (s.empty() || !base::utf8::valid(s)) return std::nullopt;
  std::string lower;
  for (char c : s) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view body = lower;
  // Only the view used for checking loses its sign; lower keeps it for the conversion at the end.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  // These parse successfully, so sleep_command can refuse them as out of range and not as a wrong
  // argument count.
  if (body == "inf" || body == "infinity" || body == "nan") {
    const double v = body == "nan" ? std::nan("") : INFINITY;
    return lower[0] == '-' ? -v : v;
  }
  // Digits with an optional point and exponent; nothing else.
  std::size_t i = 0, digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++digits;
  }
  // Digits may stand on either side of the point: "5." and ".5" pass, a lone "." does not.
  if (digits == 0) return std::nullopt;
  // An exponent needs a digit of its own: "1e3" is 1000, "1e" and "1e+" are refused.
  if (i < body.size() && body[i] == 'e') {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // An exponent too large for a double comes back as infinity, which the caller's isfinite test
  // catches.
  return std::strtod(lower.c_str(), nullptr);
}

// Reads a leading number and ignores what follows: "12abc" gives 12, " -3" gives -3 and "abc"
// gives 0. Digits that read_signed does not accept give 0 as well, so the callers cannot tell bad
// input from a zero.
int64_t atoi(std::string_view bytes) {
  const std::string text = lossy(bytes);
  std::size_t i = 0;
  // ASCII white space and U+00A0/U+2000.. are rare enough here; skip ASCII and
  // the common multi-byte spaces via isspace on single bytes.
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  std::size_t j = i;
  if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
  std::size_t k = j;
  while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) ++k;
  if (k == j) return 0;
  return base::read_signed(std::string_view(text).substr(i, k - i)).value_or(0);
}

std::string debug_protocol_reply(uint8_t client_resp, uint8_t ctx_resp, std::string_view type) {
  // The RESP3 forms need both the client's and the context's version to be at least 3; if either
  // is lower, the types below fall back to their RESP2 forms.
  const bool resp3 = client_resp >= 3 && ctx_resp >= 3;
  auto ints = [] { return std::vector<std::string>{w::resp_integer(0), w::resp_integer(1), w::resp_integer(2)}; };
  if (type == "string") return w::resp_bulk("Hello World");
  if (type == "integer") return w::resp_integer(12345);
  if (type == "double") return resp3 ? w::resp_double_resp3(3.141) : w::resp_double_bulk(3.141);
  if (type == "bignum") {
    constexpr std::string_view digits = "1234567999999999999999999999999999999";
    return resp3 ? w::resp_bignum_resp3(digits) : w::resp_bulk(digits);
  }
  if (type == "null") return resp3 ? w::resp_null_resp3() : w::resp_null_bulk();
  if (type == "array") return w::resp_array(ints());
  if (type == "set") return resp3 ? w::resp_set_resp3(ints()) : w::resp_array(ints());
  if (type == "map") {
    // RESP2 has neither maps nor booleans, so the pairs are laid flat and false and true become 0
    // and 1.
    if (!resp3)
      return w::resp_array({w::resp_integer(0), w::resp_integer(0), w::resp_integer(1), w::resp_integer(1),
                            w::resp_integer(2), w::resp_integer(0)});
    return w::resp_map({w::resp_integer(0), w::resp_bool_resp3(false), w::resp_integer(1), w::resp_bool_resp3(true),
                        w::resp_integer(2), w::resp_bool_resp3(false)});
  }
  // An attribute comes in front of a reply and does not replace it, so both versions end with the
  // same bulk string.
  if (type == "attrib") {
    std::string out;
    if (resp3) {
      out = "|1\r\n" + w::resp_bulk("key-popularity") +
            w::resp_array({w::resp_bulk("key:123"), w::resp_integer(90)});
    }
    return out + w::resp_bulk("Some real reply following the attribute");
  }
  if (type == "push") {
    if (client_resp < 3) return w::resp_error("RESP2 is not supported by this command");
    // The push frame holds two elements, the name and 42. The last string lies outside it and is
    // the command's ordinary reply.
    return ">2\r\n" + w::resp_bulk("server-cpu-usage") + w::resp_integer(42) +
           w::resp_bulk("Some real reply following the push reply");
  }
  if (type == "verbatim") {
    // The 29 counts the bytes after the header: 4 for "txt:" and 25 for the text with its line
    // feed. It has to change with the text.
    if (resp3) return "=29\r\ntxt:This is a verbatim\nstring\r\n";
    return w::resp_bulk("This is a verbatim\nstring");
  }
  if (type == "true") return resp3 ? w::resp_bool_resp3(true) : w::resp_integer(1);
  if (type == "false") return resp3 ? w::resp_bool_resp3(false) : w::resp_integer(0);
  return w::resp_error(
      "Wrong protocol type name. Please use one of the following: "
      "string|integer|double|bignum|null|array|set|map|attrib|push|verbatim|true|false");
}

std::optional<std::string> handle(CommandContext& ctx) {
  const auto argv = ctx.argv;
  if (argv.size() < 2) return w::resp_error(resp::errors::wrong_arity("debug"));
  std::string sub = lossy(argv[1]);
  for (char& c : sub)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  const std::size_t n = argv.size();

  if (sub == "help") {
    std::vector<std::string> lines;
    for (std::string_view l : HELP_LINES) lines.push_back(w::resp_simple(l));
    return w::resp_array(std::move(lines));
  }
  if (sub == "sleep") return sleep_command(ctx);
  if (sub == "populate") return populate_command(ctx);
  if (sub == "digest-value") return digest_value(ctx);
  if (sub == "set-disable-deny-scripts") return w::resp_simple("OK");
  if (sub == "protocol") {
    if (n != 3) return w::resp_error("ERR wrong number of arguments");
    if (!base::utf8::valid(argv[2])) return std::nullopt;
    std::string type(argv[2]);
    for (char& c : type)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return debug_protocol_reply(ctx.services.registry->get_resp(ctx.client_id), ctx.protocol, type);
  }
  // Past this point argv[2] exists. A subcommand below with another number of words falls through
  // to the final error, which is why that message names both causes.
  if (n == 3) {
    if (sub == "log") {
      // The level is tested first so that the text is built only when it will be written.
      if (base::loglevel::enabled(base::loglevel::WARN)) base::loglevel::write(base::loglevel::WARN, "DEBUG LOG: " + lossy(argv[2]));
      return w::resp_simple("OK");
    }
    if (sub == "object") return object_command(ctx);
    if (sub == "pause-cron") {
      // The two switches run in opposite senses: a nonzero number here stops the background work,
      // while for SET-ACTIVE-EXPIRE it turns expiry on. Text that is no number counts as 0.
      keyspace::expiry::CRON_PAUSED.store(atoi(argv[2]) != 0, std::memory_order_relaxed);
      return w::resp_simple("OK");
    }
    if (sub == "set-active-expire") {
      keyspace::expiry::ACTIVE.store(atoi(argv[2]) != 0, std::memory_order_relaxed);
      return w::resp_simple("OK");
    }
  }
  // Cut by bytes before the conversion, to keep the error short; a character split by the cut is
  // then handled by lossy. The name is shown in the case the client sent.
  std::string shown = lossy(argv[1].substr(0, 128));
  return w::resp_error("ERR unknown subcommand or wrong number of arguments for '" + shown + "'. Try DEBUG HELP.");
}

}  // namespace velmor::commands::debug
