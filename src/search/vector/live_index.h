// search::vector (live_index): the live vector index of one VECTOR field: a
// shared HNSW graph or a shared flat index, told apart by a kind tag. Every
// copy of an index definition shares it; searches clone the reference.
//
// Concurrency: the reference itself is immutable once made; the indexes
// guard themselves (hnsw.h, flat.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "search/vector/flat.h"
#include "search/vector/hnsw.h"

namespace velmor::search::vector {

struct LiveIndex {
  enum class Kind : uint8_t { Flat, Hnsw };
  Kind kind = Kind::Flat;
  std::shared_ptr<VectorIndex> flat;  // set when kind is Flat
  std::shared_ptr<HnswIndex> hnsw;    // set when kind is Hnsw

  static LiveIndex of(std::shared_ptr<VectorIndex> f) { return {Kind::Flat, std::move(f), nullptr}; }
  static LiveIndex of(std::shared_ptr<HnswIndex> g) { return {Kind::Hnsw, nullptr, std::move(g)}; }
};

// Takes one document's vector out of the field's index: a flat index forgets
// it, a graph tombstones its node. Nothing when the key has none.
void unindex_vector(const LiveIndex& index, std::string_view key);

}  // namespace velmor::search::vector
