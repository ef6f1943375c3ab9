// The series option parser of TS.CREATE, TS.ALTER, TS.ADD and
// TS.INCRBY/TS.DECRBY. Lenient on purpose: a word that names no option is
// skipped, so commands written for other option sets still run; replayed and
// replicated commands skip the range checks that only guard client input.
#include "base/utf8.h"
#include "commands/ts/ts.h"
#include "resp/errors.h"
#include "resp/write.h"

namespace velmor::commands::ts {

namespace {

using helpers::eq_nocase;
using Result = helpers::Or<TsOptions>;

// Walks the words once from left to right; each recognised option stores its value in TsOptions
// and moves the index past itself. Small helpers turn one value into a typed result or an error
// reply, and the first error ends the walk. An option left out stays empty, which lets
// configure_new and TS.ALTER write only what was given. The form decides which extra options
// count, and the live flag whether the stricter checks apply.
Result fail(std::string_view text) { return Result::error(resp::write::resp_error(text)); }

// Bytes that are not valid UTF-8 become an empty string, not an error, so such a label name or
// value is stored empty.
std::string as_text(std::string_view bytes) {
  if (!base::utf8::valid(bytes)) return std::string();
  return std::string(bytes);
}

helpers::Or<types::DuplicatePolicy> option_policy(std::string_view bytes) {
  std::optional<types::DuplicatePolicy> p;
  if (base::utf8::valid(bytes)) p = types::DuplicatePolicy::parse(bytes);
  if (!p) return helpers::Or<types::DuplicatePolicy>::error(resp::write::resp_error("ERR invalid DUPLICATE POLICY"));
  return *p;
}

helpers::Or<uint64_t> option_chunk_size(std::string_view bytes, bool live) {
  std::optional<uint64_t> n = option_number(bytes);
  if (!n) return helpers::Or<uint64_t>::error(resp::write::resp_error("TSDB: Couldn't parse CHUNK_SIZE"));
  // A live client sending 100 is refused, as 100 leaves 4 over when divided by 8, while 48 and
  // 4096 pass; a replayed 100 is kept as it is.
  if (live && (*n % 8 != 0 || *n < 48 || *n > 1048576))
    return helpers::Or<uint64_t>::error(
        resp::write::resp_error("TSDB: CHUNK_SIZE value must be a multiple of 8 in the range [48 .. 1048576]"));
  return *n;
}

bool follows(std::span<const std::string_view> w, std::size_t i, std::string_view word) {
  return i + 1 < w.size() && eq_nocase(w[i + 1], word);
}

// Whether w[j] ends a LABELS list.
bool stop_word(std::span<const std::string_view> w, std::size_t j, OptionForm form) {
  // Asked only where a label name is due, so an option word can still be a value: LABELS a
  // RETENTION b 1 gives a the value RETENTION. The word LABELS does not end the list.
  const std::string_view x = w[j];
  if (eq_nocase(x, "RETENTION") || eq_nocase(x, "ENCODING") || eq_nocase(x, "CHUNK_SIZE") ||
      eq_nocase(x, "DUPLICATE_POLICY") || eq_nocase(x, "ON_DUPLICATE") || eq_nocase(x, "IGNORE"))
    return true;
  if (eq_nocase(x, "CHUNK") && follows(w, j, "SIZE")) return true;
  if (eq_nocase(x, "DUPLICATE") && follows(w, j, "POLICY")) return true;
  if (eq_nocase(x, "ON") && follows(w, j, "DUPLICATE")) return true;
  return form == OptionForm::Incrby && eq_nocase(x, "TIMESTAMP");
}

}  // namespace

helpers::Or<TsOptions> parse_ts_options(std::span<const std::string_view> w, OptionForm form, bool live) {
  TsOptions o;
  std::size_t i = 0;
  const std::size_t n = w.size();
  // The value word of an option whose name takes `name_words` words.
  auto value_at = [&](std::size_t name_words) -> std::optional<std::string_view> {
    // CHUNK SIZE 4096 has a two-word name, so its value is looked for at i + 2; past the end there
    // is none, and the callers answer a syntax error.
    if (i + name_words >= n) return std::nullopt;
    return w[i + name_words];
  };
  while (i < n) {
    const std::string_view word = w[i];
    if (word.empty()) {
      ++i;
      continue;
    }
    if (eq_nocase(word, "RETENTION")) {
      auto v = value_at(1);
      if (!v) return fail(resp::errors::SYNTAX);
      auto r = option_number(*v);
      if (!r) return fail("ERR invalid RETENTION value");
      o.retention = *r;
      i += 2;
    } else if (eq_nocase(word, "ENCODING")) {
      auto v = value_at(1);
      if (!v) return fail(resp::errors::SYNTAX);
      // The encoding is checked for live clients and then dropped; TsOptions has no field for it.
      if (live && !eq_nocase(*v, "COMPRESSED") && !eq_nocase(*v, "UNCOMPRESSED"))
        return fail("TSDB: unknown ENCODING parameter");
      i += 2;
    } else if (eq_nocase(word, "CHUNK_SIZE") || (eq_nocase(word, "CHUNK") && follows(w, i, "SIZE"))) {
      const std::size_t words = eq_nocase(word, "CHUNK") ? 2 : 1;
      auto v = value_at(words);
      if (!v) return fail(resp::errors::SYNTAX);
      auto c = option_chunk_size(*v, live);
      if (!c.ok()) return Result::error(c.take_error());
      o.chunk_size = c.value();
      i += words + 1;
    } else if (eq_nocase(word, "DUPLICATE_POLICY") || (eq_nocase(word, "DUPLICATE") && second_word(w, i)) ||
               (eq_nocase(word, "ON") && follows(w, i, "DUPLICATE"))) {
      const std::size_t words = eq_nocase(word, "DUPLICATE_POLICY") ? 1 : 2;
      auto v = value_at(words);
      if (!v) return fail(resp::errors::SYNTAX);
      auto p = option_policy(*v);
      if (!p.ok()) return Result::error(p.take_error());
      o.duplicate_policy = p.value();
      i += words + 1;
    } else if (form == OptionForm::Add && eq_nocase(word, "ON_DUPLICATE")) {
      auto v = value_at(1);
      if (!v) return fail(resp::errors::SYNTAX);
      auto p = option_policy(*v);
      if (!p.ok()) return Result::error(p.take_error());
      o.on_duplicate = p.value();
      i += 2;
    } else if (form == OptionForm::Incrby && eq_nocase(word, "TIMESTAMP")) {
      auto v = value_at(1);
      if (!v) return fail(resp::errors::SYNTAX);
      std::optional<uint64_t> t = sample_time_arg(*v, live);
      if (!t) return fail("ERR invalid TIMESTAMP");
      o.timestamp = *t;
      // Records the index of the word TIMESTAMP, with the value one further on. Each occurrence is
      // recorded, though only the last one's time is kept.
      o.timestamp_positions.push_back(i);
      i += 2;
    } else if (eq_nocase(word, "IGNORE")) {
      if (live) return fail("TSDB: IGNORE is not supported");
      // Replay steps over the name alone; numbers after it are then passed over as unknown words.
      ++i;
    } else if (eq_nocase(word, "LABELS")) {
      std::vector<std::pair<std::string, std::string>> pairs;
      std::size_t j = i + 1;
      // A pair needs two words: in LABELS a 1 b, b has no value, so the list ends there and the
      // main loop skips b.
      while (j + 1 < n && !stop_word(w, j, form)) {
        pairs.emplace_back(as_text(w[j]), as_text(w[j + 1]));
        j += 2;
      }
      // Set even when no pair was read, because an empty list clears the labels in TS.ALTER and an
      // absent one leaves them.
      o.labels = std::move(pairs);
      i = j;
    } else {
      ++i;
    }
  }
  return o;
}

void configure_new(types::TsInner& series, const TsOptions& o) {
  if (o.retention) series.retention_ms = *o.retention;
  if (o.chunk_size) series.chunk_size = *o.chunk_size;
  if (o.duplicate_policy) series.duplicate_policy = *o.duplicate_policy;
  if (o.labels) {
    // A name given twice keeps its last value.
    for (const auto& [name, value] : *o.labels) series.labels.insert_or_assign(name, value);
  }
}

}  // namespace velmor::commands::ts
