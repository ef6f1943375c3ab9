/*
 * Turns schema options and names into words and back. The enum and language lookups share one name
 * table per kind, where position is the id, so both directions agree. An option list is read left
 * to right into the fields of a FieldOptions, and written back from those fields in a fixed order
 * that the reader accepts.
 */
#include "search/schema.h"

#include <array>
#include <charconv>
#include <cmath>

#include "base/text.h"
#include "base/utf8.h"

namespace velmor::search {

namespace {

// Position is the language id, so a name inserted in the middle would shift the ids after it and
// move english away from 7.
constexpr std::array<std::string_view, LANGUAGES> LANGUAGE_NAMES = {
    "arabic",  "armenian", "basque",  "catalan",   "chinese",   "danish",     "dutch",    "english",
    "finnish", "french",   "german",  "greek",     "hindi",     "hungarian",  "indonesian", "irish",
    "italian", "lithuanian", "malay", "nepali",    "norwegian", "portuguese", "romanian", "russian",
    "serbian", "spanish",  "swedish", "tagalog",   "tamil",     "turkish",    "yiddish"};

// Same order as the VectorType enumerators, since the lookups cast between position and
// enumerator.
constexpr std::array<std::string_view, 4> VECTOR_TYPE_NAMES = {"FLOAT32", "FLOAT64", "FLOAT16", "BFLOAT16"};

// The first UTF-8 sequence must span the whole string: a two-byte é passes, while "ab" fails
// because its first sequence covers one byte of two.
bool one_character(std::string_view s) {
  if (s.empty()) return false;
  const base::utf8::Sequence q = base::utf8::read(s, 0);
  return q.valid && q.length == s.size();
}

// Whole weights print without a fraction (1.0 gives "1"), others in the shortest fixed notation
// that reads back as the same double (0.5 gives "0.5").
std::string weight_text(double w) {
  char buf[400];
  if (std::trunc(w) == w) {
    // The literal rounds to 2^63 as a double, which no int64_t holds; the cast below would be
    // undefined from there up.
    if (w >= 9223372036854775807.0) return "9223372036854775807";
    return std::to_string(static_cast<int64_t>(w));
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, w, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::to_string(w);
}

}  // namespace

std::optional<VectorType> parse_vector_type(std::string_view name) {
  for (std::size_t i = 0; i < VECTOR_TYPE_NAMES.size(); ++i)
    if (base::ascii_iequal(name, VECTOR_TYPE_NAMES[i])) return static_cast<VectorType>(i);
  return std::nullopt;
}

std::string_view vector_type_name(VectorType t) { return VECTOR_TYPE_NAMES[static_cast<std::size_t>(t)]; }

// An id outside the table reads as english instead of indexing past the end.
std::string_view language_name(uint8_t id) { return id < LANGUAGES ? LANGUAGE_NAMES[id] : LANGUAGE_NAMES[ENGLISH]; }

std::optional<uint8_t> parse_language(std::string_view name) {
  for (std::size_t i = 0; i < LANGUAGES; ++i)
    if (base::ascii_iequal(name, LANGUAGE_NAMES[i])) return static_cast<uint8_t>(i);
  return std::nullopt;
}

// The AS name takes part in the comparison, so a field with only an attribute set is not default.
bool FieldOptions::is_default() const noexcept { return *this == FieldOptions{}; }

// Options are applied as they are read: on an error the count is the position of the failing
// option, and those before it stay applied. A repeated option overwrites the earlier one. For a
// TEXT field, WEIGHT 2 SORTABLE TAG returns 3 with weight 2 and sortable set, leaving TAG to the
// caller.
std::pair<std::size_t, std::optional<std::string>> FieldOptions::consume(std::string_view identifier, FieldType type,
                                                                         const std::vector<std::string>& words) {
  const bool text = type == FieldType::Text, tag = type == FieldType::Tag, numeric = type == FieldType::Numeric;
  const auto needs_value = [&](std::string_view option) {
    return std::string(option) + " of field `" + std::string(identifier) + "` needs a value";
  };
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string& w = words[i];
    if (w.empty() || !base::utf8::valid(w)) break;
    // An empty value passes here; WEIGHT and SEPARATOR refuse it themselves, PHONETIC stores it.
    const bool has_value = i + 1 < words.size() && base::utf8::valid(words[i + 1]);
    if (text && base::ascii_iequal(w, "WEIGHT")) {
      if (!has_value) return {i, needs_value("WEIGHT")};
      const std::string& v = words[i + 1];
      double x = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
      // The whole value must be consumed, so "2x" fails. The finite test is needed because
      // from_chars also accepts "inf" and "nan".
      if (v.empty() || ec != std::errc() || end != v.data() + v.size() || !std::isfinite(x) || x < 0)
        return {i, "Invalid WEIGHT `" + v + "` for field `" + std::string(identifier) + "`"};
      weight = x;
      i += 2;
    } else if (text && base::ascii_iequal(w, "PHONETIC")) {
      if (!has_value) return {i, needs_value("PHONETIC")};
      phonetic = words[i + 1];
      i += 2;
    } else if (tag && base::ascii_iequal(w, "SEPARATOR")) {
      if (!has_value) return {i, needs_value("SEPARATOR")};
      if (!one_character(words[i + 1]))
        return {i, "Tag separator of field `" + std::string(identifier) + "` must be a single character"};
      separator = words[i + 1];
      i += 2;
    } else if (text && base::ascii_iequal(w, "NOSTEM")) {
      nostem = true, ++i;
    } else if (tag && base::ascii_iequal(w, "CASESENSITIVE")) {
      case_sensitive = true, ++i;
    } else if ((text || tag) && base::ascii_iequal(w, "INDEXEMPTY")) {
      index_empty = true, ++i;
    } else if ((text || tag) && base::ascii_iequal(w, "WITHSUFFIXTRIE")) {
      with_suffix_trie = true, ++i;
    } else if ((text || tag || numeric) && base::ascii_iequal(w, "NOINDEX")) {
      noindex = true, ++i;
    } else if ((text || tag || numeric) && base::ascii_iequal(w, "SORTABLE")) {
      sortable = true, ++i;
      // UNF is taken only directly after SORTABLE; anywhere else it ends the scan.
      if (i < words.size() && base::ascii_iequal(words[i], "UNF")) unf = true, ++i;
    } else if (base::ascii_iequal(w, "INDEXMISSING")) {
      index_missing = true, ++i;
    } else {
      break;
    }
  }
  return {i, std::nullopt};
}

// WEIGHT and SEPARATOR are written even at their defaults, so a default TEXT field gives WEIGHT 1.
std::vector<std::string> FieldOptions::words(FieldType type) const {
  std::vector<std::string> out;
  if (type == FieldType::Text) {
    out.insert(out.end(), {"WEIGHT", weight_text(weight)});
    if (nostem) out.emplace_back("NOSTEM");
    if (phonetic) out.insert(out.end(), {"PHONETIC", *phonetic});
  } else if (type == FieldType::Tag) {
    out.insert(out.end(), {"SEPARATOR", separator});
    if (case_sensitive) out.emplace_back("CASESENSITIVE");
  }
  if (with_suffix_trie) out.emplace_back("WITHSUFFIXTRIE");
  if (index_empty) out.emplace_back("INDEXEMPTY");
  if (index_missing) out.emplace_back("INDEXMISSING");
  if (sortable) {
    out.emplace_back("SORTABLE");
    if (unf) out.emplace_back("UNF");
  }
  if (noindex) out.emplace_back("NOINDEX");
  return out;
}

// Matches the identifier byte for byte, not the AS name. The pointer goes into the fields vector
// and dangles once that reallocates.
SchemaField* IndexSchema::field(std::string_view identifier) {
  for (SchemaField& f : fields)
    if (f.identifier == identifier) return &f;
  return nullptr;
}

}  // namespace velmor::search
