/*
 * Turns a store's search state into magic-tagged snapshot sections and back. Writing goes through
 * search_sections, which appends to one string each section that has something to hold. Reading
 * takes one section at a time: read_search_section picks the body decoder by magic, and the
 * decoder fills a SearchParts that the caller carries from section to section. Later sections
 * amend schemas already in it, found by name, so the index section has to be read before them;
 * entries that name no known index are read and dropped. install_search then moves the collected
 * parts into the store's catalogue.
 */
#include "persistence/snapshot/search_sections.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <span>
#include <tuple>

#include "base/loglevel.h"
#include "base/utf8.h"
#include "persistence/snapshot/values.h"

namespace velmor::persistence::snapshot {

namespace {

// Bounds the pairs reserved from a count the file merely claims: a count of 4 billion still
// reserves 1024, and the vector grows as pairs really arrive.
constexpr uint32_t ALIAS_RESERVE_CAP = 1024;

// A length-prefixed text whose bytes must be UTF-8 (else invalid data with
// `bad`).
bool read_text(Reader& r, std::string& out, std::string_view bad) {
  if (!r.read_bytes(out)) return false;
  // Reached only when all the bytes arrived, so an early end keeps the reader's own error and
  // `bad` stands for wrong content alone.
  if (!base::utf8::valid(out)) return r.fail(Error::invalid(std::string(bad)));
  return true;
}

// The first of several schemas with one name wins; null when none has it, which callers treat as
// an entry to drop. The pointer goes into `schemas` and holds only until that vector changes.
search::IndexSchema* first_named(std::vector<search::IndexSchema>& schemas, std::string_view name) {
  for (search::IndexSchema& s : schemas)
    if (s.name == name) return &s;
  return nullptr;
}

// A u32 count and that many texts.
bool read_terms(Reader& r, std::vector<std::string>& out, std::string_view bad) {
  uint32_t n;
  if (!r.u32(n)) return false;
  // Nothing is reserved for `n`: a false count costs no memory, because the loop ends at the first
  // text the input cannot supply.
  out.clear();
  for (uint32_t i = 0; i < n; ++i) {
    std::string t;
    if (!read_text(r, t, bad)) return false;
    out.push_back(std::move(t));
  }
  return true;
}

void put_u8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }

// Stores the bit pattern, not a rounded or printed number, so infinities and values that are not
// numbers are kept as well.
void put_score(std::string& out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  put_u64(out, bits);
}

// The layout read_terms expects. The option words of a field are written with it too, though their
// reader does not demand UTF-8.
void put_terms(std::string& out, const auto& terms) {
  put_u32(out, static_cast<uint32_t>(terms.size()));
  for (const std::string& t : terms) put_bytes(out, t);
}

// The format holds these numbers as u32 while the definitions keep them wider; values below 2^32
// come back unchanged.
uint32_t low32(uint64_t v) { return static_cast<uint32_t>(v); }

// The definitions `pick` chooses, in ascending byte order of name.
std::vector<const search::IndexSchema*> sorted_by_name(const std::vector<search::IndexSchema>& defs,
                                                      const auto& pick) {
  // The pointers refer into `defs`, which must stay alive and unchanged while they are used.
  std::vector<const search::IndexSchema*> out;
  for (const search::IndexSchema& d : defs)
    if (pick(d)) out.push_back(&d);
  // Stable, so definitions of equal name keep their order in `defs` and the same contents give the
  // same bytes.
  std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->name < b->name; });
  return out;
}

// Writes the graphs shown to it as the body of the graph section: a u32
// count (filled in at the end), then one record per graph.
class GraphWriter final : public search::GraphSink {
 public:
  // count_at_ takes the size before the placeholder is appended, so it is the placeholder's own
  // offset.
  explicit GraphWriter(std::string& out) : out_(out), count_at_(out.size()) { put_u32(out_, 0); }

