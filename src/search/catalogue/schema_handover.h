// search::catalogue (schema hand-over): a store's whole search schema as the
// FT commands that make it, for a master that gains slots, and the comparison
// of such a schema with this store's.
//
// A search that fans out over the cluster is answered by every master from
// its own index of the documents it holds: a master that gains slots must
// index what arrives as the master that gives them does, so it needs the
// index definitions, their synonym groups, the aliases and the custom
// dictionaries alike. The source gives them (cluster/migration/source.cpp)
// before any key; the destination (CLUSTER SYNCSLOTS SCHEMA) compares them
// with its own and runs only the commands of what it lacks. An item it
// holds otherwise is a difference: it keeps its own and refuses the
// hand-over, naming each difference, rather than change what another master
// may rely on or index the arriving documents by another schema.
//
// Items are runnable as they stand, and so reach the destination's replicas
// and log as the commands they are. An item is compared as one whole: an
// index by its canonical FT.CREATE words, its fields in any order (masters
// given fields at once list them in the order they got them), a group by
// its set of terms, an alias by its target, a dictionary by its set of
// terms. What the destination holds and the source does not (an index of
// its own, another group) is left alone.
//
// Concurrency: each function takes the catalogue's read lock, then the
// dictionary table's, one after the other and never together.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/catalogue/catalogue.h"
#include "search/dicts/dictionaries.h"
#include "store/store.h"

namespace velmor::search {

// Every index (oldest first) as FT.CREATE words, then each index's synonym
// groups (ascending by id) as FT.SYNUPDATE, every alias (ascending) as
// FT.ALIASADD, every dictionary (ascending) as FT.DICTADD with its terms
// ascending. A dictionary without terms gets one word that is not UTF-8,
// which FT.DICTADD leaves out, so that the command still makes it.
std::vector<std::vector<std::string>> schema_commands(const Indexes& catalogue, const dicts::Table& dictionaries);
// schema_commands of the store's catalogue and dictionaries: what a source
// gives the destination of a slot migration.
std::vector<std::vector<std::string>> schema_to_give(const store::Store& store, const Indexes& catalogue);

struct SchemaComparison {
  // Why the items cannot be compared (an item that is not one of the four
  // commands, or too short to be one); nothing else is set then.
  std::string refusal;
  // The positions of the items this store lacks, in item order.
  std::vector<std::size_t> missing;
  // One text per item this store holds otherwise, in item order.
  std::vector<std::string> differences;
};
// `items` as schema_commands makes them.
SchemaComparison compare_schema(const Indexes& catalogue, const dicts::Table& dictionaries,
                                std::span<const std::span<const std::string_view>> items);

}  // namespace velmor::search
