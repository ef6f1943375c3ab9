// A store with one client context that runs time-series commands straight
// through the family's handle (no pipeline), so replies can be compared byte
// for byte; `replicated` runs them as a master's stream would.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command_context/context.h"
#include "family_harness.h"
#include "commands/ts/ts.h"
#include "store/store.h"

using namespace velmor;

namespace ts_test {

class Family : public test_support::FamilyHarness {
 public:
  Family() : FamilyHarness({&commands::ts::handle}, 4) {}
  // Sorted key names matching the filters (TS.QUERYINDEX's reply, parsed).
  std::vector<std::string> query(std::initializer_list<std::string_view> filters) {
    std::vector<commands::ts::LabelFilter> fs;
    for (std::string_view f : filters) fs.push_back(*commands::ts::LabelFilter::parse(f));
    auto keys = commands::ts::keys_matching_filters(services->store, db, *services->ts_labels, fs);
    std::sort(keys.begin(), keys.end());
    return keys;
  }

  // How many keys the index lists for `label_text` in the current database.
  std::size_t listed(std::string_view label_text) {
    return services->ts_labels->read([&](const store::TsLabelIndex::Content& c) -> std::size_t {
      const store::TsLabelIndex::Map* m = c.db(db);
      if (!m) return 0;
      auto it = m->find(label_text);
      return it == m->end() ? 0 : it->second.size();
    });
  }

  void put_string(std::string_view key) {
    auto w = store::shard_for(services->store, db, key).write();
    w.map().insert_str(key, "v");
  }
};

inline std::string bulk(std::string_view s) {
  std::string out("$");
  out.append(std::to_string(s.size())).append("\r\n").append(s).append("\r\n");
  return out;
}
inline std::string simple(std::string_view s) { return std::string("+").append(s).append("\r\n"); }
inline std::string err(std::string_view s) { return std::string("-").append(s).append("\r\n"); }
inline std::string integer(long long v) { return std::string(":").append(std::to_string(v)).append("\r\n"); }
inline std::string arr(std::initializer_list<std::string> items) {
  std::string out("*");
  out.append(std::to_string(items.size())).append("\r\n");
  for (const auto& i : items) out += i;
  return out;
}
// [timestamp, value] of a RESP2 range reply.
inline std::string row(long long t, std::string_view v) { return arr({integer(t), simple(v)}); }
inline const std::string OK = "+OK\r\n";
inline const std::string EMPTY = "*0\r\n";

}  // namespace ts_test