  // Starts a record. The reader takes exactly `slots` slot entries after this header, so that many
  // calls of absent or node must follow before end.
  void begin(std::string_view index, std::string_view field, std::optional<uint32_t> entry,
             uint32_t slots) override {
    put_bytes(out_, index);
    put_bytes(out_, field);
    put_u8(out_, entry ? 1 : 0);
    if (entry) put_u32(out_, *entry);
    put_u32(out_, slots);
    slots_ = slots;
  }
  // An empty slot still takes its one byte, because a node's id is its position: node, absent,
  // node gives ids 0 and 2 to the two nodes.
  void absent() override { put_u8(out_, 0); }
  void node(std::string_view key, std::span<const float> vector,
            std::span<const std::vector<uint32_t>> layers) override {
    put_u8(out_, 1);
    put_bytes(out_, key);
    put_u32(out_, static_cast<uint32_t>(vector.size()));
    for (float x : vector) {
      uint32_t bits;
      std::memcpy(&bits, &x, sizeof bits);
      put_u32(out_, bits);
    }
    put_u32(out_, static_cast<uint32_t>(layers.size()));
    for (const std::vector<uint32_t>& l : layers) {
      // The number of links kept is known only after filtering, so a zero is written here and
      // patched. An offset is remembered, not a pointer, since appending can move the string's
      // buffer.
      const std::size_t at = out_.size();
      put_u32(out_, 0);
      uint32_t n = 0;
      // Links to ids outside the graph's slots are left out: with 5 slots, a layer {1, 7, 3} is
      // written as count 2, then 1 and 3.
      for (uint32_t id : l)
        if (id < slots_) {
          put_u32(out_, id);
          ++n;
        }
      patch_u32(at, n);
    }
  }
  // The parameters come after the slots, where read_hnsw_graphs looks for them. A graph is counted
  // only here, once its record is complete.
  void end(uint64_t m, uint64_t ef_construction) override {
    put_u32(out_, low32(m));
    put_u32(out_, low32(ef_construction));
    ++graphs_;
  }

  // Writes the count; answers it.
  uint32_t finish() {
    // Must run after the last graph; until then the section's count reads zero.
    patch_u32(count_at_, graphs_);
    return graphs_;
  }

 private:
  void patch_u32(std::size_t at, uint32_t v) {
    // Least significant byte first, so 258 becomes the bytes 2, 1, 0, 0. The four bytes must
    // already exist in the string.
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>(v >> (8 * i));
  }

  // The caller's string, which must outlive the writer.
  std::string& out_;
  std::size_t count_at_;
  uint32_t graphs_ = 0;
  // Slots of the graph being written; node filters its links by it, so begin must set it first.
  uint32_t slots_ = 0;
};

}  // namespace

