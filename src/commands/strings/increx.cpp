// INCREX: bounded increments with saturation and an optional expiry change.
#include <cmath>
#include <limits>

#include "commands/strings/strings.h"
#include "numbers/numbers.h"
#include "resp/errors.h"
#include "commands/strings/strings_internal.h"

#include "keyspace/expiry.h"
#include "replication/script_feed.h"
#include "stats/stats.h"

namespace velmor::commands::strings {

using namespace detail;

namespace {

// Raises or lowers a number within bounds and can change the key's deadline in the same step. All
// options are parsed and checked before the key is touched, so a malformed command changes
// nothing. The new value is then computed and stored under one exclusive shard lock, and the
// matching effect is recorded for replay. The reply pairs the resulting value with the increment
// really applied; a refused increment answers the current value and 0.
struct Options {
  bool is_float = false;
  bool by_int = false;
  std::string_view increment, lbound, ubound, amount;
  bool has_l = false, has_u = false, saturate = false, enx = false, persist = false;
  std::optional<helpers::TimeArg> expiry;
};

Reply pair_int(int64_t a, int64_t b) {
  return resp::write::resp_array({resp::write::resp_integer(a), resp::write::resp_integer(b)});
}
Reply pair_float(double a, double b) {
  return resp::write::resp_array(
      {resp::write::resp_bulk(format_increx_float(a)), resp::write::resp_bulk(format_increx_float(b))});
}

void record_increx_effect(std::initializer_list<std::string_view> words) {
  replication::script_feed::CHANGED = true;
  replication::script_feed::effect_of_metadata(std::span<const std::string_view>(words.begin(), words.size()));
}

}  // namespace

Reply cmd_increx(CommandContext& ctx) {
  const Argv& a = ctx.argv;
  if (a.size() < 2) return err(resp::errors::wrong_arity("increx"));
  const std::string_view key = a[1];
  Options o;
  int64_t inc_i = 1;
  double inc_f = 1.0;
  bool seen_inc = false;
  for (std::size_t i = 2; i < a.size(); ++i) {
    // Eight letters are enough for SATURATE, the longest word spelled out below.
    auto up = upper_word(a[i], 8);
    if (!up) return err(SYNTAX);
    const std::string& w = *up;
    // Moves i onto the option's value, so the loop's own step then lands on the next option. An
    // option at the very end gets nothing, which its caller reports as a syntax error.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= a.size()) return std::nullopt;
      return a[++i];
    };
    if (w == "BYINT" || w == "BYFLOAT") {
      // One flag serves both words, so BYINT and BYFLOAT exclude each other as well as a second
      // copy of themselves.
      if (seen_inc) return err(SYNTAX);
      auto v = value();
      if (!v) return err(SYNTAX);
      seen_inc = true;
      if (w == "BYINT") {
        std::optional<int64_t> n;
        if (valid_utf8(*v)) n = numbers::parse_integer_text(*v);
        if (!n) return err("ERR Increment is not an integer or out of range");
        inc_i = *n;
      } else {
        std::optional<double> f;
        if (valid_utf8(*v)) f = numbers::parse_float_text(*v);
        if (!f || std::isnan(*f)) return err("ERR Increment is not a valid float");
        if (std::isinf(*f)) return err("ERR BYFLOAT increment cannot be Infinity");
        inc_f = *f;
        o.is_float = true;
      }
    } else if (w == "LBOUND" || w == "UBOUND") {
      // Bounds are kept as text for now, since a later BYFLOAT can still change how they must be
      // parsed.
      bool& has = w == "LBOUND" ? o.has_l : o.has_u;
      if (has) return err(SYNTAX);
      auto v = value();
      if (!v) return err(SYNTAX);
      has = true;
      (w == "LBOUND" ? o.lbound : o.ubound) = *v;
    } else if (w == "SATURATE") {
      if (o.saturate) return err(SYNTAX);
      o.saturate = true;
    } else if (w == "ENX") {
      if (o.enx || o.persist) return err(SYNTAX);
      o.enx = true;
    } else if (w == "PERSIST") {
      // The ENX and time options test for PERSIST in turn, so these conflicts are caught in
      // whichever order the words come.
      if (o.persist || o.expiry || o.enx) return err(SYNTAX);
      o.persist = true;
    } else if (auto t = helpers::time_arg_of_option(w)) {
      if (o.expiry || o.persist) return err(SYNTAX);
      auto v = value();
      if (!v) return err(SYNTAX);
      o.expiry = t;
      o.amount = *v;
    } else {
      return err(SYNTAX);
    }
  }

