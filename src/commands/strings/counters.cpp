// Counters: INCR, DECR, INCRBY, DECRBY and INCRBYFLOAT, and INCREX's float text.
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "commands/strings/strings.h"
#include "numbers/numbers.h"
#include "resp/errors.h"
#include "commands/strings/strings_internal.h"

namespace velmor::commands::strings {

// Adds to or subtracts from numbers kept as string values. Each command checks its arguments
// first, then reads, parses, computes and stores under one exclusive shard lock, so two increments
// of a key cannot overwrite each other's result. The event is raised once the lock is released,
// and an error leaves before anything is stored.
std::string format_increx_float(double v) {
  std::string s = numbers::format_float_text(v);
  // Zeros are cut only after a decimal point, so 100 stays 100 while 1.50 becomes 1.5 and 2.000
  // becomes 2.
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s == "-0") s = "0";
  return s;
}

namespace detail {

Reply cmd_incr(CommandContext& ctx, std::string_view name, int64_t sign, bool by) {
  const std::size_t want = by ? 3 : 2;
  if (ctx.argv.size() != want) {
    return err(resp::errors::wrong_arity(name));
  }
  const std::string_view key = ctx.argv[1];
  int64_t amount = 1;
  if (by) {
    std::optional<int64_t> a = numbers::parse_integer_text(ctx.argv[2]);
    if (!a) return err(NOT_INTEGER);
    amount = *a;
  }
  int64_t result;
  {
    store::ShardWrite w = shard(ctx, key).write();
    int64_t current = 0;
    if (auto v = w.map().get(key)) {
      if (!v->is_string()) return err(WRONGTYPE);
      std::optional<int64_t> c = numbers::parse_integer_text(v->as_str().view());
      if (!c) return err(NOT_INTEGER);
      current = *c;
    }
    // Subtracting directly, instead of adding a negated amount, keeps the smallest integer usable:
    // -1 minus INT64_MIN fits, although -INT64_MIN does not.
    const bool overflow = sign > 0 ? __builtin_add_overflow(current, amount, &result)
                                   : __builtin_sub_overflow(current, amount, &result);
    if (overflow) return err("ERR increment or decrement would overflow");
    // Twenty bytes hold the longest result, a minus sign and 19 digits.
    char buf[20];
    store::shard_map::Written out = w.map().set_str(key, numbers::decimal(result, buf));
    (void)out;
    w.release();
  }
  notify(ctx, CLASS_STRING, "incrby", key);
  return resp::write::resp_integer(result);
}

Reply cmd_incrbyfloat(CommandContext& ctx) {
  if (ctx.argv.size() != 3) return err(resp::errors::wrong_arity("incrbyfloat"));
  const std::string_view key = ctx.argv[1];
  std::optional<double> amount;
  if (valid_utf8(ctx.argv[2])) amount = numbers::parse_float_text(ctx.argv[2]);
  // Text that is not UTF-8 leaves amount empty and so gets the same error as text that does not
  // parse.
  if (!amount) return err(resp::errors::NOT_FLOAT);
  std::string text;
  {
    store::ShardWrite w = shard(ctx, key).write();
    double current = 0.0;
    if (auto v = w.map().get(key)) {
      if (!v->is_string()) return err(WRONGTYPE);
      std::optional<double> c = numbers::parse_float_text(v->as_str().view());
      if (!c) return err(resp::errors::NOT_FLOAT);
      current = *c;
    }
    const double next = *amount + current;
    // Two finite numbers can still overflow, as 1e308 + 1e308 does; testing before the store keeps
    // the old value.
    if (std::isnan(next) || std::isinf(next)) return err("ERR increment would produce NaN or Infinity");
    text = numbers::format_float_text(next);
    store::shard_map::Written out = w.map().set_str(key, text);
    (void)out;
    w.release();
  }
  notify(ctx, CLASS_STRING, "incrbyfloat", key);
  return resp::write::resp_bulk(text);
}

}  // namespace detail
}  // namespace velmor::commands::strings
