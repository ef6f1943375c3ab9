/*
 * Turns a stored value into pairs of field name and value, and writes them into one index
 * definition. document_of reads the value under its lock: a hash is copied as it is, while a JSON
 * document goes through project_json, which runs each field's path and yields strings, numbers as
 * text or vector blobs. index_fields then settles the language, analyses words, writes postings
 * and lastly the vectors, which take the id the postings gave; unindex_from takes a key out again.
 * The mode decides what a missing field means: under Changed it was not touched, otherwise the
 * document no longer has it.
 */
#include "search/catalogue/project.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#include "absl/container/flat_hash_map.h"
#include "base/utf8.h"
#include "json_path/json_path.h"
#include "search/text/text_write.h"
#include "types/hash.h"
#include "types/value.h"
#include "vector/distance.h"

namespace velmor::search {

namespace {

using types::JsonDoc;

// Compiled paths of this thread; a path that does not compile is kept as null.
std::shared_ptr<const json_path::Query> json_path_of(const std::string& text) {
  // One cache per thread, so no lock is needed. Keeping null for a path that fails to compile
  // saves parsing it again for every document.
  thread_local absl::flat_hash_map<std::string, std::shared_ptr<const json_path::Query>> parsed;
  if (auto it = parsed.find(text); it != parsed.end()) return it->second;
  // Holds at most 1024 paths: a new one arriving at a full cache empties it first. Queries handed
  // out earlier survive, as their callers share ownership.
  if (parsed.size() > 1023) parsed.clear();
  std::variant<json_path::Query, std::string> q = json_path::Query::parse(text);
  std::shared_ptr<const json_path::Query> out;
  if (auto* ok = std::get_if<json_path::Query>(&q)) out = std::make_shared<const json_path::Query>(std::move(*ok));
  parsed.emplace(text, out);
  return out;
}

void add_string(const JsonDoc& v, bool booleans, std::vector<std::string>& out) {
  if (v.is_string())
    out.push_back(v.get_ref<const std::string&>());
  else if (booleans && v.is_boolean())
    out.emplace_back(v.get<bool>() ? "true" : "false");
}

// Looks one array level deep and skips what is not a string (or a boolean, when asked for): a
// match of ["a", ["b"], 3, true] gives "a", and also "true" with booleans on.
std::vector<std::string> json_strings(const json_path::Values& values, bool booleans) {
  std::vector<std::string> out;
  for (const JsonDoc* v : values.items) {
    if (v->is_array()) {
      for (const JsonDoc& e : *v) add_string(e, booleans, out);
    } else {
      add_string(*v, booleans, out);
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) s.append(sep);
    s.append(parts[i]);
  }
  return s;
}

// Converts to IEEE half precision, rounding to nearest with ties to even. For 1.0f the bits are
// 0x3F800000: exponent 127 becomes 15, the mantissa is zero, and the result is 0x3C00.
uint16_t to_half(float f) {
  const uint32_t x = std::bit_cast<uint32_t>(f);
  const uint32_t sign = (x >> 16) & 0x8000u;
  const uint32_t exp = (x >> 23) & 0xFFu;
  uint32_t mant = x & 0x7FFFFFu;
  // Infinity stays infinity. A NaN gets one fixed mantissa bit, because its own bits could all be
  // shifted out and leave the pattern of infinity.
  if (exp == 0xFF) return static_cast<uint16_t>(sign | 0x7C00u | (mant ? 0x200u : 0));
  int e = static_cast<int>(exp) - 127 + 15;
  if (e >= 31) return static_cast<uint16_t>(sign | 0x7C00u);
  if (e <= 0) {
    // Below 2^-25, less than half the smallest half-precision value, so it rounds to zero with its
    // sign. This also bounds the shift below at 24.
    if (e < -10) return static_cast<uint16_t>(sign);
    // Subnormal results have no implied leading bit, so it is made explicit and shifted into
    // place. For 2^-24, e is -9, the shift is 23 and h becomes 1.
    mant |= 0x800000u;
    const int shift = 14 - e;
    uint32_t h = mant >> shift;
    const uint32_t rem = mant & ((1u << shift) - 1), half = 1u << (shift - 1);
    if (rem > half || (rem == half && (h & 1))) ++h;
    return static_cast<uint16_t>(sign | h);
  }
  uint32_t h = (static_cast<uint32_t>(e) << 10) | (mant >> 13);
  const uint32_t rem = mant & 0x1FFFu;
  // With 65520.0f, h is 0x7BFF and the remainder exactly 0x1000; h is odd, so it goes up to
  // 0x7C00, which is infinity.
  if (rem > 0x1000u || (rem == 0x1000u && (h & 1))) ++h;  // may carry into the exponent: correct
  return static_cast<uint16_t>(sign | h);
}

std::optional<std::string> vector_blob(const SchemaField& f, const JsonDoc& v) {
  // The array must have exactly the declared dimension, and one element that is not a number
  // rejects the whole vector. There is no padding or cutting.
  if (!v.is_array() || v.size() != f.dim) return std::nullopt;
  std::string blob;
  for (const JsonDoc& e : v) {
    if (!e.is_number()) return std::nullopt;
    const double x = e.get<double>();
    // Appends raw bytes in the machine's own order; three Float32 elements make a blob of 12
    // bytes.
    auto put = [&](const void* p, std::size_t n) { blob.append(static_cast<const char*>(p), n); };
    switch (f.vector_type) {
      case VectorType::Float32: {
        const float y = static_cast<float>(x);
        put(&y, 4);
        break;
      }
      case VectorType::Float64: put(&x, 8); break;
      case VectorType::Float16: {
        const uint16_t h = to_half(static_cast<float>(x));
        put(&h, 2);
        break;
      }
      case VectorType::BFloat16: {
        const uint32_t b = std::bit_cast<uint32_t>(static_cast<float>(x));
        // Keeps the upper 16 bits, rounding ties to even by adding 0x7FFF plus the lowest kept
        // bit: 0x3F808000 gives 0x3F80, while 0x3F818000 gives 0x3F82.
        const uint16_t h = static_cast<uint16_t>((b + 0x7FFFu + ((b >> 16) & 1u)) >> 16);
        put(&h, 2);
        break;
      }
    }
  }
  return blob;
}

// A pointer, so that an absent field (null) differs from an empty value. It leads into `pairs`,
// and the first pair of that name wins.
const std::string_view* pair_of(DocView pairs, std::string_view name) {
  for (const auto& p : pairs)
    if (p.first == name) return &p.second;
  return nullptr;
}

::velmor::vector::VectorType element_type(VectorType t) { return static_cast<::velmor::vector::VectorType>(t); }

}  // namespace

DocPairs project_json(const std::vector<SchemaField>& fields, const JsonDoc& doc) {
  DocPairs out;
  out.reserve(fields.size());
  for (const SchemaField& f : fields) {
    const std::shared_ptr<const json_path::Query> q = json_path_of(f.identifier);
    if (!q) continue;
    const json_path::Values values = q->values(doc);
    // No match leaves the field out of the result; index_fields sees it as absent, not as empty.
    if (values.empty()) continue;
    std::optional<std::string> value;
    switch (f.type) {
      case FieldType::Text: {
        const std::vector<std::string> s = json_strings(values, false);
        if (!s.empty()) value = joined(s, " ");
        break;
      }
      case FieldType::Tag: {
        const std::vector<std::string> s = json_strings(values, true);
        if (!s.empty()) value = joined(s, f.options.separator);
        break;
      }
      case FieldType::Numeric:
        // The first number wins, either a match itself or an element of a matched array: ["x", 5,
        // 7] gives "5".
        for (const JsonDoc* v : values.items) {
          if (v->is_number()) {
            value = v->dump();
          } else if (v->is_array()) {
            for (const JsonDoc& e : *v)
              if (e.is_number()) {
                value = e.dump();
                break;
              }
          }
          if (value) break;
        }
        break;
      // Only the first match is looked at, so a path that selects several arrays indexes one of
      // them.
      case FieldType::Vector: value = vector_blob(f, values[0]); break;
    }
    if (!value) continue;
    bool replaced = false;
    // Keeps one pair per identifier: when two fields name the same path, the later value replaces
    // the earlier one.
    for (auto& p : out)
      if (p.first == f.identifier) {
        p.second = std::move(*value);
        replaced = true;
        break;
      }
    if (!replaced) out.emplace_back(f.identifier, std::move(*value));
  }
  return out;
}

std::optional<DocPairs> document_of(const types::VelmorValue& v, DocKind kind, const std::vector<SchemaField>& fields) {
  if (kind == DocKind::Json) {
    // Null means "not a document of this kind", on which reindex_key removes the key. An empty
    // hash is different: it gives an empty list and is still indexed.
    if (v.kind() != types::Kind::Json) return std::nullopt;
    auto& obj = v.object<types::JsonInner>();
    // Held through the projection, because the matched values point into the document.
    types::ReadGuard g(obj.lock);
    return project_json(fields, obj.value.doc);
  }
  DocPairs out;
  if (v.kind() == types::Kind::Hash) {
    auto& obj = v.object<types::FieldMap>();
    types::ReadGuard g(obj.lock);
    out.reserve(obj.value.size());
    // Names and values are copied, so the pairs stay valid after the lock is released.
    for (const auto& f : obj.value) out.emplace_back(std::string(f.name.view()), std::string(f.value.view()));
    return out;
  }
  if (v.kind() == types::Kind::ExpiringHash) {
    auto& obj = v.object<types::HashInner>();
    types::ReadGuard g(obj.lock);
    out.reserve(obj.value.fields.size());
    for (const auto& f : obj.value.fields)
      out.emplace_back(std::string(f.name.view()), std::string(f.value.view()));
    return out;
  }
  return std::nullopt;
}

// The views borrow from `owned`, which must stay alive and unchanged while they are used.
std::vector<std::pair<std::string_view, std::string_view>> views_of(const DocPairs& owned) {
  std::vector<std::pair<std::string_view, std::string_view>> v;
  v.reserve(owned.size());
  for (const auto& [n, x] : owned) v.emplace_back(n, x);
  return v;
}

void index_fields(const IndexDef& d, std::string_view k, DocView pairs, IndexMode mode) {
  const bool changed = mode == IndexMode::Changed;
  const bool text_fields = d.has_text();
  // Step 1: the document's language.
  text::Language lang = d.language.default_language;
  bool lang_changed = false;
  if (text_fields && d.language.language_field) {
    const auto recorded = [&] {
      types::ReadGuard g(d.languages->lock);
      auto it = d.languages->map.find(k);
      return it == d.languages->map.end() ? d.language.default_language : it->second;
    };
    // Read before record_language overwrites it. Only Changed needs the comparison, so
    // lang_changed stays false in the other modes.
    std::optional<text::Language> old;
    if (changed) old = recorded();
    if (const std::string_view* v = pair_of(pairs, *d.language.language_field)) {
      lang = d.language.of(*v);
      d.record_language(k, lang);
    } else if (!changed) {
      // A whole write without the language field records the fallback over whatever an earlier
      // version of the document had set.
      lang = d.language.of(std::nullopt);
      d.record_language(k, lang);
    } else {
      lang = *old;
    }
    lang_changed = old && *old != lang;
  }
  // Step 2: the words of each TEXT field.
  text::TextWrite write;
  uint16_t n = 0;
  for (const SchemaField& f : d.fields) {
    if (f.type != FieldType::Text || f.options.noindex) continue;
    // Counts only the TEXT fields that are indexed: for title, a NUMERIC price, a noindex note and
    // body, title is 0 and body is 1.
    const uint16_t field = n++;
    if (const std::string_view* v = pair_of(pairs, f.identifier)) {
      // Text that is not valid UTF-8 is entered with an empty word list, just as a field missing
      // from a whole write is.
      if (base::utf8::valid(*v))
        write.words.emplace_back(field, text::index_words(d.stopwords.get(), text::FieldAnalysis::of(f), lang, *v));
      else
        write.words.emplace_back(field, std::vector<std::string>{});
    } else if (!changed) {
      write.words.emplace_back(field, std::vector<std::string>{});
    } else if (lang_changed) {
      // The field was not written, but its words were stemmed for the old language, so it is
      // listed to be stemmed again; the flag is false for nostem fields.
      write.restem.emplace_back(field, !f.options.nostem);
    }
  }
  // Step 3: postings, and the text under the id they give.
  uint32_t id = postings::NO_ID;
  if (d.has_postings()) {
    postings::OnId on_id;
    if (!write.words.empty() || !write.restem.empty()) {
      write.units = text::text_units(d.fields);
      write.text = d.text;
      write.language = lang;
      // The collected words travel inside the callback, since the id they belong under is known
      // only once the postings are written.
      on_id = std::move(write);
    }
    std::vector<postings::FieldValue> values;
    values.reserve(pairs.size());
    for (const auto& [name, value] : pairs) values.push_back({name, value});
    // Never waits for the lock. When it is free, the callback runs here with the id just given;
    // when not, the write is handed over together with the callback, and `id` stays NO_ID for the
    // vectors in step 4.
    if (std::optional<postings::PostingsLock::WriteGuard> w = d.postings->try_write()) {
      d.postings->apply(*w);
      id = (*w)->write(k, values, !changed);
      if (on_id) std::move(on_id)(id);
      d.postings->done(std::move(*w));
    } else {
      d.postings->submit_write(k, values, !changed, std::move(on_id));
    }
  }
  // Step 4: vectors.
  for (const SchemaField& f : d.fields) {
    if (f.type != FieldType::Vector) continue;
    auto it = d.vectors.find(f.identifier);
    if (it == d.vectors.end()) continue;
    const LiveIndex& live = it->second;
    const std::string_view* blob = pair_of(pairs, f.identifier);
    std::optional<std::vector<float>> v;
    if (blob) v = ::velmor::vector::decode(element_type(f.vector_type), *blob, f.dim);
    if (!v) {
      // A field the write did not touch keeps its vector under `Changed`; a
      // field it did write with a blob that does not decode no longer holds
      // that vector, so searches must stop finding the document by it.
      if (blob || !changed) vector::unindex_vector(live, k);
      continue;
    }
    if (live.kind == LiveIndex::Kind::Hnsw) {
      // Kept only when the node holds this very vector (as the graph stores
      // it): a changed vector must still replace the old one.
      if (mode == IndexMode::WholeKeepHnsw) {
        // Under the cosine metric the comparison uses the unit vector: (3, 4) is looked for as
        // (0.6, 0.8).
        const bool same = f.metric == ::velmor::vector::DistanceMetric::Cosine
                              ? vector::holds_vector(*live.hnsw, k, ::velmor::vector::normalize_to_unit(*v))
                              : vector::holds_vector(*live.hnsw, k, *v);
        if (same) continue;
      }
      vector::hnsw_insert_doc(*live.hnsw, std::string(k), std::move(*v), f.metric, id);
    } else {
      live.flat->insert(std::string(k), std::move(*v));
    }
  }
}

void unindex_from(const IndexDef& d, std::string_view k) {
  for (const auto& [name, live] : d.vectors) vector::unindex_vector(live, k);
  if (d.has_postings()) {
    postings::OnId on_id;
    // The text goes with the postings: its removal is passed along as the callback, and only for
    // definitions with TEXT fields.
    if (d.has_text()) on_id = text::TextRemoval{text::text_units(d.fields), d.text};
    d.postings->submit_remove(k, std::move(on_id));
  }
  // A language left behind would be taken as the key's recorded one if the key came back through a
  // Changed write.
  if (d.language.language_field) {
    types::WriteGuard g(d.languages->lock);
    auto it = d.languages->map.find(k);
    if (it != d.languages->map.end()) d.languages->map.erase(it);
  }
}

}  // namespace velmor::search
