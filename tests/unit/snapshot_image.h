// A store's snapshot image in memory, frozen under a write-gate cut as a save
// freezes it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "persistence/snapshot/freeze.h"
#include "store/store.h"
#include "sync/write_gate.h"

namespace velmor::testing_support {

// The store frozen under a cut; the failure is recorded in the test.
inline std::optional<persistence::snapshot::FrozenDataset> frozen(const store::Store& s) {
  persistence::snapshot::Error err;
  std::optional<persistence::snapshot::FrozenDataset> d;
  {
    sync::write_gate::CutGuard cut = sync::write_gate::cut();
    d = persistence::snapshot::freeze(s, err, true);
  }
  EXPECT_TRUE(d) << err.message;
  return d;
}

// The image's bytes; empty, with the failure recorded, when it cannot be made.
inline std::string image_of(const store::Store& s) {
  std::optional<persistence::snapshot::FrozenDataset> d = frozen(s);
  if (!d) return {};
  persistence::snapshot::Error err;
  auto img = std::move(*d).into_image(err);
  EXPECT_TRUE(img) << err.message;
  return img ? img->first : std::string();
}

}  // namespace velmor::testing_support
