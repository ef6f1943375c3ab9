// persistence::snapshot (search sections): the sections of the native image
// that carry the search catalogue: index schemas (VELMDX1), HNSW graphs
// (VELMHN1), aliases (VELMAL1), field options and stop words (VELMFO1),
// synonym groups and custom dictionaries (VELMSD1), vector element types
// (VELMVT1), languages (VELMLG1) and scores (VELMSR1).
//
// Every section is a magic and a body with no length of its own: only its
// reader knows where it ends. The schema section makes the list of schemas;
// the later sections fill in the schemas of that list that they name (the
// first of a name) and drop entries for names it lacks. A reader reports
// damage as invalid data with a short text of its own and leaves an early
// end to the primitives; `read_search_section` puts the section's name
// around either.
//
// Concurrency: readers and writers work on private values on the caller's
// thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/snapshot/io.h"
#include "search/catalogue.h"
#include "search/schema.h"
#include "store/store.h"

namespace velmor::persistence::snapshot {

// What the search sections of one reading produce.
struct SearchParts {
  std::vector<search::IndexSchema> schemas;    // of the last VELMDX1
  std::vector<search::Dictionary> dictionaries;  // of the last VELMSD1
  search::HnswGraphs graphs;                   // of the last VELMHN1
};

// Section bodies, read from just after the magic. False with the error held
// by `r`.
bool read_index_schemas(Reader& r, std::vector<search::IndexSchema>& out);
bool read_hnsw_graphs(Reader& r, search::HnswGraphs& out);
bool read_alias_section(Reader& r, std::vector<std::pair<std::string, std::string>>& out);
bool read_score_section(Reader& r, std::vector<search::IndexSchema>& schemas);
bool read_language_section(Reader& r, std::vector<search::IndexSchema>& schemas);
bool read_synonyms_section(Reader& r, std::vector<search::IndexSchema>& schemas,
                           std::vector<search::Dictionary>& dictionaries);
bool read_vector_types_section(Reader& r, std::vector<search::IndexSchema>& schemas);
bool read_field_options_section(Reader& r, std::vector<search::IndexSchema>& schemas);

enum class SectionRead : uint8_t { NotSearch, Read, Failed };
// Reads the body of the search section of `magic` (8 bytes) into `parts`, or
// NotSearch for any other magic. Failed: `err` holds the reader's error in
// the section's envelope.
SectionRead read_search_section(Reader& r, std::string_view magic, SearchParts& parts, Error& err);

// Hands a loaded image's schemas (each with its aliases), its HNSW graphs and
// its dictionaries to the store's catalogue, and logs when graphs were
// restored; answers how many were. `parts` is left empty.
std::size_t install_search(const store::Store& s, SearchParts& parts);
// Whether a load of this process restored at least one HNSW graph (start-up
// says so once it listens).
bool graphs_restored() noexcept;

// Appends one schema record.
void write_index_schema(std::string& out, const search::IndexSchema& def);
// The search sections of a catalogue's contents, each under its condition,
// in image order. With `graphs` the HNSW graphs that catalogue shows are
// written too (VELMHN1, when there is at least one), each under its own read
// locks; without, the image carries none and a loader fills vector indexes
// from the documents. Empty for an empty catalogue.
std::string search_sections(const search::Catalogue::Contents& c, const search::Catalogue* graphs = nullptr);

}  // namespace velmor::persistence::snapshot
