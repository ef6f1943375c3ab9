// persistence::rdb (packed encodings): ziplists, listpacks and intsets, the
// blobs in which RDB keeps small collections and all stream data.
//
// Every element comes out as bytes; an integer entry as its decimal text.
// The ziplist decoder never fails (it keeps what it decoded before the blob
// stops making sense); the listpack decoder refuses anything malformed with
// "malformed listpack". No count read from a header sizes an allocation.
// Concurrency: stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/rdb/primitives.h"
#include "types/elem_bytes.h"
#include "types/hash.h"
#include "types/zset.h"

namespace velmor::persistence::rdb {

// Appends the ziplist's entries to `out`.
void ziplist_items(std::string_view blob, std::vector<std::string>& out);
// The listpack's elements; false with `err` set when it is malformed.
bool lp_elements(std::string_view blob, std::vector<std::string>& out, Error& err);
// Field, value pairs into an insertion-ordered hash (a repeated field keeps
// its place and takes the later value).
bool listpack_into_hash(std::string_view blob, types::FieldMap& h, Error& err);
// Member, score pairs into a sorted set.
bool listpack_into_zset(std::string_view blob, types::SortedSetInner& z, Error& err);
// The members of an intset (2-, 4- or 8-byte elements), as decimal text.
void intset_members(std::string_view blob, std::vector<std::string>& out);

// A position in a listpack's elements, read in order.
class LpCursor {
 public:
  explicit LpCursor(const std::vector<std::string>& elements) noexcept : e_(elements) {}
  bool done() const noexcept { return i_ >= e_.size(); }
  // The next element as a signed 64-bit integer.
  bool next_int(int64_t& out, Error& err);
  // The next element as bytes.
  bool next_bytes(std::string_view& out, Error& err);

 private:
  const std::vector<std::string>& e_;
  std::size_t i_ = 0;
};

// Decimal text of a floating-point number as the score readers accept it
// (digits with optional point and exponent, or inf, infinity, nan in any
// case, with an optional sign; nothing around it).
bool parse_score(std::string_view text, double& out);
// Decimal signed 64-bit integer: optional "+" or "-", then digits only.
bool parse_i64(std::string_view text, int64_t& out);

}  // namespace velmor::persistence::rdb