  // Bounds, lower first.
  int64_t lo_i = INT64_MIN, hi_i = INT64_MAX;
  // The float defaults are the largest finite doubles, not infinities, so saturating without a
  // given bound still stores a finite number.
  double lo_f = -std::numeric_limits<double>::max(), hi_f = std::numeric_limits<double>::max();
  for (int which = 0; which < 2; ++which) {
    const bool has = which == 0 ? o.has_l : o.has_u;
    if (!has) continue;
    const std::string_view text = which == 0 ? o.lbound : o.ubound;
    const char* name = which == 0 ? "LBOUND" : "UBOUND";
    if (o.is_float) {
      std::optional<double> f;
      if (valid_utf8(text)) f = numbers::parse_float_text(text);
      if (!f || std::isnan(*f)) return err(std::string("ERR ") + name + " is not a valid float");
      (which == 0 ? lo_f : hi_f) = *f;
    } else {
      std::optional<int64_t> n;
      if (valid_utf8(text)) n = numbers::parse_integer_text(text);
      if (!n) return err(std::string("ERR ") + name + " is not an integer or out of range");
      (which == 0 ? lo_i : hi_i) = *n;
    }
  }
  // Equal bounds are allowed. A bound that was not given takes part with its default.
  if (o.is_float ? hi_f < lo_f : hi_i < lo_i) return err("ERR LBOUND can't be greater than UBOUND");
  // Tested only after the loop because ENX may come before its time option.
  if (o.enx && !o.expiry) return err("ERR ENX flag requires an expiration");

  std::optional<uint64_t> deadline;
  if (o.expiry) {
    // Past deadlines are accepted here (unlike SET's tolerant rules, only the
    // range is checked).
    auto d = deadline_ms(o.amount, *o.expiry, "ERR invalid expire time in 'increx' command", false);
    if (auto* e = std::get_if<Reply>(&d)) return std::move(*e);
    deadline = std::get<uint64_t>(d);
  }

