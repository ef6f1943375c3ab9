// Hash family: dispatch and the steps every hash command shares.
#include "commands/hash/hash.h"

#include "commands/hash/hash_internal.h"
#include "commands/hash_import/hash_import.h"
#include "events/keyspace_events.h"
#include "keyspace/field_expiry.h"
#include "replication/script_feed.h"
#include "resp/errors.h"

namespace velmor::commands::hash {

namespace detail {

// Routes hash commands by name and supplies the steps their implementations share: shard lookup,
// hiding or deletion of due fields, events, effect recording and conversion to a hash with field
// deadlines. handle picks a command by exact name, passing the HEXPIRE variants and HGETEX through
// normalised first, so their options precede FIELDS before they run. Steps that delete due fields
// take their own locks, so they must run with no shard or value lock held, while visible and
// convert_to_expiring rely on a lock the caller already holds.
store::ShardLock& shard(const CommandContext& ctx, std::string_view key) {
  return store::shard_for(ctx.services.store, ctx.db, key);
}

uint64_t now_ms() noexcept { return keyspace::expiry::now_ms(); }

int policy(const CommandContext& ctx) { return keyspace::field_expiry::policy(ctx.services.store); }

void expire_fields(const CommandContext& ctx, std::string_view key, uint64_t now) {
  keyspace::field_expiry::expire_due(ctx.services.store, ctx.db, key, now);
}

bool tolerant(const CommandContext& ctx) noexcept { return ctx.replicated || keyspace::expiry::REPLAYING != 0; }

void append_field_bytes(std::string& out, std::string_view text) {
  out.append(types::key_bytes::bytes_of(text).view());
}

void write_field(resp::write::Frame& out, std::string_view text) {
  resp::write::write_bulk(out, types::key_bytes::bytes_of(text).view());
}

// Writes only the opening line of an aggregate: type '*' with n = 3 gives "*3\r\n". The caller
// must then write exactly as many elements as it announced.
void write_header(resp::write::Frame& out, char type, std::size_t n) {
  out.push_back(type);
  resp::write::push_decimal(out, n);
  out.append("\r\n", 2);
}

void notify(const CommandContext& ctx, std::string_view event, std::string_view key) {
  events::notify(ctx.services.events.get(), ctx.db, CLASS_HASH, event, key);
}

void notify_fields(const CommandContext& ctx, std::string_view event, std::string_view key,
                   std::span<const std::string> fields) {
  // Field bytes are made only when somebody asked for per-field events.
  if (fields.empty() || (events::KS_FLAGS.load(std::memory_order_relaxed) & events::SUBKEY_MASK) == 0) return;
  // Holds the converted bytes that views points into, so it has to stay alive and unmoved until
  // notify_subkeys returns.
  std::vector<types::key_bytes::MaybeOwned> bytes;
  bytes.reserve(fields.size());
  std::vector<std::string_view> views;
  views.reserve(fields.size());
  for (const std::string& f : fields) bytes.push_back(types::key_bytes::bytes_of(f));
  for (const auto& b : bytes) views.push_back(b.view());
  events::notify_subkeys(ctx.services.events.get(), ctx.db, event, key, views);
}

void notify_both(const CommandContext& ctx, std::string_view event, std::string_view key,
                 std::span<const std::string> fields) {
  // This test guards the key event, since notify itself would raise one even when no field was
  // touched.
  if (fields.empty()) return;
  notify(ctx, event, key);
  notify_fields(ctx, event, key, fields);
}

void record_field_effect(std::string_view word, std::string_view key, bool with_time, uint64_t time,
                         std::span<const std::string> fields) {
  if (fields.empty()) return;
  std::vector<std::string> words;
  // Five extra slots cover the longest form: word, key, time, FIELDS and the count.
  words.reserve(fields.size() + 5);
  words.emplace_back(word);
  words.emplace_back(key);
  // HDEL takes bare fields and ignores with_time, giving "HDEL k a b"; another word with time 5000
  // gives "word k 5000 FIELDS 2 a b".
  if (word != "HDEL") {
    if (with_time) words.push_back(std::to_string(time));
    words.emplace_back("FIELDS");
    words.push_back(std::to_string(fields.size()));
  }
  for (const std::string& f : fields) words.push_back(types::key_bytes::bytes_of(f).into_string());
  // Views are taken once words is complete, because a later reallocation would leave them
  // dangling.
  std::vector<std::string_view> views(words.begin(), words.end());
  // Reached only past the empty check, so a call that touched no field leaves the flag as it was.
  replication::script_feed::CHANGED = true;
  replication::script_feed::effect_of_metadata(views);
}

Visible visible(const CommandContext& ctx, const HashInner& h, uint64_t now) {
  // Starts with the whole map, uncopied; this pointer is good only while the caller keeps h's
  // lock.
  Visible out{std::nullopt, &h.fields};
  // The cheap due test comes first, so the policy is asked and the map copied only when something
  // is due. Policy 0 also gets a copy here, as deletion can't run under the caller's lock.
  if (h.expiries.any_due(now) && policy(ctx) != 2) out.owned.emplace(h.live_fields(now));
  return out;
}

uint64_t expire_before(const CommandContext& ctx, std::string_view key) {
  const uint64_t now = now_ms();
  // Carries the verdict out of the block below, whose end releases both locks before expire_fields
  // runs.
  bool due = false;
  {
    const store::ShardRead r = shard(ctx, key).read();
    const std::optional<store::shard_map::ValueRef> v = r.map().get(key);
    if (v && v->kind() == types::Kind::ExpiringHash) {
      auto& o = v->value().object<HashInner>();
      types::ReadGuard g(o.lock);
      due = o.value.expiries.any_due(now) && policy(ctx) == 0;
    }
  }
  if (due) expire_fields(ctx, key, now);
  // Handing back the same reading lets the caller judge deadlines by the instant the deletion
  // used, even if the clock has moved on since.
  return now;
}

// A deadline equal to the clock counts as reached: time 1000 at clock 1000 is true. With force set
// the clock isn't read.
bool has_come(uint64_t time, bool force) { return force || now_ms() >= time; }

void expire_after_read_miss(const CommandContext& ctx, std::string_view key) {
  // Only a miss can be a key past its deadline, so hits never pay this test.
  commands::helpers::lazy_expire_on_read(ctx.services.store, ctx.db, key);
}

void expire_after_write_miss(const CommandContext& ctx, std::string_view key) {
  commands::helpers::lazy_expire_key(ctx.services.store, ctx.db, key);
}

types::VelmorValue convert_to_expiring(store::ShardWrite& w, std::string_view key,
                                       const store::shard_map::ValueRef& plain,
                                       std::optional<store::shard_map::Taken>& replaced) {
  // The inner block ends the value guard before the insert below displaces the object that owns
  // the lock.
  FieldMap fields;
  {
    auto& o = plain.value().object<FieldMap>();
    types::WriteGuard g(o.lock);
    fields = std::move(o.value);
  }
  // The deadline table starts empty, so no field has a deadline until the caller adds one.
  types::VelmorValue fresh = types::VelmorValue::from_expiring_hash(HashInner{std::move(fields), Expiries()});
  // Taken before fresh is moved into the map, so there is still a value to return.
  types::VelmorValue mine = fresh;
  // A live key: the insert keeps its deadline and access stamp.
  replaced = w.map().insert(key, std::move(fresh));
  return mine;
}

}  // namespace detail

namespace {

using namespace detail;

Reply arity_error(std::string_view lower) { return err(resp::errors::wrong_arity(lower)); }

// The setting commands and HGETEX first bring their options before FIELDS.
Reply normalised(CommandContext& ctx, std::string_view name, FieldArgsMode mode, std::size_t min_args,
                 std::string_view lower) {
  // c owns the rewritten strings, rewritten holds views of them and argv refers to rewritten, so
  // all three must outlive the command call. ctx.argv keeps the original order, which is why the
  // commands get argv as a parameter.
  CanonicalArgs c = canonical_field_args(ctx.argv, mode);
  if (Reply* e = std::get_if<Reply>(&c)) return std::move(*e);
  std::vector<std::string_view> rewritten;
  Argv argv = ctx.argv;
  if (auto* v = std::get_if<std::vector<std::string>>(&c)) {
    rewritten.assign(v->begin(), v->end());
    argv = rewritten;
  }
  // Counted after reordering, so an error from canonical_field_args wins over the arity error. The
  // minimum of 6 fits "HEXPIRE key 10 FIELDS 1 f"; HGETEX needs 5 because its options may be
  // absent.
  if (argv.size() < min_args) return arity_error(lower);
  if (mode == FieldArgsMode::Hgetex) return run_hgetex(ctx, argv);
  return cmd_hexpire(ctx, argv, name);
}

}  // namespace

MaybeReply handle(CommandContext& ctx, std::string_view name) {
  // The length test comes first, which makes name[0] valid for an empty name. Matching is
  // case-sensitive, so names must arrive in upper case.
  if (name.size() < 4 || name.size() > 12 || name[0] != 'H') return std::nullopt;
  // Switching on length limits the comparisons to names of that size. A new command must go under
  // the case for its exact length, and a longer one than 12 also needs the bound above raised.
  switch (name.size()) {
    case 4:
      if (name == "HSET") return cmd_hset(ctx, false);
      if (name == "HGET") return cmd_hget(ctx);
      if (name == "HDEL") return cmd_hdel(ctx);
      if (name == "HLEN") return cmd_hlen(ctx);
      if (name == "HTTL") return run_hfe_read(ctx, "httl", 0);
      break;
    case 5:
      if (name == "HMSET") return cmd_hset(ctx, true);
      if (name == "HMGET") return cmd_hmget(ctx);
      if (name == "HKEYS") return cmd_hkeys_hvals(ctx, false);
      if (name == "HVALS") return cmd_hkeys_hvals(ctx, true);
      if (name == "HSCAN") return cmd_hscan(ctx);
      if (name == "HPTTL") return run_hfe_read(ctx, "hpttl", 1);
      break;
    case 6:
      if (name == "HSETNX") return cmd_hsetnx(ctx);
      if (name == "HGETEX") return normalised(ctx, name, FieldArgsMode::Hgetex, 5, "hgetex");
      if (name == "HSETEX") return run_hsetex(ctx);
      break;
    case 7:
      if (name == "HEXISTS") return cmd_hexists(ctx);
      if (name == "HGETALL") return cmd_hgetall(ctx);
      if (name == "HGETDEL") return cmd_hgetdel(ctx);
      if (name == "HINCRBY") return cmd_hincrby(ctx);
      if (name == "HEXPIRE") return normalised(ctx, name, FieldArgsMode::Hexpire, 6, "hexpire");
      if (name == "HSTRLEN") return run_hstrlen(ctx);
      if (name == "HIMPORT") return hash_import::run(ctx);
      break;
    case 8:
      if (name == "HPEXPIRE") return normalised(ctx, name, FieldArgsMode::Hexpire, 6, "hpexpire");
      if (name == "HPERSIST") return run_hpersist(ctx);
      break;
    case 9:
      if (name == "HEXPIREAT") return normalised(ctx, name, FieldArgsMode::Hexpire, 6, "hexpireat");
      break;
    case 10:
      if (name == "HRANDFIELD") return cmd_hrandfield(ctx);
      if (name == "HPEXPIREAT") return normalised(ctx, name, FieldArgsMode::Hexpire, 6, "hpexpireat");
      break;
    case 11:
      if (name == "HEXPIRETIME") return run_hfe_read(ctx, "hexpiretime", 2);
      break;
    case 12:
      if (name == "HINCRBYFLOAT") return cmd_hincrbyfloat(ctx);
      if (name == "HPEXPIRETIME") return run_hfe_read(ctx, "hpexpiretime", 3);
      break;
    default:
      break;
  }
  // Reached by names that passed the first test but matched nothing, such as "HFOO"; an empty
  // result means not handled, as opposed to an error reply.
  return std::nullopt;
}

}  // namespace velmor::commands::hash