// Replaces `out`. After a failure it holds the schemas completed before the damaged one, so the
// result counts only when true is returned.
bool read_index_schemas(Reader& r, std::vector<search::IndexSchema>& out) {
  uint32_t n;
  if (!r.u32(n)) return false;
  out.clear();
  out.reserve(std::min(n, RESERVE_CAP));
  for (uint32_t i = 0; i < n; ++i) {
    search::IndexSchema s;
    uint32_t db, prefixes, fields;
    uint8_t kind;
    if (!read_text(r, s.name, "bad index name utf8") || !r.u32(db) || !r.u8(kind) || !r.u32(prefixes)) return false;
    s.db = db;
    // A byte other than 1 reads as Hash; it is not an error.
    s.kind = kind == 1 ? search::DocKind::Json : search::DocKind::Hash;
    s.prefixes.reserve(std::min(prefixes, RESERVE_CAP));
    for (uint32_t p = 0; p < prefixes; ++p) {
      std::string prefix;
      if (!read_text(r, prefix, "bad prefix utf8")) return false;
      s.prefixes.push_back(std::move(prefix));
    }
    if (!r.u32(fields)) return false;
    s.fields.reserve(std::min(fields, RESERVE_CAP));
    for (uint32_t f = 0; f < fields; ++f) {
      search::SchemaField fd;
      uint8_t type;
      if (!read_text(r, fd.identifier, "bad field name utf8") || !r.u8(type)) return false;
      // write_index_schema writes the FieldType value itself, so these codes have to stay equal to
      // the enum's values. A code outside 1 to 3 reads as Text.
      fd.type = type == 1   ? search::FieldType::Tag
                : type == 2 ? search::FieldType::Numeric
                : type == 3 ? search::FieldType::Vector
                            : search::FieldType::Text;
      // Only vector fields carry more bytes: algorithm, then three numbers for HNSW alone, then
      // dimension and metric. Any change here needs the same change in write_index_schema, or
      // every later byte is read out of step.
      if (fd.type == search::FieldType::Vector) {
        uint8_t algorithm, metric;
        if (!r.u8(algorithm)) return false;
        fd.algorithm = algorithm == 1 ? search::Algorithm::Hnsw : search::Algorithm::Flat;
        if (fd.algorithm == search::Algorithm::Hnsw) {
          uint32_t m, efc, efr;
          if (!r.u32(m) || !r.u32(efc) || !r.u32(efr)) return false;
          // FT.CREATE never makes such a field; a huge M would size every
          // link record of the refill's graph by it.
          if (m < 2 || m > 512)
            return r.fail(Error::invalid("bad HNSW M " + std::to_string(m) + " for field `" + fd.identifier + "`"));
          fd.m = m, fd.ef_construction = efc, fd.ef_runtime = efr;
        }
        uint32_t dim;
        if (!r.u32(dim) || !r.u8(metric)) return false;
        fd.dim = dim;
        fd.metric = metric_of(metric);
      }
      s.fields.push_back(std::move(fd));
    }
    out.push_back(std::move(s));
  }
  return true;
}

// Reads what GraphWriter writes. Like the schemas, `out` is filled graph by graph, so a failure
// leaves the earlier graphs in it.
bool read_hnsw_graphs(Reader& r, search::HnswGraphs& out) {
  uint32_t count;
  if (!r.u32(count)) return false;
  out.clear();
  for (uint32_t g = 0; g < count; ++g) {
    std::string index, field;
    if (!read_text(r, index, "bad hnsw index name") || !read_text(r, field, "bad hnsw field name")) return false;
    search::HnswGraph graph;
    uint8_t has_entry;
    if (!r.u8(has_entry)) return false;
    // The entry id follows only a flag of 1; otherwise the graph keeps no entry of its own from
    // the file.
    if (has_entry == 1) {
      uint32_t entry;
      if (!r.u32(entry)) return false;
      graph.entry = entry;
    }
    uint32_t n;
    if (!r.u32(n)) return false;
    graph.nodes.reserve(std::min(n, RESERVE_CAP));
    // The loop position is the node's id, the number that links refer to.
    for (uint32_t id = 0; id < n; ++id) {
      search::GraphNode node;
      uint8_t present;
      if (!r.u8(present)) return false;
      if (present != 0) {
        node.present = true;
        uint32_t dim, layers;
        if (!r.read_bytes(node.key) || !r.u32(dim)) return false;
        // As with every count here, the reserve is capped: a claimed dimension of 4 billion
        // reserves 65536 floats before the input has to prove the rest.
        node.vector.reserve(std::min(dim, RESERVE_CAP));
        for (uint32_t i = 0; i < dim; ++i) {
          float x;
          if (!r.f32(x)) return false;
          node.vector.push_back(x);
        }
        if (!r.u32(layers)) return false;
        node.layers.reserve(std::min(layers, RESERVE_CAP));
        for (uint32_t l = 0; l < layers; ++l) {
          uint32_t k;
          if (!r.u32(k)) return false;
          std::vector<uint32_t> ids;
          ids.reserve(std::min(k, RESERVE_CAP));
          for (uint32_t j = 0; j < k; ++j) {
            uint32_t neighbour;
            if (!r.u32(neighbour)) return false;
            // Ids past the slots name no node: dropped.
            if (neighbour < n) ids.push_back(neighbour);
          }
          node.layers.push_back(std::move(ids));
        }
      }
      // Empty slots are pushed too; leaving them out would shift the ids of all nodes behind them.
      graph.nodes.push_back(std::move(node));
    }
    if (!r.u32(graph.m) || !r.u32(graph.ef_construction)) return false;
    // A later record for the same index and field replaces the earlier one.
    out[index][field] = std::move(graph);
  }
  return true;
}

