/*
 * Turns prepared text changes into calls to `TextIndex::set`, each made under the text index's
 * write lock. Re-stemming and removal first read the stored record under that same lock, so the
 * record cannot change between the read and the replacement. The units passed along keep the
 * index's total length in step with its records.
 */
#include "search/text/text_write.h"

#include <cmath>

namespace velmor::search::text {

std::vector<uint32_t> text_units(const std::vector<SchemaField>& fields) {
  std::vector<uint32_t> units;
  for (const SchemaField& f : fields) {
    // Skipped fields take no place in the list, so a unit's position equals its field number.
    if (f.type != FieldType::Text || f.options.noindex) continue;
    const double w = f.options.weight;
    uint32_t u;
    // Written as a negated test because NaN fails every comparison. The range checks come before
    // the cast, which is undefined for a double that does not fit.
    if (!(w > 0)) {
      u = 0;  // negative, zero and NaN
    } else if (w >= 4294967295.0) {
      u = 4294967295u;
    } else {
      u = static_cast<uint32_t>(w);
    }
    // Weights 0.5 and 0 both end as 1 and 2.9 as 2. A unit of zero would give a document with
    // words no length, and `set` would not count it.
    units.push_back(u < 1 ? 1 : u);
  }
  return units;
}

void TextWrite::operator()(uint32_t id) && {
  if (!text) return;
  LockedTextIndex& locked = *text;
  types::WriteGuard guard(locked.lock);
  TextIndex& index = locked.index;
  // Re-analyse the stored words of restem fields: plain entries only (their
  // stems are made again under the current language); stopwords were
  // dropped when the words were first written.
  if (!restem.empty()) {
    const std::span<const uint32_t> record = index.record(id);
    for (const auto& [field, stemming] : restem) {
      std::size_t i = 0;
      while (i < record.size() && !((record[i] & RECORD_HEADER) && (record[i] & 0xFFFF) == field)) ++i;
      // The document has no words in this field, so there is nothing to rebuild.
      if (i == record.size()) continue;
      std::vector<std::string> rebuilt;
      for (++i; i < record.size() && !(record[i] & RECORD_HEADER); ++i) {
        if (record[i] & RECORD_STEM) continue;
        const uint32_t term = record[i] & RECORD_TERM_MASK;
        std::string word = term < index.terms().size() ? index.terms()[term].word : std::string();
        if (stemming) {
          std::string stem = "+";
          if (append_index_stem(stem, language, word)) {
            // The stem must directly follow its plain word, since it shares that word's position
            // and is dropped with it.
            rebuilt.push_back(std::move(word));
            rebuilt.push_back(std::move(stem));
            continue;
          }
        }
        rebuilt.push_back(std::move(word));
      }
      words.emplace_back(field, std::move(rebuilt));
    }
  }
  // The rebuilt words are copies, so they outlive the old record that `set` discards.
  index.set(id, words, units);
}

void TextRemoval::operator()(uint32_t id) && {
  if (!text) return;
  LockedTextIndex& locked = *text;
  types::WriteGuard guard(locked.lock);
  TextIndex& index = locked.index;
  const std::span<const uint32_t> record = index.record(id);
  if (record.empty()) return;
  // Listing each field of the record with no words makes `set` build an empty record, which also
  // takes the document out of the sets, counts and total length.
  std::vector<FieldWords> fields;
  for (uint32_t w : record) {
    if (w & RECORD_HEADER) fields.emplace_back(static_cast<uint16_t>(w & 0xFFFF), std::vector<std::string>());
  }
  index.set(id, fields, units);
}

bool write_text(LockedTextIndex& text, const std::vector<SchemaField>& schema, uint32_t id,
                const std::vector<FieldWords>& fields) {
  if (fields.empty()) return true;
  const std::vector<uint32_t> units = text_units(schema);
  types::WriteGuard guard(text.lock);
  return text.index.set(id, fields, units);
}

}  // namespace velmor::search::text
