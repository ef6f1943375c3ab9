// search::aggregate (reducers): the REDUCE functions of GROUPBY, as GROUPBY
// alone uses them (groupby.h is the interface to the rest of the system).
//
// A clause is compiled once per step into a Reducer; each group gets its own
// Accumulator, fed the group's rows in row order, then asked for the value.
// Accumulators may keep views into the rows: the rows outlive them.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "search/aggregate/value.h"

namespace velmor::search::aggregate {

struct ReducerClause {
  std::string function;           // upper-cased
  std::vector<std::string> args;  // leading "@" removed; words not UTF-8 left out
  std::string output;
};

class Accumulator {
 public:
  virtual ~Accumulator() = default;
  virtual void add(const Row& row) = 0;
  // The reducer's value. `rows` holds the group's rows when the reducer
  // asked for them (Reducer::needs_rows), else it is empty.
  virtual std::string finish(std::span<const Row* const> rows) = 0;
};

class Reducer {
 public:
  virtual ~Reducer() = default;
  virtual std::unique_ptr<Accumulator> start() const = 0;
  // Whether finish needs the group's rows.
  virtual bool needs_rows() const noexcept { return false; }
};

// The reducer of a clause; an unknown function gives one whose value is the
// empty text.
std::unique_ptr<Reducer> compile_reducer(const ReducerClause& clause);

}  // namespace velmor::search::aggregate
