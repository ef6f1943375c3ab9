// libFuzzer target: the RDB file loader over bytes in memory.
//
// The input is a whole RDB file. Each run checks that the loader answers with
// a dataset or an error and never crashes, reads past its input or allocates
// far beyond it (libFuzzer's RSS limit catches the last); a loaded dataset has
// as many deadline maps as key maps, every deadline naming a key it holds.
// The input is read twice, once as written and once with key expiry held (the
// start-up reading), which keeps keys the first reading drops.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/loglevel.h"
#include "persistence/rdb/loader.h"
#include "store/expiry_hooks.h"

using namespace velmor;

namespace {

[[noreturn]] void broken(const char* what, int line) {
  std::fprintf(stderr, "rdb_file_fuzz: broken invariant at line %d: %s\n", line, what);
  std::abort();
}
#define CHECK(cond)                       \
  do {                                    \
    if (!(cond)) broken(#cond, __LINE__); \
  } while (0)

void check(const std::optional<persistence::snapshot::LoadedSnapshot>& snap, const persistence::rdb::Error& err) {
  if (!snap) {
    CHECK(!err.message.empty());
    return;
  }
  CHECK(snap->databases.size() == snap->key_deadlines.size());
  for (std::size_t d = 0; d < snap->databases.size(); ++d)
    for (const auto& [key, deadline] : snap->key_deadlines[d]) CHECK(snap->databases[d].contains(key));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The loader's warnings (unknown types, sticky keys) would flood the output.
  base::loglevel::LOG_LEVEL.store(base::loglevel::ERROR);
  persistence::snapshot::SNAPSHOT_DATABASES.store(16);
  persistence::rdb::Error err;
  check(persistence::rdb::load_rdb_bytes(bytes, err), err);
  ++store::lazy_expiry::HELD;
  check(persistence::rdb::load_rdb_bytes(bytes, err), err);
  --store::lazy_expiry::HELD;
  return 0;
}
