// Table-driven command scenarios: each runs its steps in order on a fresh
// store and compares every reply byte for byte.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"

using namespace velmor;

namespace strings_test {

struct Step {
  std::vector<std::string> cmd;
  std::string want;
};
struct Scenario {
  const char* name;
  std::vector<Step> steps;
  // Runs before the steps (e.g. to put a list under a key).
  void (*setup)(Family&) = nullptr;
};

inline void run_scenarios(const std::vector<Scenario>& table) {
  for (const Scenario& sc : table) {
    Family f;
    if (sc.setup) sc.setup(f);
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& st = sc.steps[i];
      std::string joined;
      for (const auto& w : st.cmd) joined += w + " ";
      EXPECT_EQ(f.run(st.cmd), st.want) << sc.name << " / step " << i << ": " << joined;
    }
  }
}

inline void list_at_l(Family& f) { f.put_list("l"); }

}  // namespace strings_test