// Answers plain pairs and touches no schema; read_body attaches them only after the whole section
// has been read.
bool read_alias_section(Reader& r, std::vector<std::pair<std::string, std::string>>& out) {
  uint32_t n;
  if (!r.u32(n)) return false;
  out.clear();
  out.reserve(std::min(n, ALIAS_RESERVE_CAP));
  for (uint32_t i = 0; i < n; ++i) {
    std::string alias, index;
    if (!read_text(r, alias, "bad index alias utf8") || !read_text(r, index, "bad index alias utf8")) return false;
    out.emplace_back(std::move(alias), std::move(index));
  }
  return true;
}

// Entries are applied as they are read, so a failure part way leaves the earlier ones in
// `schemas`.
bool read_score_section(Reader& r, std::vector<search::IndexSchema>& schemas) {
  uint32_t n;
  if (!r.u32(n)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    std::string index;
    double score;
    uint8_t flag;
    if (!read_text(r, index, "bad index score utf8") || !r.f64(score) || !r.u8(flag)) return false;
    std::optional<std::string> field;
    // The flag is strict, unlike the schema's codes: 0 means no field, 1 means a name follows, and
    // anything else fails the section.
    if (flag == 1) {
      field.emplace();
      if (!read_text(r, *field, "bad index score utf8")) return false;
    } else if (flag != 0) {
      return r.fail(Error::invalid("bad index score field flag"));
    }
    // The whole entry has been read by now, so an unknown index is skipped with the reader already
    // at the next entry.
    if (search::IndexSchema* s = first_named(schemas, index)) {
      s->score = score;
      s->score_field = std::move(field);
    }
  }
  return true;
}

bool read_language_section(Reader& r, std::vector<search::IndexSchema>& schemas) {
  uint32_t n;
  if (!r.u32(n)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    std::string index, language, field;
    constexpr std::string_view bad = "bad index language utf8";
    if (!read_text(r, index, bad) || !read_text(r, language, bad) || !read_text(r, field, bad)) return false;
    const std::optional<uint8_t> id = search::parse_language(language);
    // Checked before the index is looked up, so an unknown language fails the section even for an
    // index that is not there.
    if (!id) return r.fail(Error::invalid("unknown language `" + language + "` for index `" + index + "`"));
    if (search::IndexSchema* s = first_named(schemas, index)) {
      s->language = *id;
      // The format has no flag for a missing field: an empty name stands for none, as
      // search_sections writes it.
      if (field.empty()) s->language_field.reset();
      else s->language_field = std::move(field);
    }
  }
  return true;
}

bool read_synonyms_section(Reader& r, std::vector<search::IndexSchema>& schemas,
                           std::vector<search::Dictionary>& dictionaries) {
  constexpr std::string_view bad = "bad synonym utf8";
  uint32_t indexes;
  if (!r.u32(indexes)) return false;
  for (uint32_t i = 0; i < indexes; ++i) {
    std::string index;
    uint32_t groups;
    if (!read_text(r, index, bad) || !r.u32(groups)) return false;
    std::map<std::string, std::vector<std::string>> map;
    for (uint32_t g = 0; g < groups; ++g) {
      std::string id;
      std::vector<std::string> terms;
      if (!read_text(r, id, bad) || !read_terms(r, terms, bad)) return false;
      // When a group id is repeated, its last list of terms stands.
      map.insert_or_assign(std::move(id), std::move(terms));
    }
    if (search::IndexSchema* s = first_named(schemas, index)) s->synonyms = std::move(map);
  }
  uint32_t count;
  if (!r.u32(count)) return false;
  // Collected apart and moved over at the end, so `dictionaries` keeps its old content if the
  // section fails. The synonyms above are already set by then.
  std::vector<search::Dictionary> read;
  for (uint32_t d = 0; d < count; ++d) {
    search::Dictionary dict;
    if (!read_text(r, dict.first, bad) || !read_terms(r, dict.second, bad)) return false;
    read.push_back(std::move(dict));
  }
  dictionaries = std::move(read);
  return true;
}

