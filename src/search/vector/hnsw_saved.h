// search::vector (hnsw_saved): an HNSW graph as the server's own snapshot
// keeps it: showing a live graph to the snapshot writer, and turning a saved
// graph back into a live one for a field.
//
// Showing holds the graph lock shared for the whole walk, so that the
// picture is one consistent state: the entry point is read under its lock,
// each node's upper lists under the node's mutex; layer-0 records are read
// without a lock, as every reader does (slots.h).
//
// Restoring is given a field's declaration and the saved graph and refuses
// anything that would not be the graph an insert of the same documents could
// have built: settings other than the field's, or vectors of another length
// than the field's DIM. A refused graph is no error: the caller leaves the
// field's empty index in place and fills it from the documents.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "search/graph_sink.h"
#include "search/schema.h"
#include "search/vector/hnsw.h"

namespace velmor::search::vector {

// Hands the graph to `sink`, id by id. Takes the graph's locks itself.
void show_graph(const HnswIndex& g, std::string_view index, std::string_view field, GraphSink& sink)
    VELMOR_EXCLUDES(g.nodes);

// The live graph of a saved one (keys as raw key bytes), for the HNSW field
// `f`; null when the field is not HNSW, when the saved M is below 2, when M
// or EF_CONSTRUCTION differ from the field's, or when the vectors' length is
// not the field's DIM. The saved graph is consumed.
std::shared_ptr<HnswIndex> restore_for_field(const SchemaField& f, HnswGraph saved);

}  // namespace velmor::search::vector
