// Test helper: everything a store holds, one sorted line per key (database,
// key, deadline, the value's image encoding), to compare two stores.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "persistence/snapshot/values.h"
#include "store/store.h"

namespace velmor::persistence::test {

inline std::vector<std::string> store_contents(const store::Store& s) {
  std::vector<std::string> out;
  for (std::size_t d = 0; d < s->size(); ++d)
    for (const auto& shard : *store::db_of(s, d)) {
      store::ShardRead r = shard->read();
      r.map().for_each_entry([&](const store::entry::Entry& e) {
        std::string line = std::to_string(d) + "|" + std::string(e.key()) + "|" +
                           (e.has_deadline() ? std::to_string(e.deadline()) : "-") + "|";
        snapshot::write_vmr_value(line, e.view());
        out.push_back(std::move(line));
      });
    }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace velmor::persistence::test