bool read_vector_types_section(Reader& r, std::vector<search::IndexSchema>& schemas) {
  constexpr std::string_view bad = "bad vector type utf8";
  uint32_t n;
  if (!r.u32(n)) return false;
  for (uint32_t i = 0; i < n; ++i) {
    std::string index, field, type_name;
    if (!read_text(r, index, bad) || !read_text(r, field, bad) || !read_text(r, type_name, bad)) return false;
    const std::optional<search::VectorType> type = search::parse_vector_type(type_name);
    if (!type) return r.fail(Error::invalid("unknown vector type `" + type_name + "` for field `" + field + "`"));
    // The first schema of that name that has the field.
    for (search::IndexSchema& s : schemas) {
      // Differs from first_named: a schema of this name without the field is passed over and the
      // search goes on.
      if (s.name != index) continue;
      if (search::SchemaField* f = s.field(field)) {
        // A field of another type is left as it is, but it still ends the search.
        if (f->type == search::FieldType::Vector) f->vector_type = *type;
        break;
      }
    }
  }
  return true;
}

bool read_field_options_section(Reader& r, std::vector<search::IndexSchema>& schemas) {
  constexpr std::string_view bad = "bad field option utf8";
  uint32_t indexes;
  if (!r.u32(indexes)) return false;
  for (uint32_t i = 0; i < indexes; ++i) {
    std::string index;
    uint8_t has_stopwords;
    if (!read_text(r, index, bad) || !r.u8(has_stopwords)) return false;
    // None and an empty list are different: flag 0 leaves this unset, while flag 1 with a count of
    // 0 gives a list with no words.
    std::optional<std::vector<std::string>> stopwords;
    if (has_stopwords != 0) {
      stopwords.emplace();
      if (!read_terms(r, *stopwords, bad)) return false;
    }
    search::IndexSchema* s = first_named(schemas, index);
    if (s) s->stopwords = std::move(stopwords);
    uint32_t fields;
    if (!r.u32(fields)) return false;
    for (uint32_t f = 0; f < fields; ++f) {
      std::string identifier;
      uint32_t count;
      if (!read_text(r, identifier, bad) || !r.u32(count)) return false;
      std::vector<std::string> words;
      for (uint32_t w = 0; w < count; ++w) {
        std::string word;
        // Raw bytes, with no UTF-8 demand; words that end up in an attribute name or a message go
        // through append_lossy.
        if (!r.read_bytes(word)) return false;
        words.push_back(std::move(word));
      }
      search::SchemaField* field = s ? s->field(identifier) : nullptr;
      // The field's words are already consumed, so an unknown index or field can be skipped
      // without losing the place in the input.
      if (!field) continue;
      search::FieldOptions options;
      // Recognised only at the front: {"AS", "t", "x"} sets the attribute to t and leaves {"x"}
      // for consume.
      if (words.size() >= 2 && words[0] == "AS") {
        std::string attribute;
        base::utf8::append_lossy(attribute, words[1]);
        options.attribute = std::move(attribute);
        words.erase(words.begin(), words.begin() + 2);
      }
      auto [taken, error] = options.consume(identifier, field->type, words);
      if (error) return r.fail(Error::invalid(std::move(*error)));
      // `taken` is also the position of the first word not accepted: with 3 words and 2 taken,
      // words[2] is named in the error.
      if (taken < words.size()) {
        std::string word;
        base::utf8::append_lossy(word, words[taken]);
        return r.fail(Error::invalid("unknown option `" + word + "` for field `" + identifier + "`"));
      }
      // Assigned only after every word was accepted, and as a whole: options the field had before
      // do not survive.
      field->options = std::move(options);
    }
  }
  return true;
}

