// search (schemas): search index definitions as declared, as plain data: the
// fields with their types, vector parameters and options, and the attributes
// an index carries beside them (aliases, stop words, language, score,
// synonym groups). The snapshot reads and writes them; this build has no
// search engine behind them yet, so nothing indexes documents by them.
//
// Also the two word forms a field's options travel in: `consume` reads option
// words as FT.CREATE takes them, `words` writes them back canonically, so
// that reading the words of a field gives the same options again.
//
// Concurrency: plain values; whoever holds one guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "types/distance_metric.h"

namespace velmor::search {

enum class DocKind : uint8_t { Hash, Json };
enum class FieldType : uint8_t { Text, Tag, Numeric, Vector };
enum class Algorithm : uint8_t { Flat, Hnsw };
using Metric = types::DistanceMetric;
enum class VectorType : uint8_t { Float32, Float64, Float16, BFloat16 };

// ASCII case ignored; none for any other name.
std::optional<VectorType> parse_vector_type(std::string_view name);
std::string_view vector_type_name(VectorType t);

// The text languages, id = position; english (7) is an index's default.
inline constexpr uint8_t ENGLISH = 7;
inline constexpr std::size_t LANGUAGES = 31;
std::string_view language_name(uint8_t id);
// ASCII case ignored; none for a name that is not one of the 31.
std::optional<uint8_t> parse_language(std::string_view name);

struct FieldOptions {
  std::optional<std::string> attribute;  // AS name
  std::optional<std::string> phonetic;
  double weight = 1.0;
  std::string separator = ",";  // one character (1 to 4 bytes of UTF-8)
  bool sortable = false;
  bool unf = false;
  bool noindex = false;
  bool nostem = false;
  bool case_sensitive = false;
  bool with_suffix_trie = false;
  bool index_empty = false;
  bool index_missing = false;

  bool is_default() const noexcept;
  bool operator==(const FieldOptions&) const = default;

  // Applies option words from words[0] on, as far as they are options of a
  // field of type `type`: the number of words taken (stopping at the first
  // word that is not one), or the error text of an option with a bad value.
  // `identifier` names the field in the error texts.
  std::pair<std::size_t, std::optional<std::string>> consume(std::string_view identifier, FieldType type,
                                                               const std::vector<std::string>& words);
  // The option words that express these options (no AS name).
  std::vector<std::string> words(FieldType type) const;
};

struct SchemaField {
  std::string identifier;  // hash field name or JSON path
  FieldType type = FieldType::Text;
  // VECTOR fields only (the three HNSW values for HNSW only).
  Algorithm algorithm = Algorithm::Flat;
  uint64_t m = 16;
  uint64_t ef_construction = 200;
  uint64_t ef_runtime = 10;
  uint64_t dim = 0;
  Metric metric = Metric::L2;
  VectorType vector_type = VectorType::Float32;
  FieldOptions options = {};

  bool operator==(const SchemaField&) const = default;
};

struct IndexSchema {
  std::string name;
  uint64_t db = 0;
  DocKind kind = DocKind::Hash;
  std::vector<std::string> prefixes = {};
  std::vector<SchemaField> fields = {};
  std::vector<std::string> aliases = {};
  std::optional<std::vector<std::string>> stopwords = {};  // none: the built-in list
  uint8_t language = ENGLISH;
  std::optional<std::string> language_field = {};
  double score = 1.0;
  std::optional<std::string> score_field = {};
  std::map<std::string, std::vector<std::string>> synonyms = {};  // group id -> terms

  // The first field of that identifier, or null.
  SchemaField* field(std::string_view identifier);
  bool operator==(const IndexSchema&) const = default;
};

// A custom dictionary: its name and terms.
using Dictionary = std::pair<std::string, std::vector<std::string>>;

// One node slot of an HNSW graph as stored: empty, or the key, its vector and
// one neighbour list per layer (layer 0 first).
struct GraphNode {
  bool present = false;
  std::string key;
  std::vector<float> vector;
  std::vector<std::vector<uint32_t>> layers;

  bool operator==(const GraphNode&) const = default;
};

struct HnswGraph {
  uint32_t m = 0;
  uint32_t ef_construction = 0;
  std::optional<uint32_t> entry;
  std::vector<GraphNode> nodes;  // node id = position
};

// index name -> field name -> graph.
using HnswGraphs = std::map<std::string, std::map<std::string, HnswGraph>>;

}  // namespace velmor::search
