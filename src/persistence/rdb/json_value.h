// persistence::rdb (JSON module values): the one string of a "ReJSON-RL"
// module value, as JSON text (encoding versions 0 to 3) or as one CBOR
// document (version 4 and up), turned into a JSON document.
//
// The CBOR decoder is written for this one use: definite and indefinite
// lengths, tags (typed arrays of RFC 8746 expanded, every other tag dropped),
// half, single and double floats; no byte strings, no infinities or NaN, no
// simple values but false, true, null and undefined (null). Items nest at
// most 1024 deep. Arrays and objects grow as their items come, never sized
// from a length in the input.
//
// Errors: invalid data, "RDB: ..." (see the texts in the .cpp). Concurrency:
// pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "persistence/rdb/primitives.h"
#include "types/json.h"

namespace velmor::persistence::rdb {

inline constexpr uint64_t CBOR_MAX_DEPTH = 1024;

// A document and the nesting depth of its containers (a scalar 0, an empty
// container 1).
struct JsonResult {
  types::JsonDoc doc;
  uint64_t depth = 0;
};

// The CBOR form: exactly one item filling the input.
bool cbor_to_json(std::string_view bytes, JsonResult& out, Error& err);
// The text form: one JSON text, parsed whole.
bool json_text_to_json(std::string_view text, JsonResult& out, Error& err);

// The elements of an RFC 8746 typed array (tag 64 to 87) as a JSON array, or
// nothing when the bytes do not form one.
std::optional<types::JsonDoc> typed_array(uint64_t tag, std::string_view bytes);

}  // namespace velmor::persistence::rdb
