// search (graph sink): how a live HNSW graph is shown to a snapshot writer.
//
// The snapshot writer sits below the search engine, so it cannot walk a
// graph itself; the engine walks each graph and hands it over through this
// interface, slot by slot, in node-id order, while it holds the graph's read
// locks. Nothing is copied whole: a large graph is written as it is walked.
//
// Call order per graph: begin, then exactly `slots` calls of absent or node,
// then end. Keys are the graph's own key texts (search/text form).
//
// Concurrency: a sink is used by one thread, under the graph's locks; it
// must not call back into the search engine.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace velmor::search {

class GraphSink {
 public:
  virtual ~GraphSink() = default;
  // A graph of the VECTOR field `field` of index `index`, with `slots` node
  // ids (0 .. slots - 1) and the given entry point.
  virtual void begin(std::string_view index, std::string_view field, std::optional<uint32_t> entry,
                     uint32_t slots) = 0;
  // The next id holds no node (never filled, deleted, or not fully inserted).
  virtual void absent() = 0;
  // The next id's node: its key text, its stored vector and one neighbour
  // list per layer (layer 0 first; as many lists as the node's top layer + 1).
  virtual void node(std::string_view key, std::span<const float> vector,
                    std::span<const std::vector<uint32_t>> layers) = 0;
  // The graph's settings; ends the graph.
  virtual void end(uint64_t m, uint64_t ef_construction) = 0;
};

}  // namespace velmor::search
