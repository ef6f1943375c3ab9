// The operations every time-series command shares: the live test, finding and
// creating series, configuring a new one, and the number grammars.
#include <limits>

#include "numbers/numbers.h"
#include "base/utf8.h"
#include "commands/ts_series/series.h"
#include "keyspace/expiry.h"
#include "resp/errors.h"
#include "resp/write.h"
#include "types/key_bytes.h"

namespace velmor::commands::ts_series {

bool is_live(const CommandContext& ctx) noexcept {
  return !ctx.replicated && keyspace::expiry::REPLAYING == 0;
}

std::optional<Series> series_named(const store::Store& s, uint64_t db, std::string_view key_text) {
  types::key_bytes::MaybeOwned key = types::key_bytes::bytes_of(key_text);
  store::ShardRead r = store::shard_for(s, db, key.view()).read();
  auto found = r.map().peek_expiring(key.view());
  if (!found || found->first.kind() != types::Kind::TimeSeries) return std::nullopt;
  return found->first.to_value();
}

namespace {

// Digits only, no sign; nothing on overflow or an empty text.
std::optional<uint64_t> digits_u64(std::string_view d) noexcept {
  if (d.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace

std::optional<uint64_t> option_number(std::string_view bytes) noexcept {
  if (!base::utf8::valid(bytes)) return std::nullopt;
  if (!bytes.empty() && bytes[0] == '+') bytes.remove_prefix(1);
  return digits_u64(bytes);
}

std::optional<uint64_t> sample_time(std::string_view text, bool signed_only) noexcept {
  if (!base::utf8::valid(text)) return std::nullopt;
  if (!signed_only) return option_number(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::optional<uint64_t> v = digits_u64(text);
  if (!v) return std::nullopt;
  if (negative) {
    // Only "-0" (any number of zeros) is a timestamp: everything else is below 0.
    if (*v != 0) return std::nullopt;
    return 0;
  }
  if (*v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  return v;
}

std::optional<uint64_t> sample_time_arg(std::string_view text, bool signed_only) noexcept {
  if (text == "*") return types::TsInner::now_ms();
  return sample_time(text, signed_only);
}

namespace {

// A plain decimal ("-12.5", "3", ".25") of at most 15 digits: the digits as
// an integer m below 2^53 and 10^f with f <= 15 are both exact doubles, so
// m / 10^f is the correctly rounded value strtod gives. Nothing otherwise.
std::optional<double> plain_decimal(std::string_view t) noexcept {
  static constexpr double POW10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  std::size_t i = 0;
  const bool negative = !t.empty() && t[0] == '-';
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) i = 1;
  uint64_t m = 0;
  int digits = 0, fraction = -1;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c >= '0' && c <= '9') {
      if (++digits > 15) return std::nullopt;
      m = m * 10 + static_cast<uint64_t>(c - '0');
      if (fraction >= 0) ++fraction;
    } else if (c == '.' && fraction < 0) {
      fraction = 0;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  double v = static_cast<double>(m);
  if (fraction > 0) v /= POW10[fraction];
  return negative ? -v : v;
}

}  // namespace

std::optional<double> sample_value(std::string_view bytes) noexcept {
  if (std::optional<double> v = plain_decimal(bytes)) return v;
  if (!base::utf8::valid(bytes)) return std::nullopt;
  return numbers::parse_float_text(bytes);
}

bool second_word(std::span<const std::string_view> words, std::size_t index) noexcept {
  return index + 1 < words.size() && helpers::eq_nocase(words[index + 1], "POLICY");
}

helpers::Or<std::pair<Series, bool>> series_for_append(const store::Store& s, uint64_t db, std::string_view key) {
  store::ShardLock& shard = store::shard_for(s, db, key);
  {
    // Appends to an existing series, the common case, share the shard.
    store::ShardRead r = shard.read();
    if (auto v = r.map().get(key)) {
      if (v->kind() != types::Kind::TimeSeries)
        return helpers::Or<std::pair<Series, bool>>::error(resp::write::resp_error(resp::errors::WRONGTYPE));
      return std::pair<Series, bool>(v->to_value(), false);
    }
  }
  // Missing: look again under the write lock, where exactly one of two racing
  // appends creates the series.
  std::optional<store::shard_map::Taken> replaced;
  store::ShardWrite w = shard.write();
  if (auto v = w.map().get(key)) {
    if (v->kind() != types::Kind::TimeSeries) {
      w.release();
      return helpers::Or<std::pair<Series, bool>>::error(resp::write::resp_error(resp::errors::WRONGTYPE));
    }
    Series found = v->to_value();
    w.release();
    return std::pair<Series, bool>(std::move(found), false);
  }
  types::TsInner fresh;
  fresh.duplicate_policy = types::DuplicatePolicy::of_byte(types::DEFAULT_DUPLICATE_POLICY.load(std::memory_order_relaxed));
  Series created = types::VelmorValue::from_time_series(std::move(fresh));
  replaced = w.map().insert(key, created);
  w.release();
  // A key found expired is queued by the map and announced by the release;
  // anything else replaced here was already dead, dropped after the unlock.
  replaced.reset();
  return std::pair<Series, bool>(std::move(created), true);
}

}  // namespace velmor::commands::ts_series
