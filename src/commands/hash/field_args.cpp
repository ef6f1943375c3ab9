// Field-list arguments: the FIELDS clause and the normalisation that lets
// clients put HSETEX, HGETEX and HEXPIRE-family options before or after it.
#include <cstdint>

#include "base/text.h"
#include "commands/hash/hash_internal.h"
#include "resp/errors.h"

namespace velmor::commands::hash {

namespace {

using detail::err;

// Only ASCII letters change: 'A' (65) plus 32 gives 'a' (97), while the bytes of multi-byte
// characters pass through as they are. The result serves canonical_field_args as the command name
// in its arity error and nothing else.
std::string lower_name(std::string_view arg) {
  std::string s = base::to_utf8_lossy(arg);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

std::string upper(std::string_view arg) {
  std::string s = base::to_utf8_lossy(arg);
  for (char& c : s) c = ascii_upper(c);
  return s;
}

// numfields of the normalisation: 1 to 2^31 - 1.
bool field_count(std::string_view arg, int64_t& out) {
  const std::optional<int64_t> n = helpers::parse_i64(arg);
  // The upper bound keeps the span arithmetic of canonical_field_args far from overflow: 2 + 2 *
  // (2^31 - 1) is 2^32, which a uint64_t holds easily. On failure out is left untouched.
  if (!n || *n < 1 || *n > INT32_MAX) return false;
  out = *n;
  return true;
}

}  // namespace

// Gives std::monostate when the arguments already stand in the expected order, a vector of owned
// strings when they had to be moved, or the error reply. For example, HGETEX k FIELDS 1 f EX 10
// comes back as HGETEX k EX 10 FIELDS 1 f.
CanonicalArgs canonical_field_args(Argv args, FieldArgsMode mode) {
  const std::size_t n = args.size();
  const std::string name = lower_name(args.empty() ? std::string_view() : args[0]);
  auto arity = [&] { return err(resp::errors::wrong_arity(name)); };
  // The leading arguments (name and key, plus the time for Hexpire) are not scanned for option
  // words, so a key called FIELDS is still taken as a key.
  std::size_t start = 2;
  if (mode == FieldArgsMode::Hexpire) {
    if (n < 3) return arity();
    // The time is only checked here and its value dropped; cmd_hexpire parses the same argument
    // again.
    if (!helpers::parse_i64(args[2])) return err(detail::NOT_INTEGER);
    start = 3;
  }
  if (start >= n) return err("ERR missing FIELDS argument");

  const char* only_one = mode == FieldArgsMode::Hsetex
                             ? "ERR Only one of EX, PX, EXAT, PXAT or KEEPTTL arguments can be specified"
                             : "ERR Only one of EX, PX, EXAT, PXAT or PERSIST arguments can be specified";
  std::vector<std::size_t> options;  // positions of option words (and their values) in order
  std::size_t fields_at = 0, fields_len = 0;
  bool have_fields = false, have_time = false, have_fxx_fnx = false;
  unsigned conditions = 0;
  std::size_t first_condition = 0;
  for (std::size_t i = start; i < n;) {
    const std::string w = upper(args[i]);
    if (w == "FIELDS") {
      if (have_fields) return err("ERR FIELDS keyword specified multiple times");
      int64_t count = 0;
      if (mode == FieldArgsMode::Hexpire) {
        if (n - i < 3) return err("ERR FIELDS requires at least numfields and one field argument");
        if (!field_count(args[i + 1], count)) return err("ERR Parameter `numFields` should be greater than 0");
      } else {
        if (i + 1 >= n) return arity();
        if (!field_count(args[i + 1], count)) return err("ERR invalid number of fields");
      }
      // An HSETEX clause has two arguments per field, the others one: FIELDS 2 a 1 b 2 spans 2 + 2
      // * 2 = 6. The scan jumps over the whole span, so a field named EX is not mistaken for an
      // option.
      const uint64_t span = 2 + static_cast<uint64_t>(count) * (mode == FieldArgsMode::Hsetex ? 2 : 1);
      if (span > n - i) return err("ERR wrong number of arguments");
      have_fields = true;
      fields_at = i;
      fields_len = static_cast<std::size_t>(span);
      i += fields_len;
      continue;
    }
    if (mode == FieldArgsMode::Hexpire) {
      unsigned bit = w == "NX" ? 1 : w == "XX" ? 2 : w == "GT" ? 4 : w == "LT" ? 8 : 0;
      if (bit == 0) return err("ERR unknown argument: " + base::to_utf8_lossy(args[i]));
      // Repeating the same condition is accepted, as NX NX sets one bit; only the first position
      // is kept, so the output holds one condition word at most.
      if (conditions == 0) first_condition = i;
      conditions |= bit;
      ++i;
      continue;
    }
    if (w == "EX" || w == "PX" || w == "EXAT" || w == "PXAT") {
      if (have_time) return err(only_one);
      if (i + 1 >= n) return err("ERR missing expire time");
      have_time = true;
      // The word and its value travel together. The value is not looked at here; time_option
      // judges it later.
      options.push_back(i);
      options.push_back(i + 1);
      i += 2;
      continue;
    }
    if (mode == FieldArgsMode::Hsetex && (w == "FNX" || w == "FXX")) {
      if (have_fxx_fnx) return err("ERR Only one of FXX or FNX arguments can be specified");
      have_fxx_fnx = true;
      options.push_back(i++);
      continue;
    }
    if ((mode == FieldArgsMode::Hsetex && w == "KEEPTTL") || (mode == FieldArgsMode::Hgetex && w == "PERSIST")) {
      if (have_time) return err(only_one);
      have_time = true;
      options.push_back(i++);
      continue;
    }
    return err("ERR unknown argument: " + base::to_utf8_lossy(args[i]));
  }
  if (!have_fields) return err("ERR missing FIELDS argument");
  if (mode == FieldArgsMode::Hexpire) {
    // Clearing the lowest set bit leaves something only when two or more are set: NX with GT is 5,
    // and 5 & 4 is 4, so it is refused, while GT alone is 4 & 3, which is 0. As this runs after
    // the loop, an unknown argument is reported first.
    if (conditions != 0 && (conditions & (conditions - 1)) != 0) return err("ERR Multiple condition flags specified");
    if (conditions != 0) options.push_back(first_condition);
  }

  // The output order: the leading arguments, the options as met, the clause.
  std::vector<std::size_t> order;
  order.reserve(n);
  for (std::size_t i = 0; i < start; ++i) order.push_back(i);
  order.insert(order.end(), options.begin(), options.end());
  for (std::size_t i = fields_at; i < fields_at + fields_len; ++i) order.push_back(i);
  // A dropped duplicate condition makes the sizes differ, so such a command is rewritten even when
  // nothing else moved.
  bool same = order.size() == n;
  for (std::size_t i = 0; same && i < n; ++i) same = order[i] == i;
  if (same) return std::monostate{};
  std::vector<std::string> out;
  out.reserve(order.size());
  for (std::size_t i : order) out.emplace_back(args[i]);
  return out;
}

std::variant<std::vector<std::string>, Reply> parse_hfe_read_tail(Argv args, std::size_t at) {
  // The position at is read without a bounds check, so the caller must know that it exists;
  // run_hpersist and run_hfe_read test the argument count first.
  if (upper(args[at]) != "FIELDS") return err("ERR Mandatory argument FIELDS is missing or not at the right position");
  if (at + 1 >= args.size()) return err(detail::SYNTAX);
  const std::optional<int64_t> n = helpers::parse_i64(args[at + 1]);
  if (!n || *n <= 0) return err("ERR Number of fields must be a positive integer");
  // The count must match exactly: for HTTL k FIELDS 2 a b, at is 2 and 6 - 4 leaves 2. The test of
  // at + 1 above keeps this unsigned subtraction from wrapping.
  if (args.size() - (at + 2) != static_cast<uint64_t>(*n))
    return err("ERR The `numfields` parameter must match the number of arguments");
  std::vector<std::string> fields;
  fields.reserve(static_cast<std::size_t>(*n));
  for (std::size_t i = at + 2; i < args.size(); ++i) fields.push_back(detail::field_text(args[i]));
  return fields;
}

}  // namespace velmor::commands::hash
