// SET with its conditions (NX, XX, IFEQ, IFNE, IFDEQ, IFDNE), GET flag and
// time options (EX, PX, EXAT, PXAT, KEEPTTL).
#include <cstring>

#include "commands/strings/strings.h"
#include "resp/errors.h"
#include "commands/strings/strings_internal.h"

#include "types/shared_bytes.h"

namespace velmor::commands::strings::detail {

namespace {

// One value rather than separate flags, because a SET carries at most one condition.
enum class SetCondition : uint8_t { None, Nx, Xx, IfEq, IfNe, IfDeq, IfDne };

// The views point into the command's arguments and must not outlive them. `cond_arg` has meaning
// only with the four IF conditions, and `amount` only when `time` is set.
struct SetOptions {
  SetCondition cond = SetCondition::None;
  std::string_view cond_arg;
  bool get = false;
  std::optional<helpers::TimeArg> time;
  std::string_view amount;
  bool keep_ttl = false;
};

// The options from argv[3] on, or the error reply (always resp::errors::SYNTAX).
std::optional<SetOptions> parse_set_options(const CommandContext& ctx) {
  SetOptions o;
  const Argv& a = ctx.argv;
  for (std::size_t i = 3; i < a.size(); ++i) {
    const std::string_view w = a[i];
    // No option is shorter than 2 or longer than 7 characters, and the upper limit also keeps the
    // uppercase copy inside up[8].
    if (w.size() < 2 || w.size() > 7) return std::nullopt;
    char up[8];
    for (std::size_t k = 0; k < w.size(); ++k) {
      char c = w[k];
      up[k] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    }
    const std::string_view u(up, w.size());
    if (u == "NX") {
      // Repeating NX is harmless and accepted; NX after another condition is a syntax error. XX
      // below follows the same rule.
      if (o.cond != SetCondition::None && o.cond != SetCondition::Nx) return std::nullopt;
      o.cond = SetCondition::Nx;
    } else if (u == "XX") {
      if (o.cond != SetCondition::None && o.cond != SetCondition::Xx) return std::nullopt;
      o.cond = SetCondition::Xx;
    } else if (u == "GET") {
      o.get = true;
    } else if (u == "IFEQ" || u == "IFNE" || u == "IFDEQ" || u == "IFDNE") {
      // Unlike NX and XX, a comparison may not be repeated, and it needs an operand after it.
      if (o.cond != SetCondition::None || i + 1 >= a.size()) return std::nullopt;
      o.cond = u == "IFEQ"    ? SetCondition::IfEq
               : u == "IFNE"  ? SetCondition::IfNe
               : u == "IFDEQ" ? SetCondition::IfDeq
                              : SetCondition::IfDne;
      // Stepping over the operand keeps it from being read as an option, so `IFEQ GET` compares
      // with the text "GET".
      o.cond_arg = a[++i];
    } else if (u == "KEEPTTL") {
      if (o.time) return std::nullopt;
      o.keep_ttl = true;
    } else if (auto t = helpers::time_arg_of_option(u)) {
      // KEEPTTL and a time option exclude each other, and each branch checks for the other so that
      // the order does not matter. The same time option given twice keeps the last amount;
      // different ones need tolerant mode.
      if (o.keep_ttl || i + 1 >= a.size()) return std::nullopt;
      if (o.time && *o.time != *t && !tolerant(ctx)) return std::nullopt;
      o.time = t;
      o.amount = a[++i];
    } else {
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace

Reply cmd_set(CommandContext& ctx) {
  if (ctx.argv.size() < 3) return err(resp::errors::wrong_arity("set"));
  const std::string_view key = ctx.argv[1];
  const std::string_view value = ctx.argv[2];
  std::optional<SetOptions> parsed = parse_set_options(ctx);
  if (!parsed) return err(SYNTAX);
  const SetOptions& o = *parsed;

  // Settled before the key is looked at, so an invalid time is reported whether or not the
  // condition would have held.
  std::optional<uint64_t> deadline;
  if (o.time) {
    auto d = deadline_ms(o.amount, *o.time, "ERR invalid expire time in 'set' command", tolerant(ctx));
    if (auto* e = std::get_if<Reply>(&d)) return std::move(*e);
    deadline = std::get<uint64_t>(d);
  }

  // The plain SET: no lookup, one write.
  if (o.cond == SetCondition::None && !o.get) {
    // String stands for "nothing to unindex" and stays when the key was new.
    types::Kind replaced = types::Kind::String;
    {
      store::ShardWrite w = shard(ctx, key).write();
      store::shard_map::Written out =
          o.keep_ttl ? w.map().set_str(key, value) : w.map().set_str_expiring(key, value, deadline);
      if (out.old) replaced = out.old->value().kind();
      // Releasing here lets `out`, with the old value in it, be destroyed after the lock is gone,
      // and keeps unindexing and notifications outside it.
      w.release();
    }
    unindex_if_document(ctx, replaced, key);
    notify(ctx, CLASS_STRING, "set", key);
    if (o.time) notify(ctx, CLASS_GENERIC, "expire", key);
    return resp::write::resp_simple("OK");
  }

  // The conditions below must see a due key as absent: NX then succeeds and XX fails.
  expire_before_write(ctx, key);
  types::shared_bytes::SharedBytes old;
  bool had_string = false;
  bool write = false;
  types::Kind replaced = types::Kind::String;
  {
    // The lookup, the condition and the write share one lock, so no other client can change the
    // key between the test and the store.
    store::ShardWrite w = shard(ctx, key).write();
    auto v = w.map().get(key);
    const bool present = v.has_value();
    if (present && v->is_string()) {
      had_string = true;
      // A shared handle, because the old bytes are still needed for the GET reply after the write
      // has replaced the value and the lock has been released.
      old = v->as_str().to_shared();
    } else if (present) {
      // The key holds another type. GET cannot return it and the comparisons cannot read it, so
      // both give WRONGTYPE; NX simply fails, and XX goes on to overwrite it, as it asks only for
      // presence.
      if (o.get) return err(WRONGTYPE);
      if (o.cond == SetCondition::Nx) return resp::write::resp_null_bulk();
      if (o.cond != SetCondition::Xx) return err(WRONGTYPE);
    }
    // The digest's length is checked only when there is a string to compare. On a missing key
    // IFDEQ fails and IFDNE succeeds, whatever the operand looks like.
    if ((o.cond == SetCondition::IfDeq || o.cond == SetCondition::IfDne) && had_string &&
        o.cond_arg.size() != 16)
      return err("ERR must be exactly 16 hexadecimal characters");
    switch (o.cond) {
      case SetCondition::None: write = true; break;
      case SetCondition::Nx: write = !present; break;
      case SetCondition::Xx: write = present; break;
      case SetCondition::IfEq: write = had_string && old.view() == o.cond_arg; break;
      // The negative conditions hold for a missing key, so IFNE can create one, while IFEQ needs
      // an existing string.
      case SetCondition::IfNe: write = !had_string || old.view() != o.cond_arg; break;
      case SetCondition::IfDeq: write = had_string && digest_matches(old.view(), o.cond_arg); break;
      case SetCondition::IfDne: write = !had_string || !digest_matches(old.view(), o.cond_arg); break;
    }
    if (write) {
      store::shard_map::Written out =
          o.keep_ttl ? w.map().set_str(key, value) : w.map().set_str_expiring(key, value, deadline);
      if (out.old) replaced = out.old->value().kind();
      w.release();
    }
  }
  if (write) {
    unindex_if_document(ctx, replaced, key);
    notify(ctx, CLASS_STRING, "set", key);
    if (o.time) notify(ctx, CLASS_GENERIC, "expire", key);
  }
  // With GET the reply is the old string or null and does not tell whether the write took place:
  // `SET k v NX GET` on an existing string returns that string and leaves it unchanged.
  if (o.get) return had_string ? resp::write::resp_bulk(old.view()) : resp::write::resp_null_bulk();
  return write ? resp::write::resp_simple("OK") : resp::write::resp_null_bulk();
}

}  // namespace velmor::commands::strings::detail