namespace {

struct SearchSection {
  std::string_view magic;
  std::string_view name;
  bool usable;  // usable_section envelope (else whole_section)
};

// read_body switches on the position in this table, so the order here and the cases there must
// change together. The explicit length 8 keeps the final zero byte, which a plain literal would
// lose.
constexpr SearchSection SEARCH_SECTIONS[] = {
    {std::string_view("VELMDX1\0", 8), "index", true},
    {std::string_view("VELMHN1\0", 8), "HNSW graph", true},
    {std::string_view("VELMAL1\0", 8), "index alias", true},
    {std::string_view("VELMFO1\0", 8), "field options", false},
    {std::string_view("VELMSD1\0", 8), "synonyms", false},
    {std::string_view("VELMVT1\0", 8), "vector types", false},
    {std::string_view("VELMLG1\0", 8), "language", false},
    {std::string_view("VELMSR1\0", 8), "score", false},
};

bool read_body(Reader& r, std::size_t which, SearchParts& p) {
  switch (which) {
    case 0: return read_index_schemas(r, p.schemas);
    case 1: return read_hnsw_graphs(r, p.graphs);
    case 2: {
      std::vector<std::pair<std::string, std::string>> pairs;
      if (!read_alias_section(r, pairs)) return false;
      // Aliases are added to those the schema already has, in file order; a pair whose index is
      // unknown is dropped.
      for (auto& [alias, index] : pairs)
        if (search::IndexSchema* s = first_named(p.schemas, index)) s->aliases.push_back(std::move(alias));
      return true;
    }
    case 3: return read_field_options_section(r, p.schemas);
    case 4: return read_synonyms_section(r, p.schemas, p.dictionaries);
    case 5: return read_vector_types_section(r, p.schemas);
    case 6: return read_language_section(r, p.schemas);
    // Serves the table's last entry. A section added to the table needs its own case, or its body
    // would be decoded as scores.
    default: return read_score_section(r, p.schemas);
  }
}

}  // namespace

// An unknown magic reads nothing and leaves `err` alone, so the caller can still handle the
// section otherwise. After Failed, `parts` may hold a partly applied section.
SectionRead read_search_section(Reader& r, std::string_view magic, SearchParts& parts, Error& err) {
  for (std::size_t i = 0; i < std::size(SEARCH_SECTIONS); ++i) {
    const SearchSection& s = SEARCH_SECTIONS[i];
    if (s.magic != magic) continue;
    if (read_body(r, i, parts)) return SectionRead::Read;
    // take_error moves the error out but does not clear it, so the reader stays failed.
    err = s.usable ? usable_section(s.name, r.take_error()) : whole_section(s.name, r.take_error());
    return SectionRead::Failed;
  }
  return SectionRead::NotSearch;
}

namespace {
// Set by install_search and never cleared: it tells whether any load in this process restored a
// graph.
std::atomic<bool> GRAPHS_RESTORED{false};
}  // namespace

// Pairs with the release store in install_search: a thread that sees true also sees what the
// installing thread wrote before it.
bool graphs_restored() noexcept { return GRAPHS_RESTORED.load(std::memory_order_acquire); }

