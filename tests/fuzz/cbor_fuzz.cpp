// libFuzzer target: the CBOR form of JSON module values.
//
// The input is one CBOR document. Each run checks that `cbor_to_json` answers
// with a document or an error and never crashes or recurses past its depth
// bound; a document nested at most 127 deep, written as compact JSON text,
// reads back as the same document with the same depth.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "persistence/rdb/json_value.h"
#include "types/json_text.h"

using namespace velmor;

namespace {

[[noreturn]] void broken(const char* what, int line) {
  std::fprintf(stderr, "cbor_fuzz: broken invariant at line %d: %s\n", line, what);
  std::abort();
}
#define CHECK(cond)                       \
  do {                                    \
    if (!(cond)) broken(#cond, __LINE__); \
  } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  persistence::rdb::JsonResult out;
  persistence::rdb::Error err;
  if (!persistence::rdb::cbor_to_json(std::string_view(reinterpret_cast<const char*>(data), size), out, err)) {
    CHECK(err.message.rfind("RDB: ", 0) == 0);
    return 0;
  }
  CHECK(out.depth <= persistence::rdb::CBOR_MAX_DEPTH + 1);
  if (out.depth > 127) return 0;
  const std::string text = types::json_text::to_compact(out.doc);
  persistence::rdb::JsonResult back;
  CHECK(persistence::rdb::json_text_to_json(text, back, err));
  CHECK(back.depth == out.depth);
  CHECK(types::json_text::to_compact(back.doc) == text);
  return 0;
}
