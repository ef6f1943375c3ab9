// JSON.NUMINCRBY and JSON.NUMMULTBY: every result is computed before the
// first number is written, so an overflow anywhere leaves the document as it
// was.
#include <cmath>

#include "base/utf8.h"
#include "commands/json/json_internal.h"
#include "types/json_text.h"

namespace velmor::commands::json::detail {

namespace {

// A JSON number as the two commands read it.
struct Number {
  bool integral = false;
  // Wide enough for both stored forms, int64 and uint64, without a sign change. A sum of two such
  // values fits too, but the product of two large unsigned values does not, which is why the
  // arithmetic below still tests for overflow.
  __int128 i = 0;  // integral: the exact value (signed or unsigned form)
  double f = 0;    // otherwise
};

// Picks the accessor by the stored type, because each number form has its own pointer type. A
// string such as "3" in quotes is not a number here and gives nothing.
std::optional<Number> number_in(const JsonDoc& v) {
  switch (v.type()) {
    case JsonDoc::value_t::number_integer: return Number{true, *v.get_ptr<const int64_t*>(), 0};
    case JsonDoc::value_t::number_unsigned: return Number{true, *v.get_ptr<const uint64_t*>(), 0};
    case JsonDoc::value_t::number_float: return Number{false, 0, *v.get_ptr<const double*>()};
    default: return std::nullopt;
  }
}

double as_double(const Number& n) { return n.integral ? static_cast<double>(n.i) : n.f; }

}  // namespace

// Arguments are checked before any lock is taken: arity, path encoding, operand, then path syntax.
// The lookup and the arithmetic share one write_doc frame, so no other writer can change the
// document between reading a number and storing its result.
Reply number_command(CommandContext& ctx, bool multiply, std::string_view name) {
  const Argv argv = ctx.argv;
  if (argv.size() != 4) return wrong_arity(name);
  if (!base::utf8::valid(argv[2])) return err(NOT_UTF8_PATH);
  const std::optional<JsonDoc> arg_value = parse_value(argv[3]);
  const std::optional<Number> by = arg_value ? number_in(*arg_value) : std::nullopt;
  if (!by) return err("ERR value must be a number");
  std::variant<ParsedPath, Reply> parsed = parse_path(argv[2]);
  if (Reply* e = std::get_if<Reply>(&parsed)) return std::move(*e);
  const ParsedPath& path = std::get<ParsedPath>(parsed);
  const std::string_view key = argv[1];
  const uint8_t proto = ctx.protocol;

  return write_doc(ctx, key, null_bulk(), [&](JsonDoc& doc) -> Reply {
    const Query& q = path.query;
    if (!q.is_path()) return err(NOT_A_PATH);
    bool incomplete = false;
    const std::vector<Location> locs = q.locations(doc, &incomplete);
    if (incomplete) return err(TOO_MANY);
    // Per location: the new value, or nothing for a target that is not a
    // number.
    std::vector<std::optional<JsonDoc>> results(locs.size());
    // The loop computes for all matches, even for a legacy path that will store just the first. An
    // overflow at a later match therefore also ends the command before any write.
    for (std::size_t k = 0; k < locs.size(); ++k) {
      const JsonDoc* t = json_path::walk(doc, locs[k]);
      const std::optional<Number> c = t ? number_in(*t) : std::nullopt;
      if (!c) continue;
      if (c->integral && by->integral) {
        __int128 r = 0;
        const bool overflow =
            multiply ? __builtin_mul_overflow(c->i, by->i, &r) : __builtin_add_overflow(c->i, by->i, &r);
        // The result has to fit int64 even though an operand may be a larger unsigned value:
        // 18446744073709551615 plus -1 is refused.
        if (overflow || r < INT64_MIN || r > INT64_MAX) return err("ERR numeric overflow");
        const int64_t v = static_cast<int64_t>(r);
        // Non-negative results take the unsigned form and negative ones the signed form: 5 plus -7
        // is stored as signed -2, 5 plus 7 as unsigned 12.
        results[k] = v < 0 ? JsonDoc(v) : JsonDoc(static_cast<uint64_t>(v));
      } else {
        // One float operand makes the result a float, even when it is whole: 2 times 1.5 is stored
        // as 3.0. Integers beyond 2^53 may be rounded by the conversion.
        const double r = multiply ? as_double(*c) * as_double(*by) : as_double(*c) + as_double(*by);
        if (!std::isfinite(r)) return err("ERR result is not a finite number");
        results[k] = JsonDoc(r);
      }
    }
    // A legacy path writes its first match or, with no match, nothing.
    const std::size_t counted = q.legacy() ? std::min<std::size_t>(1, locs.size()) : locs.size();
    for (std::size_t k = 0; k < counted; ++k)
      if (results[k])
        if (JsonDoc* t = json_path::walk(doc, locs[k])) *t = *results[k];

    if (q.legacy()) {
      if (locs.empty()) return null_bulk();
      if (!results[0]) return err("ERR path is not a number");
      return resp::write::resp_bulk(types::json_text::to_compact(*results[0]));
    }
    // RESP2 gets one bulk string holding JSON text, such as [3,null,1.5], where null marks a match
    // that is not a number.
    if (proto < 3) {
      std::string text = "[";
      for (std::size_t k = 0; k < results.size(); ++k) {
        if (k) text.push_back(',');
        if (results[k]) {
          types::json_text::write_compact(*results[k], text);
        } else {
          text.append("null");
        }
      }
      text.push_back(']');
      return resp::write::resp_bulk(text);
    }
    std::vector<Reply> items;
    items.reserve(results.size());
    for (const std::optional<JsonDoc>& r : results) {
      if (!r) {
        items.push_back("_\r\n");
      } else if (r->is_number_float()) {
        items.push_back(resp::write::resp_double_resp3(*r->get_ptr<const double*>()));
      } else if (r->is_number_unsigned()) {
        // The cast cannot change the value, since the range test above kept integer results at or
        // below INT64_MAX.
        items.push_back(resp::write::resp_integer(static_cast<int64_t>(*r->get_ptr<const uint64_t*>())));
      } else {
        items.push_back(resp::write::resp_integer(*r->get_ptr<const int64_t*>()));
      }
    }
    return resp::write::resp_array(std::move(items));
  });
}

}  // namespace velmor::commands::json::detail