std::size_t install_search(const store::Store& s, SearchParts& parts) {
  // Graphs without any definition have nothing to belong to; they are dropped without looking up
  // the catalogue.
  if (parts.schemas.empty() && parts.dictionaries.empty()) {
    parts = SearchParts{};
    return 0;
  }
  const std::shared_ptr<search::Catalogue> c = search::catalogue_of(s);
  std::size_t restored = 0;
  // Graphs go in together with the schemas, and the call answers the number reported as restored.
  // With dictionaries alone it stays 0.
  if (!parts.schemas.empty()) restored = c->register_index_schemas(std::move(parts.schemas), std::move(parts.graphs));
  if (!parts.dictionaries.empty()) c->restore_dictionaries(parts.dictionaries);
  // The vectors above were moved from; a fresh value gives the caller parts that are certainly
  // empty.
  parts = SearchParts{};
  if (restored > 0) GRAPHS_RESTORED.store(true, std::memory_order_release);
  if (restored > 0) base::loglevel::log_at(base::loglevel::INFO, "HNSW graph(s) loaded from snapshot \xE2\x80\x94 precision preserved");
  return restored;
}

// The fixed part of a definition, in the order read_index_schemas takes it. Aliases, options,
// synonyms, language, score and vector type go into sections of their own.
void write_index_schema(std::string& out, const search::IndexSchema& def) {
  put_bytes(out, def.name);
  put_u32(out, low32(def.db));
  put_u8(out, def.kind == search::DocKind::Json ? 1 : 0);
  put_terms(out, def.prefixes);
  put_u32(out, static_cast<uint32_t>(def.fields.size()));
  for (const search::SchemaField& f : def.fields) {
    put_bytes(out, f.identifier);
    put_u8(out, static_cast<uint8_t>(f.type));
    if (f.type != search::FieldType::Vector) continue;
    const bool hnsw = f.algorithm == search::Algorithm::Hnsw;
    put_u8(out, hnsw ? 1 : 0);
    if (hnsw) {
      put_u32(out, low32(f.m));
      put_u32(out, low32(f.ef_construction));
      put_u32(out, low32(f.ef_runtime));
    }
    put_u32(out, low32(f.dim));
    put_u8(out, metric_code(f.metric));
  }
}

