// libFuzzer target: RESTORE's payload check and decoding, native and RDB form.
//
// The input is a payload. Each run checks that `restore_payload_checked`
// answers with a value or one of its two refusals and never crashes; a value
// it gives is dumped again, and that native payload restores (DUMP of any
// restored value is itself restorable).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "base/loglevel.h"
#include "persistence/snapshot/image.h"
#include "persistence/payload/payload.h"

using namespace velmor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace snap = persistence::snapshot;
  base::loglevel::LOG_LEVEL.store(base::loglevel::ERROR);
  snap::SNAPSHOT_DATABASES.store(16);
  auto r = persistence::payload::restore_payload_checked(std::string_view(reinterpret_cast<const char*>(data), size));
  if (auto* v = std::get_if<types::VelmorValue>(&r)) {
    const std::string again = persistence::payload::dump_payload(*v);
    if (!std::holds_alternative<types::VelmorValue>(persistence::payload::restore_payload_checked(again))) {
      std::fprintf(stderr, "restore_payload_fuzz: a restored value's DUMP does not restore\n");
      std::abort();
    }
  }
  return 0;
}