  // Replicas and the log get the exact effect: SET with the stored text and
  // KEEPTTL, an absolute PXAT or no deadline, or the deletion.
  replication::script_feed::effects_begin();
  // Runs before the lookup so that a counter whose time is over is not used as the starting value.
  expire_before_write(ctx, key);
  Reply reply;
  enum class Action { Keep, Persist, Set } action = Action::Keep;
  bool deleted = false, had_deadline = false;
  {
    store::ShardWrite w = shard(ctx, key).write();
    auto found = w.map().get_expiring(key);
    bool present = found.has_value();
    std::string_view cur_text;
    if (present) {
      if (!found->first.is_string()) return err(WRONGTYPE);
      // This view points into the stored value, so it must be parsed before the key is overwritten
      // or removed below.
      cur_text = found->first.as_str().view();
      had_deadline = found->second.has_value();
    }
    std::string text;
    if (!o.is_float) {
      int64_t cur = 0;
      if (present) {
        auto c = numbers::parse_integer_text(cur_text);
        if (!c) return err(NOT_INTEGER);
        cur = *c;
      }
      int64_t sum, next;
      // After an overflow the sum is meaningless, so the sign of the increment decides which bound
      // to saturate to.
      if (__builtin_add_overflow(cur, inc_i, &sum)) {
        if (!o.saturate) return pair_int(cur, 0);
        next = inc_i < 0 ? lo_i : hi_i;
      } else if (sum > hi_i || sum < lo_i) {
        // With a value of 8, BYINT 5 and UBOUND 10, the sum 13 is refused with 8 and 0; SATURATE
        // stores 10 and reports 2. A refusal returns here, so the deadline stays unchanged too.
        if (!o.saturate) return pair_int(cur, 0);
        next = sum > hi_i ? hi_i : lo_i;
      } else {
        next = sum;
      }
      int64_t applied;
      // The step can overflow even when the result fits: a value of INT64_MIN lifted to an LBOUND
      // of 5 moves further than a signed 64-bit integer can tell.
      if (__builtin_sub_overflow(next, cur, &applied)) return err("ERR applied increment would overflow");
      reply = pair_int(next, applied);
      char buf[20];
      text = numbers::decimal(next, buf);
    } else {
      double cur = 0.0;
      if (present) {
        std::optional<double> c;
        if (valid_utf8(cur_text)) c = numbers::parse_float_text(cur_text);
        if (!c || std::isnan(*c)) return err(resp::errors::NOT_FLOAT);
        if (std::isinf(*c)) return err("ERR value cannot be Infinity");
        cur = *c;
      }
      const double sum = inc_f + cur;
      double next;
      // Both operands were checked to be finite, so an infinite sum means overflow, and the sign
      // of the increment picks the bound.
      if (std::isinf(sum)) {
        if (!o.saturate) return pair_float(cur, 0.0);
        next = inc_f >= 0 ? hi_f : lo_f;
      } else if (sum > hi_f || sum < lo_f) {
        if (!o.saturate) return pair_float(cur, 0.0);
        next = sum > hi_f ? hi_f : lo_f;
      } else {
        next = sum;
      }
      // Taken from the result rather than the request, so saturation shows: a value of 20 under
      // UBOUND 10 becomes 10 and reports -10, even for a positive increment.
      const double applied = next - cur;
      if (std::isinf(applied)) return err("ERR applied increment would be Infinity");
      reply = resp::write::resp_array(
          {resp::write::resp_bulk(format_increx_float(next)), resp::write::resp_bulk(format_increx_float(applied))});
      text = format_increx_float(next);
    }
    // Without a time option the deadline is left alone. ENX sets one only where none exists, so a
    // key that already has a deadline keeps it while its value still changes.
    if (!o.expiry || (o.enx && had_deadline)) action = Action::Keep;
    else if (o.persist) action = Action::Persist;
    else action = Action::Set;
    // PERSIST cannot be combined with a time option, so the choice above ends in Keep for it and
    // this line settles the action.
    if (o.persist) action = Action::Persist;

    // Holds the replaced or removed value until the block ends. It is destroyed before w, so the
    // explicit release calls are what keep that work outside the lock.
    std::optional<store::shard_map::Taken> old;
    // Set is chosen only when a time option was given, so deadline has a value here. A deadline
    // already reached removes the key instead of storing it, yet the reply still carries the
    // computed pair.
    if (action == Action::Set && *deadline <= store::shard_map::now_at(w.map())) {
      if (present) {
        old = w.map().remove(key);
        deleted = true;
      }
      stats::EXPIRED_KEYS.fetch_add(1, std::memory_order_relaxed);
      w.release();
      if (deleted) {
        record_increx_effect({keyspace::expiry::lazy_expire() ? "UNLINK" : "DEL", key});
        notify(ctx, CLASS_GENERIC, "del", key);
      }
      return reply;
    }
    if (action == Action::Keep) old = w.map().insert_str(key, text);
    else if (action == Action::Persist) old = w.map().insert_str_expiring(key, text, std::nullopt);
    else old = w.map().insert_str_expiring(key, text, deadline);
    w.release();
    if (action == Action::Keep) {
      // Each recorded SET must match the store call made above: KEEPTTL leaves the deadline alone,
      // a plain SET clears it.
      record_increx_effect({"SET", key, text, "KEEPTTL"});
    } else if (action == Action::Persist) {
      record_increx_effect({"SET", key, text});
    } else {
      // The words are only views, so the number's text needs a named string that lives through the
      // call. Being absolute, the time stays the same however late the command is replayed.
      const std::string at = std::to_string(*deadline);
      record_increx_effect({"SET", key, text, "PXAT", at});
    }
  }
  notify(ctx, CLASS_STRING, o.is_float ? "incrbyfloat" : "incrby", key);
  // Announced only when there was a deadline to remove; the value's own event always goes first.
  if (action == Action::Persist && had_deadline) notify(ctx, CLASS_GENERIC, "persist", key);
  if (action == Action::Set) notify(ctx, CLASS_GENERIC, "expire", key);
  (void)deleted;
  return reply;
}

}  // namespace velmor::commands::strings