// Definitions come first because the later sections are applied to them on reading. Null `graphs`
// leaves the graph section out, and contents with nothing to store give an empty string.
std::string search_sections(const search::Catalogue::Contents& c, const search::Catalogue* graphs) {
  std::string out;
  const auto& defs = c.indexes;
  if (!defs.empty()) {
    out.append("VELMDX1\0", 8);
    put_u32(out, static_cast<uint32_t>(defs.size()));
    for (const search::IndexSchema& d : defs) write_index_schema(out, d);
  }

  if (graphs && !defs.empty()) {
    // Taken before the magic, so that a section without graphs is cut off whole, its magic and its
    // zero count included.
    const std::size_t at = out.size();
    out.append("VELMHN1\0", 8);
    GraphWriter w(out);
    graphs->show_graphs(w);
    if (w.finish() == 0) out.resize(at);
  }

  // Pointers into `c`, in the order of the definitions and of each one's aliases.
  std::vector<std::pair<const std::string*, const std::string*>> aliases;
  for (const search::IndexSchema& d : defs)
    for (const std::string& a : d.aliases) aliases.emplace_back(&a, &d.name);
  if (!aliases.empty()) {
    out.append("VELMAL1\0", 8);
    put_u32(out, static_cast<uint32_t>(aliases.size()));
    for (auto [alias, index] : aliases) {
      put_bytes(out, *alias);
      put_bytes(out, *index);
    }
  }

  std::vector<const search::IndexSchema*> with_options;
  for (const search::IndexSchema& d : defs)
    if (d.stopwords || std::any_of(d.fields.begin(), d.fields.end(),
                                   [](const search::SchemaField& f) { return !f.options.is_default(); }))
      with_options.push_back(&d);
  if (!with_options.empty()) {
    out.append("VELMFO1\0", 8);
    put_u32(out, static_cast<uint32_t>(with_options.size()));
    for (const search::IndexSchema* d : with_options) {
      put_bytes(out, d->name);
      put_u8(out, d->stopwords ? 1 : 0);
      if (d->stopwords) put_terms(out, *d->stopwords);
      // One field with options, or a stopword list, brings in all fields of the index; those with
      // nothing set carry whatever words they yield, possibly none.
      put_u32(out, static_cast<uint32_t>(d->fields.size()));
      for (const search::SchemaField& f : d->fields) {
        put_bytes(out, f.identifier);
        std::vector<std::string> words;
        // AS goes first because the reader looks for it only at the front.
        if (f.options.attribute) words = {"AS", *f.options.attribute};
        for (std::string& w : f.options.words(f.type)) words.push_back(std::move(w));
        put_terms(out, words);
      }
    }
  }

  const auto with_synonyms = sorted_by_name(defs, [](const search::IndexSchema& d) { return !d.synonyms.empty(); });
  const bool any_terms = std::any_of(c.dictionaries.begin(), c.dictionaries.end(),
                                     [](const auto& e) { return !e.second.empty(); });
  if (!with_synonyms.empty() || any_terms) {
    out.append("VELMSD1\0", 8);
    // Both counts are written whenever the section is, since the reader expects both: with
    // dictionaries alone this one is 0.
    put_u32(out, static_cast<uint32_t>(with_synonyms.size()));
    for (const search::IndexSchema* d : with_synonyms) {
      put_bytes(out, d->name);
      put_u32(out, static_cast<uint32_t>(d->synonyms.size()));
      for (const auto& [id, terms] : d->synonyms) {
        put_bytes(out, id);
        put_terms(out, terms);
      }
    }
    uint32_t n = 0;
    // Has to use the same test as the loop below, or the count would not match the dictionaries
    // that follow.
    for (const auto& e : c.dictionaries) n += e.second.empty() ? 0 : 1;
    put_u32(out, n);
    for (const auto& [name, terms] : c.dictionaries) {
      if (terms.empty()) continue;
      put_bytes(out, name);
      put_terms(out, terms);
    }
  }

  // Float32 fields are not listed, and the reader leaves unlisted fields untouched. The views
  // refer to names in `c`.
  std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> types;
  for (const search::IndexSchema& d : defs)
    for (const search::SchemaField& f : d.fields)
      if (f.type == search::FieldType::Vector && f.vector_type != search::VectorType::Float32)
        types.emplace_back(d.name, f.identifier, search::vector_type_name(f.vector_type));
  if (!types.empty()) {
    // Sorted by index, then field, then type, so the bytes do not depend on the order of the
    // definitions.
    std::sort(types.begin(), types.end());
    out.append("VELMVT1\0", 8);
    put_u32(out, static_cast<uint32_t>(types.size()));
    for (auto [index, field, type] : types) {
      put_bytes(out, index);
      put_bytes(out, field);
      put_bytes(out, type);
    }
  }

  const auto languages = sorted_by_name(
      defs, [](const search::IndexSchema& d) { return d.language != search::ENGLISH || d.language_field; });
  if (!languages.empty()) {
    out.append("VELMLG1\0", 8);
    put_u32(out, static_cast<uint32_t>(languages.size()));
    for (const search::IndexSchema* d : languages) {
      put_bytes(out, d->name);
      put_bytes(out, search::language_name(d->language));
      // No field is written as an empty name, which read_language_section turns back into none.
      put_bytes(out, d->language_field.value_or(""));
    }
  }

  // A score that is not a number differs from 1.0 too.
  const auto scores =
      sorted_by_name(defs, [](const search::IndexSchema& d) { return !(d.score == 1.0) || d.score_field; });
  if (!scores.empty()) {
    out.append("VELMSR1\0", 8);
    put_u32(out, static_cast<uint32_t>(scores.size()));
    for (const search::IndexSchema* d : scores) {
      put_bytes(out, d->name);
      put_score(out, d->score);
      // The name follows only a flag of 1, as read_score_section requires.
      put_u8(out, d->score_field ? 1 : 0);
      if (d->score_field) put_bytes(out, *d->score_field);
    }
  }
  return out;
}

}  // namespace velmor::persistence::snapshot
